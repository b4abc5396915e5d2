// The locate routine: the search for a key value along a file's own order
// (a sequential scan, the probe sequence of a hashed file) or along an
// index, noting the first deleted record met.
#include <cstring>

#include "db/dx.h"

DB_IDENT("dloc", "1.3");

namespace {

// Home slot of a hashed file. Unsigned arithmetic: every value of h,
// including the most negative, has a defined magnitude.
std::int32_t home_slot(const DbFile* db, const unsigned char* key, int len) {
    std::uint32_t h = 0;
    for (int i = 0; i < len; ++i) {
        std::uint32_t c = key[i] & 0x7Fu;
        if (db->hashfn == 0)
            h = 2 * h + c;
        else if (db->hashfn == 2)
            h = ((h << 5) | (h >> 27)) ^ c;
        else
            h = 0;
    }
    std::uint32_t mag = static_cast<std::int32_t>(h) < 0 ? 0u - h : h;
    return static_cast<std::int32_t>(mag % static_cast<std::uint32_t>(db->nrecs)) + 1;
}

int keylen_of(const DbFile* db, int k) {
    int len = 4;
    const DbKeyPart* parts = &db->keyparts[k * kDbKeyParts];
    for (int j = 0; j < kDbKeyParts && parts[j].length >= 1; ++j)
        len += parts[j].length;
    return len;
}

bool by_index(const DbFile* db, int k) { return k >= 1 || db->org == kOrgIndexed; }

// One step along the search's order; false with the error recorded when
// an index step fails.
bool advance(DbFile* db, int k) {
    if (by_index(db, k)) {
        std::int32_t r = dxstep(db, kDxForward, kOpLocate);
        if (r == kDxFail)
            return false;
        db->current = r;   // 0 or less at the end: fails to read
    } else if (db->org == kOrgHashed) {
        std::int64_t s = db->current;
        if (db->probe == kProbeQuadratic) {
            s = (s + db->pincr - 1) % db->nrecs + 1;
            db->pincr += 2;
        } else {
            s = s % db->nrecs + 1;
        }
        db->current = static_cast<std::int32_t>(s);
        ++db->pcount;
    } else {
        ++db->current;
    }
    return true;
}

}   // namespace

std::int32_t dloc(DbFile* db, int k, DbLocMode mode) {
    std::int32_t deleted;
    return dloc(db, k, mode, deleted);
}

std::int32_t dloc(DbFile* db, int k, DbLocMode mode, std::int32_t& deleted) {
    deleted = -1;   // also when the search cannot start
    unsigned char key[kDbBlockSize];
    int len = keylen_of(db, k);
    dxmakeentry(db, k, db->recbuf.get(), 0, key);
    if (by_index(db, k) && (db->keyno != k || db->curparts == nullptr))
        dselkey(db, k);
    if (mode == kLocFirst) {
        db->pcount = 0;
        db->pincr = 1;
        if (k == 0 && db->org == kOrgHashed) {
            db->current = home_slot(db, key + 4, len - 4);
        } else if (k == 0 && db->org == kOrgSequential) {
            db->current = 1;
        } else if (by_index(db, k)) {
            std::int32_t r = dxfind(db, key, kDxFirstNotLess, kOpLocate);
            if (r == kDxFail)
                return kDxFail;
            db->current = r;
        } else {
            return -1;
        }
    } else if (!advance(db, k)) {
        return kDxFail;
    }
    derror();

    bool found = false;
    unsigned char got[kDbBlockSize];
    for (;;) {
        if (!drdrec(db, db->current)) {
            // Only a record beyond the end (or no record at all) is empty;
            // any other failure must not read as a free slot.
            if (dberr.code != kDbRange)
                return kDxFail;
            break;
        }
        unsigned char status = db->recbuf[0];
        if (status == 0)
            break;
        if (status == 'd') {
            if (deleted == -1)
                deleted = db->current;
        } else {
            dxmakeentry(db, k, db->recbuf.get(), 0, got);
            if (std::memcmp(got + 4, key + 4, static_cast<std::size_t>(len - 4)) == 0) {
                found = true;
                break;
            }
            if (db->org == kOrgIndexed)
                break;
        }
        if (db->plimit > 0 && db->pcount >= db->plimit)
            break;
        if (!advance(db, k))
            return kDxFail;
    }
    if (db->plimit > 0 && db->pcount >= db->plimit) {
        dseterr(kOpLocate, kDbFull, nullptr, 0);
        return -1;
    }
    return found ? db->current : -1;
}
