// Fuzz target: the schema parser, and the dictionary it makes written,
// decoded and printed again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/schema.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    schema::Dict d;
    std::string err;
    if (!schema::parse(std::string_view(reinterpret_cast<const char*>(data), size), d, err))
        return 0;
    schema::check(d, err);
    std::string bytes = schema::encode(d);
    schema::Dict back;
    if (schema::decode(bytes, back, err))
        schema::format(back);
    return 0;
}
