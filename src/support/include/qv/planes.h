#pragma once
#include "qv/image/planes.h"
