#pragma once
#include "qv/image/simd.h"
