// Adding a record: choosing its number, writing it, adding its keys.
//
// The record is written before its index entries. A kill between the two
// leaves an active record without (some of) its entries, which the index
// rebuild repairs; entries written first would name a record number that
// is still free, and the next insert would take that number and inherit
// the stale entries.
#include <cstring>
#include <vector>

#include "db/dx.h"
#include "dos/dos.h"

DB_IDENT("dinsert", "1.7");

namespace {

// The anchor as it was before a record was taken off the free-record
// chain, to put back when the insert fails later; or an empty anchor to
// write once the record is stored (a failed insert then leaves the file
// as it was).
struct Anchor {
    bool taken = false;
    bool empty_due = false;
    bool no_anchor = false;   // the file had no whole record 0
    std::vector<unsigned char> before;
    std::vector<unsigned char> reused;   // the deleted record taken off the chain
};

// Sequential and indexed files: append, or reuse the head of the
// free-record chain. Leaves current = the result; -1 on failure.
std::int32_t new_record(DbFile* db, Anchor& a) {
    const std::int32_t next = dnext(db);
    if (next < 0)
        return -1;
    const std::int32_t n = db->nrecs;
    db->current = next;
    if ((db->flags & kDbFlagRec0) == 0)
        return next;
    unsigned char* rec = db->recbuf.get();
    if (!drdrec(db, 0)) {
        // No record 0 yet is normal, and so is one cut short while the file
        // has no other record (there is no chain to lose). An unreadable
        // anchor of a file with records is not: an empty anchor written over
        // it would drop the chain.
        if (dberr.code != kDbRange && n > 0)
            return -1;
        a.empty_due = true;
        a.no_anchor = true;
        return next;
    }
    if (rec[0] != 'a')
        return next;
    std::int32_t h = get_le32s(rec + db->dataoff);
    if (h < 1 || h > n) {
        a.empty_due = true;
        return next;
    }
    std::vector<unsigned char> anchor(rec, rec + db->reclen);
    if (!drdrec(db, h))
        return -1;   // never reuse a record that could not be looked at
    if (rec[0] == 'a') {
        a.empty_due = true;   // the chain is damaged
        return next;
    }
    std::vector<unsigned char> reused(rec, rec + db->reclen);
    // Record h's link becomes the head.
    rec[0] = 'a';
    if (!dwrrec(db, 0))
        return next;   // h stays on the chain; the record is appended
    a.taken = true;
    a.before = std::move(anchor);
    a.reused = std::move(reused);
    db->current = h;
    return h;
}

// Hashed files: the slot where the probe sequence for key 0 ends, or the
// first deleted slot before it when deleted slots are reused. deleted: the
// first deleted slot the last search step met, -1 none.
std::int32_t hashed_slot(DbFile* db, const void* user, std::int32_t& deleted) {
    std::memset(db->recbuf.get(), 0, static_cast<std::size_t>(db->reclen));
    dmove(db, user);
    bool reuse = (db->flags & kDbFlagRec0) != 0;
    std::int32_t r = dloc(db, 0, kLocFirst, deleted);
    while (r > 0 && !(reuse && deleted != -1))
        r = dloc(db, 0, kLocNext, deleted);
    if (r == kDxFail)
        return -1;
    if (derror() == kDbFull) {
        dseterr(kOpInsert, kDbFull, nullptr, 0);
        return -1;
    }
    if (reuse && deleted != -1)
        db->current = deleted;
    return db->current;
}

void restore_anchor(DbFile* db, const Anchor& a) {
    if (!a.taken)
        return;
    std::memcpy(db->recbuf.get(), a.before.data(), a.before.size());
    dwrrec(db, 0);
}

}   // namespace

std::int32_t dinsert(const void* user, DbFile* db) {
    if (!dcheck(db, kNeedWrite))
        return -1;
    DioTouchAtEnd touch{db};
    if (db->org != kOrgSequential && db->org != kOrgHashed && db->org != kOrgIndexed) {
        dseterr(kOpInsert, kDbBadDict, db->name.get(), db->org);
        return -1;
    }
    Anchor a;
    bool deleted_slot = db->org == kOrgHashed && (db->flags & kDbFlagRec0) != 0;
    std::int32_t deleted = -1;
    std::int32_t r = db->org == kOrgHashed ? hashed_slot(db, user, deleted) : new_record(db, a);
    if (r < 0)
        return -1;
    deleted_slot = deleted_slot && deleted == r;
    unsigned char* rec = db->recbuf.get();
    const std::size_t len = static_cast<std::size_t>(db->reclen);
    std::memset(rec, 0, len);
    dmove(db, user);
    rec[0] = 'a';
    std::vector<unsigned char>& image = dbscratch(db).image;
    image.assign(rec, rec + len);
    // What record r was, for the undo: the deleted record taken off the
    // chain, a deleted or empty slot inside a hashed file, or nothing (an
    // append, or a slot beyond the end of a hashed file). An append starts
    // where the file's whole records end, except the first one of a file whose record 0
    // is reserved; that one and a hashed file need the size.
    const bool hashed = db->org == kOrgHashed;
    const bool sized = hashed || a.no_anchor;
    const std::int64_t size = sized ? diofresh(db->dshare) : -1;   // asked once an operation
    if (!dwrrec(db, r) || !dxaddkeys(db)) {
        DxKeepError keep;
        std::int64_t pos = static_cast<std::int64_t>(r - ((db->flags & kDbFlagRec0) != 0 ? 0 : 1)) * db->reclen;
        if (a.taken) {
            std::memcpy(rec, a.reused.data(), len);
            dwrrec(db, r);
        } else if (hashed && size >= 0 && pos < size) {
            std::memset(rec, 0, len);
            if (deleted_slot)
                rec[0] = 'd';
            dwrrec(db, r);
        } else {
            std::int64_t end = sized ? size : pos;
            if (end >= 0 && dos_offset_size(db->fd) > end)
                dos_truncate(db->fd, end);
        }
        restore_anchor(db, a);
        std::memcpy(rec, image.data(), len);
        return -1;
    }
    if (a.empty_due) {
        std::memset(rec, 0, len);
        dwrrec(db, 0);   // a failed anchor write does not stop the insert
        std::memcpy(rec, image.data(), len);
    }
    db->valid = 1;
    return r;
}

namespace {

// Cuts the file back to the first i records of a run written at pos0.
void cut_run(DbFile* db, std::int64_t pos0, int i) {
    const std::int64_t end = pos0 + static_cast<std::int64_t>(i) * db->reclen;
    if (dos_offset_size(db->fd) > end)
        dos_truncate(db->fd, end);
}

// Writes k records, the i-th from users + i * stride, as active records in
// one write at pos0 (records in order from there): the number written
// whole. The records before their entries, as every insert writes them. A
// write cut short (a full disk) keeps its whole records, and a part of a
// record after them is cut off again. run holds the images afterwards.
int write_run(const unsigned char* users, std::size_t stride, int k, DbFile* db, std::int64_t pos0,
              std::vector<unsigned char>& run) {
    unsigned char* rec = db->recbuf.get();
    const std::size_t len = static_cast<std::size_t>(db->reclen);
    run.assign(static_cast<std::size_t>(k) * len, 0);
    for (int i = 0; i < k; ++i) {
        std::memset(rec, 0, len);
        dmove(db, users + static_cast<std::size_t>(i) * stride);
        rec[0] = 'a';
        std::memcpy(run.data() + static_cast<std::size_t>(i) * len, rec, len);
    }
    const ssize_t w = diowrite(db->dshare, run.data(), run.size(), pos0);
    const int whole = w < 0 ? 0 : static_cast<int>(static_cast<std::size_t>(w) / len);
    if (whole < k)
        cut_run(db, pos0, whole);
    return whole;
}

// One run of dinsertn: the records from `done` on appended in one write,
// then given their keys one after the other; done counts those stored.
// Appends only: when the next insert would reuse a deleted record, write
// the anchor (the first record of a file that reserves record 0, or a
// damaged chain) or take a hashed slot, the run stores nothing and that
// insert goes the ordinary way. False on a failure: the records before it
// stay stored, the one that failed and those after it are cut off again
// (they have no keys yet).
bool append_run(const unsigned char* users, std::size_t stride, int count, DbFile* db, int& done) {
    if (!dcheck(db, kNeedWrite))
        return false;
    DioTouchAtEnd touch{db};
    if (db->org != kOrgSequential && db->org != kOrgIndexed)
        return true;
    const std::int32_t r0 = dnext(db);
    if (r0 < 0)
        return false;
    unsigned char* rec = db->recbuf.get();
    if ((db->flags & kDbFlagRec0) != 0 && (!drdrec(db, 0) || rec[0] == 'a')) {
        derror();   // an anchor that cannot be read is the ordinary insert's to report
        return true;
    }
    const std::size_t len = static_cast<std::size_t>(db->reclen);
    const std::int64_t pos0 = dseek(db, r0, false);
    if (pos0 < 0)
        return true;
    std::vector<unsigned char>& run = dbscratch(db).run;   // kept for its capacity
    const int k = count - done;
    const int whole = write_run(users + static_cast<std::size_t>(done) * stride, stride, k, db, pos0, run);
    for (int i = 0; i < whole; ++i) {
        std::memcpy(rec, run.data() + static_cast<std::size_t>(i) * len, len);
        db->current = r0 + i;
        if (!dxaddkeys(db)) {
            DxKeepError keep;
            const int err = errno;
            cut_run(db, pos0, i);
            std::memcpy(rec, run.data() + static_cast<std::size_t>(i) * len, len);
            errno = err;
            return false;
        }
        ++done;
        db->valid = 1;
    }
    return true;
}

}   // namespace

int dinsertn(const void* users, std::size_t stride, int count, DbFile* db) {
    const auto* u = static_cast<const unsigned char*>(users);
    int done = 0;
    while (done < count) {
        const int before = done;
        if (!append_run(u, stride, count, db, done))
            return done;
        if (done == before) {
            if (dinsert(u + static_cast<std::size_t>(done) * stride, db) < 0)
                return done;
            ++done;
        }
    }
    return done;
}

int dappendn(const void* users, std::size_t stride, int count, DbFile* db, std::int32_t* first) {
    if (!dcheck(db, kNeedWrite))
        return 0;
    DioTouchAtEnd touch{db};
    if (db->org != kOrgSequential && db->org != kOrgIndexed) {
        dseterr(kOpInsert, kDbBadDict, db->name.get(), db->org);
        return 0;
    }
    const std::int32_t r0 = dnext(db);
    if (r0 < 0)
        return 0;
    const std::int32_t n = db->nrecs;
    const std::int64_t pos0 = dseek(db, r0, false);
    if (pos0 < 0)
        return 0;
    if (first != nullptr)
        *first = r0;
    std::vector<unsigned char>& run = dbscratch(db).run;   // kept for its capacity
    const int whole = write_run(static_cast<const unsigned char*>(users), stride, count, db, pos0, run);
    if (whole < count) {
        dseterr(kOpWrite, kDbShortIo, db->name.get(), errno);
        return whole;
    }
    unsigned char* rec = db->recbuf.get();
    // The first records of a file that reserves record 0: an anchor there
    // names no record of the file, and goes empty as the insert leaves it.
    if (n == 0 && whole > 0 && (db->flags & kDbFlagRec0) != 0) {
        if (drdrec(db, 0) && rec[0] == 'a') {
            std::memset(rec, 0, static_cast<std::size_t>(db->reclen));
            dwrrec(db, 0);   // a failed anchor write does not stop the insert
        }
        derror();
    }
    db->current = r0 + whole - 1;
    db->valid = 0;
    return whole;
}

int dindexn(std::int32_t from, int count, DbFile* db) {
    if (!dcheck(db, kNeedWrite))
        return 0;
    DioTouchAtEnd touch{db};
    int done = 0;
    for (; done < count; ++done) {
        db->current = from + done;
        if (!drdrec(db, db->current))
            break;
        if (db->recbuf[0] != 'a') {
            dseterr(kOpInsert, kDbNotActive, db->name.get(), db->current);
            break;
        }
        if (!dxaddkeys(db))
            break;
    }
    db->valid = 0;
    return done;
}
