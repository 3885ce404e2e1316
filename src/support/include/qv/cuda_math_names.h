#include "qv/plumbing/cuda_math_names.h"
