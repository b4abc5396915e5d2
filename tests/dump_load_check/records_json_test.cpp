// dump's JSON lines, written straight from a record's bytes: the same bytes
// as the JSON library's DOM gives for the same values (the way lines were
// made before, kept here as the oracle, each value decoded on its own),
// over random dictionaries and records of every field type, and exact
// bytes pinned case by case.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "db/db.h"
#include "dos/dos.h"
#include "tools/records_json.h"

namespace {

using Json = nlohmann::ordered_json;

// ---------------------------------------------------------------------------
// The oracle: each line built as a JSON object and serialised by the
// library.

enum class Kind { Text, Int, Real, Bytes };

// Types 1, 6 and 7 are texts, 2, 4, 8 and 9 integers, 3 and 5 reals, the
// rest byte values.
Kind kind_of(int type) {
    static constexpr Kind kKinds[] = {Kind::Bytes, Kind::Text, Kind::Int,  Kind::Real, Kind::Int,
                                      Kind::Real,  Kind::Text, Kind::Text, Kind::Int,  Kind::Int};
    // Out-of-range types, negative or 10 and up, fall back to byte values, so 255 never indexes
    // the table.
    return type >= 0 && type < 10 ? kKinds[type] : Kind::Bytes;
}

// Each value decoded its own way (the host is little-endian, as the files
// are), then given to the library as a JSON value.
Json oracle_element(Kind kind, const unsigned char* p, int w) {
    // Text and byte values are settled before the width check below, so a width of 0 gives "" or
    // [] for them and null for numbers alone. strnlen bounds the text at w because a text that
    // fills its field has no NUL.
    if (kind == Kind::Text)
        return dos_cp437_to_utf8(std::string(reinterpret_cast<const char*>(p),
                                             strnlen(reinterpret_cast<const char*>(p), static_cast<std::size_t>(w))));
    // The bytes go over as ints, so the library writes an array of numbers, such as [0,127,255].
    if (kind == Kind::Bytes)
        return Json(std::vector<int>(p, p + w));
    // Past this point p[n - 1] exists, which the sign test below needs.
    if (w < 1)
        return nullptr;
    if (kind == Kind::Int) {
        // An integer counts at most its first 4 bytes; what follows them in a wider field is
        // ignored.
        const int n = std::min(w, 4);
        std::int64_t v = 0;
        // From the high-order byte down: for 00 80, v becomes 128, then 128 * 256 + 0 = 32768.
        for (int i = n - 1; i >= 0; --i)
            v = v * 256 + p[i];
        // The top bit of the highest byte used is the sign. For 00 80 that gives 32768 - 65536 =
        // -32768. The 64-bit type is needed because 4 bytes take 1 << 32 away.
        return (p[n - 1] & 0x80) != 0 ? v - (std::int64_t{1} << (8 * n)) : v;
    }
    double d;
    // Width 4 alone is a single. It is widened to double before printing, so the digits are those
    // of the double: 0.1f comes out as 0.10000000149011612.
    if (w == 4) {
        float f;
        std::memcpy(&f, p, sizeof f);
        d = f;
    } else {
        // Starting from zero leaves the absent low-order bytes 0. With 6 bytes the copy starts at
        // byte 2 of bits, so 00 00 00 00 F8 BF reads as -1.5; with 10 bytes n is 8 and the last
        // two are ignored.
        std::uint64_t bits = 0;   // a narrower field holds the high-order bytes
        const int n = std::min(w, 8);
        std::memcpy(reinterpret_cast<unsigned char*>(&bits) + (8 - n), p, static_cast<std::size_t>(n));
        std::memcpy(&d, &bits, sizeof d);
    }
    // The null is made here, not left to dump(): a NaN held as a number would print as null too,
    // but is_null() would be false and oracle_number_cell would not give its empty cell.
    return std::isfinite(d) ? Json(d) : Json(nullptr);
}

// Sets n to the number of elements and w to the bytes of each, and tells whether they all lie
// within size bytes. A count of 0 or 1 means a single value as wide as length; only larger counts
// use elemsize. The sign checks come first, since a negative offset cast to size_t would become
// huge. The end may equal size: offset 0 and width 5 fit 5 bytes, offset 1 and width 2 do not fit
// 2.
bool oracle_layout(const DbField& f, std::size_t size, int& n, int& w) {
    n = f.count > 1 ? f.count : 1;
    w = f.count > 1 ? f.elemsize : f.length;
    return f.offset >= 0 && w >= 0 &&
           static_cast<std::size_t>(f.offset) + static_cast<std::size_t>(n) * static_cast<std::size_t>(w) <= size;
}

// Works in two passes: the first settles which members there are, in what order, and which field
// gives each its value; the second writes them. damaged is the byte to show in the mark, or -1 for
// no mark, so 0 is still a mark.
std::string oracle_line(const DbDict& dict, const unsigned char* data, std::size_t size, std::int32_t recno,
                        int damaged) {
    // keys and fields run in parallel, one entry per member, and member maps a decoded name to its
    // place in both. Place 0 starts as the record number, for which -1 stands instead of a field
    // index.
    std::vector<std::string> keys{Json("_recno").dump()};
    std::vector<int> fields{-1};
    std::unordered_map<std::string, std::size_t> member{{"_recno", 0}};
    for (int i = 0; i < dict.nfields; ++i) {
        const DbField& f = dict.fields[i];
        // A name may fill its array with no NUL, hence the bound. Names are compared after
        // decoding to UTF-8, in the form the line shows.
        const std::string name = dos_cp437_to_utf8(std::string(f.name, strnlen(f.name, sizeof f.name)));
        // emplace changes nothing when the name is known; it then returns the entry there is,
        // whose place is reused below.
        auto [it, added] = member.emplace(name, keys.size());
        if (added) {
            keys.push_back(Json(name).dump());
            fields.push_back(i);
        } else {
            // The key keeps its first place while the value comes from the later field. This also
            // replaces the -1 of place 0 when a field is named "_recno".
            fields[it->second] = i;
        }
    }
    std::string out = "{";
    for (std::size_t m = 0; m < keys.size(); ++m) {
        Json value;
        if (fields[m] < 0) {
            value = recno;
            // Reached only while place 0 still stands for the record number, so a field named
            // "_recno" drops the mark along with the number.
            if (damaged >= 0) {
                static constexpr char kHex[] = "0123456789ABCDEF";
                // High half of the byte first: 0x3F gives '3', then 'F'.
                out += keys[m] + ':' + value.dump() + ",\"_damaged\":\"0x" + kHex[(damaged >> 4) & 15] +
                       kHex[damaged & 15] + '"';
                // This branch has written its member already. It needs no comma before it, as the
                // record number is the first member.
                continue;
            }
        } else {
            const DbField& f = dict.fields[fields[m]];
            int n, w;
            // The check comes after names are merged: if the last of several fields sharing a name
            // does not fit, the member is left out even when an earlier one would have fitted.
            if (!oracle_layout(f, size, n, w))
                continue;
            const Kind kind = kind_of(f.type);
            const unsigned char* p = data + f.offset;
            // Each element is decoded on its own, so byte values nest: four bytes in two elements
            // of width 2 give [[1,2],[3,4]].
            if (f.count > 1) {
                value = Json::array();
                for (int e = 0; e < n; ++e)
                    value.push_back(oracle_element(kind, p + e * w, w));
            } else {
                value = oracle_element(kind, p, w);
            }
        }
        // Tests what has been written, not m: when a field named "_recno" does not fit, member 0
        // is skipped and the next one must not start with a comma.
        if (out.size() > 1)
            out += ',';
        out += keys[m] + ':' + value.dump();
    }
    return out + "}\n";
}

// A number's table cell: the value as the library writes it, empty for
// null. (A text's cells are made as before, without the library.)
std::string oracle_number_cell(const DbField& f, const unsigned char* data, std::size_t size) {
    // A field that does not fit gives an empty cell, the same as null. Only one value of width w
    // is read; n is not used.
    int n, w;
    if (!oracle_layout(f, size, n, w))
        return "";
    const Json v = oracle_element(kind_of(f.type), data + f.offset, w);
    return v.is_null() ? "" : v.dump();
}

// ---------------------------------------------------------------------------

struct FieldSpec {
    // Cases fill this by position: name, type, length, offset, then count and elemsize for arrays.
    // Left at 0, those two make a plain field.
    std::string name;
    int type, length, offset, count = 0, elemsize = 0;
};

DbDict dictionary(const std::vector<FieldSpec>& specs) {
    DbDict d;
    d.nfields = static_cast<std::int16_t>(specs.size());
    // make_unique value-initialises the fields. The name copy below adds no NUL, so a name shorter
    // than its array relies on the zeros already there.
    d.fields = std::make_unique<DbField[]>(specs.size());
    for (std::size_t i = 0; i < specs.size(); ++i) {
        DbField& f = d.fields[i];
        // A longer name is cut to the array and then has no NUL at all.
        std::memcpy(f.name, specs[i].name.data(), std::min(specs[i].name.size(), sizeof f.name));
        f.type = static_cast<std::int16_t>(specs[i].type);
        f.length = static_cast<std::int16_t>(specs[i].length);
        f.offset = static_cast<std::int16_t>(specs[i].offset);
        f.count = static_cast<std::int16_t>(specs[i].count);
        f.elemsize = static_cast<std::int16_t>(specs[i].elemsize);
    }
    return d;
}

// The line put() writes into a buffer of exactly most() bytes, so that a
// write past the room it claims is a fault under AddressSanitizer.
std::string written(const recjson::Writer& w, const unsigned char* data, std::int32_t recno, int damaged = -1) {
    // most() has to be an upper bound for any record and mark, since the room is sized before the
    // data is seen.
    std::vector<char> room(w.most());
    char* end = w.put(room.data(), data, recno, damaged);
    // put() returns the end of what it wrote; the rest of the room is not part of the line.
    return std::string(room.data(), end);
}

// The argument's type picks the overload and so the width: 0.1 gives 8 bytes, 0.1f gives 4.
std::string bytes_of(double d) {
    std::string s(8, '\0');
    std::memcpy(s.data(), &d, 8);   // the host is little-endian, as the files are
    return s;
}

std::string bytes_of(float f) {
    std::string s(4, '\0');
    std::memcpy(s.data(), &f, 4);
    return s;
}

// Each case is a one-field dictionary over a record that is exactly the case's data, so the size
// of data also decides whether the field fits.
TEST(RecordsJson, EachValueExactly) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* what;
        FieldSpec field;
        std::string data;
        std::string value;   // the member's value, or "-" for no member
    };
    // Data with NULs inside is built with an explicit length, as a plain literal would end at the
    // first one. The literal after \xFF is split because the "e" would otherwise be read as
    // another hex digit.
    const std::vector<Case> cases = {
        {"text", {"F", kTypeText, 5, 0}, std::string("abc\0\0", 5), "\"abc\""},
        {"text to its NUL", {"F", kTypeText, 5, 0}, std::string("ab\0cd", 5), "\"ab\""},
        {"text filling its field", {"F", kTypeText, 3, 0}, "abc", "\"abc\""},
        {"empty text", {"F", kTypeText, 3, 0}, std::string(3, '\0'), "\"\""},
        {"control characters",
         {"F", kTypeText, 9, 0},
         "\x01\x08\x09\x0A\x0B\x0C\x0D\x1B\x1F",
         "\"\\u0001\\b\\t\\n\\u000b\\f\\r\\u001b\\u001f\""},
        {"quote, backslash, slash, delete", {"F", kTypeText, 4, 0}, "\"\\/\x7F", "\"\\\"\\\\/\x7F\""},
        {"code page 437",
         {"F", kTypeText, 6, 0},
         "\x80\x8E\xE1\xB0\xFF"
         "e",
         "\"\xC3\x87\xC3\x84\xC3\x9F\xE2\x96\x91\xC2\xA0"
         "e\""},
        {"char", {"F", kTypeChar, 1, 0}, "x", "\"x\""},
        {"string", {"F", kTypeString, 4, 0}, std::string("ok\0z", 4), "\"ok\""},
        {"int16 smallest", {"F", kTypeInt, 2, 0}, std::string("\x00\x80", 2), "-32768"},
        {"int16 largest", {"F", kTypeInt, 2, 0}, "\xFF\x7F", "32767"},
        {"int32 smallest", {"F", kTypeInt, 4, 0}, std::string("\x00\x00\x00\x80", 4), "-2147483648"},
        {"int32 largest", {"F", kTypeIntEven, 4, 0}, "\xFF\xFF\xFF\x7F", "2147483647"},
        {"int of 1 byte", {"F", kTypeInt8, 1, 0}, "\x80", "-128"},
        {"int of 3 bytes", {"F", kTypeInt9, 3, 0}, std::string("\x00\x00\x80", 3), "-8388608"},
        {"int of 8 bytes, its first 4", {"F", kTypeInt, 8, 0}, std::string("\x01\0\0\0\xFF\xFF\xFF\xFF", 8), "1"},
        {"int of no bytes", {"F", kTypeInt, 0, 0}, "", "null"},
        {"single", {"F", kTypeReal, 4, 0}, bytes_of(0.1f), "0.10000000149011612"},
        {"single largest", {"F", kTypeReal, 4, 0}, bytes_of(FLT_MAX), "3.4028234663852886e+38"},
        {"single subnormal",
         {"F", kTypeReal, 4, 0},
         bytes_of(std::numeric_limits<float>::denorm_min()),
         "1.401298464324817e-45"},
        {"single minus zero", {"F", kTypeReal, 4, 0}, bytes_of(-0.0f), "-0.0"},
        {"single one", {"F", kTypeReal, 4, 0}, bytes_of(1.0f), "1.0"},
        {"single NaN", {"F", kTypeReal, 4, 0}, bytes_of(std::numeric_limits<float>::quiet_NaN()), "null"},
        {"single infinity", {"F", kTypeReal, 4, 0}, bytes_of(-std::numeric_limits<float>::infinity()), "null"},
        {"double zero", {"F", kTypeReal, 8, 0}, bytes_of(0.0), "0.0"},
        {"double, fixed to 15 digits", {"F", kTypeReal, 8, 0}, bytes_of(123456789012345.0), "123456789012345.0"},
        {"double, 16 digits an exponent", {"F", kTypeReal, 8, 0}, bytes_of(1e16), "1e+16"},
        {"double 100000", {"F", kTypeReal, 8, 0}, bytes_of(100000.0), "100000.0"},
        {"double 0.0001", {"F", kTypeReal, 8, 0}, bytes_of(0.0001), "0.0001"},
        {"double 0.00001", {"F", kTypeReal, 8, 0}, bytes_of(0.00001), "1e-05"},
        {"double largest", {"F", kTypeRealEven, 8, 0}, bytes_of(DBL_MAX), "1.7976931348623157e+308"},
        {"double smallest normal", {"F", kTypeReal, 8, 0}, bytes_of(-DBL_MIN), "-2.2250738585072014e-308"},
        {"double subnormal", {"F", kTypeReal, 8, 0}, bytes_of(std::numeric_limits<double>::denorm_min()), "5e-324"},
        // The library's digits, one longer than the shortest that reads back.
        {"double, Grisu2's digits",
         {"F", kTypeReal, 8, 0},
         bytes_of(-2.8771984197917082e+17),
         "-2.8771984197917082e+17"},
        {"double NaN", {"F", kTypeReal, 8, 0}, bytes_of(nan), "null"},
        {"double infinity", {"F", kTypeReal, 8, 0}, bytes_of(inf), "null"},
        {"double of 6 bytes", {"F", kTypeReal, 6, 0}, bytes_of(-1.5).substr(2), "-1.5"},
        {"double of 10 bytes, its first 8", {"F", kTypeReal, 10, 0}, bytes_of(2.5) + "\x77\x77", "2.5"},
        {"real of no bytes", {"F", kTypeReal, 0, 0}, "", "null"},
        {"byte values", {"F", 10, 3, 0}, std::string("\x00\x7F\xFF", 3), "[0,127,255]"},
        {"no byte values", {"F", 0, 0, 0}, "", "[]"},
        {"int array", {"F", kTypeInt, 6, 0, 3, 2}, std::string("\x01\0\xFF\xFF\0\0", 6), "[1,-1,0]"},
        {"text array", {"F", kTypeText, 6, 0, 2, 3}, std::string("ab\0c\0\0", 6), "[\"ab\",\"c\"]"},
        {"real array",
         {"F", kTypeReal, 8, 0, 2, 4},
         bytes_of(std::numeric_limits<float>::infinity()) + bytes_of(0.5f),
         "[null,0.5]"},
        {"array of byte values", {"F", 10, 4, 0, 2, 2}, "\x01\x02\x03\x04", "[[1,2],[3,4]]"},
        {"array of empty texts", {"F", kTypeText, 0, 0, 2, 0}, "", "[\"\",\"\"]"},
        {"field past the data", {"F", kTypeInt, 2, 1}, "\x01\x02", "-"},
        {"field before the data", {"F", kTypeInt, 2, -1}, "\x01\x02", "-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const DbDict dict = dictionary({c.field});
        const recjson::Writer w(dict, c.data.size());
        const auto* data = reinterpret_cast<const unsigned char*>(c.data.data());
        // A field that does not fit leaves a line with the record number alone.
        const std::string expected = c.value == "-" ? "{\"_recno\":7}\n" : "{\"_recno\":7,\"F\":" + c.value + "}\n";
        // The pinned text is held against put(), line() and the oracle in turn, so the oracle that
        // the random tests lean on is itself checked here.
        EXPECT_EQ(written(w, data, 7), expected);
        EXPECT_EQ(w.line(data, 7), expected);
        EXPECT_EQ(oracle_line(dict, data, c.data.size(), 7, -1), expected);   // what the library itself makes
    }
}

TEST(RecordsJson, MembersNamesAndTheDamagedMark) {
    // Names as JSON texts; fields sharing a name give one member, in the
    // place of the first with the value of the last.
    std::vector<FieldSpec> fields = {{"A\"B", kTypeInt, 2, 0}, {"\x8E", kTypeText, 2, 2}, {"A\"B", kTypeInt8, 1, 4}};
    // The first "A\"B" reads 05 00 as 5 and the last reads FE as -2; -2 is what must show, in the
    // first one's place. The byte 09 is used only by the field added further down.
    const std::string data("\x05\0ab\xFE\x09", 6);
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    const DbDict dict = dictionary(fields);
    const recjson::Writer w(dict, data.size());
    EXPECT_EQ(written(w, p, 1), "{\"_recno\":1,\"A\\\"B\":-2,\"\xC3\x84\":\"ab\"}\n");
    EXPECT_EQ(written(w, p, INT32_MAX, 0x3F),
              "{\"_recno\":2147483647,\"_damaged\":\"0x3F\",\"A\\\"B\":-2,\"\xC3\x84\":\"ab\"}\n");
    // A mark of 0 must still be written; only a negative value means none.
    EXPECT_EQ(written(w, p, 2, 0), "{\"_recno\":2,\"_damaged\":\"0x00\",\"A\\\"B\":-2,\"\xC3\x84\":\"ab\"}\n");
    EXPECT_EQ(written(w, p, 3, 255), "{\"_recno\":3,\"_damaged\":\"0xFF\",\"A\\\"B\":-2,\"\xC3\x84\":\"ab\"}\n");
    EXPECT_EQ(oracle_line(dict, p, data.size(), 3, 255), written(w, p, 3, 255));
    // A field named "_recno" takes that member's place and value: the
    // record number and its mark are not shown.
    fields.push_back({"_recno", kTypeInt, 1, 5});
    // The new field reads the byte at offset 5, which is 9, so 9 shows where the record number 1
    // would be.
    const DbDict named = dictionary(fields);
    const recjson::Writer v(named, data.size());
    EXPECT_EQ(written(v, p, 1, 0x3F), "{\"_recno\":9,\"A\\\"B\":-2,\"\xC3\x84\":\"ab\"}\n");
    EXPECT_EQ(oracle_line(named, p, data.size(), 1, 0x3F), written(v, p, 1, 0x3F));
}

TEST(RecordsJson, TableCells) {
    const DbDict dict = dictionary({{"T", kTypeText, 4, 0},
                                    {"I", kTypeInt, 2, 4},
                                    {"R", kTypeReal, 4, 6},
                                    {"N", kTypeReal, 8, 10},
                                    {"P", kTypeInt, 2, 17}});
    // The record is 4 + 2 + 4 + 8 = 18 bytes. P would take bytes 17 and 18, one past the end, so
    // its cell is empty.
    const std::string data = std::string("a\x01\x7F\x8E") + "\xFE\xFF" + bytes_of(0.1f) + bytes_of(-0.0) + "\0";
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    const std::vector<std::string> cells = {"a??\xC3\x84", "-2", "0.10000000149011612", "-0.0", ""};
    for (int i = 0; i < dict.nfields; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(recjson::cell(dict.fields[i], p, data.size()), cells[static_cast<std::size_t>(i)]);
    }
    // Six zero bytes bring the NaN to offset 6, where R lies. A cell shows it as empty, not as
    // null.
    const std::string nan = std::string(6, '\0') + bytes_of(std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(recjson::cell(dict.fields[2], reinterpret_cast<const unsigned char*>(nan.data()), nan.size()), "");
}

// Random dictionaries of every field type, width, count and place (fitting
// or not, overlapping, names shared), and random records whose bytes lean
// to the values at the edges: the line and each table cell as the oracle
// makes them.
TEST(RecordsJson, RandomRecordsAsTheLibraryWritesThem) {
    // The fixed seed makes every run draw the same cases, so a failing round can be repeated.
    // Adding or reordering a draw changes all the cases after it.
    std::mt19937 rng(22);
    // Gives 0 to n - 1; n must not be 0, as it is the divisor.
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    static constexpr int kTypes[] = {kTypeText,     kTypeInt,  kTypeReal,   kTypeIntEven,
                                     kTypeRealEven, kTypeChar, kTypeString, kTypeInt8,
                                     kTypeInt9,     0,         10,          255};
    // Repeated entries are drawn more often: widths 4 and 8 each come up 3 times in 13, as those
    // are the full-size singles and doubles. The picks below give the table lengths as plain
    // numbers (12, 13, 20 and 8), so a table and its pick must change together.
    static constexpr int kWidths[] = {0, 1, 2, 3, 4, 4, 4, 6, 8, 8, 8, 10, 16};
    static constexpr unsigned char kEdgeBytes[] = {0x00, 0x01, 0x08, 0x09, 0x0A, 0x0C, 0x0D, 0x1F, 0x20, '"',
                                                   '\\', '/',  'a',  0x7F, 0x80, 0x7F, 0xFF, 0xE1, 0xB0, 0xF0};
    const std::vector<std::string> edge_values = {
        bytes_of(std::numeric_limits<double>::quiet_NaN()),
        bytes_of(-std::numeric_limits<double>::infinity()),
        bytes_of(-0.0),
        bytes_of(DBL_MAX),
        bytes_of(std::numeric_limits<double>::denorm_min()),
        bytes_of(1e15),
        bytes_of(1e-5),
        bytes_of(0.1f),
        bytes_of(FLT_MAX),
        bytes_of(std::numeric_limits<float>::denorm_min()),
        bytes_of(std::numeric_limits<float>::quiet_NaN()),
        std::string("\x00\x00\x00\x80", 4),
        "\xFF\xFF\xFF\x7F",
    };
    static const char* const kNames[] = {"A", "B", "C", "A\"", "\x8E\\", "\x01", "ID", "NAME"};
    long lines = 0, cells = 0;
    for (int round = 0; round < 3000; ++round) {
        // From 0 to 47 bytes; an empty record is among the cases.
        const std::size_t size = static_cast<std::size_t>(pick(48));
        std::vector<FieldSpec> specs;
        for (int i = 0, n = pick(10); i < n; ++i) {
            // The offset runs from -1 to size + 2, so some fields begin before the data and some
            // past its end. With size 10 that is -1 to 12.
            FieldSpec f{kNames[pick(8)], kTypes[pick(12)], kWidths[pick(13)], pick(static_cast<int>(size) + 4) - 1};
            // One field in four is an array of 2 to 4 elements. Its elemsize is drawn apart from
            // length, which the layout then ignores.
            if (pick(4) == 0) {
                f.count = 2 + pick(3);
                f.elemsize = kWidths[pick(13)];
            }
            specs.push_back(f);
        }
        const DbDict dict = dictionary(specs);
        const recjson::Writer w(dict, size);
        std::vector<unsigned char> data(size);
        for (int r = 0; r < 20; ++r) {
            for (unsigned char& b : data)
                b = pick(2) == 0 ? static_cast<unsigned char>(rng()) : kEdgeBytes[pick(20)];
            // Up to three edge values are laid over the bytes at random places, perhaps over one
            // another. The size test keeps pick() from dividing by 0.
            for (int k = 0, n = pick(4); k < n && size > 0; ++k) {
                const std::string& v =
                    edge_values[static_cast<std::size_t>(pick(static_cast<int>(edge_values.size())))];
                const std::size_t at = static_cast<std::size_t>(pick(static_cast<int>(size)));
                // A value that would run past the end is cut: 8 bytes at place 44 of 47 leave 3.
                std::copy_n(v.begin(), std::min(v.size(), size - at), data.begin() + static_cast<std::ptrdiff_t>(at));
            }
            // The shift keeps the number within 0 to INT32_MAX. The largest is also drawn on
            // purpose, for the most digits a record number can take.
            const std::int32_t recno = pick(8) == 0 ? INT32_MAX : static_cast<std::int32_t>(rng() >> 1);
            const int damaged = pick(4) == 0 ? pick(256) : -1;
            const std::string line = written(w, data.data(), recno, damaged);
            // ASSERT ends the test at the first difference, and the round and record tell which
            // draw it was.
            ASSERT_EQ(line, oracle_line(dict, data.data(), size, recno, damaged))
                << "round " << round << " record " << r;
            ++lines;
            // Only number cells are compared, since the oracle makes no text cells.
            for (int i = 0; i < dict.nfields; ++i)
                if (recjson::table_field(dict.fields[i]) && recjson::numeric_field(dict.fields[i])) {
                    ASSERT_EQ(recjson::cell(dict.fields[i], data.data(), size),
                              oracle_number_cell(dict.fields[i], data.data(), size));
                    ++cells;
                }
        }
    }
    // If table_field() or numeric_field() refused everything, the loop above would pass without
    // comparing a cell. The 3000 rounds of 20 records make 60000 lines, so more than 15000 cells
    // are wanted.
    EXPECT_GT(cells, lines / 4);   // the number cells were reached, not skipped
}

// The bits of random doubles and singles, where the library's own digits
// and std::to_chars's differ now and then.
TEST(RecordsJson, RandomRealsAsTheLibraryWritesThem) {
    std::mt19937_64 rng(22);
    // The three fields lie end to end: D in bytes 0 to 7, S in 8 to 11, H in 12 to 17, 18 in all.
    // H is a double without its two low-order bytes.
    const DbDict dict = dictionary({{"D", kTypeReal, 8, 0}, {"S", kTypeReal, 4, 8}, {"H", kTypeReal, 6, 12}});
    const recjson::Writer w(dict, 18);
    unsigned char data[18];
    for (int i = 0; i < 200000; ++i) {
        // Random bits spread over all exponents, not only over everyday sizes. About one single in
        // 256 has all exponent bits set and is a NaN or an infinity, so null is met as well.
        for (unsigned char& b : data)
            b = static_cast<unsigned char>(rng());
        ASSERT_EQ(written(w, data, 1), oracle_line(dict, data, sizeof data, 1, -1));
    }
}

}   // namespace
