// File paths as the caller gave them (text objects, passed on unchanged: a
// path may hold characters that UTF-8 cannot carry) and messages about them.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>

namespace qv {

namespace nb = nanobind;

// ValueError "embedded null character in path" when the text object `path`
// holds a NUL: the operating system would read the path only up to it and
// reach another file. Anything other than text is left to the caller.
void require_no_nul(nb::handle path);

// ValueError when `path` names something other than a regular file (a FIFO,
// a device, a directory, a socket: reading one may block forever or never
// end) or a regular file whose size stat reports as 0 (an empty file, or one
// under /proc or /sys, which report no size and may never end). `what` names
// the argument in the message. A path that cannot be examined (missing, no
// permission) is left to the open that follows, whose error then says why.
void require_regular_file(nb::handle path, const char* what);

// The size of the file that `status` (an os.stat_result, of `path`)
// describes, under require_regular_file's rules: ValueError unless it is a
// regular file whose size is not 0.
std::uint64_t regular_file_size(nb::handle status, nb::handle path, const char* what);

// Raises `type` with the message `prefix` followed by the path's text.
[[noreturn]] void raise_with_path(PyObject* type, const char* prefix, nb::handle path);

// What the image file modules bind first, in this order: the package's module
// set-up (qv::init_module), `os`, `cp` (CuPy, NumPy in host mode), `cv2`,
// `Imath`, `np` and `OpenEXR`.
void bind_file_prelude(nb::module_& m);

// The extension of `path` (os.path.splitext of the module `os` given), lower-cased.
nb::object lower_extension(nb::handle os_module, nb::handle path);

}  // namespace qv
