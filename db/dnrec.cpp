// Counting the records of the data file.
#include "db/db.h"
#include "dos/dos.h"

DB_IDENT("dnrec", "1.1");

std::int32_t dnrec(DbFile* db) {
    if (!dcheck(db, 0))
        return -1;
    if (db->org == kOrgHashed)
        return db->nrecs;
    std::int64_t size = diofresh(db->dshare);
    if (size < 0) {
        dseterr(kOpCheck, kDbNotOpen, nullptr, 0);
        return -1;
    }
    std::int64_t n = (size + db->reclen - 1) / db->reclen;   // a partial record counts
    if ((db->flags & kDbFlagRec0) != 0 && n > 0)
        --n;
    db->nrecs = static_cast<std::int32_t>(n);
    return db->nrecs;
}
