#pragma once
#include "qv/plumbing/paths.h"
