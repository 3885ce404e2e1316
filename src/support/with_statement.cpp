/*
 * Runs a C++ callback between a Python context manager's enter and exit calls, where a truthy exit
 * result swallows only Python errors.
 */
#include "qv/with_statement.h"

#include "qv/checks.h"

namespace qv {

void with_context(nb::handle manager, const std::function<void()>& body) {
    // Looked up first, so a missing __exit__ fails before entering.
    nb::object exit = manager.attr("__exit__");
    manager.attr("__enter__")();
    try {
        body();
    } catch (nb::python_error& e) {
        nb::object suppress = exit(e.type(), e.value(), e.traceback());
        if (truth(suppress)) return;
        throw;
    } catch (...) {
        exit(nb::none(), nb::none(), nb::none());
        throw;
    }
    exit(nb::none(), nb::none(), nb::none());
}

}  // namespace qv
