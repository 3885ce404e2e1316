// Python's `with` statement, as seen from C++.
#pragma once

#include <nanobind/nanobind.h>

#include <functional>

namespace qv {

namespace nb = nanobind;

// `with manager: body()`: looks up __exit__, enters the manager, runs `body`
// and leaves the manager on every exit. A Python error leaving `body` is
// handed to __exit__ and propagates unless __exit__ returns a true value; an
// error raised by __exit__ itself then has that error as its __context__.
// Any other C++ exception leaves through __exit__(None, None, None).
void with_context(nb::handle manager, const std::function<void()>& body);

}  // namespace qv
