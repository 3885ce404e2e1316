#include "qv/resampling/routes.h"

#include "qv/plumbing/checks.h"
#include "qv/plumbing/errors.h"

namespace qv {

const InterpolationRoute& route_for(nb::handle module, nb::handle code, const InterpolationRoute* routes,
                                    std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        if (code.equal(module.attr(routes[i].code))) return routes[i];
    raise_value_error("Unsupported interpolation: " + str_of(code));
}

}  // namespace qv
