#include "qv/runtime/zip_records.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qv::runtime {

namespace {

constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kEnd64Signature = 0x06064b50;
constexpr std::uint32_t kLocator64Signature = 0x07064b50;
constexpr std::uint32_t kDescriptorSignature = 0x08074b50;

constexpr std::uint64_t kLocalSize = 30;
constexpr std::uint64_t kCentralSize = 46;
constexpr std::uint64_t kEndSize = 22;
constexpr std::uint64_t kLocator64Size = 20;
constexpr std::uint64_t kEnd64Size = 56;
constexpr std::uint64_t kEnd64Lead = 12;  // signature and the record's own size field
// A zip reader looks for the end record this far back from the end of the file
// at most (the record and a comment of the largest length).
constexpr std::uint64_t kEndSearch = kEndSize + 0xFFFF;

constexpr std::uint32_t kSaturated32 = 0xFFFFFFFF;
constexpr std::uint16_t kSaturated16 = 0xFFFF;
constexpr std::uint16_t kZip64Field = 0x0001;
// General purpose flags a stored record may carry: sizes in a data descriptor
// after the data (bit 3, as PyTorch writes every record) and UTF-8 names
// (bit 11). Encryption (bits 0, 6, 13) and patch data (bit 5) are refused.
constexpr std::uint16_t kAllowedFlags = 0x0808;
constexpr std::uint16_t kDescriptorFlag = 0x0008;

struct Refusal {
    std::string record, fault;
};

// A record's name as messages give it: quoted, printable ASCII kept, other
// bytes escaped, long names cut.
std::string quoted(const unsigned char* name, std::uint64_t length) {
    constexpr std::uint64_t kShown = 200;
    std::string text = "'";
    for (std::uint64_t i = 0; i < length && i < kShown; ++i) {
        const unsigned char c = name[i];
        if (c == '\\' || c == '\'') {
            text += '\\';
            text += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7F) {
            text += static_cast<char>(c);
        } else {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            text += escaped;
        }
    }
    return text + (length > kShown ? "'..." : "'");
}

std::string n(std::uint64_t value) { return std::to_string(value); }

class Bytes {
public:
    Bytes(const unsigned char* data, std::uint64_t size) : data_(data), size_(size) {}
    std::uint64_t size() const { return size_; }
    const unsigned char* at(std::uint64_t offset) const { return data_ + offset; }
    // Whether `count` bytes at `offset` lie inside the bytes.
    bool holds(std::uint64_t offset, std::uint64_t count) const {
        return offset <= size_ && count <= size_ - offset;
    }
    std::uint64_t le(std::uint64_t offset, int width) const {
        std::uint64_t value = 0;
        for (int i = width - 1; i >= 0; --i) value = value << 8 | data_[offset + i];
        return value;
    }
    std::uint16_t u16(std::uint64_t offset) const { return static_cast<std::uint16_t>(le(offset, 2)); }
    std::uint32_t u32(std::uint64_t offset) const { return static_cast<std::uint32_t>(le(offset, 4)); }
    std::uint64_t u64(std::uint64_t offset) const { return le(offset, 8); }

private:
    const unsigned char* data_;
    std::uint64_t size_;
};

// The zip64 extended information field among the extra fields at
// [offset, offset + length): its (start, length), or nullopt where there is
// none. `malformed` is set where the fields do not tile the area exactly.
std::optional<std::pair<std::uint64_t, std::uint64_t>> zip64_field(const Bytes& bytes, std::uint64_t offset,
                                                                   std::uint64_t length, bool& malformed) {
    std::optional<std::pair<std::uint64_t, std::uint64_t>> found;
    malformed = false;
    std::uint64_t at = offset;
    const std::uint64_t end = offset + length;
    while (at < end) {
        if (end - at < 4 || bytes.u16(at + 2) > end - at - 4) {
            malformed = true;
            return found;
        }
        const std::uint64_t field_length = bytes.u16(at + 2);
        if (bytes.u16(at) == kZip64Field && !found) found = std::make_pair(at + 4, field_length);
        at += 4 + field_length;
    }
    return found;
}

// One directory entry, its 32-bit (or 16-bit) fields resolved through its
// zip64 field, and the extent of its record in the file.
struct Entry {
    std::uint64_t central = 0;  // offset of the central directory entry
    std::uint64_t name = 0, name_length = 0;
    std::uint16_t flags = 0, method = 0;
    std::uint64_t compressed = 0, uncompressed = 0, local = 0, disk = 0;
    std::uint64_t data = 0;  // offset of the record's data
    std::uint64_t end = 0;   // one past the record's data descriptor (or data)
};

class Walk {
public:
    explicit Walk(const Bytes& bytes) : bytes_(bytes) {}

    // The end record's offset, found as a zip reader finds it: the last
    // signature in the file's final kEndSearch bytes with a whole record after it.
    std::optional<std::uint64_t> find_end() const {
        if (bytes_.size() < kEndSize) return std::nullopt;
        const std::uint64_t lowest = bytes_.size() > kEndSearch ? bytes_.size() - kEndSearch : 0;
        for (std::uint64_t at = bytes_.size() - kEndSize + 1; at-- > lowest;)
            if (bytes_.u32(at) == kEndSignature) return at;
        return std::nullopt;
    }

    void run(std::uint64_t end) {
        directory(end);
        entries();
        for (Entry& entry : entries_) record(entry);
        disjoint();
        for (const Entry& entry : entries_) same_name(entry);
    }

    // Whether the directory (where it could be read) names a record
    // "constants.pkl" in the archive's folder, as PyTorch tells a TorchScript archive.
    bool torchscript() const {
        const std::string wanted = in_folder("constants.pkl");
        for (const Entry& entry : entries_)
            if (named(entry, wanted, false)) return true;
        return false;
    }

    // The data of every record PyTorch may read as the checkpoint's pickle.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pickles() const {
        const std::string wanted = in_folder("data.pkl");
        std::vector<std::pair<std::uint64_t, std::uint64_t>> found;
        for (const Entry& entry : entries_)
            if (named(entry, wanted, true)) found.emplace_back(entry.data, entry.compressed);
        return found;
    }

private:
    // "FOLDER/`name`", FOLDER being the first entry's name up to its first
    // slash: PyTorch reads an archive's records from that folder. Empty
    // where the directory has no entry.
    std::string in_folder(const std::string& name) const {
        if (entries_.empty()) return "";
        const unsigned char* first = bytes_.at(entries_[0].name);
        return std::string(first, std::find(first, first + entries_[0].name_length, '/')) + "/" + name;
    }

    // Whether `entry` is named `wanted`; `any_case`: ASCII letters compared
    // without regard to case, as PyTorch's zip reader looks records up.
    bool named(const Entry& entry, const std::string& wanted, bool any_case) const {
        if (wanted.empty() || entry.name_length != wanted.size()) return false;
        auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
        const unsigned char* name = bytes_.at(entry.name);
        for (std::size_t i = 0; i < wanted.size(); ++i) {
            const unsigned char a = name[i], b = static_cast<unsigned char>(wanted[i]);
            if (any_case ? lower(a) != lower(b) : a != b) return false;
        }
        return true;
    }

    [[noreturn]] static void archive_fault(const std::string& fault) { throw Refusal{"", fault}; }
    [[noreturn]] void fault(const Entry& entry, const std::string& what) const {
        throw Refusal{quoted(bytes_.at(entry.name), entry.name_length), what};
    }

    // The directory's place and entry count from the end record and, where
    // one precedes it, the zip64 end record. The directory ends at or before
    // the first end record; the records end at or before the directory.
    void directory(std::uint64_t end) {
        if (bytes_.u16(end + 20) != bytes_.size() - end - kEndSize)
            archive_fault("its end-of-central-directory record at offset " + n(end) + " has a comment of " +
                          n(bytes_.u16(end + 20)) + " bytes where " + n(bytes_.size() - end - kEndSize) +
                          " bytes follow it");
        std::uint64_t disk = bytes_.u16(end + 4), directory_disk = bytes_.u16(end + 6);
        std::uint64_t on_disk = bytes_.u16(end + 8), count = bytes_.u16(end + 10);
        std::uint64_t size = bytes_.u32(end + 12), offset = bytes_.u32(end + 16);
        std::uint64_t tail = end;
        if (end >= kLocator64Size && bytes_.u32(end - kLocator64Size) == kLocator64Signature) {
            const std::uint64_t locator = end - kLocator64Size;
            const std::uint64_t end64 = bytes_.u64(locator + 8);
            if (bytes_.u32(locator + 4) != 0 || bytes_.u32(locator + 16) != 1)
                archive_fault("its zip64 end locator names other disks");
            if (end64 > locator || locator - end64 < kEnd64Size || bytes_.u32(end64) != kEnd64Signature ||
                bytes_.u64(end64 + 4) != locator - end64 - kEnd64Lead)
                archive_fault(
                    "its zip64 end-of-central-directory record is not where its locator says (offset " +
                    n(end64) + ", ending at the locator at offset " + n(locator) + ")");
            const std::uint64_t disk64 = bytes_.u32(end64 + 16), directory_disk64 = bytes_.u32(end64 + 20);
            const std::uint64_t on_disk64 = bytes_.u64(end64 + 24), count64 = bytes_.u64(end64 + 32);
            const std::uint64_t size64 = bytes_.u64(end64 + 40), offset64 = bytes_.u64(end64 + 48);
            auto agree = [](std::uint64_t narrow, std::uint64_t wide, std::uint64_t saturated) {
                return narrow == wide || narrow == saturated;
            };
            if (!agree(disk, disk64, kSaturated16) ||
                !agree(directory_disk, directory_disk64, kSaturated16) ||
                !agree(on_disk, on_disk64, kSaturated16) || !agree(count, count64, kSaturated16) ||
                !agree(size, size64, kSaturated32) || !agree(offset, offset64, kSaturated32))
                archive_fault("its end records disagree on the central directory: " + n(count) + " and " +
                              n(count64) + " entries, " + n(size) + " and " + n(size64) +
                              " bytes at offsets " + n(offset) + " and " + n(offset64));
            disk = disk64, directory_disk = directory_disk64, on_disk = on_disk64, count = count64;
            size = size64, offset = offset64;
            tail = end64;
        }
        if (disk != 0 || directory_disk != 0 || on_disk != count)
            archive_fault("its end-of-central-directory record names other disks");
        if (offset > tail || size > tail - offset)
            archive_fault("its central directory (" + n(size) + " bytes at offset " + n(offset) +
                          ") reaches beyond the end records at offset " + n(tail));
        // torch.save writes at least a pickle and a version record; an
        // archive without records is no checkpoint (a comment that ends in an
        // empty end record is found before the archive's own).
        if (count == 0)
            archive_fault("its end-of-central-directory record at offset " + n(end) + " lists no records");
        if (count > size / kCentralSize)
            archive_fault("its central directory of " + n(size) + " bytes cannot hold the " + n(count) +
                          " entries it claims");
        directory_ = offset, directory_size_ = size, count_ = count;
        records_end_ = offset;
    }

    // The 64-bit value of a saturated 32-bit (or 16-bit) field of `entry`,
    // read in turn from its zip64 field at `*cursor`.
    std::uint64_t widened(const Entry& entry, std::uint64_t value, std::uint64_t saturated, int width,
                          const std::optional<std::pair<std::uint64_t, std::uint64_t>>& zip64,
                          std::uint64_t* used) const {
        if (value != saturated) return value;
        if (!zip64 || zip64->second < *used + width)
            fault(entry, "gives a saturated size or offset without its zip64 value");
        const std::uint64_t wide = bytes_.le(zip64->first + *used, width);
        *used += width;
        return wide;
    }

    void entries() {
        std::uint64_t at = directory_;
        const std::uint64_t directory_end = directory_ + directory_size_;
        entries_.reserve(static_cast<std::size_t>(count_));
        for (std::uint64_t i = 0; i < count_; ++i) {
            if (directory_end - at < kCentralSize || bytes_.u32(at) != kCentralSignature)
                archive_fault("its central directory has no entry " + n(i + 1) + " of " + n(count_) +
                              " at offset " + n(at));
            Entry entry;
            entry.central = at;
            entry.name = at + kCentralSize;
            entry.name_length = bytes_.u16(at + 28);
            const std::uint64_t extra_length = bytes_.u16(at + 30), comment_length = bytes_.u16(at + 32);
            const std::uint64_t whole = kCentralSize + entry.name_length + extra_length + comment_length;
            if (whole > directory_end - at)
                archive_fault("its central directory entry " + n(i + 1) + " at offset " + n(at) +
                              " reaches beyond the directory");
            entry.flags = bytes_.u16(at + 8);
            entry.method = bytes_.u16(at + 10);
            bool malformed = false;
            const auto zip64 = zip64_field(bytes_, entry.name + entry.name_length, extra_length, malformed);
            if (malformed) fault(entry, "has a malformed extra field in the central directory");
            std::uint64_t used = 0;
            entry.uncompressed = widened(entry, bytes_.u32(at + 24), kSaturated32, 8, zip64, &used);
            entry.compressed = widened(entry, bytes_.u32(at + 20), kSaturated32, 8, zip64, &used);
            entry.local = widened(entry, bytes_.u32(at + 42), kSaturated32, 8, zip64, &used);
            entry.disk = widened(entry, bytes_.u16(at + 34), kSaturated16, 4, zip64, &used);
            entries_.push_back(entry);
            at += whole;
        }
        if (at != directory_end)
            archive_fault("its central directory holds " + n(directory_end - at) + " bytes after its " +
                          n(count_) + " entries");
    }

    // Checks the record of `entry` (sizes, local header, data, descriptor) and sets its end.
    void record(Entry& entry) const {
        if (entry.method != 0)
            fault(entry, "is compressed (method " + n(entry.method) + ") where it must be stored (method 0)");
        if (entry.flags & ~kAllowedFlags)
            fault(entry, "is encrypted or patched (flags 0x" + hex(entry.flags) + ")");
        if (entry.compressed != entry.uncompressed)
            fault(entry, "declares " + n(entry.compressed) + " bytes stored and " + n(entry.uncompressed) +
                             " uncompressed");
        if (entry.disk != 0) fault(entry, "lies on another disk (" + n(entry.disk) + ")");
        const std::uint64_t local = entry.local;
        if (local > records_end_ || records_end_ - local < kLocalSize || bytes_.u32(local) != kLocalSignature)
            fault(entry, "has no local header at offset " + n(local) + " before the central directory");
        const std::uint64_t name_length = bytes_.u16(local + 26), extra_length = bytes_.u16(local + 28);
        if (bytes_.u16(local + 6) != entry.flags || bytes_.u16(local + 8) != entry.method)
            fault(entry, "has other flags or another method in its local header");
        const std::uint64_t name = local + kLocalSize, extra = name + name_length;
        if (name_length + extra_length > records_end_ - name)
            fault(entry,
                  "has a local header at offset " + n(local) + " that reaches into the central directory");
        bool malformed = false;
        const auto zip64 = zip64_field(bytes_, extra, extra_length, malformed);
        if (malformed) fault(entry, "has a malformed extra field in its local header");
        const std::uint64_t data = extra + extra_length;
        if (entry.compressed > records_end_ - data)
            fault(entry, "has data (" + n(entry.compressed) + " bytes at offset " + n(data) +
                             ") reaching into the central directory at offset " + n(records_end_));
        entry.data = data;
        std::uint64_t end = data + entry.compressed;
        // The sizes the local header gives: saturated ones come from its zip64
        // field, which then holds both (uncompressed first).
        std::uint64_t compressed = bytes_.u32(local + 18), uncompressed = bytes_.u32(local + 22);
        if (compressed == kSaturated32 || uncompressed == kSaturated32) {
            if (!zip64 || zip64->second < 16) fault(entry, "gives saturated sizes without their zip64 value");
            uncompressed = bytes_.u64(zip64->first);
            compressed = bytes_.u64(zip64->first + 8);
        }
        const bool described = entry.flags & kDescriptorFlag;
        const bool local_sizes = compressed == entry.compressed && uncompressed == entry.uncompressed;
        if (!local_sizes && !(described && compressed == 0 && uncompressed == 0))
            fault(entry, "declares " + n(compressed) + " and " + n(uncompressed) +
                             " bytes in its local header where the directory declares " +
                             n(entry.compressed) + " and " + n(entry.uncompressed));
        if (described) {
            // The data descriptor: signature, CRC-32, then both sizes, 8 bytes
            // each where the local header has a zip64 field.
            const int width = zip64 ? 8 : 4;
            const std::uint64_t length = 8 + 2 * static_cast<std::uint64_t>(width);
            if (length > records_end_ - end || bytes_.u32(end) != kDescriptorSignature)
                fault(entry, "has no data descriptor after its data, at offset " + n(end));
            const std::uint64_t stored = bytes_.le(end + 8, width), whole = bytes_.le(end + 8 + width, width);
            if (stored != entry.compressed || whole != entry.uncompressed)
                fault(entry, "declares " + n(stored) + " and " + n(whole) +
                                 " bytes in its data descriptor where the directory declares " +
                                 n(entry.compressed) + " and " + n(entry.uncompressed));
            end += length;
        }
        entry.end = end;
    }

    // The local header names the record as the directory does (after
    // disjoint(): entries that share a header are told as overlapping).
    void same_name(const Entry& entry) const {
        const std::uint64_t name = entry.local + kLocalSize, length = bytes_.u16(entry.local + 26);
        if (length != entry.name_length ||
            !std::equal(bytes_.at(name), bytes_.at(name + length), bytes_.at(entry.name)))
            fault(entry, "has the local header of another name, " + quoted(bytes_.at(name), length));
    }

    // No two records share a byte: a record read twice (or inside another)
    // would be read once per entry.
    void disjoint() {
        std::vector<const Entry*> order;
        order.reserve(entries_.size());
        for (const Entry& entry : entries_) order.push_back(&entry);
        std::sort(order.begin(), order.end(), [](const Entry* a, const Entry* b) {
            return a->local != b->local ? a->local < b->local : a->central < b->central;
        });
        for (std::size_t i = 1; i < order.size(); ++i)
            if (order[i]->local < order[i - 1]->end)
                fault(*order[i], "overlaps the record " +
                                     quoted(bytes_.at(order[i - 1]->name), order[i - 1]->name_length) +
                                     " (bytes " + n(order[i - 1]->local) + " to " + n(order[i - 1]->end) +
                                     ") from offset " + n(order[i]->local));
    }

    static std::string hex(std::uint64_t value) {
        char text[17];
        std::snprintf(text, sizeof text, "%04llx", static_cast<unsigned long long>(value));
        return text;
    }

    const Bytes& bytes_;
    std::uint64_t records_end_ = 0, directory_ = 0, directory_size_ = 0, count_ = 0;
    std::vector<Entry> entries_;
};

}  // namespace

ZipRecords check_zip_records(const unsigned char* data, std::uint64_t size) {
    const Bytes bytes(data, size);
    Walk walk(bytes);
    ZipRecords result;
    const std::optional<std::uint64_t> end = walk.find_end();
    if (!end) return result;
    try {
        walk.run(*end);
        result.verdict = ZipRecords::Verdict::stored;
        result.torchscript = walk.torchscript();
        result.pickles = walk.pickles();
    } catch (Refusal& refusal) {
        result.torchscript = walk.torchscript();
        result.verdict = ZipRecords::Verdict::refused;
        result.record = std::move(refusal.record);
        result.fault = std::move(refusal.fault);
    }
    return result;
}

}  // namespace qv::runtime
