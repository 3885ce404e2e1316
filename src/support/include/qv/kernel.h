#pragma once
#include "qv/plumbing/kernel.h"
