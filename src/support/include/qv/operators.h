#pragma once
#include "qv/plumbing/operators.h"
