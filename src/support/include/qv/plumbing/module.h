// What every extension module of the package does first in its initialiser.
#pragma once

#include <nanobind/nanobind.h>

#include "qv/image/arrays.h"
#include "qv/plumbing/checks.h"
#include "qv/plumbing/errors.h"
#include "qv/plumbing/function.h"

namespace qv {

void init_module(nanobind::module_& m);

}  // namespace qv

// Defines an extension module like NB_MODULE, except that a Python exception
// raised while the module body runs reaches the importer as itself (a missing
// data file stays FileNotFoundError) instead of being chained under a generic
// ImportError. Built on nanobind's own module set-up, so nanobind is pinned.
#define QV_MODULE(name, variable)                                                               \
    static void qv_##name##_body(nanobind::module_);                                            \
    static int qv_##name##_exec(PyObject* m) {                                                  \
        nanobind::detail::internals = NB_CALL(nb_module_init)(NB_DOMAIN_STR, m);                \
        if (!nanobind::detail::internals) return -1;                                            \
        try {                                                                                   \
            qv_##name##_body(nanobind::borrow<nanobind::module_>(m));                           \
            return 0;                                                                           \
        } catch (...) {                                                                         \
            ::qv::restore_current_exception();                                                  \
        }                                                                                       \
        return -1;                                                                              \
    }                                                                                           \
    static PyObject* qv_##name##_def = nullptr;                                                 \
    extern "C" [[maybe_unused]] NB_EXPORT PyObject* PyInit_##name(void);                        \
    extern "C" PyObject* PyInit_##name(void) {                                                  \
        nanobind::detail::init_singletons();                                                    \
        if (!nanobind::detail::nb_backend_init(#name)) return nullptr;                          \
        if (!qv_##name##_def)                                                                   \
            qv_##name##_def =                                                                   \
                NB_CALL(module_new)(#name, nullptr, (void*)qv_##name##_exec, NB_ABI_MINOR_TAG); \
        return qv_##name##_def;                                                                 \
    }                                                                                           \
    void qv_##name##_body(nanobind::module_ variable)
