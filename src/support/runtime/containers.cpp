#include "qv/runtime/containers.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "qv/plumbing/byte_view.h"
#include "qv/plumbing/errors.h"
#include "qv/runtime/zip_records.h"

namespace qv::runtime {

namespace {

[[noreturn]] void refuse(const nb::str& name, const std::string& why) {
    nb::str message = nb::str("{} {}").format(name, nb::str(why.c_str()));
    PyErr_SetObject(PyExc_ValueError, message.ptr());
    throw nb::python_error();
}

}  // namespace

void require_stored_records(nb::handle data, const nb::str& name) {
    static const char kZipMagic[] = "PK\x03\x04";
    qv::ByteView bytes(data);
    if (bytes.size() < 4 || std::memcmp(bytes.data(), kZipMagic, 4) != 0) return;
    ZipRecords records;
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
    if (records.verdict != ZipRecords::Verdict::refused) return;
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
