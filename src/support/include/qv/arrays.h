#pragma once
#include "qv/image/arrays.h"
