// Selecting the current key.
#include "db/dx.h"

DB_IDENT("dseti", "1.3");

int dseti(int k, DbFile* db) {
    if (!dcheck(db, kNeedIndex))
        return -1;
    // Until a key is selected again, no index operation has a key to use.
    db->curparts = nullptr;
    if (k == 0 && db->org != kOrgIndexed) {
        dseterr(kOpSeti0, kDbKey0NotIndexed, nullptr, 0);
        return -1;
    }
    if (k < 0 || k > db->nkeys) {
        dseterr(kOpSetiKey, kDbBadKey, nullptr, 0);
        return -1;
    }
    return dselkey(db, k);
}

int dxkeyok(DbFile* db, int opno) {
    if (db->curparts != nullptr)
        return 1;
    dseterr(opno, kDbBadKey, nullptr, 0);
    db->current = -1;
    return 0;
}
