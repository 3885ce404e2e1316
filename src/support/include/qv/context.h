#pragma once
#include "qv/plumbing/context.h"
