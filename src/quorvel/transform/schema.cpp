// The interpolation codes shared by resize and the affine warp. 0 to 4 are
// OpenCV's values for the same methods; the others stay clear of OpenCV's
// codes and flags, and INTER_AUTO lets each operation choose for itself.
#include <nanobind/nanobind.h>

#include "qv/plumbing/module.h"

QV_MODULE(schema, m) {
    qv::init_module(m);
    m.attr("INTER_NEAREST") = 0;
    m.attr("INTER_LINEAR") = 1;
    m.attr("INTER_CUBIC") = 2;
    m.attr("INTER_AREA") = 3;
    m.attr("INTER_LANCZOS4") = 4;
    m.attr("INTER_MITCHELL") = 20;
    m.attr("INTER_CATMULL_ROM") = 21;
    m.attr("INTER_B_SPLINE") = 22;
    m.attr("INTER_LANCZOS2") = 23;
    m.attr("INTER_LANCZOS3") = 24;
    m.attr("INTER_AUTO") = -1;
}
