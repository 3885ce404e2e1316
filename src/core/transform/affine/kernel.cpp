// The kernel texts' own code as the host pass uses it: whole kernel threads
// for single destination pixels, and the per-warp constants and weights the
// texts compute.
#include "kernel.h"

#include "quorvel/transform/interporation/area_affine_kernel.cu.h"
#include "quorvel/transform/interporation/bicubic_affine_kernel.cu.h"
#include "quorvel/transform/interporation/bilinear_affine_kernel.cu.h"
#include "quorvel/transform/interporation/lanczos_affine_kernel.cu.h"
#include "quorvel/transform/interporation/mitchell_affine_kernel.cu.h"
#include "quorvel/transform/interporation/nearest_affine_kernel.cu.h"

namespace affine_host {
namespace {

// Sets a twin up as the thread of destination pixel (x, y) of a grid of
// one-thread blocks.
template <class Twin>
void place(Twin& t, int x, int y) {
    // Blocks of one thread make the block index the pixel itself: for x = 37, 37 * 1 + 0. The
    // indices are unsigned, so x and y must not be negative.
    t.blockDim = {1, 1, 1};
    t.threadIdx = {0, 0, 0};
    t.blockIdx = {static_cast<unsigned>(x), static_cast<unsigned>(y), 0};
}

}  // namespace

// The kernel text writes the pixel into j.dst itself. Callers must go left to right along a row,
// since a four-value store of the pixel before spills into this pixel's first value and would
// spoil a result written earlier.
void kernel_pixel(const Job& j, int x, int y) {
    const int h = j.height_in, w = j.width_in, oh = j.height_out, ow = j.width_out;
    switch (j.filter) {
        case Filter::nearest: {
            qv_kernels::nearest_affine_kernel_twin t;
            place(t, x, y);
            t.nearest_affine_kernel(j.src, j.dst, j.m, h, w, oh, ow);
            break;
        }
        case Filter::linear: {
            qv_kernels::bilinear_affine_kernel_twin t;
            place(t, x, y);
            t.bilinear_affine_kernel(j.src, j.dst, j.m, h, w, oh, ow);
            break;
        }
        case Filter::cubic: {
            qv_kernels::bicubic_affine_kernel_twin t;
            place(t, x, y);
            t.bicubic_affine_kernel(j.src, j.dst, j.m, h, w, oh, ow);
            break;
        }
        case Filter::mitchell: {
            qv_kernels::mitchell_affine_kernel_twin t;
            place(t, x, y);
            t.mitchell_affine_kernel(j.src, j.dst, j.m, h, w, oh, ow, j.b, j.c);
            break;
        }
        case Filter::area: {
            qv_kernels::area_affine_kernel_twin t;
            place(t, x, y);
            t.area_affine_kernel(j.src, j.dst, j.m, h, w, oh, ow);
            break;
        }
        // The Lanczos rows come here only for NaN positions; windows too close to an edge are
        // already black.
        case Filter::lanczos: {
            qv_kernels::lanczos_affine_kernel_twin t;
            place(t, x, y);
            t.lanczos_affine(j.src, j.dst, j.m, h, w, oh, ow, j.a);
            break;
        }
    }
}

CubicFamily mitchell_coefficients(float b, float c) {
    const auto k = qv_kernels::mitchell_affine_kernel_twin{}.mitchell_filter(b, c);
    // The order must match CubicFamily's fields. There is no near1, as mitchell_weights evaluates
    // the near piece without a linear term, and the factor 1/6 is applied there too.
    return CubicFamily{k.near3, k.near2, k.near0, k.far3, k.far2, k.far1, k.far0};
}

int area_points_per_side(float length2) {
    return qv_kernels::area_affine_kernel_twin{}.points_per_side(length2);
}

// make_setup multiplies nu by nv as floats, so a huge grid cannot overflow an int on its way into
// points.
int area_row_stride(float points, int rows, int height, int width) {
    return qv_kernels::area_affine_kernel_twin{}.row_stride(points, rows, height, width);
}

// The caller provides room for last - first + 1 weights; an empty range writes nothing. For
// position 10.25 and a = 5, lanczos_pixel asks for taps 6 to 15: ten weights, the first being
// lanczos(4.25, 5).
void lanczos_weights(float position, int first, int last, int a, float* weights) {
    qv_kernels::lanczos_affine_kernel_twin t;
    for (int s = first; s <= last; ++s) weights[s - first] = t.lanczos(position - s, a);
}

}  // namespace affine_host
