// Reads 3D lookup tables from ".cube" text files into float32 arrays of shape
// (N, N, N, 3) indexed red, green, blue, channel.
//
// The format: '#' starts a comment; keyword lines (TITLE, LUT_3D_SIZE,
// DOMAIN_MIN, DOMAIN_MAX, LUT_3D_INPUT_RANGE) come before the data; then N^3
// rows of three numbers with red varying fastest, then green, then blue.
// A file that breaks the format is a ValueError naming the file and the line.
// The file is read whole, once and without blocking (qv::read_file), and
// parsed from its bytes; the table grows with the rows actually read, never
// with a declared size, so no file can make the reader allocate more than a
// small multiple of its own size.
#include <nanobind/nanobind.h>

#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv/plumbing/module.h"
#include "qv/plumbing/paths.h"

namespace nb = nanobind;

namespace {

// The format's own limit on the table size.
constexpr long long kMaxSize = 256;
// Longer lines cannot be part of a table (three numbers and a comment).
constexpr std::size_t kMaxLineLength = 4096;

// Plain data without any Python object, so it can be thrown while the interpreter lock is
// released. parse_file catches it and adds the path to make the ValueError.
struct CubeError {
    std::size_t line;
    std::string problem;
};

// Marked as not returning, which lets table_size_of end in a call to it without a return value.
[[noreturn]] void fail(std::size_t line, std::string problem) { throw CubeError{line, std::move(problem)}; }

// ---- lines and tokens ----------------------------------------------------------

// Hands out the lines of a file's bytes one by one, '\n' ending each; a '\r'
// before it is dropped. Refuses lines longer than kMaxLineLength.
class LineReader {
public:
    // The bytes are not copied, so they must outlive the reader.
    LineReader(const char* data, std::size_t size) : data_(data), end_(size) {}

    // The 1-based number of the line last handed out, or 0 before the first. Blank and comment
    // lines count too, so it matches what an editor shows.
    std::size_t number() const { return number_; }

    // Replaces the contents of `line` and returns false once the bytes are used up. "a\nb" and
    // "a\nb\n" both give two lines, while "a\n\n" gives "a" and an empty line.
    bool next(std::string& line) {
        line.clear();
        for (;;) {
            // Reached on an empty file before any search, or after a last line without '\n'. In
            // the second case the characters taken in the previous round are still in `line` and
            // are handed out.
            if (pos_ == end_) {
                if (line.empty() && !pending_) return false;
                pending_ = false;
                return finish(line);
            }
            pending_ = true;
            const char* start = data_ + pos_;
            // The search is bounded by the remaining length, so a NUL byte in the file does not
            // end it early.
            const char* stop = static_cast<const char*>(std::memchr(start, '\n', end_ - pos_));
            std::size_t take = stop ? static_cast<std::size_t>(stop - start) : end_ - pos_;
            // Checked before the append, so an overlong line is never copied. The '\r' is still
            // counted here, and number_ has not advanced yet, hence the + 1.
            if (line.size() + take > kMaxLineLength)
                fail(number_ + 1, "line is longer than " + std::to_string(kMaxLineLength) + " characters");
            line.append(start, take);
            pos_ += take;
            if (stop) {
                ++pos_;
                pending_ = false;
                return finish(line);
            }
        }
    }

private:
    bool finish(std::string& line) {
        ++number_;
        // Only one '\r' is dropped; further ones count as whitespace in is_space.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
    }

    const char* data_;
    std::size_t pos_ = 0, end_ = 0, number_ = 0;
    bool pending_ = false;  // characters of an unfinished line were taken
};

// '\n' is absent because LineReader never leaves one in a line.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

// The whitespace-separated words of a line, comments removed.
std::vector<std::string_view> words_of(std::string_view line) {
    // Without a '#', find gives npos and the whole line is kept. The cut also applies inside a
    // quoted TITLE, which does no harm as the title is ignored.
    line = line.substr(0, line.find('#'));
    // The words are views into the caller's line buffer and become invalid at the next
    // LineReader::next.
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_space(line[i])) ++i;
        std::size_t start = i;
        while (i < line.size() && !is_space(line[i])) ++i;
        // After trailing whitespace start equals i at the end of the line, and no empty word is
        // added. Callers rely on this when they read words[0][0].
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    return words;
}

std::string quoted(std::string_view word) {
    constexpr std::size_t kShown = 40;
    std::string text(word.substr(0, kShown));
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) c = '?';
    return "'" + text + (word.size() > kShown ? "...'" : "'");
}

// A finite number that fits in float32.
float number_of(std::string_view word, std::size_t line) {
    std::string_view digits = word;
    // from_chars does not accept a leading '+', so one is removed. "+0.5" is read as 0.5, while
    // "+-1" keeps its sign and is refused below, as is "++1".
    if (digits.size() > 1 && digits[0] == '+' && digits[1] != '-') digits.remove_prefix(1);
    double value = 0.0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec == std::errc::result_out_of_range) fail(line, quoted(word) + " is out of the float range");
    // The whole word must be consumed; "0.5x" parses as 0.5 but stops before the x.
    if (ec != std::errc() || end != digits.data() + digits.size())
        fail(line, quoted(word) + " is not a number");
    // from_chars accepts "inf" and "nan", so these need a test of their own.
    if (!std::isfinite(value)) fail(line, quoted(word) + " is not a finite number");
    // A value such as 1e39 fits a double but not a float. Converting it would be undefined, so the
    // test has to precede the cast.
    if (std::fabs(value) > std::numeric_limits<float>::max())
        fail(line, quoted(word) + " is out of the float range");
    return static_cast<float>(value);
}

// ---- the table ---------------------------------------------------------------

struct Cube {
    // Zero means that no LUT_3D_SIZE has been read; accepted sizes start at 2, so the two cannot
    // be confused.
    long long size = 0;
    std::size_t size_line = 0;
    // The defaults are the one supported domain, so a file without domain keywords passes
    // check_domain.
    std::array<float, 3> domain_min{0.0f, 0.0f, 0.0f};
    std::array<float, 3> domain_max{1.0f, 1.0f, 1.0f};
    // Line of the latest domain keyword, used to place the error if the domain is refused.
    std::size_t domain_line = 0;
    std::vector<float> rows;  // file order: red fastest, three values a row
    std::size_t data_rows = 0;
};

long long table_size_of(const std::vector<std::string_view>& words, std::size_t line) {
    if (words.size() != 2) fail(line, "LUT_3D_SIZE takes one integer");
    std::string_view text = words[1];
    long long size = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), size);
    // The whole word must be digits within range: "33" is accepted, while "33.0" stops at the dot
    // and is refused.
    if (ec == std::errc() && end == text.data() + text.size() && size >= 2 && size <= kMaxSize) return size;
    // Chooses only how the message shows the value. An integer too large for long long still
    // counts as one and appears bare, whereas "abc" appears quoted.
    bool integer = ec != std::errc::invalid_argument && end == text.data() + text.size();
    fail(line, "LUT_3D_SIZE must be an integer from 2 to " + std::to_string(kMaxSize) + ", got " +
                   (integer ? std::string(text.substr(0, 40)) : quoted(text)));
}

std::array<float, 3> triple_of(const std::vector<std::string_view>& words, std::size_t line,
                               const char* what) {
    // Four words: the keyword itself and its three numbers.
    if (words.size() != 4) fail(line, std::string(what) + " takes three numbers");
    return {number_of(words[1], line), number_of(words[2], line), number_of(words[3], line)};
}

void read_keyword(Cube& cube, const std::vector<std::string_view>& words, std::size_t line) {
    std::string_view key = words[0];
    // Size and domain are checked when the first row arrives, so a later keyword could change them
    // unnoticed.
    if (cube.data_rows > 0) fail(line, "keyword " + quoted(key) + " after the table data");
    if (key == "TITLE") return;
    if (key == "LUT_3D_SIZE") {
        // A second size is refused, but a repeated domain keyword simply overwrites the earlier
        // one.
        if (cube.size != 0) fail(line, "LUT_3D_SIZE given twice");
        cube.size = table_size_of(words, line);
        cube.size_line = line;
    } else if (key == "DOMAIN_MIN") {
        cube.domain_min = triple_of(words, line, "DOMAIN_MIN");
        cube.domain_line = line;
    } else if (key == "DOMAIN_MAX") {
        cube.domain_max = triple_of(words, line, "DOMAIN_MAX");
        cube.domain_line = line;
    } else if (key == "LUT_3D_INPUT_RANGE") {
        if (words.size() != 3) fail(line, "LUT_3D_INPUT_RANGE takes two numbers");
        float low = number_of(words[1], line), high = number_of(words[2], line);
        // One pair of limits applies to all three channels, so "0 1" equals DOMAIN_MIN 0 0 0 with
        // DOMAIN_MAX 1 1 1.
        cube.domain_min = {low, low, low};
        cube.domain_max = {high, high, high};
        cube.domain_line = line;
    } else if (key == "LUT_1D_SIZE" || key == "LUT_1D_INPUT_RANGE") {
        fail(line, "1D lookup tables are not supported");
    }
}

// Must list every name that read_keyword handles. A name missing here is sent to read_row, and one
// added only here is accepted with no effect, since read_keyword has no final else.
bool is_keyword(std::string_view word) {
    return word == "TITLE" || word == "LUT_3D_SIZE" || word == "DOMAIN_MIN" || word == "DOMAIN_MAX" ||
           word == "LUT_3D_INPUT_RANGE" || word == "LUT_1D_SIZE" || word == "LUT_1D_INPUT_RANGE";
}

// The table is applied over 0..1; any other domain would silently misplace it.
void check_domain(const Cube& cube) {
    // Can only fail after a domain keyword was read, so domain_line is set whenever it is
    // reported.
    for (int c = 0; c < 3; ++c)
        if (cube.domain_min[c] != 0.0f || cube.domain_max[c] != 1.0f)
            fail(cube.domain_line, "only the domain 0..1 is supported (DOMAIN_MIN 0 0 0, DOMAIN_MAX 1 1 1)");
}

bool is_number(std::string_view word) {
    double value = 0.0;
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
    // An out-of-range number still counts as a number here, so that number_of can report the more
    // exact problem.
    return ec != std::errc::invalid_argument && end == word.data() + word.size();
}

void read_row(Cube& cube, const std::vector<std::string_view>& words, std::size_t line) {
    const char first = words[0][0];
    // "nan" and "inf" start with a letter but are numbers, and go on to number_of for its message.
    // The cast is needed because isalpha is undefined for negative char values.
    if ((std::isalpha(static_cast<unsigned char>(first)) || first == '_') && !is_number(words[0]))
        fail(line, "unknown keyword " + quoted(words[0]));
    if (cube.size == 0) fail(line, "table data before LUT_3D_SIZE");
    // Done once, at the first row, when the domain is final because no keyword may follow.
    if (cube.data_rows == 0) check_domain(cube);
    // At the largest size, 256, this is 16777216, far inside the range of long long.
    const std::uint64_t expected = static_cast<std::uint64_t>(cube.size * cube.size * cube.size);
    // Tested before anything is stored, so `rows` never holds more than three values for each
    // expected row.
    if (cube.data_rows == expected)
        fail(line, "more than " + std::to_string(expected) + " rows of table data (LUT_3D_SIZE " +
                       std::to_string(cube.size) + ")");
    if (words.size() != 3)
        fail(line, "a row of table data holds three numbers, got " + std::to_string(words.size()));
    for (std::string_view word : words) cube.rows.push_back(number_of(word, line));
    ++cube.data_rows;
}

Cube parse(const char* data, std::size_t size) {
    Cube cube;
    LineReader reader(data, size);
    // One buffer is reused for all lines; `words` points into it and is rebuilt in each round.
    std::string line;
    while (reader.next(line)) {
        std::vector<std::string_view> words = words_of(line);
        if (words.empty()) continue;
        if (is_keyword(words[0]))
            read_keyword(cube, words, reader.number());
        else
            read_row(cube, words, reader.number());
    }
    std::size_t last = reader.number() > 0 ? reader.number() : 1;
    if (cube.size == 0) fail(last, "no LUT_3D_SIZE in the file");
    const std::uint64_t expected = static_cast<std::uint64_t>(cube.size * cube.size * cube.size);
    // Surplus rows were refused in read_row, so only a short table fails here: size 2 with seven
    // rows gives "7 of 8 rows".
    if (cube.data_rows != expected)
        fail(last, "the table ends after " + std::to_string(cube.data_rows) + " of " +
                       std::to_string(expected) + " rows");
    return cube;
}

// ---- Python side -------------------------------------------------------------

Cube parse_file(nb::handle path) {
    qv::FileRules rules;
    rules.what = "path";
    rules.empty_ok = true;  // the parser says what an empty file lacks
    rules.directory = qv::raise_is_a_directory;
    nb::bytes data = qv::read_file(path, rules).bytes;
    try {
        // Python bytes never change and `data` holds a reference, so parsing can run unlocked.
        // Unwinding ends this guard before the catch block runs, so repr and the raise have the
        // lock again.
        nb::gil_scoped_release unlocked;
        return parse(data.c_str(), data.size());
    } catch (const CubeError& e) {
        qv::raise_value_error("invalid .cube file " + qv::str_of(nb::repr(path)) + ", line " +
                              std::to_string(e.line) + ": " + e.problem);
    }
}

// File rows (red fastest) into [r][g][b][channel].
nb::object table_array(const Cube& cube) {
    const std::int64_t n = cube.size;
    nb::object table = qv::empty_array(qv::numpy(), {n, n, n, 3}, "float32");
    qv::HostBuffer buffer(table, true);
    float* out = static_cast<float*>(buffer.data());
    for (std::int64_t b = 0; b < n; ++b)
        for (std::int64_t g = 0; g < n; ++g)
            for (std::int64_t r = 0; r < n; ++r) {
                // parse guarantees exactly n^3 rows, so the index stays in range. With n = 33 and
                // r, g, b = 1, 2, 3, the row starts at ((3*33+2)*33+1)*3 = 10002 and goes to
                // ((1*33+2)*33+3)*3 = 3474.
                const float* row = &cube.rows[static_cast<std::size_t>(((b * n + g) * n + r) * 3)];
                float* entry = out + ((r * n + g) * n + b) * 3;
                entry[0] = row[0];
                entry[1] = row[1];
                entry[2] = row[2];
            }
    return table;
}

nb::object read_lut(nb::handle path) {
    // The type is checked before the NUL test, which expects a str. Path objects and subclasses of
    // str are refused.
    qv::require_exact(path, "path", &PyUnicode_Type);
    qv::require_no_nul(path);
    Cube cube = parse_file(path);
    // The table is always built in host memory first. In host mode NumPy's asarray hands back the
    // same array; in device mode the values are copied over.
    return qv::default_array_module().attr("asarray")(table_array(cube));
}

// ---- docstrings --------------------------------------------------------------

const char* const kReadLutDoc =
    "Read a 3D lookup table from a .cube file.\n"
    "\n"
    "The file holds keyword lines (TITLE, LUT_3D_SIZE N, DOMAIN_MIN 0 0 0,\n"
    "DOMAIN_MAX 1 1 1, LUT_3D_INPUT_RANGE) and then N^3 rows of three numbers, red\n"
    "varying fastest; '#' starts a comment. N is 2..256.\n"
    "\n"
    "Args:\n"
    "    path: file path, a str.\n"
    "\n"
    "Returns:\n"
    "    A new float32 array of shape (N, N, N, 3) indexed red, green, blue,\n"
    "    channel: a CuPy array in device mode, a NumPy array in host mode. It is\n"
    "    the `lut` that cubegrade takes.\n"
    "\n"
    "Raises:\n"
    "    FileNotFoundError: no file at `path`.\n"
    "    IsADirectoryError: `path` is a directory.\n"
    "    OSError: the file cannot be opened or read.\n"
    "    ValueError: the file breaks the format (the message names the file and\n"
    "        the line), its domain is not 0..1, `path` holds a NUL character or\n"
    "        names something other than a regular file or a directory (a FIFO, a\n"
    "        device, a socket), or the file ends before the size it reports.\n"
    "    TypeError: `path` is not exactly a str.\n";

}  // namespace

QV_MODULE(read_lut, m) {
    qv::init_module(m);
    // The return annotation names both array kinds because the array module is chosen at each
    // call.
    qv::def(m,
            {"read_lut",
             "",
             kReadLutDoc,
             {qv::param("path")},
             {{"path", "str"}, {"return", "cp.ndarray | np.ndarray"}}},
            [](qv::CallArgs& a) { return read_lut(a[0]); });
}
