// The index rebuild (see db/reindex.h).
#include "db/reindex.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "db/dx.h"
#include "db/scanread.h"
#include "dos/dos.h"

DB_IDENT("reindex", "1.3");

namespace {

// sys: the system's reason of a failed block transfer (0: none known).
std::string engine_error(const std::string& what, int sys = 0) {
    const int code = derror();
    const char* words = dberrwords(code);
    return what + " (error " + std::to_string(code) + (words != nullptr ? std::string(", ") + words : "") +
           (sys != 0 ? std::string(": ") + std::strerror(sys) : "") + ")";
}

std::string host_error(const std::string& what) { return what + ": " + std::strerror(errno); }

// Links the deleted records that the free-record chain misses onto it:
// each relinked record first (pointing at the head so far), the anchor
// last, so an interrupted relink leaves them off the chain as before.
void relink(DbFile* db, const std::vector<std::int32_t>& deleted, DbReindexResult& res) {
    const std::size_t len = static_cast<std::size_t>(db->reclen);
    unsigned char* rec = db->recbuf.get();
    std::int32_t n = db->nrecs;
    std::vector<char> on(static_cast<std::size_t>(n) + 1, 0);
    std::int32_t head = 0;
    if (drdrec(db, 0) && rec[0] == 'a') {
        head = get_le32s(rec + db->dataoff);
        for (std::int32_t h = head; h != 0;) {
            if (h < 1 || h > n || on[static_cast<std::size_t>(h)] != 0 || !drdrec(db, h) || rec[0] != 'd') {
                res.chain_damaged = true;
                return;
            }
            on[static_cast<std::size_t>(h)] = 1;
            h = get_le32s(rec + db->dataoff);
        }
    } else if (rec[0] != 0) {
        res.chain_damaged = true;
        return;
    }
    derror();
    std::int32_t newhead = head;
    for (std::int32_t r : deleted) {
        if (on[static_cast<std::size_t>(r)] != 0)
            continue;
        std::memset(rec, 0, len);
        rec[0] = 'd';
        put_le32(rec + db->dataoff, static_cast<std::uint32_t>(newhead));
        if (!dwrrec(db, r))
            break;
        newhead = r;
        ++res.relinked;
    }
    if (newhead == head)
        return;
    std::memset(rec, 0, len);
    rec[0] = 'a';
    put_le32(rec + db->dataoff, static_cast<std::uint32_t>(newhead));
    if (!dwrrec(db, 0))
        res.relinked = 0;
}

// Where a deleted or empty record (status st) holds nothing but zeros:
// past its status, and a chained deleted record's link.
std::size_t leftover_from(const DbFile* db, unsigned char st) {
    const bool chained = (db->flags & kDbFlagRec0) != 0 && db->org != kOrgHashed;
    return std::min(static_cast<std::size_t>(db->reclen),
                    static_cast<std::size_t>(db->dataoff) + (chained && st == 'd' ? 4 : 0));
}

// Clears what deleted and empty records still hold: what a rewrite that a
// kill cut at a page boundary left of the record's old or new contents
// (the delete or the insert never returned). False with error set when a
// read or write fails.
bool clear_leftovers(DbFile* db, const std::vector<std::int32_t>& holding, DbReindexResult& res) {
    const std::size_t len = static_cast<std::size_t>(db->reclen);
    unsigned char* rec = db->recbuf.get();
    for (std::int32_t r : holding) {
        if (!drdrec(db, r)) {
            res.error = engine_error("cannot read record " + std::to_string(r));
            return false;
        }
        const std::size_t keep = leftover_from(db, rec[0]);
        std::memset(rec + keep, 0, len - keep);
        if (!dwrrec(db, r)) {
            res.error = engine_error("cannot clear record " + std::to_string(r));
            return false;
        }
        ++res.cleared;
    }
    return true;
}

// Hands each(rec, recno) the records 1 to last of the data file (base: the
// number of the file's first record), read in large pieces; false with
// error set when a read fails, or when each returns false (it sets error).
template <class Each>
bool scan(DbFile* db, std::int64_t last, std::int64_t size, int base, const DbProgress& shown, std::string& error,
          Each&& each) {
    const std::size_t len = static_cast<std::size_t>(db->reclen);
    const std::int64_t per = std::max<std::int64_t>(1, static_cast<std::int64_t>(DbScanReader::kPiece) / db->reclen);
    std::vector<unsigned char> chunk(static_cast<std::size_t>(per) * len);
    for (std::int64_t r = 1, cnt = 0; r <= last; r += cnt) {
        std::int64_t pos = (r - base) * db->reclen;
        shown.tick("data file", pos, size, r - 1);
        // The holes of a sparse (hashed) file hold only empty records.
        std::int64_t at = dos_lseek(db->fd, pos, SEEK_DATA);
        if (at < 0 && errno == ENXIO)
            break;
        if (at > pos && (at - pos) / db->reclen > 0) {
            cnt = (at - pos) / db->reclen;
            continue;
        }
        cnt = std::min<std::int64_t>(per, last - r + 1);
        ssize_t got = dos_pread(db->fd, chunk.data(), static_cast<std::size_t>(cnt) * len, pos);
        if (got != static_cast<ssize_t>(cnt * db->reclen)) {
            error = host_error("cannot read the data file");
            return false;
        }
        for (std::int64_t i = 0; i < cnt; ++i)
            if (!each(chunk.data() + static_cast<std::size_t>(i) * len, static_cast<std::int32_t>(r + i)))
                return false;
    }
    return true;
}

// Cuts a part of a record off the end of the data file: an append that a
// kill tore at a page boundary, whose record was never stored (its insert
// never returned). False when the file cannot be cut.
bool cut_partial_record(DbFile* db) {
    const std::int64_t size = diosize(db->dshare);
    if (size < 0)
        return false;
    const std::int64_t whole = size - size % db->reclen;
    if (whole == size)
        return true;
    return dos_truncate(db->fd, whole) == 0 && diosize(db->dshare) == whole;
}

}   // namespace

DbBuildResult db_build_indexes(DbFile* db, const DbProgress* progress, std::size_t memory, DbDeletedSeen* deleted) {
    const DbProgress quiet;
    const DbProgress& shown = progress != nullptr ? *progress : quiet;
    DbBuildResult res;
    DioTouchAtEnd touch{db};   // blocks stored through a mapping set no times
    const std::int32_t n = dnrec(db);
    const std::int64_t size = diofresh(db->dshare);   // dnrec has just asked it
    if (n < 0 || size < 0) {
        res.error = engine_error("cannot read the data file");
        return res;
    }
    const int base = (db->flags & kDbFlagRec0) != 0 ? 0 : 1;
    // Records 1 to last as the file holds them: a hashed table's slots
    // beyond the end of the file are empty.
    const std::int64_t last = std::min<std::int64_t>(n, size / db->reclen - 1 + base);
    const bool indexed = db_has_index(db);
    const int firstkey = db->org == kOrgIndexed ? 0 : 1;

    // The plan, from the most entries the keys can have: the keys built by
    // the tree insert, and those built bottom-up, pass by pass.
    std::vector<int> inserted;
    std::vector<std::vector<int>> passes;
    const std::size_t most = static_cast<std::size_t>(std::max<std::int64_t>(last, 0));
    std::vector<std::size_t> keylen(static_cast<std::size_t>(db->nkeys) + 1, 0);
    if (indexed) {
        const int keyno = db->keyno;
        std::size_t held = 0, largest = 0;   // of the pass being planned
        for (int k = firstkey; k <= db->nkeys; ++k) {
            keylen[static_cast<std::size_t>(k)] = static_cast<std::size_t>(dselkey(db, k));
            const std::size_t need = most * keylen[static_cast<std::size_t>(k)];
            const std::size_t sort = need + most * kBuildSortExtra;
            if (need + sort > memory) {
                inserted.push_back(k);
                continue;
            }
            if (passes.empty() || held + need + std::max(largest, sort) > memory) {
                passes.emplace_back();
                held = largest = 0;
            }
            passes.back().push_back(k);
            held += need;
            largest = std::max(largest, sort);
        }
        dselkey(db, keyno);
    }

    const std::size_t len = static_cast<std::size_t>(db->reclen);
    const long perrecord = indexed ? db->nkeys + (db->org == kOrgIndexed ? 1 : 0) : 0;
    unsigned char e[kDbBlockSize];   // an entry fits in a block (dopen refuses a longer key)
    for (std::size_t p = 0; p < std::max<std::size_t>(passes.size(), 1); ++p) {
        const bool first = p == 0;
        const std::vector<int> keys = p < passes.size() ? passes[p] : std::vector<int>{};
        const std::vector<int> none;
        const std::vector<int>& by_insert = first ? inserted : none;
        std::vector<std::vector<unsigned char>> got(keys.size());
        for (std::size_t i = 0; i < keys.size(); ++i)
            got[i].reserve(most * keylen[static_cast<std::size_t>(keys[i])]);
        bool ok = scan(db, last, size, base, shown, res.error, [&](const unsigned char* rec, std::int32_t recno) {
            if ((rec[0] == 'd' || rec[0] == 0) && first && deleted != nullptr) {
                if (rec[0] == 'd')
                    deleted->all.push_back(recno);
                const std::size_t from = leftover_from(db, rec[0]);
                if (!std::all_of(rec + from, rec + len, [](unsigned char c) { return c == 0; }))
                    deleted->holding.push_back(recno);
            }
            if (rec[0] != 'a')
                return true;
            if (first) {
                ++res.records;
                res.entries += perrecord;
            }
            for (std::size_t i = 0; i < keys.size(); ++i) {
                std::vector<unsigned char>& v = got[i];
                const std::size_t at = v.size();
                v.resize(at + keylen[static_cast<std::size_t>(keys[i])]);
                dxmakeentry(db, keys[i], rec, recno, v.data() + at);
            }
            for (int k : by_insert) {
                dxmakeentry(db, k, rec, recno, e);
                errno = 0;
                if (!dxaddkey(db, e, k)) {
                    res.error = engine_error("cannot add the entries of record " + std::to_string(recno), errno);
                    return false;
                }
            }
            return true;
        });
        if (!ok)
            return res;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            errno = 0;
            if (!dxbuild(db, keys[i], got[i])) {
                res.error = engine_error("cannot write the index of key " + std::to_string(keys[i]), errno);
                return res;
            }
            std::vector<unsigned char>().swap(got[i]);   // its memory goes to the next key
        }
    }
    res.ok = true;
    return res;
}

bool db_empty(DbFile* db) {
    if (db->org != kOrgSequential && db->org != kOrgIndexed)
        return false;
    if (dnrec(db) != 0)
        return false;
    if (!db_has_index(db))
        return true;
    for (int k = db->org == kOrgIndexed ? 0 : 1; k <= db->nkeys; ++k) {
        std::int32_t root = 0;
        if (!dxslot(db, k, root) || root != 0) {
            derror();
            return false;
        }
    }
    return true;
}

DbIndexLoaded db_index_appended(DbFile* db) {
    DbIndexLoaded res;
    const std::int32_t n = dnrec(db);
    const std::int64_t before = db_has_index(db) ? diosize(db->ishare) : 0;
    if (n < 0 || before < 0)
        return res;
    res.kept = n;
    if (n == 0 || !db_has_index(db) || db_build_indexes(db).ok) {
        res.ok = true;
        return res;
    }
    // The index as it was (the keys built before the failure too), and the
    // entries added the way an insert adds them, up to the first record
    // that cannot have them.
    DioTouchAtEnd touch{db};
    for (int k = db->org == kOrgIndexed ? 0 : 1; k <= db->nkeys; ++k)
        dxsetslot(db, k, 0);
    if (dos_offset_size(db->ifd) > before)
        dos_truncate(db->ifd, before);
    diosize(db->ishare);
    derror();
    errno = 0;
    res.kept = dindexn(1, n, db);
    if (res.kept == n) {
        res.ok = true;
        return res;
    }
    const int err = errno;
    DxKeepError keep;
    const std::int64_t end = dseek(db, res.kept + 1, false);
    if (end >= 0 && dos_offset_size(db->fd) > end)
        dos_truncate(db->fd, end);
    diosize(db->dshare);
    errno = err;
    return res;
}

DbReindexResult db_reindex(const char* name, const DbProgress* progress, std::size_t memory) {
    DbReindexResult res;
    // The index is made anew whatever it holds: one that is missing or cut
    // short is what the rebuild is for.
    DbFile* db = dopen(name, "u", DbOpenOptions{.keep_lost_index = true});
    if (db == nullptr) {
        res.error = engine_error("cannot open the database");
        return res;
    }
    res.opened = true;
    struct Closer {
        DbFile* db;
        ~Closer() { dclose(db); }
    } closer{db};
    const bool chained = (db->flags & kDbFlagRec0) != 0 && db->org != kOrgHashed;
    if (!cut_partial_record(db)) {
        res.error = host_error("cannot cut the partial record off the data file");
        return res;
    }

    const std::string index = std::string(name) + ".i";
    const std::string fresh = index + ".new";
    // The build writes the new file: the descriptor's index is the new
    // file's shared entry while it runs.
    DbShared* const saved_share = db->ishare;
    const int saved_ifd = db->ifd;
    DbShared* fresh_share = nullptr;
    // The new file's own handle, which holds its lock byte.
    struct FreshHandle {
        int fd = -1;
        ~FreshHandle() {
            if (fd >= 0)
                dos_close(fd);
        }
    } fresh_handle;
    int& fresh_fd = fresh_handle.fd;
    if (db_has_index(db)) {
        // A file of that name left by an interrupted rebuild goes first; a
        // symbolic link there is removed, never followed. A running rebuild
        // holds byte 0 of its file locked (kFreshLockByte): its file stays.
        if (int old = dos_open(fresh, O_RDWR | O_NOFOLLOW | O_NONBLOCK); old >= 0) {
            const int r = dos_lock(old, kFreshLockByte, 1);
            dos_close(old);   // gives the test lock back
            if (r == kDosErrLockViolation) {
                res.error = "another toldb reindex is rebuilding the index into " + fresh;
                return res;
            }
        }
        if (dos_unlink(fresh) != 0 && errno != ENOENT) {
            res.error = host_error("cannot remove " + fresh);
            return res;
        }
        fresh_fd = dos_open(fresh, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
        unsigned char zero[2 * kDbBlockSize] = {};
        bool made = fresh_fd >= 0 && dos_pwrite(fresh_fd, zero, sizeof zero, 0) == static_cast<ssize_t>(sizeof zero);
        // Held until the file is renamed or removed (no file sharing: the
        // lock is not had, and nobody can tell a running rebuild then).
        if (made)
            dos_lock(fresh_fd, kFreshLockByte, 1);
        if (made)
            fresh_share = dshopen(fresh.c_str(), 2);
        if (fresh_share == nullptr) {
            res.error = made ? engine_error("cannot open " + fresh) : host_error("cannot write " + fresh);
            dos_unlink(fresh);
            return res;
        }
        db->ishare = fresh_share;
        db->ifd = fresh_share->fd;
    }
    const int nfd = fresh_share != nullptr ? fresh_share->fd : -1;

    DbDeletedSeen deleted;
    DbBuildResult built = db_build_indexes(db, progress, memory, &deleted);
    bool ok = built.ok;
    res.error = built.error;
    res.records = built.records;
    res.entries = built.entries;
    db->ishare = saved_share;
    db->ifd = saved_ifd;
    db->current = 1;
    db->valid = 0;
    if (fresh_share != nullptr) {
        if (ok && dos_commit(nfd) != 0) {
            res.error = host_error("cannot write " + fresh);
            ok = false;
        }
        dshclose(nfd);
        if (ok && dos_rename(fresh, index) != 0) {
            res.error = host_error("cannot rename " + fresh + " to " + index);
            ok = false;
        }
        if (!ok) {
            dos_unlink(fresh);
            return res;
        }
    }
    if (!ok)
        return res;
    if (!clear_leftovers(db, deleted.holding, res))
        return res;
    if (chained)
        relink(db, deleted.all, res);
    res.ok = true;
    return res;
}
