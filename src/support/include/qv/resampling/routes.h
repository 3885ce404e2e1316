// The interpolation codes of transform.schema and the kernels that carry them
// out, as the resize and the affine warp look them up.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>

namespace qv {

namespace nb = nanobind;

// How one code is resampled: the module attribute naming the code, the kernel
// object's attribute, and what the kernel takes after its sizes.
struct InterpolationRoute {
    enum Form { plain, cubic_family, lanczos };
    const char* code;
    const char* kernel;
    Form form;
    double b = 0.0, c = 0.0;  // the cubic family's B and C
    int a = 0;                // the Lanczos order
};

// The first of `routes` whose code (an attribute of `module`, read now) equals
// `code`; ValueError "Unsupported interpolation: CODE" when none does.
const InterpolationRoute& route_for(nb::handle module, nb::handle code, const InterpolationRoute* routes,
                                    std::size_t count);

template <std::size_t N>
const InterpolationRoute& route_for(nb::handle module, nb::handle code,
                                    const InterpolationRoute (&routes)[N]) {
    return route_for(module, code, routes, N);
}

}  // namespace qv
