// Fuzz target: the lock file TOLVANE.LOK of arbitrary bytes, decoded as
// lock-status does and attached by an open and close through dbcall; the
// open is refused as unusable exactly when the bytes are damaged.
#include <cstddef>
#include <cstdint>
#include <string>

#include "access/dbcall.h"
#include "access/lock.h"
#include "tests/fuzz/scratch.h"
#include "tools/schema.h"

namespace {

// The database NAMES beside the lock file, made once.
bool make_names() {
    static const bool made = [] {
        schema::Dict d;
        std::string err;
        return schema::parse(
                   "reclen 40\ndataoff 2\norg indexed\nfield ID type=text length=8\n"
                   "field NAME type=text length=20\nkey 0 ID\nkey 1 NAME\n",
                   d, err) &&
               schema::create_files(fz::path("NAMES"), d, err);
    }();
    return made;
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!make_names())
        __builtin_trap();
    LockFileView view;
    std::string err;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    lock_file_decode(bytes, view, err);
    // A damaged lock file refuses every open (never an unlocked run), and a
    // sound one never does so.
    const bool damaged = !lock_file_damage(bytes).empty();
    fz::put(fz::path(kLockFileName), data, size);
    auto f = item_file_new("NAMES", fz::scratch() + "/");
    if (!f)
        return 0;
    unsigned char rec[64] = {};
    f->record = rec;
    for (int exclusive : {0, 1}) {
        const int st = dbcall('o', *f, exclusive);
        if ((st == kDbcallLockUnusable) != damaged)
            __builtin_trap();
        if (st == 0 || f->is_open != 0) {
            dbcall('t', *f, 0);
            dbcall('c', *f, 0);
        }
    }
    return 0;
}
