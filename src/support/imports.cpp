/*
 * Binds imported modules and their attributes into an extension module, and checks by identity
 * whether a name still refers to the original object.
 */
#include "qv/imports.h"

namespace qv {

void import_from(nb::module_& m, const char* module, std::initializer_list<const char*> names) {
    nb::module_ source = nb::module_::import_(module);
    // Copies the current binding; rebinding the name in the source later does not change m.
    for (const char* name : names) m.attr(name) = source.attr(name);
}

void import_module(nb::module_& m, const char* module) { m.attr(module) = nb::module_::import_(module); }

bool still_own(nb::handle module, const char* name, nb::handle own) { return module.attr(name).is(own); }

}  // namespace qv
