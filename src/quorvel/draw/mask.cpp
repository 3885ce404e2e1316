// Soft rounded-rectangle masks: four discs and two bands drawn at `density`
// times the size, averaged back down by the area resize (supersampled
// anti-aliasing) and optionally feathered by the Gaussian blur.
//
// Sizes and offsets follow Python's arithmetic on the values as given (int()
// truncates the float products toward zero); the drawing functions, resize
// and the blur are the module's attributes, looked up at every call.
#include <nanobind/nanobind.h>

#include <string>
#include <vector>

#include "qv/image/shapes.h"
#include "qv/plumbing/imports.h"
#include "qv/plumbing/module.h"
#include "qv/plumbing/operators.h"

namespace nb = nanobind;

namespace {

const char* const kDoc =
    "Create a rounded rectangle mask with anti-aliasing and optional blurring.\n"
    "\n"
    "The rectangle is inset from the edges by the offsets, its corners rounded\n"
    "with radius radius_ratio x the shorter side; it is drawn at `density` times\n"
    "the size and averaged down (supersampling), then blurred when blur_size > 0.\n"
    "\n"
    "Args:\n"
    "    dsize: mask size as (height, width), exactly a tuple of two ints.\n"
    "    mask_offsets: (top, left, bottom, right) insets as fractions of the\n"
    "        height or width, exactly a tuple of four numbers.\n"
    "    radius_ratio: corner radius as a fraction of the shorter side.\n"
    "    density: supersampling factor, exactly an int >= 1.\n"
    "    blur_size: Gaussian window size, exactly an int; 0 for no blur.\n"
    "    sigma: Gaussian standard deviation in pixels, used when blur_size > 0.\n"
    "\n"
    "Returns:\n"
    "    A new float32 (height, width, 3) array of the default kind (CuPy in device\n"
    "    mode, NumPy in host mode): 1 inside the rounded rectangle, 0 outside,\n"
    "    values between along the edges after the supersampling or the blur.\n"
    "\n"
    "Raises:\n"
    "    ValueError: a negative size or density, density 0, or a blur the\n"
    "        blur refuses (sigma not positive).\n"
    "    TypeError: dsize or mask_offsets is not exactly a tuple, density or\n"
    "        blur_size not exactly an int, radius_ratio or sigma not a real number,\n"
    "        or a dsize item not an int.\n"
    "    IndexError: mask_offsets holds fewer than four values.\n"
    "\n"
    "Example:\n"
    "    >>> soft = create_rounded_mask((512, 512), density=4, blur_size=31,\n"
    "    ...                            sigma=8.0)\n";

// The interpreter's min(a, b): b only when b < a.
nb::object smaller(nb::handle a, nb::handle b) { return nb::borrow(b < a ? b : a); }

// The sizes stay Python objects so that products with them follow the interpreter's rules, without
// a fixed integer width; the two real numbers are already converted to double.
struct Request {
    nb::object dsize, mask_offsets, density, blur_size;
    double radius_ratio = 0.0, sigma = 0.0;
};

nb::object create_rounded_mask(nb::handle module, const Request& q) {
    std::vector<nb::object> size = qv::unpack_items(q.dsize, 2);
    const nb::object h = size[0], w = size[1];
    const nb::object scaled_h = h * q.density, scaled_w = w * q.density;
    nb::object mask = qv::default_array_module().attr("zeros")(nb::make_tuple(scaled_h, scaled_w, 3),
                                                               nb::arg("dtype") = "float32");

    // With 512 x 512, density 4 and ratio 0.1 this is int(0.1 x 2048) = int(204.8) = 204 enlarged
    // pixels.
    const nb::object r = qv::int_of(nb::float_(q.radius_ratio) * smaller(scaled_h, scaled_w));
    // Truncation comes after the enlargement, so a higher density places the edges more finely:
    // 0.05 of 512 gives int(25.6) = 25 at density 1, but int(102.4) = 102 at density 4, which is
    // 25.5 final pixels.
    const nb::object top = qv::int_of(scaled_h * qv::get_item(q.mask_offsets, nb::int_(0)));
    const nb::object left = qv::int_of(scaled_w * qv::get_item(q.mask_offsets, nb::int_(1)));
    const nb::object bottom = qv::int_of(scaled_h * qv::get_item(q.mask_offsets, nb::int_(2)));
    const nb::object right = qv::int_of(scaled_w * qv::get_item(q.mask_offsets, nb::int_(3)));
    // Edges of the rectangle: (L, T) its top-left corner, (R, B) one past its bottom-right.
    const nb::object L = left, T = top, R = scaled_w - right, B = scaled_h - bottom;

    nb::object circle = module.attr("circle");
    // Each centre lies r inside both edges of its corner: in the same example, with r = 204, the
    // coordinates are 408 or 1640 on each axis.
    const nb::object centres[4][2] = {{L + r, T + r}, {R - r, T + r}, {L + r, B - r}, {R - r, B - r}};
    for (const auto& c : centres) circle(mask, c[0], c[1], r);
    nb::object rectangle = module.attr("rectangle");
    // The first band spans the full width without the top and bottom r rows, the second the full
    // height without the outer r columns. Together they leave four r x r corners for the discs to
    // round off.
    rectangle(mask, L, T + r, R, B - r);
    rectangle(mask, L + r, T, R - r, B);

    nb::object result = mask;
    // At density 1 the mask already has its final size. Otherwise the size goes in as (width,
    // height), the reverse of the array's shape. At density 4 an output pixel averages 16 samples,
    // so one that is half covered becomes 0.5.
    if (!q.density.equal(nb::int_(1)))
        result = module.attr("resize")(mask, nb::make_tuple(w, h),
                                       nb::arg("interpolation") = module.attr("INTER_AUTO"));
    // Blurring after the resize keeps the window and sigma in final pixels at every density. A
    // negative blur_size skips the blur just as 0 does, and sigma then goes unused.
    if (q.blur_size > nb::int_(0))
        result = module.attr("gaussian_blur")(result, nb::arg("ksize") = q.blur_size,
                                              nb::arg("sigma") = nb::float_(q.sigma));
    return result;
}

}  // namespace

QV_MODULE(mask, m) {
    qv::init_module(m);
    m.attr("cp") = qv::cp_binding();
    // create_rounded_mask finds the names imported here and below through the module, so a missing
    // one shows only when a call reaches it.
    qv::import_from(m, "..filter.gaussian", {"gaussian_blur"});
    qv::import_from(m, "..transform.resize", {"INTER_AUTO", "resize"});
    qv::import_from(m, ".shape", {"circle", "rectangle"});

    nb::object module = m;
    qv::def(m,
            {"create_rounded_mask",
             "",
             kDoc,
             {qv::param("dsize", nb::make_tuple(512, 512)),
              qv::param("mask_offsets", nb::make_tuple(0.1, 0.1, 0.1, 0.1)), qv::param("radius_ratio", 0.1),
              qv::param("density", 1), qv::param("blur_size", 0), qv::param("sigma", 1.0)},
             {{"dsize", "tuple"},
              {"mask_offsets", "tuple"},
              {"radius_ratio", "float"},
              {"density", "int"},
              {"blur_size", "int"},
              {"sigma", "float"},
              {"return", "cp.ndarray"}}},
            [module](qv::CallArgs& a) {
                Request q;
                q.radius_ratio = qv::real_arg(a[2]);
                q.sigma = qv::real_arg(a[5]);
                qv::require_exact(a[0], "dsize", &PyTuple_Type);
                // The length is not checked here: a tuple with fewer than four items fails when
                // the missing item is read, and items after the fourth are ignored.
                qv::require_exact(a[1], "mask_offsets", &PyTuple_Type);
                // An exact int shuts out bool and float, so the canvas sizes stay ints when the
                // dsize items are ints.
                qv::require_exact(a[3], "density", &PyLong_Type);
                qv::require_exact(a[4], "blur_size", &PyLong_Type);
                q.dsize = a[0];
                q.mask_offsets = a[1];
                q.density = a[3];
                q.blur_size = a[4];
                return create_rounded_mask(module, q);
            });
}
