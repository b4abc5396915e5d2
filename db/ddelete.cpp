// Deleting the current record: its keys, the deleted mark or the
// free-record chain, and the clean-up of a linear probe chain's end.
#include <cstring>
#include <vector>

#include "db/dx.h"

DB_IDENT("ddelete", "1.5");

namespace {

using Image = std::vector<unsigned char>;
using Write = DbScratch::Write;   // its image lives until the delete returns

// Writes img as record n; remembers n's image before for the undo.
bool put(DbFile* db, std::int32_t n, const Image& img, const Image& before, std::vector<Write>& done) {
    std::memcpy(db->recbuf.get(), img.data(), img.size());
    if (!dwrrec(db, n))
        return false;
    done.push_back({n, &before});
    return true;
}

// A slot of a linear probe chain to empty, with its image.
struct Slot {
    std::int32_t n;
    Image before;
};

// Puts back the records written and the record's keys; the error of the
// failure stays.
std::int32_t undo(DbFile* db, const Image& active, std::vector<Write>& done) {
    DxKeepError keep;
    for (auto w = done.rbegin(); w != done.rend(); ++w) {
        std::memcpy(db->recbuf.get(), w->before->data(), w->before->size());
        dwrrec(db, w->n);
    }
    std::memcpy(db->recbuf.get(), active.data(), active.size());
    dxaddkeys(db);
    return -1;
}

}   // namespace

int dxcurrec(DbFile* db, int opno) {
    std::int32_t r = db->current;
    if (db->valid == 0) {
        dseterr(opno, kDbNoCurrent, nullptr, 0);
        return 0;
    }
    // Record 0 of a file with a free-record chain is the chain's anchor.
    bool anchor = r == 0 && (db->flags & kDbFlagRec0) != 0 && db->org != kOrgHashed;
    if (!anchor && !drdrec(db, r))
        return 0;
    if (anchor || db->recbuf[0] != 'a') {
        dseterr(opno, kDbNotActive, nullptr, 0);
        return 0;
    }
    return 1;
}

std::int32_t ddelete(DbFile* db) {
    if (!dcheck(db, kNeedWrite))
        return -1;
    DioTouchAtEnd touch{db};
    std::int32_t r = db->current;
    bool chain = (db->flags & kDbFlagRec0) != 0 && db->org != kOrgHashed;
    if (!dxcurrec(db, kOpDelete))
        return -1;
    unsigned char* rec = db->recbuf.get();
    const std::size_t len = static_cast<std::size_t>(db->reclen);
    DbScratch& im = dbscratch(db);   // the images, kept for their capacity
    Image& active = im.active;
    active.assign(rec, rec + len);
    if (!dxdelkeys(db))
        return -1;

    std::vector<Write>& done = im.done;
    done.clear();
    Image& gone = im.gone;
    gone.assign(len, 0);
    gone[0] = 'd';
    if (chain) {
        // r links to the old head and becomes the head.
        if (!drdrec(db, 0))
            return undo(db, active, done);
        Image& anchor = im.anchor;
        anchor.assign(rec, rec + len);
        std::int32_t head = anchor[0] == 'a' ? get_le32s(anchor.data() + db->dataoff) : 0;
        put_le32(gone.data() + db->dataoff, static_cast<std::uint32_t>(head));
        Image& newanchor = im.newanchor;
        newanchor.assign(len, 0);
        newanchor[0] = 'a';
        put_le32(newanchor.data() + db->dataoff, static_cast<std::uint32_t>(r));
        if (!put(db, r, gone, active, done) || !put(db, 0, newanchor, anchor, done))
            return undo(db, active, done);
        db->valid = 0;
        return r;
    }

    // A linear probe chain that ends right after r no longer needs the
    // deleted slots at its end: they become empty. Only hashed files have
    // probe chains.
    std::vector<Slot> empty;   // slots to empty, with their images
    if (db->org == kOrgHashed && db->probe == kProbeLinear) {
        std::int32_t s = r == db->nrecs ? 1 : r + 1;
        if (!drdrec(db, s)) {
            derror();   // a slot s beyond the end of the file is no error
        } else if (rec[0] == 0) {
            empty.push_back({r, active});
            for (std::int32_t j = r;;) {
                j = j == 1 ? db->nrecs : j - 1;
                if (j == r)
                    break;
                if (!drdrec(db, j)) {
                    // A slot past the end of the file is empty: the walk
                    // ends there like at any slot not deleted.
                    if (dberr.code != kDbRange)
                        return undo(db, active, done);
                    derror();
                    break;
                }
                if (rec[0] != 'd')
                    break;
                empty.push_back({j, Image(rec, rec + len)});
            }
        }
    }
    if (empty.empty()) {
        if (!put(db, r, gone, active, done))
            return undo(db, active, done);
    } else {
        Image& zero = im.zero;
        zero.assign(len, 0);
        for (const Slot& w : empty)
            if (!put(db, w.n, zero, w.before, done))
                return undo(db, active, done);
    }
    db->valid = 0;
    return r;
}
