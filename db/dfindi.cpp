// The first record whose key is not less than the caller's.
#include <cstring>

#include "db/dx.h"

DB_IDENT("dfindi", "1.2");

std::int32_t dxgot(DbFile* db, void* user, std::int32_t r, int opno, int code) {
    if (r > 0)
        return dgetrec(user, r, db);
    if (r != kDxFail)
        dseterr(opno, code, nullptr, 0);
    db->current = -1;
    return -1;
}

std::int32_t dfindi(void* user, DbFile* db) {
    if (!dcheck(db, kNeedRead | kNeedIndex) || !dxkeyok(db, kOpFindi))
        return -1;
    std::memset(db->recbuf.get(), 0, static_cast<std::size_t>(db->reclen));
    dmove(db, static_cast<const void*>(user));
    // Record number 0 finds the first of several equal keys.
    unsigned char e[kDbBlockSize];
    dxmakeentry(db, db->keyno, db->recbuf.get(), 0, e);
    return dxgot(db, user, dxfind(db, e, kDxFirstNotLess, kOpFindi), kOpFindi, kDbNotFound);
}
