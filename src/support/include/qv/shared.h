#pragma once
#include "qv/plumbing/shared.h"
