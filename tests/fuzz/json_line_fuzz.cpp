// Fuzz target: toldb load's reading of one JSON line into a record, and
// dump's writing of a record's bytes as JSON, over a dictionary with a
// field of every kind.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "db/db.h"
#include "tests/fuzz/scratch.h"
#include "tools/records_json.h"
#include "tools/schema.h"

namespace {

constexpr char kSchema[] =
    "reclen 120\ndataoff 2\norg sequential\n"
    "field T type=text length=9\nfield I2 type=int length=2\nfield I4 type=int length=4\n"
    "field I8 type=int length=8\nfield I3 type=int length=3\nfield R4 type=real length=4\n"
    "field R8 type=real length=8\nfield R6 type=real length=6\nfield C type=char length=1\n"
    "field S type=string length=7\nfield A type=int length=8 count=4\nfield X type=10 length=3\n"
    "field TA type=text length=12 count=3\nfield O type=5 length=16\n";

DbDict* dictionary() {
    static DbDict* d = [] {
        schema::Dict sd;
        std::string err;
        if (!schema::parse(kSchema, sd, err))
            return static_cast<DbDict*>(nullptr);
        std::string name = fz::path("json");
        std::string bytes = schema::encode(sd);
        fz::put(name + ".d", reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
        return dt_open(name.c_str(), "r");
    }();
    return d;
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    DbDict* d = dictionary();
    if (d == nullptr)
        __builtin_trap();
    static const recjson::Reader reader(*d);
    static const recjson::Writer writer(*d, static_cast<std::size_t>(d->reclen - d->dataoff));
    const std::size_t len = static_cast<std::size_t>(d->reclen - d->dataoff);
    std::vector<unsigned char> rec(len, 0);
    std::string line(reinterpret_cast<const char*>(data), size);
    std::string why;
    if (reader.fill(*d, line, rec.data(), len, why))
        writer.line(rec.data(), 1);
    // The same bytes as a record's data area.
    std::vector<unsigned char> raw(len, 0);
    for (std::size_t i = 0; i < len && i < size; ++i)
        raw[i] = data[i];
    writer.line(raw.data(), 2);
    return 0;
}
