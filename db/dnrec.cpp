// Counting the records of the data file.
#include "db/db.h"
#include "dos/dos.h"

DB_IDENT("dnrec", "1.2");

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

std::int32_t dnext(DbFile* db) {
    const std::int32_t n = dnrec(db);
    if (n < 0)
        return -1;
    // dnrec has just asked the size: this asks nothing.
    const bool partial = diofresh(db->dshare) % db->reclen != 0;
    // Record 0 of a file that reserves it is the anchor, never appended.
    return partial && n > 0 ? n : n + 1;
}
