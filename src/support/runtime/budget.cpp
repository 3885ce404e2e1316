#include "qv/runtime/budget.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "qv/plumbing/checks.h"
#include "qv/plumbing/classes.h"
#include "qv/plumbing/context.h"
#include "qv/plumbing/function.h"
#include "qv/plumbing/shared.h"

namespace qv::runtime {

namespace {

// The budget is kBudgetMultiple times the checkpoint's stored bytes plus
// kBudgetAllowance, against the most bytes counted at once: storage the build
// frees (temporaries of masks and position tables) leaves the count. Measured
// on spandrel's networks at their published configurations (ESRGAN,
// Real-ESRGAN, Compact, SPAN, OmniSR, RealPLKSR, SwinIR, Swin2SR, HAT, DAT,
// DRCT, ATD, RGT, CRAFT, SCUNet, SRFormer, GRL; bench/bench_checkpoint_budget.py),
// the peak over the bytes stored is 1.0 to 1.6 in float32 and 1.9 to 3.1 in
// float16 and bfloat16, which build float32 networks, but for GRL (2.0 to
// 19.8 in float32, 4.0 to 39 in float16) and CRAFT (3.1 in float32 and 5.8
// in float16, at most 7 % of its budget): eight leaves the others well over
// twice their figure. GRL makes the masks and position tables of its
// 64-pixel image whatever its width, about 95 MB at its peak: for its
// smallest published network (2.6 MB in float16) the peak is 63 % of the
// budget, the least headroom in the table (1.6 times). The allowance covers
// such tables for small checkpoints; at 128 MiB it stays far below the
// smallest network a file of a few kilobytes was seen to describe (one
// 4000-wide convolution, 576 MB).
constexpr std::uint64_t kBudgetMultiple = 8;
constexpr std::uint64_t kBudgetAllowance = std::uint64_t{128} << 20;

// What a new tensor costs beyond its storage: the tensor and its Python
// object and, while a network is built, its share of the module holding it
// (its dicts, its Parameter). A network of tens of thousands of tiny layers,
// sized by one key name, was measured at about 1.2 KB of such memory per
// tensor while its storages took a few hundred bytes each; each new tensor is
// counted at its storage's bytes plus this, so such a network meets the
// budget after a few thousand layers instead of gigabytes of modules later.
// Honest networks make a few thousand tensors while they are built: tens of
// megabytes, within the allowance.
constexpr std::uint64_t kTensorCost = 4096;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }
std::uint64_t mul_sat(std::uint64_t a, std::uint64_t b) { return b != 0 && a > kMax / b ? kMax : a * b; }

const char* const kModeKey = "quorvel.checkpoint_budget.v2";

// What an operator does to storage, from its schema: which of its returns
// are new tensors (views, in-place and out= results alias an argument and make
// none), whether it may make an argument it writes into larger, and where its
// `device` argument is. Writing into a tensor allocates only where the tensor
// is resized: by the resize_ and set_ operators, and in out= arguments
// (keyword-only), which are resized to fit their result. Other in-place
// operators (fill_, uniform_, copy_, ...) keep their tensors' storage.
struct Effects {
    size_t returns = 0;
    std::vector<size_t> fresh;
    bool grows = false;
    // Returns a list of views (unbind, split, chunk): no storage, but one
    // tensor per item, all alive at once.
    bool view_list = false;
    // The position of `device` among the positional arguments, kKeywordDevice
    // where it is keyword-only, kNoDevice where there is none.
    std::ptrdiff_t device = -1;
};

constexpr std::ptrdiff_t kNoDevice = -1, kKeywordDevice = -2;

// Reads the schema of `func` (an OpOverload) once; the result is kept in the
// mode class's `_effects` dict as (returns, fresh, grows, device).
Effects effects_of(nb::handle self, nb::handle func) {
    nb::dict cache = nb::borrow<nb::dict>(self.attr("_effects"));
    PyObject* found = PyDict_GetItemWithError(cache.ptr(), func.ptr());
    if (found == nullptr && PyErr_Occurred()) throw nb::python_error();
    if (found == nullptr) {
        nb::object schema = func.attr("_schema");
        nb::list fresh;
        size_t returns = 0;
        bool view_list = false;
        for (nb::handle r : schema.attr("returns")) {
            const std::string type = qv::str_of(r.attr("type"));
            const bool list = type.rfind("List[", 0) == 0 && type.find("Tensor") != std::string::npos;
            const bool tensors = type.rfind("Tensor", 0) == 0 || list;
            if (tensors && r.attr("alias_info").is_none()) fresh.append(returns);
            view_list = view_list || (list && !r.attr("alias_info").is_none());
            ++returns;
        }
        const std::string op = qv::str_of(schema.attr("name"));
        const bool resizes = op.find("resize") != std::string::npos || op == "aten::set_";
        bool grows = false;
        std::ptrdiff_t device = kNoDevice, position = 0;
        for (nb::handle argument : schema.attr("arguments")) {
            nb::object alias = argument.attr("alias_info");
            const bool keyword = nb::cast<bool>(argument.attr("kwarg_only"));
            if (!alias.is_none() && nb::cast<bool>(alias.attr("is_write")))
                grows = grows || resizes || keyword;
            if (qv::str_of(argument.attr("name")) == "device") device = keyword ? kKeywordDevice : position;
            if (!keyword) ++position;
        }
        nb::object entry = nb::make_tuple(returns, nb::tuple(fresh), grows, device, view_list);
        cache[func] = entry;
        found = entry.ptr();
    }
    nb::tuple entry = nb::borrow<nb::tuple>(found);
    Effects effects;
    effects.returns = nb::cast<size_t>(entry[0]);
    for (nb::handle i : entry[1]) effects.fresh.push_back(nb::cast<size_t>(i));
    effects.grows = nb::cast<bool>(entry[2]);
    effects.device = nb::cast<std::ptrdiff_t>(entry[3]);
    effects.view_list = nb::cast<bool>(entry[4]);
    return effects;
}

bool is_tensor(nb::handle value, nb::handle tensor_type) {
    const int found = PyObject_IsInstance(value.ptr(), tensor_type.ptr());
    if (found < 0) throw nb::python_error();
    return found == 1;
}

std::uint64_t storage_bytes(nb::handle tensor) {
    return nb::cast<std::uint64_t>(tensor.attr("untyped_storage")().attr("nbytes")());
}

// The tensors an operation is called with, as copies on the meta device (or
// as they are, for a run for real), with the storage bytes of each tensor
// noted where the operation may make them larger.
class Arguments {
public:
    Arguments(nb::handle torch, bool note_sizes) : torch_(torch), note_sizes_(note_sizes) {}

    // Tensors and the tensors in lists and tuples (Tensor[] and Tensor?[]
    // arguments) become meta tensors of the same shape, strides and type.
    nb::object meta(nb::handle value) {
        if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
            nb::list items;
            for (nb::handle item : value) items.append(meta(item));
            return PyTuple_Check(value.ptr()) ? nb::object(nb::tuple(items)) : nb::object(items);
        }
        if (!is_tensor(value, torch_.attr("Tensor"))) return nb::borrow(value);
        nb::object copy =
            torch_.attr("empty_strided")(value.attr("size")(), value.attr("stride")(),
                                         nb::arg("dtype") = value.attr("dtype"), nb::arg("device") = "meta");
        note(copy);
        return copy;
    }

    // Notes the storage bytes of the tensors among `value` (run for real).
    void note_all(nb::handle value) {
        if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
            for (nb::handle item : value) note_all(item);
        } else if (is_tensor(value, torch_.attr("Tensor"))) {
            note(value);
        }
    }

    // The bytes the noted tensors' storages have grown by since.
    std::uint64_t growth() const {
        std::uint64_t total = 0;
        for (const auto& [tensor, before] : noted_) {
            const std::uint64_t after = storage_bytes(tensor);
            if (after > before) total = add_sat(total, after - before);
        }
        return total;
    }

private:
    void note(nb::handle tensor) {
        if (note_sizes_) noted_.emplace_back(nb::borrow(tensor), storage_bytes(tensor));
    }

    nb::handle torch_;
    bool note_sizes_;
    std::vector<std::pair<nb::object, std::uint64_t>> noted_;
};

// Calls `visit` with each new tensor among an operation's outputs.
template <class Visit>
void for_each_fresh(nb::handle torch, nb::handle out, const Effects& effects, Visit&& visit) {
    nb::handle tensor_type = torch.attr("Tensor");
    auto each = [&](nb::handle value) {
        if (is_tensor(value, tensor_type)) visit(value);
    };
    for (size_t i : effects.fresh) {
        nb::object value = effects.returns == 1 ? nb::borrow(out) : nb::object(out[i]);
        if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
            for (nb::handle item : value) each(item);
        } else {
            each(value);
        }
    }
}

// What an operation costs: the bytes of the new storage it makes, and its
// total, which adds kTensorCost for each new tensor and the growth of the
// tensors it makes larger.
struct Cost {
    std::uint64_t storage = 0;
    std::uint64_t total = 0;
};

// The cost of the new tensors among an operation's outputs.
Cost fresh_cost(nb::handle torch, nb::handle out, const Effects& effects) {
    Cost cost;
    for_each_fresh(torch, out, effects, [&](nb::handle tensor) {
        const std::uint64_t bytes = storage_bytes(tensor);
        cost.storage = add_sat(cost.storage, bytes);
        cost.total = add_sat(cost.total, add_sat(bytes, kTensorCost));
    });
    return cost;
}

// The storage of each new tensor among an operation's outputs is watched: when
// PyTorch frees it (its last tensor, view or module reference gone) the mode
// takes its bytes back from the count. A storage's Python object lives exactly
// as long as the storage itself, so a weak reference to it is cleared exactly
// when the storage is freed. At most `charged` bytes are given back for the
// operation, what was counted for its new storage; kTensorCost stays counted.
void watch_fresh(nb::handle self, nb::handle torch, nb::handle out, const Effects& effects,
                 std::uint64_t charged) {
    nb::dict live = nb::borrow<nb::dict>(self.attr("_live"));
    nb::object release = self.attr("_release");
    for_each_fresh(torch, out, effects, [&](nb::handle tensor) {
        const std::uint64_t bytes = std::min(storage_bytes(tensor), charged);
        if (bytes == 0) return;
        charged -= bytes;
        PyObject* ref = PyWeakref_NewRef(tensor.attr("untyped_storage")().ptr(), release.ptr());
        if (ref == nullptr) throw nb::python_error();
        nb::object watched = nb::steal(ref);
        live[nb::int_(reinterpret_cast<std::uintptr_t>(ref))] = nb::make_tuple(watched, nb::int_(bytes));
    });
}

// The weak reference callback of a watched storage: its bytes leave the count.
nb::object release(CallArgs& a) {
    nb::handle self = a[0], ref = a[1];
    nb::object entry =
        self.attr("_live").attr("pop")(nb::int_(reinterpret_cast<std::uintptr_t>(ref.ptr())), nb::none());
    if (entry.is_none()) return nb::none();
    const std::uint64_t bytes = nb::cast<std::uint64_t>(entry[1]);
    const std::uint64_t counted = nb::cast<std::uint64_t>(self.attr("counted"));
    nb::setattr(self, "counted", nb::int_(counted > bytes ? counted - bytes : 0));
    return nb::none();
}

nb::object call(nb::handle func, nb::handle args, nb::handle kwargs) {
    PyObject* result = PyObject_Call(func.ptr(), args.ptr(), kwargs.ptr());
    if (result == nullptr) throw nb::python_error();
    return nb::steal(result);
}

// The cost of the operation, from a run on meta copies of its arguments
// (factory operations on the meta device).
Cost meta_cost(nb::handle torch, nb::handle func, const Effects& effects, nb::handle args,
               nb::handle kwargs) {
    Arguments arguments(torch, effects.grows);
    nb::object meta_args = arguments.meta(args);
    nb::dict meta_kwargs;
    for (auto [key, value] : nb::borrow<nb::dict>(kwargs)) meta_kwargs[key] = arguments.meta(value);
    if (effects.device == kKeywordDevice) {
        meta_kwargs["device"] = "meta";
    } else if (effects.device >= 0 && static_cast<size_t>(effects.device) < nb::len(meta_args)) {
        nb::list items(meta_args);
        items[static_cast<size_t>(effects.device)] = "meta";
        meta_args = nb::tuple(items);
    } else if (effects.device >= 0) {
        meta_kwargs["device"] = "meta";
    }
    nb::object out = call(func, meta_args, meta_kwargs);
    Cost cost = fresh_cost(torch, out, effects);
    cost.total = add_sat(cost.total, arguments.growth());
    return cost;
}

// The most items a list of views made from `args` can hold: one per index
// along the longest dimension of a tensor among them (unbind, split, chunk),
// or one more than a list argument's items (tensor_split at given indices).
std::uint64_t most_items(nb::handle torch, nb::handle args) {
    nb::handle tensor_type = torch.attr("Tensor");
    std::uint64_t most = 1;
    for (nb::handle value : args) {
        if (is_tensor(value, tensor_type)) {
            for (nb::handle extent : value.attr("shape"))
                most = std::max(most, nb::cast<std::uint64_t>(extent));
        } else if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
            most = std::max(most, add_sat(static_cast<std::uint64_t>(nb::len(value)), 1));
        }
    }
    return most;
}

// Adds `more` bytes to the mode's count, or raises ValueError where the total
// would pass the budget. `done`: the operation has run already.
void charge(nb::handle self, nb::handle func, std::uint64_t more, bool done) {
    const std::uint64_t counted = nb::cast<std::uint64_t>(self.attr("counted"));
    const std::uint64_t budget = nb::cast<std::uint64_t>(self.attr("budget"));
    const std::uint64_t total = add_sat(counted, more);
    if (total <= budget) {
        nb::setattr(self, "counted", nb::int_(total));
        if (total > nb::cast<std::uint64_t>(self.attr("peak"))) nb::setattr(self, "peak", nb::int_(total));
        return;
    }
    nb::str message =
        nb::str(
            "{} describes a network beyond its memory budget: building it would allocate more "
            "than {} bytes, the budget for a checkpoint of {} bytes ({} times its bytes plus {}); "
            "refused at {}, which {} {} bytes after {}")
            .format(self.attr("checkpoint"), budget, self.attr("stored_bytes"), kBudgetMultiple,
                    kBudgetAllowance, func, done ? "allocated" : "would allocate", more, counted);
    nb::object refusal = nb::handle(PyExc_ValueError)(message);
    nb::setattr(self, "refusal", refusal);
    PyErr_SetObject(PyExc_ValueError, refusal.ptr());
    throw nb::python_error();
}

nb::object dispatch(CallArgs& a) {
    nb::handle self = a[0], func = a[1], args = a[3];
    nb::object kwargs = a[4].is_none() ? nb::object(nb::dict()) : a[4];
    const Effects effects = effects_of(self, func);
    if (effects.view_list)
        charge(self, func, mul_sat(most_items(self.attr("torch"), args), kTensorCost), false);
    if (effects.fresh.empty() && !effects.grows) return call(func, args, kwargs);
    nb::object torch = self.attr("torch");
    Cost cost;
    bool sized = false;
    try {
        cost = meta_cost(torch, func, effects, args, kwargs);
        sized = true;
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    if (sized) {
        charge(self, func, cost.total, false);
        nb::object out = call(func, args, kwargs);
        watch_fresh(self, torch, out, effects, cost.storage);
        return out;
    }
    // No meta kernel (or outputs whose size depends on the data): the
    // operation runs for real and its new storage is counted right after it,
    // so the build stops at the first operation past the budget, having
    // allocated that one operation's outputs.
    Arguments arguments(torch, effects.grows);
    arguments.note_all(args);
    for (auto [key, value] : nb::borrow<nb::dict>(kwargs)) arguments.note_all(value);
    nb::object out = call(func, args, kwargs);
    cost = fresh_cost(torch, out, effects);
    charge(self, func, add_sat(cost.total, arguments.growth()), true);
    watch_fresh(self, torch, out, effects, cost.storage);
    return out;
}

PyObject* make_mode_type() {
    try {
        nb::object base = nb::module_::import_("torch.utils._python_dispatch").attr("TorchDispatchMode");
        FunctionInfo info =
            method_info("__torch_dispatch__",
                        {param("func"), param("types"), param("args", nb::tuple()), param_none("kwargs")});
        info.qualname = "CheckpointBudget.__torch_dispatch__";
        nb::dict body;
        body["__module__"] = "quorvel";
        body["__qualname__"] = "CheckpointBudget";
        body["__doc__"] =
            "Counts the storage PyTorch allocates while a network is built from a checkpoint, and refuses "
            "each operation that would take it past the budget.";
        body["__torch_dispatch__"] = make_function("quorvel", std::move(info), dispatch);
        FunctionInfo release_info = method_info("_release", {param("ref")});
        release_info.qualname = "CheckpointBudget._release";
        body["_release"] = make_function("quorvel", std::move(release_info), release);
        body["_effects"] = nb::dict();
        nb::handle type_type(reinterpret_cast<PyObject*>(&PyType_Type));
        return type_type("CheckpointBudget", nb::make_tuple(base), body).release().ptr();
    } catch (nb::python_error& e) {
        e.restore();
        return nullptr;
    }
}

}  // namespace

std::uint64_t build_budget(std::uint64_t stored_bytes) {
    return add_sat(stored_bytes > kMax / kBudgetMultiple ? kMax : stored_bytes * kBudgetMultiple,
                   kBudgetAllowance);
}

nb::object build_within_budget(nb::handle torch, std::uint64_t stored_bytes, const nb::str& name,
                               const std::function<nb::object()>& build) {
    PyObject* type = shared_object(kModeKey, &make_mode_type);
    if (type == nullptr) throw nb::python_error();
    nb::object mode = nb::steal(type)();
    nb::setattr(mode, "torch", torch);
    nb::setattr(mode, "checkpoint", name);
    nb::setattr(mode, "stored_bytes", nb::int_(stored_bytes));
    nb::setattr(mode, "budget", nb::int_(build_budget(stored_bytes)));
    nb::setattr(mode, "counted", nb::int_(0));
    nb::setattr(mode, "peak", nb::int_(0));
    nb::setattr(mode, "_live", nb::dict());
    // The storages still watched when the build ends are let go of, the
    // network's own among them: their weak references (and the mode they
    // call back into) go with the dict.
    struct Forget {
        nb::object live;
        ~Forget() { PyDict_Clear(live.ptr()); }
    } forget{mode.attr("_live")};
    nb::setattr(mode, "refusal", nb::none());
    // Once the budget refused an operation the build is refused, whatever
    // the code that ran it made of the error (or went on without it).
    auto refuse_if_refused = [&] {
        nb::object refusal = mode.attr("refusal");
        if (refusal.is_none()) return;
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(refusal.ptr())), refusal.ptr());
        throw nb::python_error();
    };
    nb::object built;
    try {
        with_context(mode, [&] { built = build(); });
    } catch (nb::python_error& e) {
        if (!mode.attr("refusal").is(e.value())) refuse_if_refused();
        throw;
    }
    refuse_if_refused();
    return built;
}

}  // namespace qv::runtime
