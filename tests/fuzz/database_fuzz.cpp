// Fuzz target: a database built from the input (dictionary, data file and
// index file), then opened, found, walked, read, checked and reindexed.
//
// Input: a 16-bit length and the dictionary bytes, a 16-bit length and
// the data file bytes, the rest the index file; a short input is all
// dictionary.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "db/db.h"
#include "db/reindex.h"
#include "db/verify.h"
#include "tests/fuzz/scratch.h"

namespace {

constexpr int kSteps = 64;   // finds and steps per key

std::size_t take(const std::uint8_t*& p, std::size_t& left) {
    if (left < 2)
        return 0;
    std::size_t n = p[0] | (static_cast<std::size_t>(p[1]) << 8);
    p += 2;
    left -= 2;
    return n < left ? n : left;
}

void walk(DbFile* db) {
    std::vector<unsigned char> user(static_cast<std::size_t>(db->reclen > 0 ? db->reclen : 1) + 8, 0);
    dnrec(db);
    for (int k = 0; k <= db->nkeys && k < 8; ++k) {
        if (dseti(k, db) < 0) {
            derror();
            continue;
        }
        std::memset(user.data(), 0, user.size());
        if (dfindi(user.data(), db) > 0)
            for (int i = 0; i < kSteps && dfindni(user.data(), db) > 0; ++i) {}
        derror();
        if (dfindli(user.data(), db) > 0)
            for (int i = 0; i < kSteps && dfindpi(user.data(), db) > 0; ++i) {}
        derror();
        std::memset(user.data(), 'A', user.size());
        dfindk(user.data(), db);
        derror();
    }
    for (std::int32_t n = 0; n < kSteps; ++n)
        dgetrec(user.data(), n, db);
    derror();
    dsetpos(1, 0, db);
    derror();
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::uint8_t* p = data;
    std::size_t left = size;
    std::size_t nd = take(p, left);
    if (nd == 0) {
        nd = left;
    }
    const std::string name = fz::path("db");
    fz::put(name + ".d", p, nd);
    p += nd;
    left -= nd;
    std::size_t nf = take(p, left);
    fz::put(name, p, nf);
    p += nf;
    left -= nf;
    fz::put(name + ".i", p, left);

    if (DbFile* db = dopen(name.c_str(), "r")) {
        walk(db);
        dclose(db);
    }
    derror();
    db_verify(name.c_str());
    if (db_reindex(name.c_str()).ok)
        db_verify(name.c_str());
    derror();
    return 0;
}
