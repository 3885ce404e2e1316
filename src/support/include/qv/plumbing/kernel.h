// Kernel objects: CUDA C text plus an entry name, called like cupy.RawKernel
// as kernel(grid, block, args, shared_mem=0, stream=None). CuPy arguments run
// the text on the GPU (compiled at first launch); NumPy arguments run the same
// text compiled into this module as C++ (see cuda_shim.h), one simulated CUDA
// thread at a time, the grid's blocks spread over all cores with the GIL
// released. Arguments are checked against the kernel's C signature and the
// kernel's own validator before anything runs.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "qv/plumbing/cuda_shim.h"

namespace qv {

namespace nb = nanobind;

enum class ArgType { pointer, i32, u32, i64, f32, f64 };

struct ArgSpec {
    ArgType type;
    int elem_bytes;  // pointee size for pointers
    char elem_kind;  // 'u', 'i' or 'f' for pointers
    bool writable;   // pointer to non-const
};

template <class A>
constexpr ArgSpec arg_spec() {
    using T = std::remove_cv_t<A>;
    if constexpr (std::is_pointer_v<T>) {
        using E = std::remove_pointer_t<T>;
        using V = std::remove_cv_t<E>;
        static_assert(std::is_arithmetic_v<V>, "kernel pointers must point to numbers");
        return ArgSpec{ArgType::pointer, static_cast<int>(sizeof(V)),
                       std::is_floating_point_v<V> ? 'f'
                       : std::is_signed_v<V>       ? 'i'
                                                   : 'u',
                       !std::is_const_v<E>};
    } else if constexpr (std::is_same_v<T, float>) {
        return ArgSpec{ArgType::f32, 4, 'f', false};
    } else if constexpr (std::is_same_v<T, double>) {
        return ArgSpec{ArgType::f64, 8, 'f', false};
    } else if constexpr (std::is_integral_v<T> && sizeof(T) == 4 && std::is_signed_v<T>) {
        return ArgSpec{ArgType::i32, 4, 'i', false};
    } else if constexpr (std::is_integral_v<T> && sizeof(T) == 4) {
        return ArgSpec{ArgType::u32, 4, 'u', false};
    } else {
        static_assert(std::is_integral_v<T> && sizeof(T) == 8 && std::is_signed_v<T>,
                      "unsupported kernel argument type");
        return ArgSpec{ArgType::i64, 8, 'i', false};
    }
}

struct LaunchShape {
    std::array<unsigned, 3> grid{1, 1, 1};
    std::array<unsigned, 3> block{1, 1, 1};
    std::uint64_t blocks() const { return std::uint64_t{grid[0]} * grid[1] * grid[2]; }
};

using BlockRunner = void (*)(const LaunchShape&, void* const* args, std::uint64_t first, std::uint64_t last);

struct KernelTwin {
    std::vector<ArgSpec> params;
    BlockRunner run;
};

template <auto Entry>
struct TwinOf;

template <class Twin, class... A, void (Twin::*Entry)(A...)>
struct TwinOf<Entry> {
    using Values = std::tuple<std::remove_cv_t<std::remove_reference_t<A>>...>;

    template <std::size_t... I>
    static Values load(void* const* args, std::index_sequence<I...>) {
        return Values{*static_cast<std::tuple_element_t<I, Values>*>(args[I])...};
    }

    template <std::size_t... I>
    static void call(Twin& t, const Values& values, std::index_sequence<I...>) {
        (t.*Entry)(std::get<I>(values)...);
    }

    // Threads share nothing (no shared memory, no barriers), so any order gives
    // the same result. Neighbouring blocks of one block row are walked a thread
    // row at a time across all of them: a 2-D kernel then sweeps image rows in
    // memory order instead of hopping between block-sized tiles. The arguments
    // are copied into locals once, so the compiler can see that they do not
    // change between threads and keep what depends only on them out of the loop.
    static void run(const LaunchShape& s, void* const* args, std::uint64_t first, std::uint64_t last) {
        const Values values = load(args, std::index_sequence_for<A...>{});
        Twin t;
        t.gridDim = {s.grid[0], s.grid[1], s.grid[2]};
        t.blockDim = {s.block[0], s.block[1], s.block[2]};
        const std::uint64_t gx = s.grid[0];
        for (std::uint64_t b = first; b < last;) {
            const std::uint64_t row = b / gx;
            const std::uint64_t end = std::min(last, (row + 1) * gx);
            const auto by = static_cast<unsigned>(row % s.grid[1]);
            const auto bz = static_cast<unsigned>(row / s.grid[1]);
            for (unsigned z = 0; z < s.block[2]; ++z)
                for (unsigned y = 0; y < s.block[1]; ++y)
                    for (std::uint64_t i = b; i < end; ++i) {
                        t.blockIdx = {static_cast<unsigned>(i - row * gx), by, bz};
                        for (unsigned x = 0; x < s.block[0]; ++x) {
                            t.threadIdx = {x, y, z};
                            call(t, values, std::index_sequence_for<A...>{});
                        }
                    }
            b = end;
        }
    }

    static KernelTwin make() { return KernelTwin{{arg_spec<A>()...}, &run}; }
};

template <auto Entry>
KernelTwin twin() {
    return TwinOf<Entry>::make();
}

// The checked arguments of one launch, handed to a kernel's validator.
class KernelArgs {
public:
    struct Value {
        ArgSpec spec;
        std::uint64_t count = 0;  // elements behind a pointer
        long long integer = 0;
        double real = 0.0;
    };

    KernelArgs(std::string kernel, LaunchShape shape, std::vector<Value> values)
        : kernel_(std::move(kernel)), shape_(shape), values_(std::move(values)) {}

    const LaunchShape& shape() const { return shape_; }
    std::uint64_t count(std::size_t i) const { return values_.at(i).count; }
    long long integer(std::size_t i) const { return values_.at(i).integer; }
    double real(std::size_t i) const { return values_.at(i).real; }

    // ValueError unless pointer argument i holds at least `needed` elements.
    void require_count(std::size_t i, long long needed, const char* what) const;
    // ValueError unless integer argument i lies in [low, high].
    void require_range(std::size_t i, long long low, long long high, const char* what) const;
    // The product of `sizes` (each 0 or more), a count of elements the kernel
    // indexes with 32-bit ints: ValueError when it exceeds INT_MAX.
    long long require_elements(std::initializer_list<long long> sizes, const char* what) const;
    // ValueError unless every thread coordinate the launch produces
    // (blockIdx * blockDim + threadIdx on each axis) fits in an int, as the
    // kernels compute them. Checked for every launch before its validator runs.
    void require_int_threads() const;
    // ValueError with the kernel's name in front.
    [[noreturn]] void fail(const std::string& message) const;

private:
    std::string kernel_;
    LaunchShape shape_;
    std::vector<Value> values_;
};

using Validator = std::function<void(const KernelArgs&)>;

// The checks every launch passes: the grid's thread coordinates, then the kernel's own validator.
void validate_launch(const Validator& validate, const KernelArgs& args);

// ---- running a kernel's CPU twin from C++ ------------------------------------------

// A pointer argument of a twin launch from C++: the data and the number of
// elements behind it (what the kernel's validator checks).
template <class T>
struct Span {
    T* data;
    std::uint64_t count;
};

// One launch of kernel entry `Entry`'s CPU twin with typed C++ arguments, for
// host paths that run the kernel's own code on their own schedule (a band of
// block rows at a time, say). The arguments are checked against the entry's
// C signature when the code compiles: a pointer parameter takes a Span of its
// element type (a Span<float> serves a const float*), any other parameter a
// value of exactly its type. The constructor calls the kernel's validator with
// the launch, as a launch through the kernel object would, so it needs the
// GIL; running needs nothing of Python.
template <auto Entry>
class TwinLaunch {
    using Twin = TwinOf<Entry>;
    using Values = typename Twin::Values;
    static constexpr std::size_t kCount = std::tuple_size_v<Values>;

public:
    template <class... Args>
    TwinLaunch(const std::string& name, const Validator& validate, const LaunchShape& shape,
               const Args&... args)
        : shape_(shape),
          values_(make_values(std::index_sequence_for<Args...>{}, std::forward_as_tuple(args...))) {
        std::vector<KernelArgs::Value> checked;
        describe(checked, args...);
        validate_launch(validate, KernelArgs(name, shape_, std::move(checked)));
    }

    const LaunchShape& shape() const { return shape_; }

    // Runs blocks [first, last) of the grid (row-major: x fastest), on the calling thread.
    void run(std::uint64_t first, std::uint64_t last) const {
        std::array<void*, kCount> pointers = addresses(std::make_index_sequence<kCount>{});
        Twin::run(shape_, pointers.data(), first, last);
    }

private:
    template <class A>
    struct IsSpan : std::false_type {};
    template <class T>
    struct IsSpan<Span<T>> : std::true_type {};

    template <std::size_t... I, class Tuple>
    static Values make_values(std::index_sequence<I...>, const Tuple& args) {
        static_assert(sizeof...(I) == kCount, "wrong number of kernel arguments");
        return Values{unwrap<std::tuple_element_t<I, Values>>(std::get<I>(args))...};
    }

    template <class P, class A>
    static P unwrap(const A& arg) {
        if constexpr (std::is_pointer_v<P>) {
            static_assert(IsSpan<A>::value, "a pointer parameter takes a Span");
            if constexpr (IsSpan<A>::value) {
                static_assert(std::is_convertible_v<decltype(arg.data), P>,
                              "a pointer parameter takes a Span of its element type");
                return arg.data;
            }
        } else {
            static_assert(std::is_same_v<A, P>, "a value parameter takes exactly its C type");
            return arg;
        }
    }

    template <class A>
    static KernelArgs::Value describe_one(const ArgSpec& spec, const A& arg) {
        KernelArgs::Value v{spec};
        if constexpr (IsSpan<A>::value) {
            v.count = arg.count;
        } else if constexpr (std::is_floating_point_v<A>) {
            v.real = arg;
        } else {
            v.integer = static_cast<long long>(arg);
        }
        return v;
    }

    template <class... Args>
    void describe(std::vector<KernelArgs::Value>& out, const Args&... args) const {
        const KernelTwin twin = Twin::make();
        std::size_t i = 0;
        (out.push_back(describe_one(twin.params[i++], args)), ...);
    }

    template <std::size_t... I>
    std::array<void*, kCount> addresses(std::index_sequence<I...>) const {
        return {const_cast<void*>(static_cast<const void*>(&std::get<I>(values_)))...};
    }

    LaunchShape shape_;
    Values values_;
};

nb::object make_kernel(const char* code, const char* name, KernelTwin twin, Validator validate);

// Binds a kernel's text as `<name>_code` and then its kernel object as `<name>`
// (the order the modules list them in) to the module `m`; returns the object.
nb::object bind_kernel(nb::handle m, const char* name, const char* code, nb::object kernel);

// (gx, gy, 1) grid covering width x height with the given block.
nb::tuple grid_2d(long long width, long long height, unsigned block_x, unsigned block_y);
// (gx, 1, 1) grid covering `count` threads.
nb::tuple grid_1d(long long count, unsigned block_x);
nb::tuple block_dims(unsigned x, unsigned y = 1, unsigned z = 1);

// Numbers as kernel arguments: a float32 scalar where the text reads `float`.
nb::object f32(double value);

}  // namespace qv

// A kernel object for the text generated from <kernel>.cu whose entry has the same name.
#define QV_KERNEL(kernel, validator)                        \
    ::qv::make_kernel(::qv_kernels::kernel##_code, #kernel, \
                      ::qv::twin<&::qv_kernels::kernel##_twin::kernel>(), (validator))

// The same for a kernel whose entry point is named differently from its file.
#define QV_KERNEL_ENTRY(kernel, entry, validator)          \
    ::qv::make_kernel(::qv_kernels::kernel##_code, #entry, \
                      ::qv::twin<&::qv_kernels::kernel##_twin::entry>(), (validator))

// Binds the text generated from <kernel>.cu as `<kernel>_code` and the kernel
// object `object` made from it as `<kernel>` (qv::bind_kernel); gives the object.
#define QV_BIND_KERNEL_OBJECT(m, kernel, object) \
    ::qv::bind_kernel((m), #kernel, ::qv_kernels::kernel##_code, (object))

// Makes the kernel object of QV_KERNEL(kernel, validator) and binds it with its text.
#define QV_BIND_KERNEL(m, kernel, validator) QV_BIND_KERNEL_OBJECT(m, kernel, QV_KERNEL(kernel, validator))
