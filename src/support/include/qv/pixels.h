#pragma once
#include "qv/image/pixels.h"
