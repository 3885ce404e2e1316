/*
 * Runs a C++ callable under a Python context manager, choosing the __exit__ call by how the body
 * ended.
 */
#include "qv/plumbing/context.h"

#include "qv/plumbing/checks.h"
#include "qv/plumbing/errors.h"

namespace qv {

void with_context(nb::handle manager, const std::function<void()>& body) {
    // Looked up before __enter__ runs, so an object without __exit__ fails before it is entered.
    nb::object exit = manager.attr("__exit__");
    manager.attr("__enter__")();
    try {
        body();
    } catch (nb::python_error& e) {
        bool suppress;
        {
            HandlingException handling(e.value());
            nb::object traceback = e.traceback();  // none for an error raised from C++
            if (!traceback.is_valid()) traceback = nb::none();
            suppress = truth(exit(e.type(), e.value(), traceback));
        }
        if (suppress) return;
        throw;
    } catch (...) {
        // A C++ exception has no Python form here, so __exit__ gets three Nones and its result
        // cannot suppress the exception.
        exit(nb::none(), nb::none(), nb::none());
        throw;
    }
    exit(nb::none(), nb::none(), nb::none());
}

}  // namespace qv
