// The containers PyTorch checkpoints come in, checked from their own bytes
// before a library reads them: a zip archive's directory (torch.load) and a
// safetensors header (safetensors.torch.load). Both libraries would otherwise
// spend memory on what the file only declares.
#pragma once

#include <nanobind/nanobind.h>

#include "qv/runtime/zip_records.h"

namespace qv::runtime {

namespace nb = nanobind;

// ValueError naming the checkpoint and the record unless the checkpoint bytes
// `data` (any object with the buffer protocol), where they begin as a zip
// archive does (PyTorch's format), hold every record stored, inside the file
// and once (check_zip_records), and are no TorchScript archive (code, which
// weights-only reading refuses too). Bytes in PyTorch's older format, and zip bytes
// without an end-of-central-directory record (which torch.load cannot read),
// are left to torch.load. `name` is a checkpoint_name. Returns the records
// found (no_directory for bytes that are no zip archive).
ZipRecords require_stored_records(nb::handle data, const nb::str& name);

// ValueError naming the checkpoint where a pickle torch.load reads from the
// checkpoint bytes `data` nests containers more than kNestingBound deep
// (scan_pickle_nesting), before any of it is unpickled: in a zip archive
// whose `records` (from require_stored_records) are all stored, each record
// it may read as its pickle; in PyTorch's older format (bytes that begin as
// a pickle does), the pickles it reads from the start in turn. `name` is a
// checkpoint_name.
void require_bounded_nesting(nb::handle data, const ZipRecords& records, const nb::str& name);

// The ValueError of require_bounded_nesting: "NAME nests containers more than
// 1000 deep ...".
[[noreturn]] void refuse_deep_nesting(const nb::str& name);

// ValueError naming the checkpoint unless the safetensors bytes `data` begin
// with an 8-byte little-endian header length whose header fits in the bytes
// and is no longer than the tensor data after it (what the header indexes),
// or at most kSafetensorsHeaderFloor bytes whatever the data.
void require_bounded_safetensors_header(nb::handle data, const nb::str& name);

// A safetensors header up to this many bytes is allowed without data behind it.
constexpr unsigned long long kSafetensorsHeaderFloor = 1ull << 20;

}  // namespace qv::runtime
