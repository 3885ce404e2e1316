#pragma once
#include "qv/plumbing/imports.h"
