/*
 * Makes one Python callable out of a GPU kernel's source text and its CPU twin, and picks the side
 * to run on from the arrays passed. A call goes through the object's function pointer to
 * KernelImpl, which reads the launch shape, finds the array kind and parses each argument against
 * the twin's parameter list. Both sides then build a KernelArgs and pass it to validate_launch
 * before a kernel runs, so rejected input surfaces as a Python error with no kernel work done. The
 * require_ methods are building blocks for validators, and the functions at the end compute launch
 * sizes and bind kernels to a module.
 */
#include "qv/plumbing/kernel.h"

#include <structmember.h>

#include <climits>
#include <cmath>
#include <limits>
#include <optional>

#include "qv/image/arrays.h"
#include "qv/plumbing/errors.h"
#include "qv/plumbing/parallel.h"
#include "qv/plumbing/shared.h"
#include "qv/plumbing/sizes.h"

namespace qv {

// The negative test has to come first: cast to unsigned, -1 would become a huge count and yield a
// misleading message.
void KernelArgs::require_count(std::size_t i, long long needed, const char* what) const {
    if (needed < 0) fail(std::string(what) + " size is negative");
    if (count(i) < static_cast<std::uint64_t>(needed))
        fail(std::string(what) + " holds " + std::to_string(count(i)) + " elements but " +
             std::to_string(needed) + " are needed");
}

// Both ends are inclusive: with low 1 and high 8, the value 8 passes and 9 fails.
void KernelArgs::require_range(std::size_t i, long long low, long long high, const char* what) const {
    long long v = integer(i);
    if (v < low || v > high)
        fail(std::string(what) + " must lie in [" + std::to_string(low) + ", " + std::to_string(high) +
             "], got " + std::to_string(v));
}

// Returns the product, so a validator can go on to compare it with a buffer's count. A product
// such as 65536 x 32768 = 2147483648 is one more than INT_MAX and too large.
long long KernelArgs::require_elements(std::initializer_list<long long> sizes, const char* what) const {
    std::optional<long long> elements = size_product(sizes, INT_MAX);
    if (!elements) fail(std::string(what) + " is too large for 32-bit indexing");
    return *elements;
}

// A product of exactly 2^31 still passes, since its last coordinate is 2^31 - 1, which is INT_MAX.
void KernelArgs::require_int_threads() const {
    // The largest coordinate is grid x block - 1 on each axis.
    const std::uint64_t limit = std::uint64_t{INT_MAX} + 1;
    // One factor is widened to 64 bits before multiplying; in 32 bits a large grid times its block
    // could wrap round and slip under the limit.
    for (int axis = 0; axis < 3; ++axis)
        if (std::uint64_t{shape_.grid[axis]} * shape_.block[axis] > limit)
            fail("grid x block covers more threads than 32-bit coordinates can index");
}

// The general coordinate limit is tested first, so a validator can count on thread coordinates
// that fit an int.
void validate_launch(const Validator& validate, const KernelArgs& args) {
    args.require_int_threads();
    validate(args);
}

void KernelArgs::fail(const std::string& message) const { raise_value_error(kernel_ + ": " + message); }

namespace {

using CallFn = PyObject* (*)(void* impl, PyObject* args, PyObject* kwargs);
using ReleaseFn = void (*)(void* impl);

// Layout shared by every module of the package; only C types live here.
struct KernelObject {
    PyObject_HEAD PyObject* code;
    PyObject* name;
    // The type's slots treat this as opaque and hand it to call and release, which know the C++
    // class behind it.
    void* impl;
    CallFn call;
    ReleaseFn release;
};

// Uses the object's own pointer rather than a fixed function, so a kernel is run by the module
// that made it even though the type object is shared.
PyObject* kernel_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    auto* k = reinterpret_cast<KernelObject*>(self);
    return k->call(k->impl, args, kwargs);
}

PyObject* kernel_repr(PyObject* self) {
    auto* k = reinterpret_cast<KernelObject*>(self);
    return PyUnicode_FromFormat("<quorvel.kernel %U>", k->name);
}

// The implementation holds its own reference to the source text, so clearing code before release
// leaves nothing dangling. The type reference goes last because tp_free is read from it.
void kernel_dealloc(PyObject* self) {
    auto* k = reinterpret_cast<KernelObject*>(self);
    PyTypeObject* type = Py_TYPE(self);
    Py_CLEAR(k->code);
    Py_CLEAR(k->name);
    if (k->release != nullptr) k->release(k->impl);
    type->tp_free(self);
    Py_DECREF(type);
}

// The call's signature, as cupy.RawKernel.__call__ takes it (for inspect.signature).
PyObject* kernel_get_signature(PyObject*, void*) {
    try {
        nb::module_ inspect = nb::module_::import_("inspect");
        nb::object parameter = inspect.attr("Parameter");
        nb::object kind = parameter.attr("POSITIONAL_OR_KEYWORD");
        nb::list params;
        // The names, their order and the two defaults have to stay in step with the keyword list
        // that call_impl parses.
        for (const char* name : {"grid", "block", "args"}) params.append(parameter(name, kind));
        params.append(parameter("shared_mem", kind, nb::arg("default") = 0));
        params.append(parameter("stream", kind, nb::arg("default") = nb::none()));
        return inspect.attr("Signature")(params).release().ptr();
    } catch (...) {
        restore_current_exception();
    }
    return nullptr;
}

PyGetSetDef kernel_getset[] = {
    {"__signature__", kernel_get_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// T_OBJECT_EX raises AttributeError for a null field where T_OBJECT would return None.
PyMemberDef kernel_members[] = {
    {"code", T_OBJECT_EX, offsetof(KernelObject, code), READONLY, "CUDA C source text"},
    {"name", T_OBJECT_EX, offsetof(KernelObject, name), READONLY, "entry point name"},
    {nullptr, 0, 0, 0, nullptr},
};

const char* const kKernelDoc =
    "A CUDA C kernel, called like cupy.RawKernel.\n"
    "\n"
    "kernel(grid, block, args, shared_mem=0, stream=None) launches the entry point\n"
    "`name` of the source text `code`. With NumPy arrays in `args` the text's CPU\n"
    "twin runs the grid's blocks on all cores and returns when they are done; with\n"
    "CuPy arrays the GPU compiles `code` at the first launch and runs it on\n"
    "`stream` without waiting. Every launch is checked before it runs.\n"
    "\n"
    "Args:\n"
    "    grid: blocks per axis, an int or a tuple of up to three ints.\n"
    "    block: threads per block per axis, likewise.\n"
    "    args: the kernel's arguments in order (a tuple or list): arrays for\n"
    "        pointers (C-contiguous, of the element type the kernel reads) and\n"
    "        ints or floats for scalars.\n"
    "    shared_mem: bytes of dynamic shared memory (GPU launches).\n"
    "    stream: the CUDA stream of a GPU launch; None for the current one.\n"
    "\n"
    "Returns:\n"
    "    None; the results are in the output arrays of `args`.\n"
    "\n"
    "Raises:\n"
    "    ValueError: the arguments do not fit the kernel (dimensions, channel\n"
    "        count, element type, contiguity, buffer sizes against the integer\n"
    "        arguments, 32-bit index limits); the message starts with the name.\n"
    "    TypeError: a wrong number or kind of arguments, or NumPy and CuPy arrays\n"
    "        mixed in one launch.\n";

PyType_Slot kernel_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(kernel_call)},
    {Py_tp_repr, reinterpret_cast<void*>(kernel_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(kernel_dealloc)},
    {Py_tp_members, kernel_members},
    {Py_tp_getset, kernel_getset},
    {Py_tp_doc, const_cast<char*>(kKernelDoc)},
    {0, nullptr},
};

// There is no GC flag, so objects are allocated with PyObject_New and freed without untracking;
// adding the flag would mean changing make_kernel and kernel_dealloc as well.
PyType_Spec kernel_spec = {"quorvel.kernel", sizeof(KernelObject), 0, Py_TPFLAGS_DEFAULT, kernel_slots};

PyObject* create_kernel_type() { return PyType_FromSpec(&kernel_spec); }

// The returned pointer is borrowed. The key stands for the struct layout too: a changed
// KernelObject needs a new key, or modules with different layouts would share one type.
PyTypeObject* kernel_type() {
    PyObject* type = shared_object("quorvel.kernel.v1", &create_kernel_type);
    if (type == nullptr) throw nb::python_error();
    Py_DECREF(type);  // kept alive by the interpreter's dict
    return reinterpret_cast<PyTypeObject*>(type);
}

// Axes not given stay at 1: the int 5 becomes {5, 1, 1} and the tuple (4, 3) becomes {4, 3, 1}.
std::array<unsigned, 3> read_dims(nb::handle value, const char* what) {
    std::array<unsigned, 3> dims{1, 1, 1};
    std::vector<nb::handle> items;
    // Declared outside the branches because items holds borrowed handles: this tuple keeps the
    // elements alive through the loop below, even if the source was a list that changes meanwhile.
    nb::tuple tuple_value;
    if (PyLong_Check(value.ptr())) {
        items.push_back(value);
    } else if (PyTuple_Check(value.ptr()) || PyList_Check(value.ptr())) {
        tuple_value = nb::tuple(value);
        for (nb::handle h : tuple_value) items.push_back(h);
    } else {
        raise_type_error(std::string(what) + " must be an int or a tuple of up to three ints");
    }
    if (items.empty() || items.size() > 3)
        raise_value_error(std::string(what) + " must have one to three dimensions");
    for (std::size_t i = 0; i < items.size(); ++i) {
        // Accepts integer-like objects such as NumPy integers, but refuses a float: 2.5 is an
        // error here instead of being cut to 2.
        if (!PyLong_Check(items[i].ptr()) && !PyIndex_Check(items[i].ptr()))
            raise_type_error(std::string(what) + " dimensions must be integers");
        long long v = nb::cast<long long>(nb::int_(items[i]));
        // Tested on the 64-bit value, before the cast to unsigned could turn a negative number
        // into a large positive one.
        if (v < 1 || v > std::numeric_limits<int>::max())
            raise_value_error(std::string(what) + " dimensions must lie in [1, 2147483647], got " +
                              std::to_string(v));
        dims[i] = static_cast<unsigned>(v);
    }
    return dims;
}

// The limits hold for host launches as well, so a shape has to meet the same rules on either side.
LaunchShape read_shape(nb::handle grid, nb::handle block) {
    LaunchShape s{read_dims(grid, "grid"), read_dims(block, "block")};
    if (s.grid[1] > 65535 || s.grid[2] > 65535)
        raise_value_error("grid y and z dimensions must not exceed 65535");
    if (std::uint64_t{s.block[0]} * s.block[1] * s.block[2] > 1024 || s.block[2] > 64)
        raise_value_error("a block holds at most 1024 threads (z at most 64)");
    return s;
}

// Kind and width both have to match: a signed 4-byte parameter refuses uint32 although the
// elements have the same size. A half-precision array is accepted through the unsigned case, not
// under 'f'.
bool dtype_matches(Elem elem, const ArgSpec& spec) {
    switch (spec.elem_kind) {
        case 'f':
            return (spec.elem_bytes == 4 && elem == Elem::f32) || (spec.elem_bytes == 8 && elem == Elem::f64);
        case 'i':
            return elem_size(elem) == static_cast<std::size_t>(spec.elem_bytes) &&
                   (elem == Elem::i8 || elem == Elem::i16 || elem == Elem::i32 || elem == Elem::i64);
        default:
            // Unsigned 16-bit words also carry float16 data bit for bit.
            return elem_size(elem) == static_cast<std::size_t>(spec.elem_bytes) &&
                   (elem == Elem::u8 || elem == Elem::u16 || elem == Elem::u32 || elem == Elem::u64 ||
                    elem == Elem::f16);
    }
}

// Names what dtype_matches accepts, so the two switches have to change together. Kind 'f' with 4
// bytes gives "float32".
std::string expected_dtype(const ArgSpec& spec) {
    std::string bits = std::to_string(spec.elem_bytes * 8);
    switch (spec.elem_kind) {
        case 'f':
            return "float" + bits;
        case 'i':
            return "int" + bits;
        default:
            return spec.elem_bytes == 2 ? "uint16 or float16" : "uint" + bits;
    }
}

// A bool is refused even though Python counts it as an int, and a float is refused because it has
// no __index__.
long long read_integer(nb::handle value, const ArgSpec& spec, std::size_t index) {
    if (PyBool_Check(value.ptr()) || !PyIndex_Check(value.ptr()))
        raise_type_error("kernel argument " + std::to_string(index) + " must be an integer, got " +
                         Py_TYPE(value.ptr())->tp_name);
    nb::int_ as_int(value);
    int overflow = 0;
    // For a value beyond 64 bits this returns -1 with overflow set and no Python error. The flag
    // has to be tested as well as the range, because -1 on its own would pass for a signed type.
    long long v = PyLong_AsLongLongAndOverflow(as_int.ptr(), &overflow);
    // The bounds follow the C type: 4294967295 passes as u32 but fails as i32, and other types get
    // the full signed 64-bit range.
    long long low = spec.type == ArgType::i32   ? std::numeric_limits<int>::min()
                    : spec.type == ArgType::u32 ? 0
                                                : std::numeric_limits<long long>::min();
    long long high = spec.type == ArgType::i32   ? std::numeric_limits<int>::max()
                     : spec.type == ArgType::u32 ? std::numeric_limits<unsigned>::max()
                                                 : std::numeric_limits<long long>::max();
    if (overflow != 0 || v < low || v > high)
        raise_value_error("kernel argument " + std::to_string(index) + " is out of range for its C type");
    return v;
}

double read_real(nb::handle value, std::size_t index) {
    double v = PyFloat_AsDouble(value.ptr());
    // -1.0 is both a valid value and the failure signal, so the error state decides. The original
    // error is replaced by one that names the argument's position.
    if (v == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        raise_type_error("kernel argument " + std::to_string(index) + " must be a real number, got " +
                         Py_TYPE(value.ptr())->tp_name);
    }
    return v;
}

class KernelImpl {
public:
    KernelImpl(std::string name, nb::object code, KernelTwin twin, Validator validate)
        : name_(std::move(name)),
          code_(std::move(code)),
          twin_(std::move(twin)),
          validate_(std::move(validate)) {}

    // The argument count is settled before anything else looks at the values, because launch_kind
    // and both launch paths index the parameter list by argument position.
    nb::object call(nb::handle grid, nb::handle block, nb::handle args, nb::handle shared_mem,
                    nb::handle stream) {
        LaunchShape shape = read_shape(grid, block);
        if (!PyTuple_Check(args.ptr()) && !PyList_Check(args.ptr()))
            raise_type_error(name_ + ": args must be a tuple");
        // For a list this takes a snapshot, so the items stay alive and in place even if the
        // caller's list changes during the launch.
        nb::tuple values(args);
        if (values.size() != twin_.params.size())
            raise_type_error(name_ + "() takes " + std::to_string(twin_.params.size()) +
                             " kernel arguments but " + std::to_string(values.size()) + " were given");
        ArrayKind kind = launch_kind(values);
        if (kind == ArrayKind::device) return call_device(shape, values, shared_mem, stream);
        return call_host(shape, values);
    }

private:
    // Pointer parameters alone decide, so a scalar of any type has no say. The first array sets
    // the kind and later ones have to agree with it.
    ArrayKind launch_kind(const nb::tuple& values) const {
        std::optional<ArrayKind> kind;
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (twin_.params[i].type != ArgType::pointer) continue;
            ArrayKind k = kind_of(values[i]);
            if (k == ArrayKind::other)
                raise_type_error(name_ + ": kernel argument " + std::to_string(i) +
                                 " must be a NumPy or CuPy array, got " + Py_TYPE(values[i].ptr())->tp_name);
            if (kind && *kind != k)
                raise_type_error(name_ + ": NumPy and CuPy arrays cannot be mixed in one launch");
            kind = k;
        }
        // A kernel with no pointer parameters has nothing to choose by and runs on the host.
        return kind.value_or(ArrayKind::host);
    }

    void check_array(std::size_t i, Elem elem, bool contiguous, bool readonly) const {
        const ArgSpec& spec = twin_.params[i];
        std::string where = name_ + ": kernel argument " + std::to_string(i);
        if (!dtype_matches(elem, spec))
            raise_value_error(where + " must be a " + expected_dtype(spec) + " array, got " +
                              elem_name(elem));
        if (!contiguous) raise_value_error(where + " must be C-contiguous");
        // A read-only array is fine for a parameter that the kernel just reads.
        if (spec.writable && readonly) raise_value_error(where + " must be writable");
    }

    // Fills either real or integer, depending on the parameter type. store_scalar and call_device
    // have to read the same field for the same type.
    KernelArgs::Value read_scalar(nb::handle value, std::size_t i) const {
        KernelArgs::Value v{twin_.params[i]};
        if (v.spec.type == ArgType::f32 || v.spec.type == ArgType::f64) {
            v.real = read_real(value, i);
        } else {
            v.integer = read_integer(value, v.spec, i);
        }
        return v;
    }

    // Lays the arguments out as an array of pointers to values: pointers[i] leads to slots[i],
    // which holds a scalar's bytes or, for an array, the address of its data. The buffers live
    // until the function returns, after the twin has finished.
    nb::object call_host(const LaunchShape& shape, const nb::tuple& values) {
        const std::size_t n = values.size();
        std::vector<HostBuffer> buffers;
        buffers.reserve(n);
        std::vector<KernelArgs::Value> parsed;
        // Sized up front because pointers keeps addresses inside it; growing the vector later
        // would leave them dangling. Eight bytes hold a data pointer or the widest scalar.
        std::vector<std::array<unsigned char, 8>> slots(n);
        std::vector<void*> pointers(n);
        for (std::size_t i = 0; i < n; ++i) {
            const ArgSpec& spec = twin_.params[i];
            if (spec.type == ArgType::pointer) {
                buffers.emplace_back(values[i], false);
                HostBuffer& b = buffers.back();
                check_array(i, b.elem(), b.c_contiguous(), b.readonly());
                // Requested after check_array has accepted the buffer, and just for arrays the
                // kernel writes to.
                if (spec.writable) b.write_back_on_release();
                KernelArgs::Value v{spec};
                v.count = b.count();
                parsed.push_back(v);
                void* data = b.data();
                // Copies the address itself into the slot, not the array's contents.
                std::memcpy(slots[i].data(), &data, sizeof data);
            } else {
                parsed.push_back(read_scalar(values[i], i));
                store_scalar(parsed.back(), slots[i]);
            }
            pointers[i] = slots[i].data();
        }
        // Runs while the GIL is still held, since a failed check raises a Python error. parsed can
        // be moved away because the slots already carry the values.
        validate_launch(validate_, KernelArgs(name_, shape, std::move(parsed)));
        {
            // The twin works from raw pointers, so other Python threads may run meanwhile. The
            // lock is taken back at the end of this block, before the buffers and their Python
            // references are released.
            nb::gil_scoped_release unlocked;
            BlockRunner run = twin_.run;
            // The workers share one pointer array and differ just in the range of block numbers
            // they are given.
            parallel_for(
                shape.blocks(), balanced_grain(shape.blocks(), 1),
                [&](std::uint64_t first, std::uint64_t last) { run(shape, pointers.data(), first, last); });
        }
        return nb::none();
    }

    // Writes the value in its exact C type at the start of the slot. The integer casts lose
    // nothing because read_integer has checked the range; the f32 cast rounds to single precision.
    // Pointer arguments do not come here, as call_host fills their slots itself.
    static void store_scalar(const KernelArgs::Value& v, std::array<unsigned char, 8>& slot) {
        switch (v.spec.type) {
            case ArgType::i32: {
                int x = static_cast<int>(v.integer);
                std::memcpy(slot.data(), &x, sizeof x);
                break;
            }
            case ArgType::u32: {
                unsigned x = static_cast<unsigned>(v.integer);
                std::memcpy(slot.data(), &x, sizeof x);
                break;
            }
            case ArgType::i64:
                std::memcpy(slot.data(), &v.integer, sizeof v.integer);
                break;
            case ArgType::f32: {
                float x = static_cast<float>(v.real);
                std::memcpy(slot.data(), &x, sizeof x);
                break;
            }
            case ArgType::f64:
                std::memcpy(slot.data(), &v.real, sizeof v.real);
                break;
            default:
                break;
        }
    }

    // Mirrors call_host up to validation, but passes the arrays on as they are and wraps scalars
    // for CuPy instead of packing them into slots.
    nb::object call_device(const LaunchShape& shape, const nb::tuple& values, nb::handle shared_mem,
                           nb::handle stream) {
        nb::module_ np = numpy();
        std::vector<KernelArgs::Value> parsed;
        nb::list converted;
        for (std::size_t i = 0; i < values.size(); ++i) {
            const ArgSpec& spec = twin_.params[i];
            if (spec.type == ArgType::pointer) {
                nb::handle a = values[i];
                check_array(i, elem_of_dtype(a.attr("dtype")), is_c_contiguous(a), false);
                KernelArgs::Value v{spec};
                v.count = nb::cast<std::uint64_t>(a.attr("size"));
                parsed.push_back(v);
                converted.append(a);
                continue;
            }
            KernelArgs::Value v = read_scalar(values[i], i);
            parsed.push_back(v);
            // CuPy passes a Python float as a double: give each scalar its C type.
            switch (spec.type) {
                case ArgType::i32:
                    converted.append(np.attr("int32")(v.integer));
                    break;
                case ArgType::u32:
                    converted.append(np.attr("uint32")(v.integer));
                    break;
                case ArgType::i64:
                    converted.append(np.attr("int64")(v.integer));
                    break;
                case ArgType::f32:
                    converted.append(np.attr("float32")(v.real));
                    break;
                default:
                    converted.append(np.attr("float64")(v.real));
                    break;
            }
        }
        validate_launch(validate_, KernelArgs(name_, shape, std::move(parsed)));
        // Created at the first GPU launch that passes validation and then reused, so making a
        // kernel or running it on the host does not need CuPy.
        if (!gpu_kernel_.is_valid())
            gpu_kernel_ = cupy_or_none().attr("RawKernel")(code_, nb::str(name_.c_str()));
        nb::tuple grid = nb::make_tuple(shape.grid[0], shape.grid[1], shape.grid[2]);
        nb::tuple block = nb::make_tuple(shape.block[0], shape.block[1], shape.block[2]);
        if (stream.is_none())
            return gpu_kernel_(grid, block, nb::tuple(converted), nb::arg("shared_mem") = shared_mem);
        // CuPy launches on the current stream, so the given one is made current around the call.
        // __exit__ runs on the error path too; otherwise later work would stay on this stream.
        stream.attr("__enter__")();
        try {
            gpu_kernel_(grid, block, nb::tuple(converted), nb::arg("shared_mem") = shared_mem);
        } catch (...) {
            stream.attr("__exit__")(nb::none(), nb::none(), nb::none());
            throw;
        }
        stream.attr("__exit__")(nb::none(), nb::none(), nb::none());
        return nb::none();
    }

    std::string name_;
    nb::object code_;
    KernelTwin twin_;
    Validator validate_;
    // Stays invalid until the first GPU launch, which fills it for later ones.
    nb::object gpu_kernel_;
};

// The boundary between the C slot and the C++ class: parsed arguments are borrowed references, and
// an exception from the launch becomes a Python error with a null return.
PyObject* call_impl(void* impl, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"grid", "block", "args", "shared_mem", "stream", nullptr};
    PyObject *grid, *block, *values, *shared_mem = nullptr, *stream = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|OO:__call__", const_cast<char**>(keywords), &grid,
                                     &block, &values, &shared_mem, &stream))
        return nullptr;
    try {
        // Null means shared_mem was left out. Its default of 0 needs an object made per call,
        // while stream can start from the existing None.
        nb::object shared = shared_mem != nullptr ? nb::borrow(shared_mem) : nb::int_(0);
        return static_cast<KernelImpl*>(impl)->call(grid, block, values, shared, stream).release().ptr();
    } catch (...) {
        restore_current_exception();
        return nullptr;
    }
}

// Stored as a pointer in the object so that the delete runs in the same module as the matching new
// in make_kernel.
void release_impl(void* impl) { delete static_cast<KernelImpl*>(impl); }

}  // namespace

// Nothing is compiled at this point; the source is just stored. The object starts with one
// reference, which the returned handle takes over.
nb::object make_kernel(const char* code, const char* name, KernelTwin twin, Validator validate) {
    PyTypeObject* type = kernel_type();
    auto* k = PyObject_New(KernelObject, type);
    if (k == nullptr) throw nb::python_error();
    k->code = nb::str(code).release().ptr();
    k->name = nb::str(name).release().ptr();
    // The extra reference lets the Python attribute and the implementation share one string
    // object.
    k->impl = new KernelImpl(name, nb::borrow(k->code), std::move(twin), std::move(validate));
    k->call = &call_impl;
    k->release = &release_impl;
    return nb::steal(reinterpret_cast<PyObject*>(k));
}

// Sets two attributes: for the name "blur", blur_code holds the source text and blur the kernel.
nb::object bind_kernel(nb::handle m, const char* name, const char* code, nb::object kernel) {
    nb::setattr(m, (std::string(name) + "_code").c_str(), nb::str(code));
    nb::setattr(m, name, kernel);
    return kernel;
}

// Rounds up so that a partial block covers the edge: 1920 x 1080 in blocks of 16 x 16 gives (120,
// 68, 1), as 1080 / 16 is 67.5. Block sizes must not be zero. A width of 0 gives 0 blocks, which a
// launch refuses.
nb::tuple grid_2d(long long width, long long height, unsigned block_x, unsigned block_y) {
    return nb::make_tuple((width + block_x - 1) / block_x, (height + block_y - 1) / block_y, 1);
}

// The same rounding on one axis: 1000 items in blocks of 256 need 4 blocks, the last partly
// filled, so a kernel has to check its index against the count.
nb::tuple grid_1d(long long count, unsigned block_x) {
    return nb::make_tuple((count + block_x - 1) / block_x, 1, 1);
}

nb::tuple block_dims(unsigned x, unsigned y, unsigned z) { return nb::make_tuple(x, y, z); }

// Rounds the double to single precision and keeps that type in Python, where a plain float would
// be a double.
nb::object f32(double value) { return numpy().attr("float32")(value); }

}  // namespace qv
