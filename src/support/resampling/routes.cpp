/*
 * Maps an interpolation code, given as a Python object, to the row of a fixed table that names its
 * kernels. The code is compared with module attributes in the caller's order, and the name that
 * matches is then looked up in the table by its text.
 */
#include "qv/resampling/routes.h"

#include <cstring>
#include <string>

#include "qv/plumbing/checks.h"
#include "qv/plumbing/errors.h"
#include "qv/plumbing/imports.h"

namespace qv {

using Route = InterpolationRoute;

// Rows that share a kernel differ in their numbers: the mitchell_kernel rows in a pair of cubic
// coefficients (0 and 0.5 for Catmull-Rom), the lanczos_kernel rows in the last value, 2 to 4.
const Route kInterpolationRoutes[10] = {
    {"INTER_NEAREST", "nearest_kernel", "nearest_affine_kernel", Route::plain},
    {"INTER_LINEAR", "bilinear_kernel", "bilinear_affine_kernel", Route::plain},
    {"INTER_CUBIC", "bicubic_kernel", "bicubic_affine_kernel", Route::plain},
    {"INTER_AREA", "area_kernel", "area_affine_kernel", Route::plain},
    {"INTER_MITCHELL", "mitchell_kernel", "mitchell_affine_kernel", Route::cubic_family, 1.0 / 3.0,
     1.0 / 3.0},
    {"INTER_CATMULL_ROM", "mitchell_kernel", "mitchell_affine_kernel", Route::cubic_family, 0.0, 0.5},
    {"INTER_B_SPLINE", "mitchell_kernel", "mitchell_affine_kernel", Route::cubic_family, 1.0, 0.0},
    {"INTER_LANCZOS2", "lanczos_kernel", "lanczos_affine_kernel", Route::lanczos, 0.0, 0.0, 2},
    {"INTER_LANCZOS3", "lanczos_kernel", "lanczos_affine_kernel", Route::lanczos, 0.0, 0.0, 3},
    {"INTER_LANCZOS4", "lanczos_kernel", "lanczos_affine_kernel", Route::lanczos, 0.0, 0.0, 4},
};

// INTER_AUTO has no row in the table, so a caller must turn it into another code before asking for
// a route.
void import_interpolation_codes(nb::module_& m, const char* schema) {
    import_from(
        m, schema,
        {"INTER_AREA", "INTER_AUTO", "INTER_B_SPLINE", "INTER_CATMULL_ROM", "INTER_CUBIC", "INTER_LANCZOS2",
         "INTER_LANCZOS3", "INTER_LANCZOS4", "INTER_LINEAR", "INTER_MITCHELL", "INTER_NEAREST"});
}

namespace {

const Route& route_named(const char* name) {
    for (const Route& route : kInterpolationRoutes)
        if (std::strcmp(route.code, name) == 0) return route;
    raise_value_error(std::string("no interpolation route for ") + name);
}

}  // namespace

// Only names listed in order are accepted, so a caller can support fewer codes than the table
// holds. The result refers to a static row and stays valid.
const InterpolationRoute& route_for(nb::handle module, nb::handle code, const char* const* order,
                                    std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        if (code.equal(module.attr(order[i]))) return route_named(order[i]);
    raise_value_error("Unsupported interpolation: " + str_of(code));
}

}  // namespace qv
