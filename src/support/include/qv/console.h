#pragma once
#include "qv/plumbing/console.h"
