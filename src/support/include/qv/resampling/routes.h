// The interpolation codes of transform.schema and the kernels that carry them
// out, as the resize and the affine warp look them up.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>

namespace qv {

namespace nb = nanobind;

// How one code is resampled: the module attribute naming the code, the
// attributes of the kernel objects that carry it out (in the resize and in the
// affine warp), and what the kernels take after their sizes.
struct InterpolationRoute {
    enum Form { plain, cubic_family, lanczos };
    const char* code;
    const char* resize_kernel;
    const char* affine_kernel;
    Form form;
    double b = 0.0, c = 0.0;  // the cubic family's B and C
    int a = 0;                // the Lanczos order
};

// The route of every code but INTER_AUTO (which each operation resolves first).
extern const InterpolationRoute kInterpolationRoutes[10];

// `from <schema> import INTER_AREA, INTER_AUTO, ...`: binds every interpolation
// code of transform.schema (`schema` names that module relative to `m`, as
// qv::import_from takes it) as an attribute of `m`, in the names' sorted order.
void import_interpolation_codes(nb::module_& m, const char* schema);

// The route of the first of the codes named in `order` (attributes of
// `module`, read now) that equals `code`; ValueError "Unsupported
// interpolation: CODE" when none does.
const InterpolationRoute& route_for(nb::handle module, nb::handle code, const char* const* order,
                                    std::size_t count);

template <std::size_t N>
const InterpolationRoute& route_for(nb::handle module, nb::handle code, const char* const (&order)[N]) {
    return route_for(module, code, order, N);
}

}  // namespace qv
