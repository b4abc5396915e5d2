// Database schemas: a small text form of a dictionary, and the writer and
// reader of dictionary files (NAME.d) behind `toldb create` and `toldb
// info`. The tests build their fixtures with it too.
//
// Schema text, one item per line; "#" starts a comment, blank lines are
// ignored; words are separated by blanks:
//
//   version 2                 dictionary version word (default 2)
//   reclen 64                 record length (required)
//   dataoff 4                 offset of the caller's data (default 2)
//   org indexed               sequential, hashed, indexed or a number
//   nrecs 0                   hashed file: number of slots
//   hashfn 0
//   probe linear              linear, quadratic or a number (default 0)
//   flags 1                   bit 0: record 0 reserved
//   nkeys 2                   largest key number (default: the last key line)
//   header-length 20          stored header length (default 20 + extra)
//   header-extra 01 02 ...    header bytes stored after the first 20 (hex;
//                             several lines append)
//   field NAME type=text length=30 [offset=N] [count=N] [elemsize=N]
//         [flags=N] [info1=N] [info2=N] [unused=N]
//   key K PART...             key K's fields: names or field numbers
//
// A field's offset defaults to the end of the field before it, count to 1,
// elemsize to length / count, the rest to 0. Types: text (1), int (2),
// real (3), char (6), string (7) or a number. Names are written bare when
// they are plain printable words, else in double quotes with \" \\ \xHH.
// Key parts: a bare integer is a field number (as stored, 0 or negative
// included), anything else a field name. Keys not listed are empty.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace schema {

struct Field {
    std::string name;   // up to 16 bytes, no NUL
    std::int16_t type = 0;
    std::int16_t length = 0;
    std::int16_t offset = 0;
    std::int16_t count = 1;
    std::int16_t elemsize = 0;
    std::uint8_t flags = 0;    // byte 28: bits 0, 1, 2 are flag0..flag2
    std::uint8_t unused = 0;   // byte 29
    std::int16_t info1 = 0;
    std::int16_t info2 = 0;
    int line = 0;   // schema line, for messages (0: none)
};

using KeyParts = std::array<std::int16_t, 8>;   // field numbers, 0 ends

// Everything a dictionary file holds.
struct Dict {
    std::uint16_t version = 2;
    std::int32_t nrecs = 0;
    std::int16_t reclen = 0;
    std::int16_t dataoff = 2;   // the product's dictionaries use 2
    std::int16_t org = 1;
    std::int16_t hashfn = 0;
    std::int16_t probe = 0;
    std::int16_t nkeys = 0;   // keys 0..nkeys are stored
    std::int16_t flags = 0;
    int header_length = -1;                    // -1: 20 + header_extra
    std::vector<unsigned char> header_extra;   // header bytes from offset 20
    std::vector<Field> fields;                 // field n at index n - 1
    std::vector<KeyParts> keys;                // key k at index k (missing: empty)
    std::vector<int> key_lines;                // schema line of each key (0: none)
    // Schema lines of the header values, for messages (0: a default).
    struct Lines {
        int version = 0, reclen = 0, dataoff = 0, org = 0, nrecs = 0, flags = 0, nkeys = 0, header_length = 0;
    } lines;

    // Block lengths as stored; the format's are 32 and 16. Other values
    // only make damaged dictionaries for tests.
    int field_block = 32;
    int key_block = 16;
};

// The longest dictionary file decode accepts: a header of 65535 bytes,
// 32767 fields and keys 0 to 32767, each block of the format's length.
constexpr std::size_t kMaxDictBytes = 2 + 2 + 65535 + 32767 * (2 + 32) + 32768 * (2 + 16);

// The dictionary file's bytes.
std::string encode(const Dict& d);
// Reads dictionary file bytes; false with a message when they are damaged
// or hold what a schema cannot express.
bool decode(std::string_view bytes, Dict& d, std::string& err);

// Schema text to Dict; false with "line N: what is wrong".
bool parse(std::string_view text, Dict& d, std::string& err);
// Dict to schema text; parse(format(d)) gives d back.
std::string format(const Dict& d);

// Checks that the engine can open a database with this dictionary; false
// with "line N: what is wrong" (or without a line when the value came from
// a default).
bool check(const Dict& d, std::string& err);

// Writes NAME.d, an empty data file NAME and, when the database has an
// index, the empty 1024-byte index NAME.i. Names are DOS names (through the
// platform layer). False with a message.
bool create_files(const std::string& name, const Dict& d, std::string& err);

}   // namespace schema
