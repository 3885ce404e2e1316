// What every extension module of the package does first in its initialiser.
#pragma once

#include <nanobind/nanobind.h>

#include "qv/arrays.h"
#include "qv/checks.h"
#include "qv/errors.h"
#include "qv/function.h"

namespace qv {

void init_module(nanobind::module_& m);

}  // namespace qv
