// Locks on index blocks, root slots and the append range, and the lock
// list of a tree update.
#include <unistd.h>

#include "db/dx.h"
#include "dos/dos.h"

DB_IDENT("dxlock", "1.2");

namespace {

std::int32_t g_locks[kDxMaxLocks];
int g_nlocks = 0;

// Positions the handle at the range and retries while it is held elsewhere.
int lockat(DbFile* db, std::int64_t off, int op, std::int32_t len) {
    do
        dos_lseek(db->ifd, off, SEEK_SET);
    while (dlockrange(db, op, len) == -1);
    return 1;
}

}  // namespace

int dxlockblk(DbFile* db, std::int32_t b) { return lockat(db, static_cast<std::int64_t>(b) * kDbBlockSize, 1, kDbBlockSize); }
int dxunlockblk(DbFile* db, std::int32_t b) { return lockat(db, static_cast<std::int64_t>(b) * kDbBlockSize, 0, kDbBlockSize); }
int dxlockroot(DbFile* db) { return lockat(db, 4 * static_cast<std::int64_t>(db->keyno), 1, 4); }
int dxunlockroot(DbFile* db) { return lockat(db, 4 * static_cast<std::int64_t>(db->keyno), 0, 4); }

std::int64_t dxlockend(DbFile* db) {
    std::int64_t at;
    do
        at = dos_lseek(db->ifd, 0, SEEK_END);
    while (dlockrange(db, 1, 0) == -1);
    return at;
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
