#pragma once
#include "qv/plumbing/checks.h"
