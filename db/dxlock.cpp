// Locks on index blocks, root slots and the append range, and the lock
// list of a tree update.
#include "db/dx.h"

DB_IDENT("dxlock", "1.2");

namespace {

// Positions the index handle at the range and retries while it is held
// elsewhere. The position is the descriptor's (locks.pos), not the host
// handle's: the range primitive is the only one that uses it, and every
// index transfer names its own offset, so moving the host handle would be
// a call that nothing needs.
int lockat(DbFile* db, std::int64_t off, int op, std::int32_t len) {
    do
        db->locks.pos = off;
    while (dlockrange(db, op, len) == -1);
    return 1;
}

}   // namespace

int dxlockblk(DbFile* db, std::int32_t b) {
    return lockat(db, static_cast<std::int64_t>(b) * kDbBlockSize, 1, kDbBlockSize);
}
int dxunlockblk(DbFile* db, std::int32_t b) {
    return lockat(db, static_cast<std::int64_t>(b) * kDbBlockSize, 0, kDbBlockSize);
}
int dxlockroot(DbFile* db) { return lockat(db, 4 * static_cast<std::int64_t>(db->keyno), 1, 4); }
int dxunlockroot(DbFile* db) { return lockat(db, 4 * static_cast<std::int64_t>(db->keyno), 0, 4); }

std::int64_t dxlockend(DbFile* db, std::int64_t end) {
    lockat(db, end, 1, 0);
    return end;
}

void dxunlockend(DbFile* db, std::int64_t at) { lockat(db, at, 0, 0); }

void dxremember(DbFile* db, std::int32_t v) {
    DbIndexLocks& l = db->locks;
    if (l.count < kDxMaxLocks)
        l.held[l.count++] = v;
}

void dxrelease(DbFile* db) {
    DbIndexLocks& l = db->locks;
    for (int i = 0; i < l.count; ++i) {
        if (l.held[i] == -1)
            dxunlockroot(db);
        else
            dxunlockblk(db, l.held[i]);
    }
    l.count = 0;
}

int dxlockcount(const DbFile* db) { return db->locks.count; }
