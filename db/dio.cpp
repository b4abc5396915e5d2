// Record transfer between the data file, the record buffer and the
// caller's record, the check every operation makes on its descriptor, and
// the one place where the engine's records and index blocks reach the
// files.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "db/db.h"
#include "dos/dos.h"

DB_IDENT("dio", "1.4");

int dcheck(DbFile* db, int need) {
    dionewop();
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
    if (need != 0 && db->ishare == nullptr && db_has_index(db)) {
        dseterr(kOpCheck, kDbIndexLost, db->name.get(), -1);   // opened for the rebuild, without its index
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

// ---------------------------------------------------------------------------
// Transfers. A mapped read gives exactly what pread would: the bytes up to
// the end of the file (0 at or beyond it), or -1 with errno. The size last
// seen bounds the mapped reads; a read past it asks the host first, since
// another process may have grown the file. A file cut short by another
// process after it was mapped faults on the pages past its new end; the
// platform layer catches that, and the read is done again within the size
// the host now gives, so it comes up short as a pread would. (Bytes cut off
// within the new last page read as the zeros the host puts there.)

namespace {

// Mappings reach past the end of the file, so that a growing file is
// mapped again only now and then.
std::size_t maplen_for(std::int64_t size) {
    constexpr std::size_t kGrain = 1 << 16;
    std::size_t want = static_cast<std::size_t>(size) + static_cast<std::size_t>(size) / 2 + (1 << 20);
    return (want + kGrain - 1) / kGrain * kGrain;
}

int choose_how(const DbShared* f) {
    const char* v = std::getenv("TOLVANE_IO");
    if (v != nullptr && std::strcmp(v, "pread") == 0)
        return kIoPread;
    bool net = dos_cohere(f->fd);
    return net || (v != nullptr && std::strcmp(v, "coherent") == 0) ? kIoCoherent : kIoMap;
}

// The way the file is read and written, chosen at its first transfer or size.
int how_of(DbShared* f) {
    if (f->io.how == kIoUnknown)
        f->io.how = choose_how(f);
    return f->io.how;
}

// The mapping covers [0, end): true, or false when the file cannot be
// mapped (it is then read by pread from now on).
bool mapped_to(DbShared* f, std::int64_t end) {
    DbIo& io = f->io;
    if (io.map != nullptr && static_cast<std::size_t>(end) <= io.maplen)
        return true;
    std::size_t len = maplen_for(io.size > end ? io.size : end);
    io.map = io.map == nullptr ? dos_map(f->fd, len) : dos_remap(io.map, io.maplen, len);
    io.maplen = io.map == nullptr ? 0 : len;
    if (io.map == nullptr)
        io.how = kIoPread;
    return io.map != nullptr;
}

std::uint64_t g_op = 1;   // the operation under way

}  // namespace

DbIo::~DbIo() { dos_unmap(map, maplen); }

void dionewop() { ++g_op; }

std::int64_t diosize(DbShared* f) {
    std::int64_t size = how_of(f) == kIoCoherent ? dos_filesize_server(f->fd) : dos_filesize(f->fd);
    if (size >= 0) {
        f->io.size = size;
        f->io.asked = g_op;
        f->io.cuts = dos_cuts();
    }
    return size;
}

namespace {

// The size last seen still bounds the file: no cut of this process (an
// undone append) has been made since, which would leave the size past the
// end, and the mapping's last page reading as zeros there.
bool seen(const DbShared* f) { return f->io.size >= 0 && f->io.cuts == dos_cuts(); }

}  // namespace

std::int64_t dioknown(DbShared* f) { return seen(f) ? f->io.size : diosize(f); }

std::int64_t diofresh(DbShared* f) { return seen(f) && f->io.asked == g_op ? f->io.size : diosize(f); }

ssize_t dioread(DbShared* f, void* buf, std::size_t n, std::int64_t off) {
    DbIo& io = f->io;
    if (how_of(f) != kIoMap || off < 0)
        return dos_pread(f->fd, buf, n, off);
    const std::int64_t end = off + static_cast<std::int64_t>(n);
    std::int64_t size = dioknown(f);
    if (size >= 0 && size < end)
        size = diofresh(f);
    if (size < 0)
        return dos_pread(f->fd, buf, n, off);
    for (int tries = 0; tries < 3; ++tries) {
        std::size_t got = size <= off ? 0 : static_cast<std::size_t>((size < end ? size : end) - off);
        if (got > 0 && !mapped_to(f, off + static_cast<std::int64_t>(got)))
            return dos_pread(f->fd, buf, n, off);
        ssize_t r = dos_map_read(buf, got > 0 ? io.map + off : nullptr, got);
        if (r >= 0 || errno != EFAULT)
            return r;
        // Cut short after it was mapped: again within its size now.
        size = diosize(f);
        if (size < 0)
            break;
    }
    errno = EIO;
    return -1;
}

ssize_t diowrite(DbShared* f, const void* buf, std::size_t n, std::int64_t off) {
    how_of(f);   // a coherent handle is readied before its first write
    ssize_t w = dos_pwrite(f->fd, buf, n, off);
    if (w > 0 && f->io.size >= 0 && off + w > f->io.size)
        f->io.size = off + w;
    return w;
}

// ---------------------------------------------------------------------------
// Records.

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
    if (reading && pos >= diosize(db->dshare))
        return -1;
    return pos;
}

int drdrec(DbFile* db, std::int32_t n) {
    const std::size_t len = static_cast<std::size_t>(db->reclen);
    std::int64_t pos = record_pos(db, n);
    // One read: nothing at all back means the position lies at or beyond the
    // end of the file, which is out of range like a bad number.
    ssize_t r = pos < 0 ? 0 : dioread(db->dshare, db->recbuf.get(), len, pos);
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
    ssize_t w = diowrite(db->dshare, db->recbuf.get(), len, pos);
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
    // The record buffer is all the record read, or all zeros when the read
    // fails (drdrec zero-fills it then).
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
