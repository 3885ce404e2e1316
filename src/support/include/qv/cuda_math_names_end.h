#include "qv/plumbing/cuda_math_names_end.h"
