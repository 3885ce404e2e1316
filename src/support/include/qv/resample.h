#pragma once
#include "qv/resampling/resample.h"
