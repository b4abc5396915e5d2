// Records as JSON objects, for toldb dump and load: each field of the
// dictionary by name, with its value in the caller's data area of a record.
//
//   field type               JSON value
//   text (1), char (6),      string: the bytes up to the first NUL, code
//   string (7)               page 437 decoded to UTF-8
//   integers (2, 4, 8, 9)    number: little-endian signed, 16-bit at width
//                            2, 32-bit (the first four bytes) at 4 and
//                            above, the bytes present at 1 or 3
//   reals (3, 5)             number: single at width 4, else a double (in
//                            the first 8 bytes of a wider field, its
//                            high-order bytes in a narrower one); null for
//                            a value that is not finite
//   any other type           array of the byte values
//   array field (count > 1)  array of count elements of elemsize bytes
//
// Load takes the same form back. A field the object leaves out, or gives as
// null, stays zero.
#pragma once

#include <nlohmann/json.hpp>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "db/db.h"

namespace recjson {

// The member that marks a record whose status byte is damaged (neither
// active, deleted nor empty): its value is the byte, "0x3F" say. Load skips
// it, so a salvaged line loads back as an active record.
constexpr char kDamagedMember[] = "_damaged";

using Json = nlohmann::ordered_json;   // the values written
using Value = nlohmann::json;          // the values read

// The members of the lines of one dictionary, worked out once, so that a
// line costs time linear in the number of fields. Members come in
// dictionary order after "_recno"; fields sharing a name give one member,
// in the place of the first and with the value of the last.
struct Writer {
    std::vector<std::string> keys;      // each member's name as JSON text
    std::vector<int> fields;            // the field of each member, -1 for "_recno"
    explicit Writer(const DbDict& dict);
    // One line, with its "\n": the data area (`size` bytes) of record recno;
    // with a damaged status byte (0 to 255) marked after "_recno".
    std::string line(const DbDict& dict, const unsigned char* data, std::size_t size, std::int32_t recno,
                     int damaged = -1) const;
};

// A member of a line's top-level object, as Reader::fill gathers them from
// the parser's events: each name once, in the place where it first came,
// with the value it came with last, as a parsed object keeps them. Values
// are built only where the fill looks at them: not for "_recno", nor for
// any member after the first unknown name (the fill stops there), nor
// inside an object (its kind alone is an error).
struct ReadMember {
    int field;          // the dictionary's field, -1 for an unknown name
    std::string name;   // an unknown name
    Value value;
};

// Fields by name for the lines read (the first field of a name).
struct Reader {
    std::unordered_map<std::string, int> fields;
    explicit Reader(const DbDict& dict);
    // Parses one line and fills data (zeroed by the caller); false with a
    // message ("bad JSON", or one naming the first member, in the line's
    // order, that does not fit the dictionary).
    bool fill(const DbDict& dict, const std::string& line, unsigned char* data, std::size_t size,
              std::string& err) const;
    // Kept from line to line, so that a line allocates little.
    mutable std::vector<ReadMember> scratch_members;
    mutable std::vector<int> scratch_slot;
};

// Table cells, for toldb dump --table: single values of a text or number
// type, each as text of at most cell_width columns (a byte of code page 437
// is one column; control characters are shown as '?').
bool table_field(const DbField& f);
bool numeric_field(const DbField& f);
int cell_width(const DbField& f);
std::string cell(const DbField& f, const unsigned char* data, std::size_t size);

}  // namespace recjson
