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

#include <cstdint>
#include <nlohmann/json.hpp>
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

// The lines of one dictionary, planned once: each member's name as JSON
// text with the comma before it, and where its field lies in the data area
// of `size` bytes; a field that does not fit is left out. Members come in
// dictionary order after "_recno"; fields sharing a name give one member,
// in the place of the first and with the value of the last. Each line is
// written straight from the record's bytes, in the form nlohmann-json's
// dump() gives the same values.
struct Writer {
    Writer(const DbDict& dict, std::size_t size);
    // The most bytes put() writes for one line.
    std::size_t most() const { return most_; }
    // Writes one line, with its "\n", from the data area of record recno
    // at `at`, which has room for most() bytes; with a damaged status byte
    // (0 to 255) marked after "_recno". Returns the line's end.
    char* put(char* at, const unsigned char* data, std::int32_t recno, int damaged = -1) const;
    // The same line as a string.
    std::string line(const unsigned char* data, std::int32_t recno, int damaged = -1) const;

private:
    struct Member {
        std::string head;   // {"_recno": first, then ,"NAME":
        int field;          // the dictionary index, -1 for "_recno"
        int type;           // the field's type
        int offset, n, w;   // n elements of w bytes at offset
        bool array;         // count above 1: an array of the elements
    };
    std::vector<Member> members_;
    std::size_t most_ = 0;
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

// A field's name, code page 437 shown as UTF-8.
std::string field_name(const DbField& f);

// One field of the data area from text typed on a command line, by the
// rules of load's values: the text itself for a single text field, else the
// text read as JSON (a number, an array), text that is none being taken as
// a string. The field's bytes are zeroed first. False with load's message
// ("field \"ID\": text longer than 10 bytes").
bool field_from_text(const DbField& f, const std::string& text, unsigned char* data, std::size_t size,
                     std::string& err);

// Table cells, for toldb dump --table: single values of a text or number
// type, each as text of at most cell_width columns (a byte of code page 437
// is one column; control characters are shown as '?', or with
// `as_json` kept, as a JSON line's string holds them: for --csv).
bool table_field(const DbField& f);
bool numeric_field(const DbField& f);
int cell_width(const DbField& f);
std::string cell(const DbField& f, const unsigned char* data, std::size_t size, bool as_json = false);

}   // namespace recjson
