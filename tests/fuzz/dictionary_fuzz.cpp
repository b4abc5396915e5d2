// Fuzz target: the dictionary loader (the engine's and the schema tool's
// decoder) on a dictionary file of arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "db/db.h"
#include "tests/fuzz/scratch.h"
#include "tools/schema.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string name = fz::path("dict");
    fz::put(name + ".d", data, size);
    DbDict* d = dt_open(name.c_str(), "r");
    if (d != nullptr) {
        for (int k = -1; k <= d->nkeys + 1 && k < 200; ++k)
            dtfindk(d, k);
        for (int n = 0; n <= d->nfields + 1 && n < 200; ++n)
            dtfindn(d, n);
        dtfind(d, "ID");
        dtfind(d, "NAME[2]");
    }
    dtclose(d);
    derror();
    schema::Dict sd;
    std::string err;
    if (schema::decode(std::string_view(reinterpret_cast<const char*>(data), size), sd, err)) {
        schema::format(sd);
        schema::check(sd, err);
    }
    return 0;
}
