#pragma once
#include "qv/plumbing/parallel.h"
