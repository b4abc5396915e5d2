// Making a given record current, positioned in its key's order.
#include "db/dx.h"

DB_IDENT("dsetpos", "1.3");

std::int32_t dsetpos(std::int32_t n, int k, DbFile* db) {
    if (!dcheck(db, kNeedRead))
        return -1;
    if (n == 0)
        n = db->current;
    std::int32_t nrecs = dnrec(db);
    if (nrecs < 0)
        return -1;
    if (n < 0 || n > nrecs) {
        dseterr(kOpSetpos, kDbRange, nullptr, 0);
        return -1;
    }
    if (k < 0 || k > db->nkeys) {
        dseterr(kOpSetpos, kDbBadKey, nullptr, 0);
        return -1;
    }
    dseti(k, db);   // a file without that index still gets its record
    if (!drdrec(db, n))
        return -1;
    if (db->recbuf[0] != 'a') {
        dseterr(kOpSetpos, kDbNotActive, nullptr, n);
        return -1;
    }
    if (db->org == kOrgHashed) {
        // Along the probe sequence (key 0) or the index (key k): the
        // record's own key leads to it. A sound file reaches it within
        // nrecs steps; a damaged one must not keep the walk going.
        std::int32_t r = dloc(db, k, kLocFirst);
        for (std::int32_t steps = 0; r > 0 && r != n && steps <= nrecs; ++steps)
            r = dloc(db, k, kLocNext);
        if (r == kDxFail)
            return -1;
        if (r != n) {
            dseterr(kOpSetpos, kDbNotFound, nullptr, 0);
            return -1;
        }
    } else if (db->org == kOrgIndexed) {
        unsigned char e[kDbBlockSize];
        dxmakeentry(db, k, db->recbuf.get(), n, e);
        std::int32_t r = dxfind(db, e, kDxFirstNotLess, kOpSetpos);
        if (r == kDxFail)
            return -1;
        if (r != n) {
            dseterr(kOpSetpos, kDbNotFound, nullptr, 0);
            return -1;
        }
    }
    db->current = n;
    db->valid = 1;
    return n;
}
