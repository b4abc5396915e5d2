// The last record in key order.
#include "db/dx.h"

DB_IDENT("dfindli", "1.3");

std::int32_t dfindli(void* user, DbFile* db) {
    if (!dcheck(db, kNeedRead | kNeedIndex) || !dxkeyok(db, kOpFindli))
        return -1;
    if (!dxlast(db, kOpFindli)) {
        db->current = -1;
        return -1;
    }
    if (db->iblock < 1)
        return dxgot(db, user, kDxNone, kOpFindli, kDbEmptyIndex);
    // The last leaf is in hand: its last entry is the one before the end.
    db->ipos = dxused(db->nodebuf.get()) - 1;
    // A damaged entry's number below 1 is no record (and must not be taken
    // for a failed search).
    std::int32_t r = dxrecno(dxentry(db, db->nodebuf.get(), db->ipos));
    return dxgot(db, user, r > 0 ? r : kDxNone, kOpFindli, kDbEmptyIndex);
}
