// Finding a record by the exact value of key 0.
#include <cstring>

#include "db/dx.h"

DB_IDENT("dfindk", "1.4");

std::int32_t dfindk(void* user, DbFile* db) {
    if (!dcheck(db, kNeedRead))
        return -1;
    if (db->org == kOrgIndexed && (db->keyno != 0 || db->curparts == nullptr))
        dselkey(db, 0);   // key 0 stays current
    std::memset(db->recbuf.get(), 0, static_cast<std::size_t>(db->reclen));
    dmove(db, static_cast<const void*>(user));
    db->valid = 0;
    std::int32_t r = dloc(db, 0, kLocFirst);
    // The locate routine has just read the record: it is in the buffer.
    if (r >= 0)
        return dtakerec(db, user, r);
    if (r != kDxFail)
        dseterr(kOpFindk, kDbNotFound, nullptr, 0);
    db->current = -1;
    return -1;
}
