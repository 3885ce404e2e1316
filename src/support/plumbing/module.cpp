#include "qv/plumbing/module.h"

#include "qv/plumbing/parallel.h"

namespace qv {

void init_module(nanobind::module_&) {
    // Functions and kernels are module attributes that live until the
    // interpreter tears the module down; nanobind's leak report would flag them.
    nanobind::set_leak_warnings(false);
    share_parallel_pool();
}

}  // namespace qv
