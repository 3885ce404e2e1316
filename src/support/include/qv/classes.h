#pragma once
#include "qv/plumbing/classes.h"
