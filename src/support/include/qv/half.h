#pragma once
#include "qv/image/half.h"
