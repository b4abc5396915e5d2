// Rewriting the current record with the caller's values.
#include <cstring>
#include <vector>

#include "db/dx.h"

DB_IDENT("dupdate", "1.3");

std::int32_t dupdate(const void* user, DbFile* db) {
    if (!dcheck(db, kNeedWrite))
        return -1;
    DioTouchAtEnd touch{db};
    std::int32_t r = db->current;
    if (!dxcurrec(db, kOpUpdate))
        return -1;
    unsigned char* rec = db->recbuf.get();
    const std::size_t len = static_cast<std::size_t>(db->reclen);
    std::vector<unsigned char> stored(rec, rec + len);
    // The prefix, and with a field list every byte outside it, keep their
    // stored values.
    dmove(db, user);
    std::vector<unsigned char> image(rec, rec + len);
    unsigned char was[kDbBlockSize], now[kDbBlockSize];
    dxmakeentry(db, 0, stored.data(), r, was);
    dxmakeentry(db, 0, image.data(), r, now);
    int keylen0 = 4;
    for (int j = 0; j < kDbKeyParts && db->keyparts[j].length >= 1; ++j)
        keylen0 += db->keyparts[j].length;
    if (std::memcmp(was, now, static_cast<std::size_t>(keylen0)) != 0) {
        std::memcpy(rec, stored.data(), len);
        dseterr(kOpUpdate, kDbKeyChange, nullptr, 0);
        return -1;
    }
    if (!dxupdkeys(db, stored.data(), image.data())) {
        std::memcpy(rec, stored.data(), len);
        return -1;
    }
    std::memcpy(rec, image.data(), len);
    if (!dwrrec(db, r)) {
        // The record keeps its old values, so its entries must too.
        DxKeepError keep;
        dxupdkeys(db, image.data(), stored.data());
        std::memcpy(rec, stored.data(), len);
        return -1;
    }
    return r;
}
