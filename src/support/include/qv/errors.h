#pragma once
#include "qv/plumbing/errors.h"
