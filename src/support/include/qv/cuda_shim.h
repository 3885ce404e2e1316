#pragma once
#include "qv/plumbing/cuda_shim.h"
