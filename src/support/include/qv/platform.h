#pragma once
#include "qv/plumbing/platform.h"
