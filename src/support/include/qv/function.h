#pragma once
#include "qv/plumbing/function.h"
