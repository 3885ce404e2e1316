#include "qv/plumbing/paths.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "qv/image/arrays.h"
#include "qv/plumbing/imports.h"
#include "qv/plumbing/module.h"

namespace qv {

void require_no_nul(nb::handle path) {
    if (!PyUnicode_Check(path.ptr())) return;
    const Py_ssize_t length = PyUnicode_GetLength(path.ptr());
    if (PyUnicode_FindChar(path.ptr(), 0, 0, length, 1) >= 0) {
        PyErr_SetString(PyExc_ValueError, "embedded null character in path");
        throw nb::python_error();
    }
}

namespace {

const char* file_kind(unsigned long mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "a special file";
}

#ifdef _WIN32
// Windows has no non-blocking open; its open of a FIFO-like object does not
// wait for a writer either. Directories cannot be opened at all there.
constexpr int kOpenFlags = _O_RDONLY | _O_BINARY | _O_NOINHERIT;
#else
// Non-blocking, so that opening a FIFO does not wait for a writer, nor a
// device for its carrier; never a controlling terminal; not inherited.
constexpr int kOpenFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
#endif

// One read() asks for at most this much (Linux returns no more than about 2 GiB
// per call; Windows takes an unsigned int).
constexpr std::uint64_t kReadChunk = std::uint64_t{1} << 30;

// A descriptor of the file at `path`, opened through os.open (which takes the
// path as the interpreter's open() does), closed when this goes.
class Descriptor {
public:
    Descriptor(nb::handle os, nb::handle path) {
#ifdef _WIN32
        try {
            fd_ = nb::cast<int>(os.attr("open")(path, kOpenFlags));
        } catch (nb::python_error& e) {
            // A directory refuses to open here; its status says what it is.
            if (!e.matches(PyExc_OSError)) throw;
            nb::object status;
            try {
                status = os.attr("stat")(path);
            } catch (nb::python_error&) {
                throw e;
            }
            if (!S_ISDIR(nb::cast<unsigned long>(status.attr("st_mode")))) throw e;
            directory_status_ = status;
        }
#else
        fd_ = nb::cast<int>(os.attr("open")(path, kOpenFlags));
#endif
    }
    ~Descriptor() {
        if (fd_ < 0) return;
#ifdef _WIN32
        _close(fd_);
#else
        ::close(fd_);
#endif
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int fd() const { return fd_; }

    // os.fstat of the descriptor (a directory's os.stat where none could be opened).
    nb::object status(nb::handle os) const {
        if (fd_ < 0) return directory_status_;
        return os.attr("fstat")(fd_);
    }

private:
    int fd_ = -1;
    nb::object directory_status_;
};

// Reads up to `size` bytes into `out` without the interpreter's lock; gives
// the count read (fewer at the end of the file) and sets `error` to errno on
// a failed read.
std::uint64_t read_descriptor(int fd, char* out, std::uint64_t size, int& error) {
    nb::gil_scoped_release unlocked;
    std::uint64_t got = 0;
    while (got < size) {
        const std::uint64_t want = std::min(size - got, kReadChunk);
#ifdef _WIN32
        const long long n = _read(fd, out + got, static_cast<unsigned>(want));
#else
        const long long n = ::read(fd, out + got, static_cast<std::size_t>(want));
#endif
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        if (n == 0) break;
        got += static_cast<std::uint64_t>(n);
    }
    return got;
}

bool same_file(nb::handle a, nb::handle b) {
    return a.attr("st_dev").equal(b.attr("st_dev")) && a.attr("st_ino").equal(b.attr("st_ino"));
}

// The resolved path of the file open as `fd` (whose status is `status`):
// where the descriptor leads on Linux, else (or without /proc) the path
// resolved by name. Either is taken only when it names the very file open,
// by device and inode; ValueError otherwise (the file was moved, replaced or
// deleted meanwhile).
nb::object real_path_of(nb::handle os, int fd, nb::handle status, nb::handle path, nb::handle resolved_before,
                        const char* what) {
    nb::object real;
#ifdef __linux__
    try {
        real = os.attr("readlink")(nb::str("/proc/self/fd/{}").format(fd));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_OSError)) throw;
    }
#else
    (void)fd;
#endif
    if (!real.is_valid())
        real =
            resolved_before.is_valid() ? nb::borrow(resolved_before) : os.attr("path").attr("realpath")(path);
    real = os.attr("fsdecode")(real);
    try {
        if (same_file(os.attr("stat")(real), status)) return real;
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_OSError)) throw;
    }
    PyErr_Format(
        PyExc_ValueError,
        "%s %R was moved, replaced or deleted while it was opened: the folder of the file read cannot "
        "be known",
        what, path.ptr());
    throw nb::python_error();
}

// The size of the file whose status is `status` under read_file's rules.
std::uint64_t checked_size(nb::handle status, nb::handle path, const FileRules& rules) {
    const unsigned long mode = nb::cast<unsigned long>(status.attr("st_mode"));
    if (S_ISDIR(mode) && rules.directory != nullptr) rules.directory(path);
    if (!S_ISREG(mode)) {
        PyErr_Format(PyExc_ValueError, "%s %R is %s, not a regular file", rules.what, path.ptr(),
                     file_kind(mode));
        throw nb::python_error();
    }
    const std::uint64_t size = nb::cast<std::uint64_t>(status.attr("st_size"));
    if (size == 0 && !rules.empty_ok) {
        PyErr_Format(PyExc_ValueError,
                     "%s %R reports a size of 0: an empty file holds no model, and a file that reports "
                     "no size (as those under /proc and /sys do) may never end when read",
                     rules.what, path.ptr());
        throw nb::python_error();
    }
    if (size > rules.most) {
        PyErr_Format(PyExc_ValueError, "%s %R holds %llu bytes, more than the %llu it may hold%s", rules.what,
                     path.ptr(), static_cast<unsigned long long>(size),
                     static_cast<unsigned long long>(rules.most), rules.why_most);
        throw nb::python_error();
    }
    return size;
}

}  // namespace

FileContents read_file(nb::handle path, const FileRules& rules) {
    nb::module_ os = nb::module_::import_("os");
    nb::object resolved_before;
#ifndef __linux__
    // Resolved before the open, so that a path changed afterwards fails the
    // device and inode check instead of naming another folder.
    if (rules.real_path) resolved_before = os.attr("path").attr("realpath")(path);
#endif
    Descriptor file(os, path);
    nb::object status = file.status(os);
    const std::uint64_t size = checked_size(status, path, rules);
    FileContents contents;
    contents.status = status;
    contents.real =
        rules.real_path ? real_path_of(os, file.fd(), status, path, resolved_before, rules.what) : nb::none();
    PyObject* bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
    if (bytes == nullptr) throw nb::python_error();
    contents.bytes = nb::steal<nb::bytes>(bytes);
    int error = 0;
    const std::uint64_t got = read_descriptor(file.fd(), PyBytes_AS_STRING(bytes), size, error);
    if (error != 0) {
        errno = error;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
        throw nb::python_error();
    }
    if (got != size) {
        PyErr_Format(PyExc_ValueError,
                     "%s %R ended after %llu of the %llu bytes its size reports: the file is truncated "
                     "or changed while it was read",
                     rules.what, path.ptr(), static_cast<unsigned long long>(got),
                     static_cast<unsigned long long>(size));
        throw nb::python_error();
    }
    return contents;
}

void raise_is_a_directory(nb::handle path) {
    errno = EISDIR;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_IsADirectoryError, path.ptr());
    throw nb::python_error();
}

void require_regular_file(nb::handle path, const char* what) {
    nb::module_ os = nb::module_::import_("os");
    std::optional<Descriptor> file;
    try {
        file.emplace(os, path);
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_OSError)) return;
        throw;
    }
    FileRules rules;
    rules.what = what;
    checked_size(file->status(os), path, rules);
}

// %U inserts the text object itself, whatever characters it holds.
void raise_with_path(PyObject* type, const char* prefix, nb::handle path) {
    PyErr_Format(type, "%s%U", prefix, path.ptr());
    throw nb::python_error();
}

void bind_file_prelude(nb::module_& m) {
    init_module(m);
    import_module(m, "os");
    m.attr("cp") = cp_binding();
    import_module(m, "cv2");
    import_module(m, "Imath");
    m.attr("np") = numpy();
    import_module(m, "OpenEXR");
}

nb::object lower_extension(nb::handle os_module, nb::handle path) {
    return os_module.attr("path").attr("splitext")(path)[1].attr("lower")();
}

}  // namespace qv
