// The records of a zip archive, read from its own bytes (plain C++, no
// Python): PyTorch's checkpoints are zip archives whose every record is stored
// (uncompressed) exactly once. A reader that trusted the directory would
// inflate a compressed record to whatever size it declares, or read one
// record's bytes once per directory entry that points at it; the walk here
// finds both, and every other departure from that layout, before any record
// is read.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qv::runtime {

struct ZipRecords {
    enum class Verdict {
        // No end-of-central-directory record where a zip reader looks for one
        // (in the last 64 KiB): no reader finds a record to read.
        no_directory,
        // Every record stored, inside the file and disjoint from the others.
        stored,
        // Anything else; `record` and `fault` say what.
        refused,
    };
    Verdict verdict = Verdict::no_directory;
    // The record at fault as the directory names it (its bytes, quoted and
    // escaped where not printable ASCII); empty for the archive's own
    // structures (end records, directory).
    std::string record;
    std::string fault;  // what is wrong, e.g. "is compressed (method 8)"
    // Whether the directory (where it could be read) names a record
    // "constants.pkl" in the archive's folder: a TorchScript archive (code),
    // whose code records PyTorch compresses.
    bool torchscript = false;
    // Where every record is stored: the data (offset, size) of each record
    // PyTorch may read as the checkpoint's pickle, "FOLDER/data.pkl" in the
    // archive's folder (the first record's), its name compared without
    // regard to ASCII case as PyTorch's zip reader looks records up.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pickles;
};

// Walks the end-of-central-directory record (and its zip64 form), every
// central directory entry and the local header, data and data descriptor of
// each record of the `size` bytes at `data`, and requires: the end record and
// its comment end the file; at least one record; the directory's entry count, size and offset
// agree between the end records and with the entries walked; each record
// stored (method 0), neither encrypted nor patched (flags: only a data
// descriptor and UTF-8 names); its compressed and uncompressed sizes equal,
// and equal in the directory, the local header (where it gives them) and the
// data descriptor (where the flags place one); its local header names it as
// the directory does; its local header, data and descriptor before the
// directory; no two records (header, name, extra field, data, descriptor)
// overlapping.
ZipRecords check_zip_records(const unsigned char* data, std::uint64_t size);

}  // namespace qv::runtime
