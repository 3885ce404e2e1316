#pragma once
#include "qv/plumbing/module.h"
