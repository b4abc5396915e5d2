// Locks on index blocks, root slots and the append range, and the lock
// list of a tree update.
#include "db/dx.h"

DB_IDENT("dxlock", "1.2");

namespace {

std::int32_t g_locks[kDxMaxLocks];
int g_nlocks = 0;

// Positions the index handle at the range and retries while it is held
// elsewhere. The position is the descriptor's (ilockpos), not the host
// handle's: the range primitive is the only one that uses it, and every
// index transfer names its own offset, so moving the host handle would be
// a call that nothing needs.
int lockat(DbFile* db, std::int64_t off, int op, std::int32_t len) {
    do
        db->ilockpos = off;
    while (dlockrange(db, op, len) == -1);
    return 1;
}

}  // namespace

int dxlockblk(DbFile* db, std::int32_t b) { return lockat(db, static_cast<std::int64_t>(b) * kDbBlockSize, 1, kDbBlockSize); }
int dxunlockblk(DbFile* db, std::int32_t b) { return lockat(db, static_cast<std::int64_t>(b) * kDbBlockSize, 0, kDbBlockSize); }
int dxlockroot(DbFile* db) { return lockat(db, 4 * static_cast<std::int64_t>(db->keyno), 1, 4); }
int dxunlockroot(DbFile* db) { return lockat(db, 4 * static_cast<std::int64_t>(db->keyno), 0, 4); }

std::int64_t dxlockend(DbFile* db, std::int64_t end) {
    lockat(db, end, 1, 0);
    return end;
}

void dxunlockend(DbFile* db, std::int64_t at) { lockat(db, at, 0, 0); }

void dxremember(std::int32_t v) {
    if (g_nlocks < kDxMaxLocks)
        g_locks[g_nlocks++] = v;
}

void dxrelease(DbFile* db) {
    for (int i = 0; i < g_nlocks; ++i) {
        if (g_locks[i] == -1)
            dxunlockroot(db);
        else
            dxunlockblk(db, g_locks[i]);
    }
    g_nlocks = 0;
}

int dxlockcount() { return g_nlocks; }
