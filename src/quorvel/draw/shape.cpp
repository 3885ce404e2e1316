// Filled shapes drawn in place into a float32 (height, width, 3) mask: every
// covered pixel gets 1.0 in all three channels; other pixels keep their values.
//
// Pixel rules. Coordinates are integer points of the pixel grid: column x
// spans [x, x + 1) and its centre is x + 0.5 (likewise rows).
//   rectangle(x1, y1, x2, y2) covers the columns between x1 and x2 and the
//     rows between y1 and y2, the lower bound included and the upper one
//     excluded, in whichever order the corners come; (0, 0, width, height)
//     covers the whole image.
//   circle(cx, cy, r) covers the pixels whose centre lies within distance r of
//     the grid point (cx, cy); r <= 0 covers nothing. The disc spans columns
//     cx - r .. cx + r - 1 and rows cy - r .. cy + r - 1, so it is symmetric
//     about its centre point and fits exactly into the rectangle
//     (cx - r, cy - r, cx + r, cy + r).
// Mirroring the image maps a shape to the same shape drawn at the mirrored
// coordinates (x -> width - x), which keeps masks built from these pieces
// symmetric. Shapes are clipped to the image.
#include <nanobind/nanobind.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "qv/image/shapes.h"
#include "qv/plumbing/module.h"
#include "qv/plumbing/parallel.h"

namespace nb = nanobind;

namespace {

// Coordinates far beyond any image are refused so that the disc arithmetic
// (squares of doubled coordinates) stays within 64-bit integers.
constexpr long long kCoordinateLimit = 1LL << 30;

struct Canvas {
    long long height = 0, width = 0;
    qv::ArrayKind kind = qv::ArrayKind::other;
};

// One covered run of a row: columns [first, last).
struct Span {
    long long row, first, last;
};

Canvas canvas_of(nb::handle mask) {
    Canvas c;
    c.kind = qv::kind_of(mask);
    if (c.kind == qv::ArrayKind::other)
        qv::raise_type_error("mask must be a NumPy or CuPy array, got " + qv::tp_name_of(mask));
    std::vector<std::int64_t> shape = qv::shape_of(mask);
    if (shape.size() != 3 || shape[2] != 3)
        qv::raise_value_error("mask must have shape (height, width, 3), got shape " + qv::shape_text(shape));
    if (qv::elem_of_dtype(mask.attr("dtype")) != qv::Elem::f32)
        qv::raise_value_error("mask must be a float32 array, got " + qv::str_of(mask.attr("dtype")));
    c.height = shape[0];
    c.width = shape[1];
    return c;
}

long long coordinate(nb::handle value, const char* name) {
    long long v = qv::expect_int(value);
    if (v < -kCoordinateLimit || v > kCoordinateLimit)
        qv::raise_value_error(std::string(name) + " must lie within [-" + std::to_string(kCoordinateLimit) +
                              ", " + std::to_string(kCoordinateLimit) + "], got " + std::to_string(v));
    return v;
}

long long integer_sqrt(long long n) {
    long long s = static_cast<long long>(std::sqrt(static_cast<double>(n)));
    while (s > 0 && s * s > n) --s;
    while ((s + 1) * (s + 1) <= n) ++s;
    return s;
}

// Rows of the disc within the image, each with its columns clipped to it.
std::vector<Span> disc_spans(const Canvas& c, long long cx, long long cy, long long r) {
    std::vector<Span> spans;
    if (r <= 0) return spans;
    const long long top = std::max(cy - r, 0LL), bottom = std::min(cy + r, c.height);
    for (long long y = top; y < bottom; ++y) {
        // Pixel centres in doubled units: (2x + 1 - 2cx)^2 + (2y + 1 - 2cy)^2 <= (2r)^2.
        const long long dy = 2 * y + 1 - 2 * cy;
        const long long room = 4 * r * r - dy * dy;
        long long reach = integer_sqrt(room);
        if (reach % 2 == 0) --reach;  // 2x + 1 - 2cx is odd
        const long long half = (reach + 1) / 2;
        const long long first = std::max(cx - half, 0LL), last = std::min(cx + half, c.width);
        if (first < last) spans.push_back(Span{y, first, last});
    }
    return spans;
}

void fill_span(char* base, long long row_stride, long long pixel_stride, long long channel_stride,
               const Span& s) {
    char* row = base + s.row * row_stride;
    if (pixel_stride == 3 * sizeof(float) && channel_stride == sizeof(float)) {
        float* start = reinterpret_cast<float*>(row + s.first * pixel_stride);
        std::fill(start, start + 3 * (s.last - s.first), 1.0f);
        return;
    }
    const float one = 1.0f;
    for (long long x = s.first; x < s.last; ++x)
        for (long long ch = 0; ch < 3; ++ch)
            std::memcpy(row + x * pixel_stride + ch * channel_stride, &one, sizeof one);
}

// Host masks: the spans filled on all cores (large masks are mostly fresh
// memory, whose first writes cost more than the values themselves).
void fill_host(nb::handle mask, const Canvas& c, const std::vector<Span>& spans) {
    if (spans.empty()) return;
    qv::HostBuffer buffer(mask, true);
    buffer.require_layout({c.height, c.width, 3}, qv::Elem::f32);
    char* base = static_cast<char*>(buffer.data());
    const long long row_stride = buffer.stride(0), pixel_stride = buffer.stride(1),
                    channel_stride = buffer.stride(2);
    const std::uint64_t grain =
        std::max<std::uint64_t>(1, 32768 / (3 * (spans.front().last - spans.front().first) + 1));
    nb::gil_scoped_release unlocked;
    qv::parallel_for(spans.size(), qv::balanced_grain(spans.size(), grain),
                     [&](std::uint64_t begin, std::uint64_t end) {
                         for (std::uint64_t i = begin; i < end; ++i)
                             fill_span(base, row_stride, pixel_stride, channel_stride, spans[i]);
                     });
}

nb::object rows_cols(long long y0, long long y1, long long x0, long long x1) {
    return nb::make_tuple(nb::slice(nb::int_(y0), nb::int_(y1), nb::none()),
                          nb::slice(nb::int_(x0), nb::int_(x1), nb::none()));
}

// Device masks: the covered pixels of the spans' bounding box, marked on the
// host and set in one assignment.
void fill_device(nb::handle mask, const std::vector<Span>& spans) {
    if (spans.empty()) return;
    long long y0 = spans.front().row, y1 = spans.back().row + 1, x0 = spans.front().first,
              x1 = spans.front().last;
    for (const Span& s : spans) {
        x0 = std::min(x0, s.first);
        x1 = std::max(x1, s.last);
    }
    nb::object covered =
        qv::numpy().attr("zeros")(nb::make_tuple(y1 - y0, x1 - x0), nb::arg("dtype") = "bool");
    qv::HostBuffer marks(covered, true);
    auto* bits = static_cast<bool*>(marks.data());
    for (const Span& s : spans)
        std::fill(bits + (s.row - y0) * (x1 - x0) + (s.first - x0),
                  bits + (s.row - y0) * (x1 - x0) + (s.last - x0), true);
    nb::object region = mask[rows_cols(y0, y1, x0, x1)];
    region[qv::array_module_of(mask).attr("asarray")(covered)] = nb::float_(1.0);
}

void circle(nb::handle mask, nb::handle cx, nb::handle cy, nb::handle r) {
    Canvas c = canvas_of(mask);
    std::vector<Span> spans =
        disc_spans(c, coordinate(cx, "center_x"), coordinate(cy, "center_y"), coordinate(r, "radius"));
    if (c.kind == qv::ArrayKind::host)
        fill_host(mask, c, spans);
    else
        fill_device(mask, spans);
}

void rectangle(nb::handle mask, nb::handle x1, nb::handle y1, nb::handle x2, nb::handle y2) {
    Canvas c = canvas_of(mask);
    const long long ax = qv::expect_int(x1), ay = qv::expect_int(y1), bx = qv::expect_int(x2),
                    by = qv::expect_int(y2);
    const long long left = std::clamp(std::min(ax, bx), 0LL, c.width),
                    right = std::clamp(std::max(ax, bx), 0LL, c.width);
    const long long top = std::clamp(std::min(ay, by), 0LL, c.height),
                    bottom = std::clamp(std::max(ay, by), 0LL, c.height);
    if (left >= right || top >= bottom) return;
    if (c.kind != qv::ArrayKind::host) {
        mask[rows_cols(top, bottom, left, right)] = nb::float_(1.0);
        return;
    }
    std::vector<Span> spans;
    for (long long y = top; y < bottom; ++y) spans.push_back(Span{y, left, right});
    fill_host(mask, c, spans);
}

// ---- docstrings --------------------------------------------------------------

const char* const kCircleDoc =
    "Fill a disc of the given centre and radius into a float32 (height, width, 3) mask in place.\n"
    "\n"
    "Every pixel whose centre lies within `radius` of the grid point\n"
    "(center_x, center_y) gets 1.0 in all three channels; others keep their values.\n"
    "The disc covers columns center_x - radius .. center_x + radius - 1 (rows\n"
    "likewise), clipped to the mask; radius <= 0 draws nothing.\n"
    "\n"
    "Args:\n"
    "    mask: float32 (height, width, 3) NumPy or CuPy array, drawn into in place.\n"
    "    center_x: column of the centre point, an int.\n"
    "    center_y: row of the centre point, an int.\n"
    "    radius: radius in pixels, an int.\n"
    "\n"
    "Returns:\n"
    "    None.\n"
    "\n"
    "Raises:\n"
    "    ValueError: mask is not a float32 (height, width, 3) array, or a\n"
    "        coordinate lies outside [-2^30, 2^30].\n"
    "    TypeError: mask is not a NumPy or CuPy array, or a coordinate is not an\n"
    "        int (bool refused).\n";

const char* const kRectangleDoc =
    "Fill the rectangle between two corners into a float32 (height, width, 3) mask in place.\n"
    "\n"
    "Columns from min(x1, x2) up to but excluding max(x1, x2), rows likewise, get\n"
    "1.0 in all three channels, clipped to the mask; (0, 0, width, height) fills\n"
    "the whole mask. Other pixels keep their values.\n"
    "\n"
    "Args:\n"
    "    mask: float32 (height, width, 3) NumPy or CuPy array, drawn into in place.\n"
    "    x1: column of one corner, an int.\n"
    "    y1: row of that corner, an int.\n"
    "    x2: column of the opposite corner, an int.\n"
    "    y2: row of that corner, an int.\n"
    "\n"
    "Returns:\n"
    "    None.\n"
    "\n"
    "Raises:\n"
    "    ValueError: mask is not a float32 (height, width, 3) array, or a\n"
    "        coordinate lies outside [-2^30, 2^30].\n"
    "    TypeError: mask is not a NumPy or CuPy array, or a coordinate is not an\n"
    "        int (bool refused).\n";

}  // namespace

QV_MODULE(shape, m) {
    qv::init_module(m);
    const char* const mask_text = "cp.ndarray";
    qv::def(m,
            {"circle",
             "",
             kCircleDoc,
             {qv::param("mask"), qv::param("center_x"), qv::param("center_y"), qv::param("radius")},
             {{"mask", mask_text},
              {"center_x", "int"},
              {"center_y", "int"},
              {"radius", "int"},
              {"return", "None"}}},
            [](qv::CallArgs& a) {
                circle(a[0], a[1], a[2], a[3]);
                return nb::none();
            });
    qv::def(m,
            {"rectangle",
             "",
             kRectangleDoc,
             {qv::param("mask"), qv::param("x1"), qv::param("y1"), qv::param("x2"), qv::param("y2")},
             {{"mask", mask_text},
              {"x1", "int"},
              {"y1", "int"},
              {"x2", "int"},
              {"y2", "int"},
              {"return", "None"}}},
            [](qv::CallArgs& a) {
                rectangle(a[0], a[1], a[2], a[3], a[4]);
                return nb::none();
            });
}
