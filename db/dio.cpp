// Record transfer between the data file, the record buffer and the
// caller's record, and the check every operation makes on its descriptor.
#include <cerrno>
#include <cstring>

#include "db/db.h"
#include "dos/dos.h"

DB_IDENT("dio", "1.3");

int dcheck(DbFile* db, int need) {
    DbFile* p = dbfiles;
    while (p != nullptr && p != db)
        p = p->next;
    if (p == nullptr) {
        dseterr(kOpCheck, kDbNotOpen, nullptr, 0);
        return 0;
    }
    std::int32_t saved = db->current;
    db->current = -1;   // stays so when the check fails
    if ((need & kNeedRead) != 0 && (db->mode & (kModeRead | kModeUpdate)) == 0) {
        dseterr(kOpCheck, kDbNoRead, db->name.get(), 0);
        return 0;
    }
    if ((need & kNeedWrite) != 0 && (db->mode & (kModeWrite | kModeUpdate | kModeAppend)) == 0) {
        dseterr(kOpCheck, kDbNoWrite, db->name.get(), 0);
        return 0;
    }
    if ((need & kNeedIndex) != 0 && !db_has_index(db)) {
        dseterr(kOpCheck, kDbNoIndex, db->name.get(), 0);
        return 0;
    }
    db->fd = dshfd(db->dshare);
    if (db->ishare != nullptr)
        db->ifd = dshfd(db->ishare);
    if (db->fd < 0 || (db->ishare != nullptr && db->ifd < 0)) {
        dseterr(kOpCheck, kDbNotOpen, nullptr, 0);
        return 0;
    }
    db->current = saved;
    return 1;
}

namespace {

// Byte position of record n, or -1 when n lies outside the file's records.
std::int64_t record_pos(const DbFile* db, std::int32_t n) {
    if (db->org == kOrgHashed && n > db->nrecs)
        return -1;
    if ((db->flags & kDbFlagRec0) == 0)
        return n < 1 ? -1 : static_cast<std::int64_t>(n - 1) * db->reclen;
    return n < 0 ? -1 : static_cast<std::int64_t>(n) * db->reclen;
}

}  // namespace

std::int64_t dseek(DbFile* db, std::int32_t n, bool reading) {
    std::int64_t pos = record_pos(db, n);
    if (pos < 0)
        return -1;
    if (reading && pos >= dos_filesize(db->fd))
        return -1;
    return pos;
}

int drdrec(DbFile* db, std::int32_t n) {
    const std::size_t len = static_cast<std::size_t>(db->reclen);
    std::int64_t pos = record_pos(db, n);
    // One read: nothing at all back means the position lies at or beyond the
    // end of the file, which is out of range like a bad number.
    ssize_t r = pos < 0 ? 0 : dos_pread(db->fd, db->recbuf.get(), len, pos);
    if (r == static_cast<ssize_t>(len))
        return 1;
    int err = r < 0 ? errno : 0;
    std::memset(db->recbuf.get(), 0, len);
    if (r == 0)
        dseterr(kOpRecord, kDbRange, nullptr, 0);
    else
        dseterr(kOpRecord, kDbShortIo, db->name.get(), err);
    return 0;
}

int dwrrec(DbFile* db, std::int32_t n) {
    const std::size_t len = static_cast<std::size_t>(db->reclen);
    std::int64_t pos = record_pos(db, n);
    if (pos < 0) {
        dseterr(kOpRecord, kDbRange, nullptr, 0);
        std::memset(db->recbuf.get(), 0, len);
        return 0;
    }
    ssize_t w = dos_pwrite(db->fd, db->recbuf.get(), len, pos);
    if (w != static_cast<ssize_t>(len)) {
        dseterr(kOpWrite, kDbShortIo, db->name.get(), w < 0 ? errno : 0);
        return 0;
    }
    return 1;
}

void dmove(DbFile* db, void* user, DbMoveDir dir) {
    auto* u = static_cast<unsigned char*>(user);
    unsigned char* rec = db->recbuf.get();
    auto copy = [dir](unsigned char* inrec, unsigned char* inuser, std::size_t n) {
        if (dir == kToRecord)
            movb(inrec, inuser, n);
        else
            movb(inuser, inrec, n);
    };
    if (!db->fieldlist) {
        copy(rec + db->dataoff, u, static_cast<std::size_t>(db->reclen - db->dataoff));
        return;
    }
    for (int i = 0; i < db->nfieldlist; ++i) {
        const DbListEntry& e = db->fieldlist[i];
        copy(rec + e.recpos, u + e.userpos, static_cast<std::size_t>(e.length));
    }
}

std::int32_t dgetrec(void* user, std::int32_t n, DbFile* db) {
    if (!dcheck(db, kNeedRead))
        return -1;
    std::memset(db->recbuf.get(), 0, static_cast<std::size_t>(db->reclen));
    db->valid = 0;
    if (!drdrec(db, n))
        return -1;
    return dtakerec(db, user, n);
}

std::int32_t dtakerec(DbFile* db, void* user, std::int32_t n) {
    if (db->recbuf[0] != 'a') {
        dseterr(kOpGetrec, kDbNotActive, nullptr, n);
        return -1;
    }
    dmove(db, user, kToUser);
    db->valid = 1;
    db->current = n;
    return n;
}
