// Python's `with` statement for C++ callers.
#pragma once

#include <nanobind/nanobind.h>

#include <functional>

namespace qv {

namespace nb = nanobind;

// `with manager: body()`: enters the manager, runs `body` and leaves the
// manager on every exit. A Python error leaving `body` is handed to __exit__
// and propagates unless __exit__ returns a true value.
void with_context(nb::handle manager, const std::function<void()>& body);

}  // namespace qv
