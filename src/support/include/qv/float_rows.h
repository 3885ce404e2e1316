#pragma once
#include "qv/image/float_rows.h"
