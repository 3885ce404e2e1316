#pragma once
#include "qv/resampling/routes.h"
