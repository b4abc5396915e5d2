// The next record in key order, and the current position check.
#include "db/dx.h"

// Steps from the current index position to a neighbouring record; the direction and operation
// number passed to dxstepfind are what distinguish the callers.
DB_IDENT("dfindni", "1.2");

int dcurok(DbFile* db) {
    if (db->current >= 0)
        return 1;
    dseterr(kOpCheck, kDbNoPosition, nullptr, 0);
    db->current = -1;
    return 0;
}

std::int32_t dxstepfind(void* user, DbFile* db, DxDir dir, int opno) {
    if (!dcheck(db, kNeedRead | kNeedIndex) || !dcurok(db) || !dxkeyok(db, opno))
        return -1;
    // A position found under one key means nothing in another key's order, so a changed keyno is
    // refused here.
    if (db->iblock >= 1 && db->ikey != db->keyno) {
        dseterr(kOpCheck, kDbNoPosition, nullptr, 0);
        db->current = -1;
        return -1;
    }
    return dxgot(db, user, dxstep(db, dir, opno), opno, kDbNotFound);
}

std::int32_t dfindni(void* user, DbFile* db) { return dxstepfind(user, db, kDxForward, kOpFindni); }
