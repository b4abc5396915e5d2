// Record transfer between the data file, the record buffer and the
// caller's record, the check every operation makes on its descriptor, and
// the one place where the engine's records and index blocks reach the
// files.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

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
    if (io.map == nullptr)
        io.writable = f->rw == 2;   // a handle open for writing takes stores
    io.map = io.map == nullptr ? dos_map(f->fd, len, io.writable) : dos_remap(io.map, io.maplen, len);
    io.maplen = io.map == nullptr ? 0 : len;
    if (io.map == nullptr)
        io.how = kIoPread;
    return io.map != nullptr;
}

// The operation under way: one clock for every open file, moved on by each
// operation of any descriptor, so that a size asked in an earlier operation
// is only seen, whichever descriptor asked it (a file is shared by every
// descriptor that names it).
std::uint64_t g_op = 1;

}   // namespace

DbIo::~DbIo() { dos_unmap(map, maplen); }

void dionewop() { ++g_op; }

std::int64_t diosize(DbShared* f) {
    std::int64_t size = how_of(f) == kIoCoherent ? dos_filesize_server(f->fd) : dos_offset_size(f->fd);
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

}   // namespace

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

namespace {

constexpr int kHeadLen = static_cast<int>(sizeof(DbIo::head));

bool head_held(const DbIo& io) { return io.headop == g_op && io.headcuts == dos_cuts(); }

}   // namespace

ssize_t dioreadhead(DbShared* f, void* buf, std::size_t n, std::int64_t off) {
    DbIo& io = f->io;
    // Through a mapping the block is read in place; every way by call
    // keeps the copy.
    if (how_of(f) == kIoMap || off < 0 || off + static_cast<std::int64_t>(n) > kHeadLen)
        return dioread(f, buf, n, off);
    if (!head_held(io)) {
        ssize_t r = dos_pread(f->fd, io.head, sizeof io.head, 0);
        if (r < 0)
            return r;
        io.headlen = static_cast<int>(r);
        io.headop = g_op;
        io.headcuts = dos_cuts();
    }
    std::int64_t got = std::min<std::int64_t>(static_cast<std::int64_t>(n), io.headlen - off);
    if (got <= 0)
        return 0;
    std::memcpy(buf, io.head + off, static_cast<std::size_t>(got));
    return static_cast<ssize_t>(got);
}

namespace {

// A write of [off, off + n) goes through the mapping: the file is read
// through one that takes stores, and the bytes lie within the size seen,
// which this operation's reads of them have found there (a file cut short
// since by another process faults, and the store is a failed write).
// Whatever extends the file stays pwrite, so that the file's size counts
// what was written.
bool can_store(DbShared* f, std::int64_t off, std::size_t n) {
    const DbIo& io = f->io;
    return io.how == kIoMap && io.writable && n > 0 && off >= 0 && seen(f) &&
           off + static_cast<std::int64_t>(n) <= io.size && mapped_to(f, off + static_cast<std::int64_t>(n));
}

ssize_t store(DbShared* f, const void* buf, std::size_t n, std::int64_t off) {
    f->io.stored = true;   // even a failed store may have stored a part
    return dos_map_store(f->io.map + off, buf, n);
}

void written(DbShared* f, const void* buf, std::int64_t off, ssize_t w);

ssize_t call_write(DbShared* f, const void* buf, std::size_t n, std::int64_t off) {
    how_of(f);   // a coherent handle is readied before its first write
    ssize_t w = dos_pwrite(f->fd, buf, n, off);
    written(f, buf, off, w);
    return w;
}

}   // namespace

const unsigned char* diomapped(DbShared* f, std::int64_t off, std::size_t n) {
    const DbIo& io = f->io;
    if (io.how != kIoMap || off < 0 || !seen(f) || off + static_cast<std::int64_t>(n) > io.size ||
        !mapped_to(f, off + static_cast<std::int64_t>(n)))
        return nullptr;
    return io.map + off;
}

ssize_t diowrite(DbShared* f, const void* buf, std::size_t n, std::int64_t off) {
    return can_store(f, off, n) ? store(f, buf, n, off) : call_write(f, buf, n, off);
}

namespace {

void settle_all_at_exit() {
    for (DbShared* e = dbshared; e != nullptr; e = e->next)
        diosettle(e);
}

void set_times(DbShared* f, std::int64_t now) {
    f->io.stored = false;
    f->io.touched = now;
    dos_touch(f->fd);
}

}   // namespace

void diotouch(DbShared* f) {
    if (f == nullptr || !f->io.stored)
        return;
    std::int64_t now = dos_coarse_ns();
    if (now - f->io.touched >= kDioTouchGapNs) {
        set_times(f, now);
        return;
    }
    // Due: a file still open at exit has its times set then.
    static const bool registered = std::atexit(settle_all_at_exit) == 0;
    (void)registered;
}

void diosettle(DbShared* f) {
    if (f != nullptr && f->io.stored)
        set_times(f, dos_coarse_ns());
}

DioTouchAtEnd::~DioTouchAtEnd() {
    diotouch(db->dshare);
    diotouch(db->ishare);
}

namespace {

// What a call wrote: the size seen, and the copy of the first block.
void written(DbShared* f, const void* buf, std::int64_t off, ssize_t w) {
    DbIo& io = f->io;
    if (w > 0 && io.size >= 0 && off + w > io.size)
        io.size = off + w;
    if (off < kHeadLen && head_held(io)) {
        if (w < 0) {
            io.headop = 0;   // what the file holds there is not known now
        } else {
            std::int64_t end = std::min<std::int64_t>(off + w, kHeadLen);
            if (end > off)
                std::memcpy(io.head + off, buf, static_cast<std::size_t>(end - off));
            // Bytes between the copy's end and a write past it read as zeros.
            if (end > io.headlen) {
                if (off > io.headlen)
                    std::memset(io.head + io.headlen, 0, static_cast<std::size_t>(off - io.headlen));
                io.headlen = static_cast<int>(end);
            }
        }
    }
}

}   // namespace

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

// A record written by pwrite within one page is all or nothing against a
// kill; a store through the mapping is many instructions, which a kill can
// stop half way. A torn record (an active one of mixed contents, or a
// deleted one still holding data, which the index rebuild does not clear)
// would be damage of the data file, so a record is stored through the
// mapping only when all that changes lies in one aligned 8-byte word, which
// one instruction stores (the free-record anchor's link, a status byte);
// any other record write is a call.
ssize_t write_record(DbShared* f, const unsigned char* rec, std::size_t len, std::int64_t pos) {
    if (!can_store(f, pos, len))
        return call_write(f, rec, len, pos);
    // What the record holds now, with the rest of the aligned words it
    // lies in (within the file): one read from the mapping.
    const std::int64_t lo = pos & ~std::int64_t{7};
    const std::int64_t hi =
        std::min<std::int64_t>((pos + static_cast<std::int64_t>(len) + 7) & ~std::int64_t{7}, f->io.size);
    if (!mapped_to(f, hi))
        return call_write(f, rec, len, pos);
    std::vector<unsigned char>& was = f->io.words;
    was.resize(static_cast<std::size_t>(hi - lo));
    if (dos_map_read(was.data(), f->io.map + lo, was.size()) != static_cast<ssize_t>(was.size()))
        return -1;
    const unsigned char* old = was.data() + (pos - lo);
    std::size_t first = 0, last = len;
    while (first < len && old[first] == rec[first])
        ++first;
    if (first == len)
        return static_cast<ssize_t>(len);   // nothing changes
    while (old[last - 1] == rec[last - 1])
        --last;
    const std::int64_t word = (pos + static_cast<std::int64_t>(first)) & ~std::int64_t{7};
    if (word != ((pos + static_cast<std::int64_t>(last) - 1) & ~std::int64_t{7}) || word + 8 > hi)
        return call_write(f, rec, len, pos);
    unsigned char w[8];
    std::memcpy(w, was.data() + (word - lo), sizeof w);
    for (std::size_t i = first; i < last; ++i)
        w[pos + static_cast<std::int64_t>(i) - word] = rec[i];
    std::uint64_t v;
    std::memcpy(&v, w, sizeof v);
    f->io.stored = true;
    if (dos_map_store_word(f->io.map + word, v) != 8)
        return -1;
    return static_cast<ssize_t>(len);
}

}   // namespace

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
    ssize_t w = write_record(db->dshare, db->recbuf.get(), len, pos);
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
