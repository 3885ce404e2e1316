#pragma once
#include "qv/plumbing/cuda_math.h"
