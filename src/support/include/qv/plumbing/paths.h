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

// How read_file treats a file, and what it gives besides the bytes.
struct FileRules {
    const char* what = "path";  // names the argument in messages
    // A larger file is refused (ValueError naming it and its size) before
    // anything is read; `why_most` ends that message.
    std::uint64_t most = UINT64_MAX;
    const char* why_most = "";
    // A size of 0 gives no bytes instead of a ValueError (for readers whose
    // parser says what is wrong with an empty file).
    bool empty_ok = false;
    // Called for a directory instead of the ValueError (it must raise), for
    // readers whose callers rely on another error there.
    void (*directory)(nb::handle path) = nullptr;
    // Whether to find the real path of the file opened (FileContents::real).
    bool real_path = false;
};

struct FileContents {
    nb::bytes bytes;
    // The resolved path of the file that was opened and read (no symlink or
    // ".." left in it), as text; None unless FileRules::real_path asks.
    nb::object real;
    // os.fstat of the descriptor the bytes were read through: which file
    // they came from (st_dev, st_ino), however many names lead to it.
    nb::object status;
};

// Reads the whole file at `path` through one descriptor: opened once without
// blocking (a FIFO without a writer, a device or a symlink flipped to one
// cannot stall the open), checked by fstat of that descriptor, and read by
// the size fstat reports, with the interpreter's lock released. ValueError
// (naming `rules.what`) for what is not a regular file (a FIFO, a device, a
// directory, a socket) or, unless `rules.empty_ok`, a regular file of size 0
// (an empty file, or one under /proc or /sys, which report no size and may
// never end); for a file larger than `rules.most`; and when fewer bytes come
// back than the size (the file is truncated or changed while it is read).
// `path` goes to os.open as given (text, bytes or a path-like object); its
// OSError, with the system's message, passes through for a path that cannot
// be opened.
FileContents read_file(nb::handle path, const FileRules& rules);

// IsADirectoryError for `path`, as the interpreter's open() raises it.
[[noreturn]] void raise_is_a_directory(nb::handle path);

// ValueError when `path` names something other than a regular file of
// non-zero size, under read_file's rules, from the status of a descriptor
// opened without blocking; nothing is read. `what` names the argument in the
// message. A path that cannot be opened (missing, no permission) is left to
// the open that follows, whose error then says why.
void require_regular_file(nb::handle path, const char* what);

// Raises `type` with the message `prefix` followed by the path's text.
[[noreturn]] void raise_with_path(PyObject* type, const char* prefix, nb::handle path);

// What the image file modules bind first, in this order: the package's module
// set-up (qv::init_module), `os`, `cp` (CuPy, NumPy in host mode), `cv2`,
// `Imath`, `np` and `OpenEXR`.
void bind_file_prelude(nb::module_& m);

// The extension of `path` (os.path.splitext of the module `os` given), lower-cased.
nb::object lower_extension(nb::handle os_module, nb::handle path);

}  // namespace qv
