/*
 * Checks the headers and chunk offset tables of an OpenEXR file for consistency, without reading
 * pixel data, and gives the first problem found as text. Control runs from problem into check,
 * which reads the headers in file order through a Reader; read_attribute cuts out one attribute
 * value at a time and parses it as a Value into a Part. Only when the headers are read does
 * check_part derive the number of chunks from window, tiles and compression, because the offset
 * tables start right after the last header and their length is the sum of those counts. A failed
 * check throws Failure, which unwinds to problem.
 */
#include "io/fileload/exr_header.h"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

namespace exr_header {
namespace {

constexpr std::uint32_t kMagic = 20000630;
constexpr std::uint32_t kVersion = 2;
// Flag bits of the version field, above the low byte that holds the format number. A bit not
// listed here makes check reject the file.
constexpr std::uint32_t kTiled = 0x200;
constexpr std::uint32_t kLongNames = 0x400;
constexpr std::uint32_t kNonImage = 0x800;
constexpr std::uint32_t kMultipart = 0x1000;

// Longest attribute, type and channel names, NUL not counted. The kLongNames flag selects the
// second limit for the whole file.
constexpr std::size_t kShortName = 31;
constexpr std::size_t kLongName = 255;
constexpr std::int64_t kMaxSide = std::int64_t{1} << 24;        // the package's largest image side
// Corners this far apart still give a width of at most 2^31 + 1, which 64-bit arithmetic holds
// easily. The tighter kMaxSide applies later, to the data window and to tile sizes.
constexpr std::int64_t kMaxCoordinate = std::int64_t{1} << 30;  // window corners
// Also the length of kLinesPerChunk, so a compression code below it is a valid index there.
constexpr int kCompressions = 14;                               // NONE .. ZSTD
constexpr int kLineOrders = 3;                                  // increasing, decreasing, random

// Scan lines per chunk of each compression, as the library writes them.
constexpr int kLinesPerChunk[kCompressions] = {1, 1, 1, 16, 32, 16, 32, 32, 32, 256, 256, 32, 256, 1};

// Carries a message up to problem, which catches this type alone; other exceptions, such as a
// failed allocation, pass through to the caller.
struct Failure {
    std::string what;
};

// Being noreturn, it may stand where a value would otherwise have to be returned, as at the end of
// part_is_tiled.
[[noreturn]] void fail(std::string what) { throw Failure{std::move(what)}; }

// Built byte by byte, so neither the host's byte order nor the alignment of p matters. The bytes
// are widened to unsigned first, since a byte of 0x80 or more shifted by 24 would not fit an int.
// The bytes 02 04 00 00 give 0x402: format 2 with the long-names flag.
std::uint32_t little_u32(const unsigned char* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}

std::int32_t little_i32(const unsigned char* p) { return static_cast<std::int32_t>(little_u32(p)); }

std::uint64_t little_u64(const unsigned char* p) {
    return std::uint64_t{little_u32(p)} | std::uint64_t{little_u32(p + 4)} << 32;
}

// Strict UTF-8, as the interpreter decodes it: the library's Python binding
// turns names and text values into str objects and fails hard on anything else.
bool is_utf8(const std::string& text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned char c = *p;
        int extra = 0;
        unsigned char low = 0x80, high = 0xbf;  // allowed range of the first continuation byte
        if (c < 0x80) {
            ++p;
            continue;
        } else if (c >= 0xc2 && c <= 0xdf) {
            extra = 1;
        } else if (c >= 0xe0 && c <= 0xef) {
            extra = 2;
            if (c == 0xe0) low = 0xa0;   // no overlong forms
            if (c == 0xed) high = 0x9f;  // no surrogates
        } else if (c >= 0xf0 && c <= 0xf4) {
            extra = 3;
            if (c == 0xf0) low = 0x90;
            if (c == 0xf4) high = 0x8f;  // nothing past U+10FFFF
        } else {
            // Stray continuation bytes (80 .. bf), the leads c0 and c1, which could only start
            // overlong forms, and f5 .. ff end up here.
            return false;
        }
        // Must come before the reads of p[1] and beyond. A three-byte lead with two bytes left in
        // the text has extra = 2 and end - p = 2, so it is cut off.
        if (end - p <= extra) return false;
        if (p[1] < low || p[1] > high) return false;
        for (int i = 2; i <= extra; ++i)
            if (p[i] < 0x80 || p[i] > 0xbf) return false;
        p += extra + 1;
    }
    return true;
}

// Sequential reads from the file, each checked against its end.
class Reader {
public:
    // Keeps a reference, so the source must outlive the reader.
    explicit Reader(Source& file) : file_(file) {}

    std::uint64_t position() const { return pos_; }
    // The position moves only by counts already compared with this value, so the unsigned
    // subtraction does not wrap while the file keeps its size.
    std::uint64_t remaining() const { return file_.size() - pos_; }

    void bytes(unsigned char* out, std::size_t count, const std::string& what) {
        if (count > remaining() || !file_.read(pos_, count, out))
            fail(what + " runs past the end of the file");
        pos_ += count;
    }

    // The buffer is allocated before the count is checked against the file, so a caller must
    // compare a count taken from the file with remaining() first, as read_attribute does.
    std::vector<unsigned char> block(std::size_t count, const std::string& what) {
        std::vector<unsigned char> out(count);
        bytes(out.data(), count, what);
        return out;
    }

    void skip(std::uint64_t count, const std::string& what) {
        if (count > remaining()) fail(what + " runs past the end of the file");
        pos_ += count;
    }

    std::int32_t i32(const std::string& what) {
        unsigned char b[4];
        bytes(b, 4, what);
        return little_i32(b);
    }

    // Text up to a NUL of at most `limit` characters (the NUL not counted).
    std::string text(std::size_t limit, const std::string& what) {
        std::string out;
        for (;;) {
            unsigned char c;
            bytes(&c, 1, what);
            // The NUL is tested before the length, so a text of exactly `limit` characters passes:
            // with a limit of 31, 31 characters and a NUL are fine and a 32nd character fails.
            if (c == 0) {
                if (!is_utf8(out)) fail(what + " is not UTF-8 text");
                return out;
            }
            if (out.size() == limit)
                fail(what + " is not NUL-terminated within " + std::to_string(limit) + " characters");
            out.push_back(static_cast<char>(c));
        }
    }

private:
    Source& file_;
    std::uint64_t pos_ = 0;
};

// Reads from one attribute's value.
class Value {
public:
    // Takes over the bytes; `what` names the attribute and starts the error messages.
    Value(std::vector<unsigned char> bytes, std::string what)
        : bytes_(std::move(bytes)), what_(std::move(what)) {}

    bool done() const { return pos_ == bytes_.size(); }
    std::size_t left() const { return bytes_.size() - pos_; }

    std::int32_t i32() {
        // Must precede the indexing, which would otherwise step outside the vector at the end of
        // the value.
        need(4);
        std::int32_t v = little_i32(&bytes_[pos_]);
        pos_ += 4;
        return v;
    }
    std::uint32_t u32() { return static_cast<std::uint32_t>(i32()); }
    unsigned char u8() {
        need(1);
        return bytes_[pos_++];
    }
    void skip(std::size_t count) {
        need(count);
        pos_ += count;
    }
    // Bounded twice: by `limit`, and by the end of the value, where u8 fails if no NUL has come.
    std::string text(std::size_t limit) {
        std::string out;
        for (;;) {
            unsigned char c = u8();
            if (c == 0) {
                if (!is_utf8(out)) bad("holds a name that is not UTF-8 text");
                return out;
            }
            if (out.size() == limit) fail(what_ + " holds a name that is not NUL-terminated in time");
            out.push_back(static_cast<char>(c));
        }
    }
    // Consumes whatever is left, possibly nothing, so done() holds afterwards.
    std::string rest() {
        std::string out(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_), bytes_.end());
        pos_ = bytes_.size();
        return out;
    }
    [[noreturn]] void bad(const std::string& why) const { fail(what_ + " " + why); }

private:
    void need(std::size_t count) const {
        // Compared with what is left instead of adding to the position, so a huge count cannot
        // wrap around.
        if (count > left()) bad("is shorter than its content");
    }

    std::vector<unsigned char> bytes_;
    std::string what_;
    std::size_t pos_ = 0;
};

// Corners are inclusive: x_min 0 and x_max 1919 make a width of 1920. The 64-bit fields keep the
// difference of two 32-bit corners from overflowing.
struct Box {
    std::int64_t x_min, y_min, x_max, y_max;
    std::int64_t width() const { return x_max - x_min + 1; }
    std::int64_t height() const { return y_max - y_min + 1; }
};

struct Channel {
    std::string name;
    // Distance in pixels between stored samples along each axis; at least 1 once read_channels has
    // accepted the channel, so both can be used as divisors.
    std::int32_t x_sampling, y_sampling;
};

struct Tiles {
    std::int64_t x_size, y_size;
    int level_mode;  // 0 one level, 1 mipmap, 2 ripmap
    bool round_up;
};

// What one header says about its part.
struct Part {
    // Filled for skipped attributes too, since it serves both the duplicate check and the search
    // for required attributes.
    std::map<std::string, std::string> types;  // attribute name -> type name
    // The optionals stay empty until their attribute is read. check_part may dereference one only
    // after it has found the attribute present.
    std::optional<Box> data_window, display_window;
    std::optional<int> compression, line_order;
    std::optional<std::vector<Channel>> channels;
    std::optional<Tiles> tiles;
    std::optional<std::int64_t> chunk_count;
    std::optional<std::string> type;
};

// Sizes of the value types whose size is fixed.
const std::map<std::string, std::size_t>& fixed_sizes() {
    // Types whose length depends on their content, such as string or chlist, are absent and escape
    // the size comparison. A tiledesc has 9 bytes, two 4-byte sizes and one mode byte, just what
    // read_tiles consumes.
    static const std::map<std::string, std::size_t> sizes = {
        {"box2i", 16},
        {"box2f", 16},
        {"chromaticities", 32},
        {"compression", 1},
        {"deepImageState", 1},
        {"double", 8},
        {"envmap", 1},
        {"float", 4},
        {"int", 4},
        {"keycode", 28},
        {"lineOrder", 1},
        {"m33f", 36},
        {"m33d", 72},
        {"m44f", 64},
        {"m44d", 128},
        {"rational", 8},
        {"tiledesc", 9},
        {"timecode", 8},
        {"v2i", 8},
        {"v2f", 8},
        {"v2d", 16},
        {"v3i", 12},
        {"v3f", 12},
        {"v3d", 24},
    };
    return sizes;
}

// The attributes an image part must have, with their types.
const std::vector<std::pair<const char*, const char*>>& required_attributes() {
    static const std::vector<std::pair<const char*, const char*>> required = {
        {"channels", "chlist"},        {"compression", "compression"}, {"dataWindow", "box2i"},
        {"displayWindow", "box2i"},    {"lineOrder", "lineOrder"},     {"pixelAspectRatio", "float"},
        {"screenWindowCenter", "v2f"}, {"screenWindowWidth", "float"},
    };
    return required;
}

// The type a known attribute name must have (nullptr for any other name).
const char* expected_type(const std::string& name) {
    // The pointer returned refers to a string literal and so stays valid after the call.
    for (const auto& [known, type] : required_attributes())
        if (name == known) return type;
    // These are not required of every part, but their type is fixed where they occur.
    if (name == "tiles") return "tiledesc";
    if (name == "chunkCount") return "int";
    if (name == "type" || name == "name") return "string";
    return nullptr;
}

Box read_box(Value& v) {
    // Braces guarantee evaluation from left to right, so the four reads follow the order in the
    // file; function-call parentheses would not guarantee that.
    Box b{v.i32(), v.i32(), v.i32(), v.i32()};
    for (std::int64_t c : {b.x_min, b.y_min, b.x_max, b.y_max})
        if (c < -kMaxCoordinate || c > kMaxCoordinate) v.bad("has a corner beyond +-2^30");
    // Equal corners are valid and mean one pixel, so an accepted box has a width and height of at
    // least 1.
    if (b.x_max < b.x_min || b.y_max < b.y_min) v.bad("has its maximum below its minimum");
    return b;
}

// Entries follow one another without a count: a name, then 16 bytes of fields. An empty name, a
// lone NUL, ends the list and must be the last byte of the value.
std::vector<Channel> read_channels(Value& v, std::size_t name_limit) {
    std::vector<Channel> channels;
    for (;;) {
        std::string name = v.text(name_limit);
        if (name.empty()) break;
        const std::int32_t pixel_type = v.i32();
        const unsigned char linear = v.u8();
        v.skip(3);  // reserved
        // The braces again fix the order of the reads, x before y.
        Channel c{name, v.i32(), v.i32()};
        if (pixel_type < 0 || pixel_type > 2) v.bad("gives channel " + name + " an unknown pixel type");
        if (linear > 1) v.bad("gives channel " + name + " a pLinear other than 0 or 1");
        // Needed by check_part, which takes remainders by these values and would divide by zero.
        if (c.x_sampling < 1 || c.y_sampling < 1) v.bad("gives channel " + name + " a sampling below 1");
        for (const Channel& seen : channels)
            if (seen.name == name) v.bad("names channel " + name + " twice");
        channels.push_back(c);
    }
    if (!v.done()) v.bad("goes on after its terminating NUL");
    return channels;
}

Tiles read_tiles(Value& v) {
    Tiles t{v.u32(), v.u32(), 0, false};
    const unsigned char mode = v.u8();
    // The low four bits hold the level mode and the high four the rounding: 0x11 is a mipmap that
    // rounds up.
    t.level_mode = mode & 0x0f;
    const int rounding = mode >> 4;
    // The lower bound keeps tile_chunks from dividing by zero.
    if (t.x_size < 1 || t.y_size < 1 || t.x_size > kMaxSide || t.y_size > kMaxSide)
        v.bad("has a tile size outside 1 .. 2^24");
    if (t.level_mode > 2 || rounding > 1) v.bad("has an unknown level or rounding mode");
    t.round_up = rounding == 1;
    return t;
}

void check_preview(Value& v) {
    const std::uint64_t width = v.u32(), height = v.u32();
    // The first two tests bound width * height by the bytes left, so the product times 4 cannot
    // wrap. A 2 x 3 preview needs 24 bytes after its two sizes; with a width of 0 nothing may
    // follow.
    if (width > v.left() || (width != 0 && height > v.left() / width) || width * height * 4 != v.left())
        v.bad("does not hold width x height RGBA pixels");
}

// Entries are a length and that many bytes, repeated until the value is used up exactly; an empty
// value is an empty list.
void check_string_vector(Value& v) {
    while (!v.done()) {
        const std::int32_t length = v.i32();
        // The sign is tested first, because the cast would turn -1 into a huge size.
        if (length < 0 || static_cast<std::size_t>(length) > v.left()) v.bad("is shorter than its content");
        std::string entry(static_cast<std::size_t>(length), '\0');
        for (char& c : entry) c = static_cast<char>(v.u8());
        if (!is_utf8(entry)) v.bad("holds a string that is not UTF-8 text");
    }
}

// A string value, stored with or without a terminating NUL.
std::string read_string(Value& v) {
    std::string text = v.rest();
    // Cuts at the first NUL, so "abc" with or without a NUL gives the same text and compares equal
    // to the known part types. Bytes after that NUL are dropped before the UTF-8 check.
    text.erase(std::find(text.begin(), text.end(), '\0'), text.end());
    if (!is_utf8(text)) v.bad("is not UTF-8 text");
    return text;
}

// One attribute into `part`; false at the NUL that ends the header.
bool read_attribute(Reader& r, Part& part, std::size_t name_limit) {
    const std::string name = r.text(name_limit, "an attribute name");
    if (name.empty()) return false;
    const std::string what = "attribute " + name;
    const std::string type = r.text(name_limit, "the type name of " + what);
    if (type.empty()) fail(what + " has an empty type name");
    const std::int32_t size = r.i32("the size of " + what);
    if (size < 0) fail(what + " has a negative size");
    // Has to come before the value is read, since block allocates the full size at once.
    if (static_cast<std::uint64_t>(size) > r.remaining())
        fail("the value of " + what + " runs past the end of the file");
    // emplace leaves an existing entry alone and reports false, which marks the duplicate.
    if (!part.types.emplace(name, type).second) fail(what + " appears twice in one header");
    if (const char* expected = expected_type(name); expected != nullptr && type != expected)
        fail(what + " has type " + type + ", expected " + expected);
    auto fixed = fixed_sizes().find(type);
    if (fixed != fixed_sizes().end() && fixed->second != static_cast<std::size_t>(size))
        fail(what + " of type " + type + " has size " + std::to_string(size) + ", expected " +
             std::to_string(fixed->second));

    // Parsed are the types whose content must agree with their length or be valid text, and the
    // names whose values are needed later. Other values are stepped over unread.
    const bool inspected = type == "chlist" || type == "preview" || type == "stringvector" ||
                           type == "string" || name == "dataWindow" || name == "displayWindow" ||
                           name == "compression" || name == "lineOrder" || name == "tiles" ||
                           name == "chunkCount" || name == "type";
    if (!inspected) {
        if (type == "floatvector" && size % 4 != 0)
            fail(what + " of type floatvector is not a whole number of floats");
        r.skip(static_cast<std::uint64_t>(size), "the value of " + what);
        return true;
    }
    Value v(r.block(static_cast<std::size_t>(size), "the value of " + what), what);
    // Testing types before names is sound here: dataWindow, compression and the other names below
    // have already been held to their expected types, so none of them can land in a type branch by
    // mistake.
    if (type == "chlist") {
        std::vector<Channel> channels = read_channels(v, name_limit);
        // A chlist under another name is checked in the same way but not kept.
        if (name == "channels") part.channels = std::move(channels);
    } else if (type == "preview") {
        check_preview(v);
    } else if (type == "stringvector") {
        check_string_vector(v);
    } else if (name == "dataWindow") {
        part.data_window = read_box(v);
    } else if (name == "displayWindow") {
        part.display_window = read_box(v);
    } else if (name == "compression") {
        part.compression = v.u8();
        // Keeps the later index into kLinesPerChunk within the table.
        if (*part.compression >= kCompressions) v.bad("names an unknown compression");
    } else if (name == "lineOrder") {
        part.line_order = v.u8();
        if (*part.line_order >= kLineOrders) v.bad("names an unknown line order");
    } else if (name == "tiles") {
        part.tiles = read_tiles(v);
    } else if (name == "chunkCount") {
        part.chunk_count = v.i32();
        if (*part.chunk_count < 0) v.bad("is negative");
    } else if (type == "string") {
        // Read even when the text is not kept, for its UTF-8 check; only the part type is needed
        // later.
        std::string text = read_string(v);
        if (name == "type") part.type = std::move(text);
    }
    return true;
}

// ---- chunk counts ---------------------------------------------------------------------------

std::int64_t ceil_div(std::int64_t a, std::int64_t b) { return (a + b - 1) / b; }

// Halves the size until it reaches 1 and counts the full-size level too. Size 5 has 3 levels
// rounding down (5, 2, 1) and 4 rounding up (5, 3, 2, 1).
std::int64_t level_count(std::int64_t size, bool round_up) {
    std::int64_t levels = 0;
    if (round_up) {
        while ((std::int64_t{1} << levels) < size) ++levels;
    } else {
        for (std::int64_t s = size; s > 1; s >>= 1) ++levels;
    }
    return levels + 1;
}

// The floor of 1 matters when one side runs out first: an 8 x 2 mipmap at level 3 has 2 / 8 = 0
// rows, which count as 1.
std::int64_t level_size(std::int64_t size, std::int64_t level, bool round_up) {
    const std::int64_t scale = std::int64_t{1} << level;
    return std::max<std::int64_t>(1, round_up ? ceil_div(size, scale) : size / scale);
}

// One chunk per tile, with partial tiles at the edges counted whole. A 100 x 50 window in 32 x 32
// tiles has 4 * 2 = 8 on one level; as a mipmap rounding down it has 7 levels with 8 + 2 + 1 + 1 +
// 1 + 1 + 1 = 15.
std::int64_t tile_chunks(const Box& window, const Tiles& t) {
    const std::int64_t w = window.width(), h = window.height();
    auto tiles = [&](std::int64_t lw, std::int64_t lh) {
        return ceil_div(lw, t.x_size) * ceil_div(lh, t.y_size);
    };
    std::int64_t count = 0;
    switch (t.level_mode) {
        case 0:
            return tiles(w, h);
        case 1:
            // The longer side sets the number of levels, and both sides shrink together.
            for (std::int64_t l = 0; l < level_count(std::max(w, h), t.round_up); ++l)
                count += tiles(level_size(w, l, t.round_up), level_size(h, l, t.round_up));
            return count;
        default:
            // A ripmap shrinks the sides independently, so each x level pairs with each y level: a
            // 4 x 2 window has 3 * 2 = 6 sizes.
            for (std::int64_t lx = 0; lx < level_count(w, t.round_up); ++lx)
                for (std::int64_t ly = 0; ly < level_count(h, t.round_up); ++ly)
                    count += tiles(level_size(w, lx, t.round_up), level_size(h, ly, t.round_up));
            return count;
    }
}

// ---- parts ----------------------------------------------------------------------------------

// Checks an image part's attributes; gives the number of chunks it has.
std::int64_t check_part(const Part& part, bool tiled, bool multipart, const std::string& where) {
    // Once this passes, data_window, channels and compression are set, because read_attribute
    // stores them whenever it accepts those names. The dereferences below rely on it.
    for (const auto& [name, type] : required_attributes())
        if (part.types.count(name) == 0) fail(where + " lacks the attribute " + name);
    if (tiled && !part.tiles) fail(where + " is tiled but lacks the attribute tiles");
    if (multipart && (!part.chunk_count || part.types.count("name") == 0))
        fail(where + " lacks the attribute chunkCount or name");

    const Box& window = *part.data_window;
    // Also bounds the chunk arithmetic: with 1 x 1 tiles a single level has at most 2^24 * 2^24 =
    // 2^48 chunks, well within 64 bits.
    if (window.width() > kMaxSide || window.height() > kMaxSide)
        fail(where + " has a data window wider or taller than 2^24 pixels");
    for (const Channel& c : *part.channels) {
        if (tiled && (c.x_sampling != 1 || c.y_sampling != 1))
            fail(where + ": channel " + c.name + " of a tiled image is subsampled");
        // Comparing remainders with zero works for negative corners too, whatever sign the
        // remainder takes. A sampling of 2 needs an even corner and an even size.
        if (window.x_min % c.x_sampling != 0 || window.width() % c.x_sampling != 0 ||
            window.y_min % c.y_sampling != 0 || window.height() % c.y_sampling != 0)
            fail(where + ": the data window is not a whole number of samples of channel " + c.name);
    }
    // The last scan-line chunk may be short: 1080 rows at 16 per chunk give 68 chunks.
    const std::int64_t chunks = tiled ? tile_chunks(window, *part.tiles)
                                      : ceil_div(window.height(), kLinesPerChunk[*part.compression]);
    if (multipart && *part.chunk_count != chunks)
        fail(where + " gives chunkCount " + std::to_string(*part.chunk_count) + " but its size needs " +
             std::to_string(chunks));
    return chunks;
}

// A single-part file is tiled by its version flag, a multi-part file by the type attribute of each
// part.
bool part_is_tiled(const Part& part, bool tiled_flag, bool multipart, const std::string& where) {
    // rfind from position 0 can match only at the start, so this is a prefix test. It comes first
    // and so covers single-part files that carry a type as well.
    if (part.type && part.type->rfind("deep", 0) == 0) fail(where + " holds deep data, not an image");
    if (!multipart) return tiled_flag;
    if (!part.type) fail(where + " lacks the attribute type");
    if (*part.type == "scanlineimage") return false;
    if (*part.type == "tiledimage") return true;
    fail(where + " has the unknown type " + *part.type);
}

// Every offset of the tables lies past them and leaves room for a chunk header.
void check_offsets(Source& file, std::uint64_t first, std::uint64_t count, std::uint64_t smallest_chunk) {
    // Entries take 8 bytes. The caller has already bounded count by the bytes remaining, so this
    // cannot wrap.
    const std::uint64_t end = first + count * 8;
    std::vector<unsigned char> block;
    for (std::uint64_t done = 0; done < count;) {
        // Reading up to 8192 entries, 64 KB, at a time keeps memory small however long the tables
        // are.
        const std::uint64_t n = std::min<std::uint64_t>(count - done, 8192);
        block.resize(static_cast<std::size_t>(n * 8));
        if (!file.read(first + done * 8, block.size(), block.data()))
            fail("the chunk offset table cannot be read");
        for (std::uint64_t i = 0; i < n; ++i) {
            const std::uint64_t offset = little_u64(&block[static_cast<std::size_t>(i * 8)]);
            // The comparison with the file size guards the subtraction after it. With 10 entries
            // starting at byte 400 of a 1000-byte file and a smallest chunk of 8, offsets from 480
            // to 992 pass.
            if (offset < end || offset > file.size() || file.size() - offset < smallest_chunk)
                fail("chunk offset " + std::to_string(done + i) + " points outside the file's chunks");
        }
        done += n;
    }
}

void check(Source& file, Size* first) {
    Reader r(file);
    unsigned char head[8];
    r.bytes(head, 8, "the magic number and version");
    if (little_u32(head) != kMagic) fail("it does not start with the OpenEXR magic number");
    const std::uint32_t version = little_u32(head + 4);
    const std::uint32_t flags = version & ~std::uint32_t{0xff};
    if ((version & 0xff) != kVersion)
        fail("file format version " + std::to_string(version & 0xff) + " is not 2");
    if ((flags & ~(kTiled | kLongNames | kNonImage | kMultipart)) != 0)
        fail("the version field has unknown flags");
    if ((flags & kNonImage) != 0) fail("it holds deep data, not an image");
    const bool multipart = (flags & kMultipart) != 0;
    const bool tiled = (flags & kTiled) != 0;
    if (multipart && tiled) fail("the version field marks a multi-part file as tiled");
    const std::size_t name_limit = (flags & kLongNames) != 0 ? kLongName : kShortName;

    std::vector<Part> parts;
    // Runs once for a single-part file; a multi-part file goes on until an empty header.
    do {
        Part part;
        // The first attribute is read apart from the rest, so that a NUL straight away can be told
        // from the NUL that closes a filled header.
        if (!read_attribute(r, part, name_limit)) {
            if (!multipart || parts.empty()) fail("a header holds no attributes");
            break;  // the empty header that ends a multi-part file's headers
        }
        while (read_attribute(r, part, name_limit)) {
        }
        parts.push_back(std::move(part));
    } while (multipart);

    std::uint64_t chunks = 0;
    std::uint64_t smallest_chunk = 8 + (multipart ? 4 : 0);  // (part,) y and size of a scan-line chunk
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string where = multipart ? "part " + std::to_string(i) : "the header";
        const bool part_tiled = part_is_tiled(parts[i], tiled, multipart, where);
        if (part_tiled) smallest_chunk = std::min<std::uint64_t>(smallest_chunk, 20 + (multipart ? 4 : 0));
        chunks += static_cast<std::uint64_t>(check_part(parts[i], part_tiled, multipart, where));
        // Tested after each part, so the running sum stays bounded by the file size before the
        // next count is added.
        if (chunks > r.remaining() / 8) fail("the chunk offset tables run past the end of the file");
    }
    // The reader now stands just past the last header, where the tables begin; those of all parts
    // lie back to back and are checked as one run.
    check_offsets(file, r.position(), chunks, smallest_chunk);
    // Written last, so a file that fails leaves the caller's value untouched. At least one part
    // exists here, since the loop above fails otherwise.
    if (first != nullptr) *first = {parts[0].data_window->width(), parts[0].data_window->height()};
}

}  // namespace

// An empty result means that no check failed; `first` may be null when the size is not wanted.
std::optional<std::string> problem(Source& file, Size* first) {
    try {
        check(file, first);
    } catch (const Failure& f) {
        return f.what;
    }
    return std::nullopt;
}

}  // namespace exr_header
