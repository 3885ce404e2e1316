#include "qv/runtime/containers.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "qv/plumbing/byte_view.h"
#include "qv/plumbing/errors.h"
#include "qv/runtime/pickle_nesting.h"
#include "qv/runtime/zip_records.h"

namespace qv::runtime {

namespace {

[[noreturn]] void refuse(const nb::str& name, const std::string& why) {
    nb::str message = nb::str("{} {}").format(name, nb::str(why.c_str()));
    PyErr_SetObject(PyExc_ValueError, message.ptr());
    throw nb::python_error();
}

bool zip_bytes(const qv::ByteView& bytes) {
    static const char kZipMagic[] = "PK\x03\x04";
    return bytes.size() >= 4 && std::memcmp(bytes.data(), kZipMagic, 4) == 0;
}

// What torch.load reads of PyTorch's older format: pickles one after another
// from the start (magic number, format version, system information, the
// object, its storages' keys), then the storages' raw bytes.
constexpr int kLegacyPickles = 5;

// The nesting of PyTorch's older format: the pickles torch.load reads from
// the start one after another, each as far as the unpickler would read it.
PickleNesting legacy_nesting(const qv::ByteView& bytes) {
    PickleNesting found;
    std::uint64_t at = 0;
    for (int i = 0; i < kLegacyPickles && at < bytes.size(); ++i) {
        found = scan_pickle_nesting(bytes.data() + at, bytes.size() - at);
        if (found.too_deep || found.too_large || !found.complete) break;
        at += found.read;
    }
    return found;
}

// The nesting of the pickle records (offset, size) of a zip checkpoint.
PickleNesting records_nesting(const qv::ByteView& bytes, const ZipRecords& records) {
    PickleNesting found;
    for (const auto& [offset, size] : records.pickles) {
        found = scan_pickle_nesting(bytes.data() + offset, size);
        if (found.too_deep || found.too_large) break;
    }
    return found;
}

}  // namespace

void require_bounded_nesting(nb::handle data, const ZipRecords& records, const nb::str& name) {
    qv::ByteView bytes(data);
    const bool zip = zip_bytes(bytes);
    if (zip && records.verdict != ZipRecords::Verdict::stored) return;
    if (!zip && (bytes.size() == 0 || bytes.data()[0] != 0x80)) return;
    PickleNesting found;
    {
        nb::gil_scoped_release unlocked;
        found = zip ? records_nesting(bytes, records) : legacy_nesting(bytes);
    }
    if (found.too_large) refuse(name, "holds a pickle of more objects than can be checked (over 4 billion)");
    if (found.too_deep) refuse_deep_nesting(name);
}

void refuse_deep_nesting(const nb::str& name) {
    refuse(name, "nests containers more than " + std::to_string(kNestingBound) +
                     " deep (lists, tuples and dicts within one another), deeper than torch.save writes");
}

ZipRecords require_stored_records(nb::handle data, const nb::str& name) {
    qv::ByteView bytes(data);
    ZipRecords records;
    if (!zip_bytes(bytes)) return records;
    {
        nb::gil_scoped_release unlocked;
        records = check_zip_records(bytes.data(), bytes.size());
    }
    // PyTorch refuses TorchScript archives when reading weights only, but
    // reads one of their records first; their code records are compressed.
    if (records.torchscript)
        refuse(name,
               "is a TorchScript archive (it holds a record 'constants.pkl'): code, not the weights "
               "torch.save writes");
    if (records.verdict != ZipRecords::Verdict::refused) return records;
    const std::string what =
        records.record.empty() ? records.fault : "its record " + records.record + " " + records.fault;
    refuse(name, "is not a zip archive as torch.save writes it: " + what +
                     "; torch.save writes every record stored, uncompressed, once");
}

void require_bounded_safetensors_header(nb::handle data, const nb::str& name) {
    qv::ByteView bytes(data);
    const std::uint64_t size = bytes.size();
    if (size < 8)
        refuse(name, "is too short for a safetensors file: " + std::to_string(size) +
                         " bytes, where the header's length alone takes 8");
    std::uint64_t header = 0;
    for (int i = 7; i >= 0; --i) header = header << 8 | bytes.data()[i];
    if (header > size - 8)
        refuse(name, "declares a safetensors header of " + std::to_string(header) + " bytes, beyond the " +
                         std::to_string(size - 8) + " bytes that follow its length");
    const std::uint64_t tensor_data = size - 8 - header;
    const std::uint64_t bound = tensor_data > kSafetensorsHeaderFloor ? tensor_data : kSafetensorsHeaderFloor;
    if (header > bound)
        refuse(name, "has a safetensors header of " + std::to_string(header) +
                         " bytes, longer than the bound of " + std::to_string(bound) + " bytes (the " +
                         std::to_string(tensor_data) + " bytes of tensor data it indexes, and never below " +
                         std::to_string(kSafetensorsHeaderFloor) + ")");
}

}  // namespace qv::runtime
