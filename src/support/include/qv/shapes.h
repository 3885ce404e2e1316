#pragma once
#include "qv/image/shapes.h"
