#include "qv/runtime/checkpoints.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

#include "qv/plumbing/byte_view.h"
#include "qv/plumbing/checks.h"
#include "qv/plumbing/operators.h"
#include "qv/runtime/containers.h"
#include "qv/runtime/pickle_nesting.h"

namespace qv::runtime {

namespace {

// ---- empty or truncated bytes ---------------------------------------------------------

// The start of PyTorch's zip format (a zip local file header) and of its
// older format (the magic number, pickled with protocol 2).
const char kZipMagic[] = "PK\x03\x04";
const char kLegacyMagic[] = "\x80\x02\x8a\x0a\x6c\xfc\x9c\x46\xf9\x20\x6a\xa8\x50\x19\x2e";

// Whether the bytes begin with `magic`, or are a beginning of it.
bool starts_like(const char* data, size_t size, const char* magic, size_t magic_size) {
    const size_t n = size < magic_size ? size : magic_size;
    return std::memcmp(data, magic, n) == 0;
}

// Whether `error`, raised by torch.load on `data`, comes from bytes that end
// too early. A zip checkpoint keeps its directory at its end: without it the
// archive was cut short. The older format is a run of pickles and raw
// storages: running out of input shows as the errors below.
bool cut_short(nb::handle data, nb::python_error& error) {
    const char* bytes = PyBytes_AsString(data.ptr());
    if (bytes == nullptr) throw nb::python_error();
    const size_t size = static_cast<size_t>(PyBytes_Size(data.ptr()));
    if (size == 0) return true;
    if (starts_like(bytes, size, kZipMagic, sizeof kZipMagic - 1)) {
        if (size < sizeof kZipMagic - 1) return true;
        nb::object stream = nb::module_::import_("io").attr("BytesIO")(data);
        return !nb::cast<bool>(nb::module_::import_("zipfile").attr("is_zipfile")(stream));
    }
    if (!starts_like(bytes, size, kLegacyMagic, sizeof kLegacyMagic - 1)) return false;
    nb::object struct_error = nb::module_::import_("struct").attr("error");
    return error.matches(PyExc_EOFError) || error.matches(PyExc_IndexError) || error.matches(struct_error) ||
           (error.matches(PyExc_RuntimeError) && qv::contains(nb::str(error.value()), "unexpected EOF"));
}

// Whether the bytes begin as neither of PyTorch's formats does: a zip local
// file header or a pickle of protocol 2 or later (torch.save writes its older
// format as pickles).
bool foreign(nb::handle data) {
    qv::ByteView bytes(data);
    if (bytes.size() == 0) return false;
    const char* start = reinterpret_cast<const char*>(bytes.data());
    return !starts_like(start, bytes.size(), kZipMagic, sizeof kZipMagic - 1) && start[0] != '\x80';
}

[[noreturn]] void raise_foreign(nb::python_error& error, nb::handle data, const nb::str& name) {
    constexpr size_t kShown = 16;
    nb::object first = nb::bytes(PyBytes_AsString(data.ptr()), std::min<size_t>(kShown, nb::len(data)));
    nb::str message =
        nb::str(
            "{} is not a checkpoint torch.save writes: it begins with {!r} (its first {} bytes), "
            "where a checkpoint begins with a zip archive (b'PK\\x03\\x04') or a pickle "
            "(b'\\x80')")
            .format(name, first, std::min<size_t>(kShown, nb::len(data)));
    nb::raise_from(error, PyExc_ValueError, "%U", message.ptr());
}

// ---- what key names may claim ------------------------------------------------------------

// A number in a key name may be up to kKeyNumberMultiple times the entries of
// the dict holding the key, and never needs to be below kKeyNumberFloor.
// Layers are numbered from 0 and each holds at least one entry, except those
// without weights (activations, shuffles) between them in a sequence: in
// spandrel's and spandrel-extra-arches' classes at their published sizes
// every number in a key stays below the entries of its dict (the highest
// share, about 0.4, in the smallest networks: ESRGAN's old keys and Compact).
// Detection sizes lists and loops by these numbers before any weight is
// read.
constexpr std::uint64_t kKeyNumberMultiple = 4;
constexpr std::uint64_t kKeyNumberFloor = 1024;
// More significant digits than this are refused without reading their value.
constexpr size_t kKeyNumberDigits = 18;

// `text` cut after `most` characters ("..." marking the cut).
nb::str shortened(const nb::str& text, size_t most) {
    if (nb::len(text) <= most) return text;
    return nb::str("{}...").format(text[nb::slice(nb::int_(0), nb::int_(most), nb::none())]);
}

// A key as messages show it: its repr, cut after 120 characters.
nb::str shown_key(nb::handle key) { return shortened(nb::str(nb::repr(key)), 120); }

// Whether the text key holds a number above `bound`. A number is a run of
// decimal digits of any script, with single underscores between digits (as
// int() reads them); a run of more significant digits than kKeyNumberDigits
// is above any bound and is not read further.
bool number_beyond(nb::handle key, std::uint64_t bound) {
    PyObject* text = key.ptr();
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    std::uint64_t value = 0;
    size_t digits = 0;  // significant digits of the run so far
    bool in_run = false;
    for (Py_ssize_t i = 0; i < length; ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        const int digit = Py_UNICODE_TODECIMAL(c);
        if (digit >= 0) {
            in_run = true;
            if (digits == 0 && digit == 0) continue;
            if (++digits > kKeyNumberDigits) return true;
            value = value * 10 + static_cast<std::uint64_t>(digit);
            if (value > bound) return true;
            continue;
        }
        const bool joined = c == '_' && in_run && i + 1 < length &&
                            Py_UNICODE_TODECIMAL(PyUnicode_READ(kind, data, i + 1)) >= 0;
        if (joined) continue;
        in_run = false;
        value = 0;
        digits = 0;
    }
    return false;
}

// ---- tensors backed by the checkpoint -------------------------------------------------

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }
std::uint64_t mul_sat(std::uint64_t a, std::uint64_t b) { return b != 0 && a > kMax / b ? kMax : a * b; }

std::vector<std::uint64_t> integers(nb::handle sequence) {
    std::vector<std::uint64_t> values;
    for (nb::handle item : sequence) values.push_back(nb::cast<std::uint64_t>(item));
    return values;
}

std::string shape_text(const std::vector<std::uint64_t>& shape) {
    std::string text = "(";
    for (size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + (shape.size() == 1 ? ",)" : ")");
}

struct StorageUse {
    std::uint64_t bytes = 0, claimed = 0;
};

// ---- the names of objects in a checkpoint ------------------------------------------------

// A key as a name shows it: text cut after kShownPart characters, an integer
// of up to 64 bits as its digits, any other key by its type alone (its text
// could be as large as all the objects it holds).
constexpr Py_ssize_t kShownPart = 100;
// A name of more parts than kShownParts shows its first and last kShownParts / 2
// with " ... " between them.
constexpr size_t kShownParts = 8;

nb::str shown_part(nb::handle key) {
    PyObject* k = key.ptr();
    if (PyUnicode_Check(k)) {
        if (PyUnicode_GET_LENGTH(k) <= kShownPart) return nb::borrow<nb::str>(key);
        PyObject* start = PyUnicode_Substring(k, 0, kShownPart);
        if (start == nullptr) throw nb::python_error();
        return nb::str("{}...").format(nb::steal(start));
    }
    if (PyLong_Check(k)) {
        int overflow = 0;
        PyLong_AsLongLongAndOverflow(k, &overflow);
        if (PyErr_Occurred()) throw nb::python_error();
        if (overflow == 0) return nb::str(key);
    }
    return nb::str("<{} key>").format(nb::str(Py_TYPE(k)->tp_name));
}

// ---- a checkpoint holds a state dict --------------------------------------------------

// Whether `value` is an instance of `tensor_type` (torch.Tensor) or of a
// subclass, by its type alone: no __instancecheck__ runs.
bool tensor_object(nb::handle value, nb::handle tensor_type) {
    return PyObject_TypeCheck(value.ptr(), reinterpret_cast<PyTypeObject*>(tensor_type.ptr()));
}

// What `value` is, as "holds ..." shows it: "None", "a tensor", "a list", "an int".
nb::str what_it_is(nb::handle value, nb::handle tensor_type) {
    if (value.is_none()) return nb::str("None");
    if (tensor_object(value, tensor_type)) return nb::str("a tensor");
    const std::string type = qv::tp_name_of(value);
    const bool vowel = !type.empty() && std::strchr("aeiouAEIOU", type[0]) != nullptr;
    return nb::str((std::string(vowel ? "an " : "a ") + type).c_str());
}

void require_state_dict(nb::handle state, nb::handle tensor_type, const nb::str& name) {
    if (PyDict_Check(state.ptr())) return;
    nb::str message = nb::str("{} holds {}, not a state dict").format(name, what_it_is(state, tensor_type));
    PyErr_SetObject(PyExc_ValueError, message.ptr());
    throw nb::python_error();
}

// ---- what detection reads -------------------------------------------------------------

// The dict whose keys spandrel's canonicalisation compares with the prefixes
// it removes: `state` unwrapped from the first of these keys that holds a
// dict, then from its single entry where that is a dict.
nb::handle prefixed_dict(nb::handle state) {
    static const char* const kUnwrapKeys[] = {"model_state_dict", "state_dict", "params_ema", "params-ema",
                                              "params",           "model",      "net"};
    PyObject* dict = state.ptr();
    for (const char* key : kUnwrapKeys) {
        PyObject* value = PyDict_GetItemString(dict, key);
        if (value != nullptr && PyDict_Check(value)) {
            dict = value;
            break;
        }
    }
    if (PyDict_Size(dict) == 1) {
        PyObject *key = nullptr, *value = nullptr;
        Py_ssize_t position = 0;
        PyDict_Next(dict, &position, &key, &value);
        if (PyDict_Check(value)) dict = value;
    }
    return dict;
}

// Spandrel reads every key of that dict as text.
void require_text_keys(nb::handle state, nb::handle tensor_type, const nb::str& name, LoadClock& clock) {
    nb::handle dict = prefixed_dict(state);
    PyObject *key = nullptr, *value = nullptr;
    for (Py_ssize_t position = 0; PyDict_Next(dict.ptr(), &position, &key, &value);) {
        if (PyUnicode_Check(key)) continue;
        nb::str message =
            nb::str("{} has a key in its state dict that is {}, not text: spandrel reads every key as text")
                .format(name, what_it_is(key, tensor_type));
        PyErr_SetObject(PyExc_ValueError, message.ptr());
        throw nb::python_error();
    }
    clock.pace(static_cast<std::size_t>(PyDict_Size(dict.ptr())));
}

// The dicts whose keys detection and loading read: the state dict as
// spandrel canonicalises it, and the dicts ESRGAN's loader unwraps from it
// again (its `params_ema`, and that dict's own `params_ema`).
std::vector<nb::object> detection_dicts(nb::handle state) {
    std::vector<nb::object> dicts{nb::module_::import_("spandrel").attr("canonicalize_state_dict")(state)};
    for (int unwrapped = 0; unwrapped < 2 && PyDict_Check(dicts.back().ptr()); ++unwrapped) {
        PyObject* inner = PyDict_GetItemString(dicts.back().ptr(), "params_ema");
        if (inner == nullptr || !PyDict_Check(inner)) break;
        dicts.push_back(nb::borrow(inner));
    }
    return dicts;
}

// Every number in the text keys of `dict` within the bound its entries give.
void require_bounded_key_numbers(nb::handle dict, const nb::str& name, LoadClock& clock) {
    if (!PyDict_Check(dict.ptr())) return;
    const std::uint64_t entries = static_cast<std::uint64_t>(PyDict_Size(dict.ptr()));
    const std::uint64_t bound = std::max(kKeyNumberFloor, mul_sat(entries, kKeyNumberMultiple));
    PyObject *key = nullptr, *value = nullptr;
    for (Py_ssize_t position = 0; PyDict_Next(dict.ptr(), &position, &key, &value);) {
        if (!PyUnicode_Check(key)) continue;
        nb::object held = nb::borrow(key);  // pace() lets other threads run
        clock.pace(1 + static_cast<std::size_t>(PyUnicode_GET_LENGTH(key)) / 16);
        if (!number_beyond(held, bound)) continue;
        nb::str message =
            nb::str(
                "{} has a key {} naming a number above {}, the most its dict of {} entries allows "
                "({} times its entries, and never below {})")
                .format(name, shown_key(held), bound, entries, kKeyNumberMultiple, kKeyNumberFloor);
        PyErr_SetObject(PyExc_ValueError, message.ptr());
        throw nb::python_error();
    }
}

// Keys are text, and their numbers bounded, in every dict detection reads.
// Other dicts of the file (training metadata) are not detection's input.
void require_readable_keys(nb::handle state, nb::handle tensor_type, const nb::str& name, LoadClock& clock) {
    require_text_keys(state, tensor_type, name, clock);
    for (const nb::object& dict : detection_dicts(state)) require_bounded_key_numbers(dict, name, clock);
}

// ---- tensors backed by the checkpoint -------------------------------------------------

// Units of pace() for one tensor checked (tens of attribute reads).
constexpr std::size_t kTensorWork = 256;
// Lists and tuples of up to this many items are looked through for anything
// to check before they are remembered as seen.
constexpr Py_ssize_t kLeafItems = 8;

class StoredWeights {
public:
    StoredWeights(nb::handle torch, std::uint64_t stored_bytes, const nb::str& name, LoadClock& clock)
        : tensor_type_(torch.attr("Tensor")),
          strided_(torch.attr("strided")),
          stored_bytes_(stored_bytes),
          name_(name),
          clock_(clock) {}

    // Visits every dict, list and tuple reachable from `state` once, and every
    // tensor object once, in the checkpoint's order; other values are passed
    // over at once. The walk keeps its own stack of the containers it is in
    // (a checkpoint may nest them deeply, or hold a list that contains
    // itself); a tensor's name is made from that stack only for a message.
    void walk(nb::handle state) {
        visit(state);
        while (!stack_.empty()) {
            nb::object child;
            if (!next_child(stack_.back(), child)) {
                stack_.pop_back();
                continue;
            }
            clock_.pace();
            visit(child);
        }
    }

private:
    // A container being walked: the item last taken from it is at `position`
    // - 1 (a list or tuple) or under `key` (a dict).
    struct Frame {
        nb::object container;
        Py_ssize_t position = 0;  // PyDict_Next's position, or the index of the next item
        nb::object key;
    };

    void visit(nb::handle value) {
        PyObject* v = value.ptr();
        const bool container = PyDict_Check(v) || PyList_Check(v) || PyTuple_Check(v);
        if (container) {
            if (holds_nothing_to_check(v) || !seen_.insert(v).second) return;
            // The pickle's nesting was bounded before it was read; a walk
            // through containers that hold one another may still go deeper.
            if (stack_.size() >= kNestingBound) refuse_deep_nesting(name_);
            stack_.push_back({nb::borrow(value), 0, {}});
            return;
        }
        if (!tensor_object(value, tensor_type_)) return;
        if (!seen_.insert(v).second) return;  // the same tensor object again
        clock_.pace(kTensorWork);
        tensor(value);
    }

    // Whether the list or tuple `v` of at most kLeafItems items, or any empty
    // container, holds neither a container nor a tensor: passed over without
    // being remembered (millions of small tuples of numbers would otherwise
    // take as much memory again as PyTorch gave them), at a cost bounded by
    // its items for each reference to it.
    bool holds_nothing_to_check(PyObject* v) const {
        const Py_ssize_t size = PyObject_Length(v);
        if (size == 0) return true;
        if (PyDict_Check(v) || size > kLeafItems) return false;
        PyObject* const* items = PySequence_Fast_ITEMS(v);  // a list's or a tuple's own items
        for (Py_ssize_t i = 0; i < size; ++i) {
            PyObject* item = items[i];
            if (PyDict_Check(item) || PyList_Check(item) || PyTuple_Check(item) ||
                tensor_object(item, tensor_type_))
                return false;
        }
        return true;
    }

    static bool next_child(Frame& frame, nb::object& child) {
        PyObject* c = frame.container.ptr();
        if (PyDict_Check(c)) {
            PyObject *key = nullptr, *value = nullptr;
            if (!PyDict_Next(c, &frame.position, &key, &value)) return false;
            frame.key = nb::borrow(key);
            child = nb::borrow(value);
            return true;
        }
        const Py_ssize_t size = PyList_Check(c) ? PyList_GET_SIZE(c) : PyTuple_GET_SIZE(c);
        if (frame.position >= size) return false;
        PyObject* item =
            PyList_Check(c) ? PyList_GET_ITEM(c, frame.position) : PyTuple_GET_ITEM(c, frame.position);
        ++frame.position;
        child = nb::borrow(item);
        return true;
    }

    // The item last taken from `frame` as a part of a name: ".key" in a dict
    // ("key" at the top), "[index]" in a list or tuple.
    static nb::str part_of(const Frame& frame, bool top) {
        if (!PyDict_Check(frame.container.ptr())) return nb::str("[{}]").format(frame.position - 1);
        nb::str key = shown_part(frame.key);
        return top ? key : nb::str(".{}").format(key);
    }

    // The name of the object being visited: the keys and indices that lead to it.
    nb::str current_name() const {
        nb::list parts;
        for (size_t i = 0; i < stack_.size(); ++i) {
            const bool shown =
                stack_.size() <= kShownParts || i < kShownParts / 2 || i >= stack_.size() - kShownParts / 2;
            if (shown)
                parts.append(part_of(stack_[i], i == 0));
            else if (i == kShownParts / 2)
                parts.append(nb::str(" ... "));
        }
        return nb::borrow<nb::str>(nb::str("").attr("join")(parts));
    }

    [[noreturn]] void refuse(const std::string& why) const {
        nb::str message = nb::str("{} claims more weights than it holds: its tensor {!r} {}")
                              .format(name_, current_name(), nb::str(why.c_str()));
        PyErr_SetObject(PyExc_ValueError, message.ptr());
        throw nb::python_error();
    }

    // A tensor of no elements holds nothing and reads nothing, but a network
    // may be sized by its other dimensions: they claim elements as a tensor
    // with data does, at most the checkpoint's bytes.
    void empty_tensor(const std::vector<std::uint64_t>& shape) const {
        std::uint64_t claimed = 1;
        for (std::uint64_t extent : shape)
            if (extent != 0) claimed = mul_sat(claimed, extent);
        if (claimed > stored_bytes_)
            refuse("holds no elements but has shape " + shape_text(shape) +
                   ", whose other dimensions claim " + std::to_string(claimed) + " elements, beyond the " +
                   std::to_string(stored_bytes_) + " bytes of the checkpoint");
    }

    void tensor(nb::handle t) {
        if (!t.attr("layout").is(strided_))
            refuse("is not a dense tensor (layout " + qv::str_of(t.attr("layout")) + ")");
        const std::string device = qv::str_of(t.attr("device").attr("type"));
        if (device == "meta") refuse("is a meta tensor, which carries no data");
        const std::vector<std::uint64_t> shape = integers(t.attr("shape"));
        const std::vector<std::uint64_t> stride = integers(t.attr("stride")());
        if (std::find(shape.begin(), shape.end(), 0) != shape.end()) {
            empty_tensor(shape);
            return;
        }
        std::uint64_t elements = 1, last = nb::cast<std::uint64_t>(t.attr("storage_offset")());
        for (size_t i = 0; i < shape.size(); ++i) {
            elements = mul_sat(elements, shape[i]);
            if (shape[i] > 1 && stride[i] == 0)
                refuse("repeats its data (stride 0 along a dimension of size " + std::to_string(shape[i]) +
                       ")");
            if (shape[i] > 0) last = add_sat(last, mul_sat(shape[i] - 1, stride[i]));
        }
        const std::uint64_t element_size = nb::cast<std::uint64_t>(t.attr("element_size")());
        nb::object storage = t.attr("untyped_storage")();
        const std::uint64_t storage_bytes = nb::cast<std::uint64_t>(storage.attr("nbytes")());
        if (mul_sat(add_sat(last, 1), element_size) > storage_bytes) refuse("reaches beyond its storage");

        auto where =
            std::make_pair(qv::str_of(t.attr("device")), nb::cast<std::uint64_t>(storage.attr("data_ptr")()));
        auto [use, first] = storages_.try_emplace(where);
        if (first) {
            use->second.bytes = storage_bytes;
            total_ = add_sat(total_, storage_bytes);
            if (total_ > stored_bytes_)
                refuse("lies in storages of " + std::to_string(total_) + " bytes in all, beyond the " +
                       std::to_string(stored_bytes_) + " bytes of the checkpoint");
        }
        View view{where, nb::cast<std::uint64_t>(t.attr("storage_offset")()), shape, stride,
                  qv::str_of(t.attr("dtype"))};
        if (!views_.insert(view).second) return;  // the same view again (tied weights)
        use->second.claimed = add_sat(use->second.claimed, mul_sat(elements, element_size));
        if (use->second.claimed > use->second.bytes)
            refuse("overlaps other tensors or itself: the tensors on its storage claim " +
                   std::to_string(use->second.claimed) + " bytes of the " +
                   std::to_string(use->second.bytes) + " it holds");
    }

    using Where = std::pair<std::string, std::uint64_t>;  // device, address of the storage
    using View = std::tuple<Where, std::uint64_t, std::vector<std::uint64_t>, std::vector<std::uint64_t>,
                            std::string>;  // storage, offset, shape, strides, element type

    nb::object tensor_type_, strided_;
    std::uint64_t stored_bytes_;
    nb::str name_;
    LoadClock& clock_;
    std::vector<Frame> stack_;
    std::unordered_set<PyObject*> seen_;  // containers and tensors visited
    std::uint64_t total_ = 0;
    std::map<Where, StorageUse> storages_;
    std::set<View> views_;
};

}  // namespace

nb::str checkpoint_name(nb::handle path) {
    if (path.is_none()) return nb::str("the checkpoint given as model_bytes");
    return nb::str("the checkpoint {!r}").format(path);
}

nb::object load_weights(nb::handle torch, nb::handle stream_type, nb::handle data, nb::handle map_location,
                        const nb::str& name, LoadClock& clock) {
    require_bounded_nesting(data, require_stored_records(data, name), name);
    nb::object state;
    try {
        nb::object stream = stream_type(data);
        state = map_location.is_none() ? torch.attr("load")(stream, nb::arg("weights_only") = true)
                                       : torch.attr("load")(stream, nb::arg("map_location") = map_location,
                                                            nb::arg("weights_only") = true);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception) || !PyBytes_Check(data.ptr())) throw;
        if (foreign(data)) raise_foreign(e, data, name);
        if (!cut_short(data, e)) throw;
        nb::raise_from(e, PyExc_ValueError, "%U is empty or truncated: PyTorch could not read it to its end",
                       name.ptr());
    }
    require_stored_weights(torch, state, static_cast<std::uint64_t>(nb::len(data)), name, clock);
    return state;
}

nb::object load_from_state_dict(nb::handle loader, nb::handle state, const nb::str& name) {
    try {
        return loader.attr("load_from_state_dict")(state);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception) || e.matches(PyExc_MemoryError)) throw;
        nb::object unsupported = nb::module_::import_("spandrel").attr("UnsupportedModelError");
        if (e.matches(unsupported)) {
            nb::str message =
                nb::str("{} holds a state dict that no architecture spandrel knows matches").format(name);
            nb::raise_from(e, unsupported.ptr(), "%U", message.ptr());
        }
        nb::str message =
            nb::str("{} holds a state dict spandrel could not build a network from: {}: {}")
                .format(name, nb::str(Py_TYPE(e.value().ptr())->tp_name), shortened(nb::str(e.value()), 200));
        nb::raise_from(e, PyExc_ValueError, "%U", message.ptr());
    }
}

void require_stored_weights(nb::handle torch, nb::handle state, std::uint64_t stored_bytes,
                            const nb::str& name, LoadClock& clock) {
    require_state_dict(state, torch.attr("Tensor"), name);
    require_readable_keys(state, torch.attr("Tensor"), name, clock);
    StoredWeights(torch, stored_bytes, name, clock).walk(state);
}

}  // namespace qv::runtime
