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
#include <string>

#include "db/db.h"

namespace recjson {

using Json = nlohmann::ordered_json;

// The fields of data (the data area of a record, `size` bytes) as members
// of out, in dictionary order.
void to_json(const DbDict& dict, const unsigned char* data, std::size_t size, Json& out);

// Fills data (zeroed by the caller) from an object; false with a message
// naming the field when a member does not fit the dictionary.
bool from_json(const DbDict& dict, const Json& obj, unsigned char* data, std::size_t size, std::string& err);

}  // namespace recjson
