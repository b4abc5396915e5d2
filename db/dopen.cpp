// Opening a database: the dictionary, the key part tables, the index and
// the data file, and the table of shared open files.
#include <fcntl.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "db/db.h"
#include "dos/dos.h"

DB_IDENT("dopen", "1.6");

// Process-wide by contract: dcheck knows a descriptor by its place in the
// list, and every open of one file shares its handle through the table.
DbFile* dbfiles = nullptr;
DbShared* dbshared = nullptr;

namespace {

bool is_sep(char c) { return c == '/' || c == '\\'; }

bool is_dot(std::string_view c) { return c == "." || c == ".."; }

std::string cwd_text() { return dos_host_cwd(); }

// The host directory with symbolic links and case variants settled; the
// text itself when it cannot be resolved.
std::string real_dir(const std::string& dir) {
    std::string s;
    return dos_real_path(dir, s) ? s : dir;
}

// The identity of a file in the shared table: its host path, built from the
// names as they exist on disk, so two different host files never share an
// entry and one file reached by different spellings (case, separators,
// relative or absolute) does. A name with a "." or ".." component keeps
// those components as written: the part before them is resolved, the rest
// is kept, so such a name gets an entry of its own. Returns 0 or a C error
// number.
int canonical_path(const char* name, std::string& key) {
    std::string_view s = name;
    int drive = 0;
    std::string_view rest = s;
    if (s.size() >= 2 && s[1] == ':' && std::isalpha(static_cast<unsigned char>(s[0]))) {
        drive = s[0] & 0x1F;
        rest = s.substr(2);
        if (rest.empty() || !is_sep(rest[0])) {
            std::string dir;
            if (int e = dos_get_current_dir(drive, dir); e != 0)
                return dostoerrno(e);
        }
    }
    // Where the first "." or ".." component begins.
    std::size_t cut = rest.size();
    for (std::size_t i = 0; i < rest.size();) {
        while (i < rest.size() && is_sep(rest[i]))
            ++i;
        std::size_t j = i;
        while (j < rest.size() && !is_sep(rest[j]))
            ++j;
        if (j > i && is_dot(rest.substr(i, j - i))) {
            cut = i;
            break;
        }
        i = j;
    }
    std::string lead = std::string(s.substr(0, s.size() - rest.size())) + std::string(rest.substr(0, cut));
    std::string host;
    if (!dos_host_path(lead, host))
        return ENOENT;
    if (host.empty() || host == ".")
        host = cwd_text();
    else if (host[0] != '/')
        host = cwd_text() + "/" + host;

    if (cut == rest.size()) {
        std::size_t slash = host.rfind('/');
        std::string dir = slash == 0 ? std::string("/") : host.substr(0, slash);
        key = real_dir(dir);
        if (key.back() != '/')
            key += '/';
        key += host.substr(slash + 1);
    } else {
        // On a drive the dots are settled inside the drive, so the drive and
        // the unresolved text name the file; on the host they go through the
        // real directory as the kernel does.
        key = drive != 0 ? std::string(1, static_cast<char>('@' + drive)) + ":" + host : real_dir(host);
        key += '/';
        for (char c : rest.substr(cut))
            key += is_sep(c) ? '/' : c;
    }
    return key.size() < PATH_MAX ? 0 : ENAMETOOLONG;
}

std::unique_ptr<unsigned char[]> zeroed(std::size_t n) {
    return std::unique_ptr<unsigned char[]>(new (std::nothrow) unsigned char[n]());
}

DbFile* fail(DbFile* db, int code, const char* object, std::int32_t value) {
    if (code != 0)
        dseterr(kOpOpen, code, object, value);
    if (db->ishare != nullptr)
        dshclose(db->ishare->fd);
    for (DbFile** p = &dbfiles; *p != nullptr; p = &(*p)->next) {
        if (*p == db) {
            *p = db->next;
            break;
        }
    }
    delete db;
    return nullptr;
}

// A dictionary from the field may be damaged: every field (with all its
// array elements) and every key part must lie inside the data area, and
// each key's index entries must fit at least two to an index block, so no
// later transfer or key operation can reach outside a buffer. Returns the
// offending field or key number (or 0 for the header) and sets bad.
int dict_fits(const DbDict* d, bool& bad) {
    bad = true;
    if (d->reclen <= 0 || d->dataoff < 0 || d->dataoff > d->reclen)
        return 0;
    if (d->nkeys < 0 || d->nkeys > kDbMaxKey || d->nfields < 0)
        return 0;
    // Every operation takes the organisation for one of the three: another
    // value would open, and then no find or insert would work.
    if (d->org != kOrgSequential && d->org != kOrgHashed && d->org != kOrgIndexed)
        return 0;
    if (d->org == kOrgHashed && d->nrecs < 1)
        return 0;   // the hash table size divides every home slot
    if ((d->flags & kDbFlagRec0) != 0 && d->org != kOrgHashed && d->dataoff + 4 > d->reclen)
        return 0;   // record 0 holds the free-record chain's head at dataoff
    const long area = d->reclen - d->dataoff;
    for (int n = 1; n <= d->nfields; ++n) {
        const DbField& f = d->fields[n - 1];
        long end = static_cast<long>(f.offset) + f.length;
        if (f.offset < 0 || f.length < 0 || end > area)
            return n;
        if (f.count >= 1 &&
            (f.elemsize < 0 || static_cast<long>(f.offset) + f.count * static_cast<long>(f.elemsize) > area))
            return n;
    }
    bad = false;
    return 0;
}

// What the stat calls of the open saw of the database's three names (the
// data file, NAME.d, NAME.i), before any of them is opened.
struct FileFacts {
    bool there[3] = {};
    std::int64_t size[3] = {};
};

// Creates an empty index file (two zero blocks) under path. excl: only
// where no file is, and a file made meanwhile by another opener stands (a
// name that exists as a dangling link is left alone too). 1, or 0 with the
// error recorded.
int make_index(const std::string& path, bool excl) {
    int fd = dos_open_file(path, O_RDWR | O_CREAT | (excl ? O_EXCL : O_TRUNC), 0666);
    if (fd < 0 && excl && errno == EEXIST) {
        if (dos_exists(path) == 0)
            return 1;
        errno = ELOOP;   // a link to nothing: no file is made through it
    }
    if (fd < 0) {
        dseterr(kOpOpen, kDbNoCreate, path.c_str(), errno);
        return 0;
    }
    unsigned char blocks[2 * kDbBlockSize] = {};
    ssize_t w = dos_pwrite(fd, blocks, sizeof blocks, 0);
    int err = errno;
    dos_close(fd);
    if (w != static_cast<ssize_t>(sizeof blocks)) {
        dseterr(kOpOpen, kDbIndexInit, path.c_str(), w < 0 ? err : 0);
        return 0;
    }
    return 1;
}

// Whether the data file holds records (the stat of the open saw bytes past
// the reserved record 0). Only then is an index that is missing or shorter
// than an empty one lost: made anew it would be out of step with every
// record (a new database has none, and gets its index made).
bool holds_records(const DbFile* db, const FileFacts& facts) {
    const std::int64_t reserved = (db->flags & kDbFlagRec0) != 0 ? db->reclen : 0;
    return facts.there[0] && facts.size[0] > reserved;
}

// Opens the index file NAME.i, creating it when it is missing (always in
// mode w). 1, or 0 with the error recorded.
int open_index(DbFile* db, bool create, const FileFacts& facts, const DbOpenOptions& options) {
    std::string path = std::string(db->name.get()) + ".i";
    int rw = db->mode == kModeRead ? 0 : 2;
    if (create) {
        if (!make_index(path, false))
            return 0;
    } else if (!facts.there[2]) {
        if (holds_records(db, facts)) {
            if (options.keep_lost_index)
                return 1;   // no index: the rebuild makes it
            dseterr(kOpOpen, kDbIndexLost, path.c_str(), -1);
            return 0;
        }
        if (!make_index(path, true))
            return 0;
    }
    DbShared* e = dshopen(path.c_str(), rw);
    if (e == nullptr)
        return 0;
    db->ishare = e;
    // The size as the host gives it (a link to a file of size 0 is empty
    // whichever way the file is read); it serves the first reads too.
    if (!create && !options.keep_lost_index && holds_records(db, facts)) {
        const std::int64_t size = diofresh(e);
        if (size >= 0 && size < 2 * kDbBlockSize) {
            dseterr(kOpOpen, kDbIndexLost, path.c_str(), static_cast<std::int32_t>(size));
            return 0;   // the caller releases the entry
        }
    }
    db->nodebuf = zeroed(kDbBlockSize);
    if (!db->nodebuf) {
        dseterr(kOpOpen, kDbNoMem, db->name.get(), 0);
        return 0;   // the caller releases the entry
    }
    db->ifd = e->fd;
    db->ipos = -1;
    db->curparts = nullptr;
    db->keyno = -1;
    return 1;
}

// The three names' identities and sizes, one stat each; true when two of
// them are one file (see dsamefiles).
bool same_files(const char* name, const char*& first, const char*& second, FileFacts& facts) {
    static constexpr const char* kSuffix[] = {"", ".d", ".i"};
    DosFileFacts st[3];
    for (int i = 0; i < 3; ++i) {
        facts.there[i] = dos_name_check(std::string(name) + kSuffix[i], kDosAnyFile, &st[i]) == DosFileVerdict::kOk;
        facts.size[i] = facts.there[i] ? st[i].size : 0;
        for (int j = 0; j < i; ++j) {
            if (facts.there[i] && facts.there[j] && st[i].same_file(st[j])) {
                first = kSuffix[j];
                second = kSuffix[i];
                return true;
            }
        }
    }
    return false;
}

}   // namespace

bool dsamefiles(const char* name, const char*& first, const char*& second) {
    FileFacts facts;
    return same_files(name, first, second, facts);
}

DbFile* dopen(const char* name, const char* mode) { return dopen(name, mode, DbOpenOptions{}); }

DbFile* dopen(const char* name, const char* mode, const DbOpenOptions& options) {
    int bits;
    switch (mode != nullptr ? mode[0] : '\0') {
    case 'r':
        bits = kModeRead;
        break;
    case 'w':
        bits = kModeWrite;
        break;
    case 'u':
        bits = kModeUpdate;
        break;
    case 'a':
        bits = kModeAppend;
        break;
    default:
        dseterr(kOpOpen, kDbBadMode, mode, 0);
        return nullptr;
    }
    // Before anything is opened: mode w would empty the dictionary or the
    // index through the data file's name.
    FileFacts facts;
    if (const char* a, *b; name != nullptr && same_files(name, a, b, facts)) {
        dseterr(kOpOpen, kDbNoFile, (std::string(name) + b).c_str(), 0);
        return nullptr;
    }
    if (bits == kModeWrite) {
        int fd = dos_open_file(name, O_RDWR | O_CREAT | O_TRUNC, 0666);
        if (fd < 0) {
            dseterr(kOpOpen, kDbNoCreate, name, errno);
            return nullptr;
        }
        dos_close(fd);
    }
    if (dos_exists(name) != 0) {
        dseterr(kOpOpen, kDbNoFile, name, errno);
        return nullptr;
    }

    DbFile* db = new (std::nothrow) DbFile;
    if (db == nullptr) {
        dseterr(kOpOpen, kDbNoDescMem, nullptr, 0);
        return nullptr;
    }
    db->next = dbfiles;
    dbfiles = db;
    std::size_t len = std::strlen(name);
    db->name.reset(new (std::nothrow) char[len + 1]);
    if (!db->name)
        return fail(db, kDbNoMem, name, 0);
    std::memcpy(db->name.get(), name, len + 1);
    db->mode = bits;

    db->dict = dt_open(name, "r");
    if (db->dict == nullptr)
        return fail(db, 0, nullptr, 0);
    const DbDict* h = dtfindh(db->dict);
    if (h == nullptr)
        return fail(db, kDbBadDict, name, 0);
    bool bad;
    if (int where = dict_fits(h, bad); bad)
        return fail(db, kDbBadDict, name, where);
    // Byte 0 of a record is its status: with the caller's data starting
    // there, every write would overwrite the caller's first byte.
    if (bits != kModeRead && h->dataoff < 1)
        return fail(db, kDbBadDict, name, 0);
    db->nrecs = h->nrecs;
    db->reclen = h->reclen;
    db->dataoff = h->dataoff;
    db->org = h->org;
    db->hashfn = h->hashfn;
    db->probe = h->probe;
    db->nkeys = h->nkeys;
    db->flags = h->flags;
    db->plimit = db->org == kOrgHashed ? db->nrecs / 2 + 1 : 0;

    int nkeys = db->nkeys + 1;
    db->keyparts.reset(new (std::nothrow) DbKeyPart[nkeys * kDbKeyParts]);
    if (!db->keyparts)
        return fail(db, kDbNoKeyMem, nullptr, 0);
    for (int k = 0; k < nkeys; ++k) {
        const std::int16_t* fields = dtfindk(db->dict, k);
        if (fields == nullptr)
            return fail(db, kDbBadDict, nullptr, 0);
        int keylen = 4;
        for (int j = 0; j < kDbKeyParts && fields[j] >= 1; ++j) {
            const DbField* f = dtfindn(db->dict, fields[j]);
            if (f == nullptr)
                return fail(db, kDbBadDict, nullptr, 0);
            // An array part is compared element by element within its length.
            if (f->count > 1 && f->count * static_cast<long>(f->elemsize) > f->length)
                return fail(db, kDbBadDict, name, k);
            DbKeyPart& p = db->keyparts[k * kDbKeyParts + j];
            p = DbKeyPart{f->length, f->offset, f->type, f->count, f->elemsize};
            if (p.length < 1)
                break;
            keylen += p.length;
        }
        // Fewer than two entries per index block cannot make a B-tree.
        if (kDbBlockSize - 6 < 2 * (keylen + 4))
            return fail(db, kDbBadDict, name, k);
    }

    if (db_has_index(db) && !open_index(db, bits == kModeWrite, facts, options))
        return fail(db, 0, nullptr, 0);
    for (int k = 0; k < nkeys; ++k)
        dselkey(db, k);

    db->recbuf = zeroed(static_cast<std::size_t>(db->reclen));
    if (!db->recbuf)
        return fail(db, kDbNoMem, name, 0);
    db->dshare = dshopen(name, bits == kModeRead ? 0 : 2);
    if (db->dshare == nullptr)
        return fail(db, 0, nullptr, 0);
    db->fd = db->dshare->fd;
    db->current = 1;
    db->valid = 0;
    return db;
}

int dselkey(DbFile* db, int k) {
    db->keyno = k;
    db->curparts = &db->keyparts[k * kDbKeyParts];
    int len = 4;
    int j = 0;
    bool text = true;
    for (; j < kDbKeyParts && db->curparts[j].length >= 1; ++j) {
        len += db->curparts[j].length;
        text = text && db->curparts[j].type == kTypeText && db->curparts[j].count == 1;
    }
    db->curtext = text ? j : 0;
    db->keylen = len;
    db->pernode = (506 / (len + 4)) / 2 * 2;
    return len;
}

DbShared* dshopen(const char* name, int rw) {
    std::string key;
    if (int e = canonical_path(name, key); e != 0) {
        dseterr(kOpOpen, kDbNoFile, name, e);
        return nullptr;
    }
    for (DbShared* e = dbshared; e != nullptr; e = e->next) {
        if (e->path != key)
            continue;
        if (rw == 2 && e->rw == 0) {
            dseterr(kOpOpen, kDbNoFile, name, -1);
            return nullptr;
        }
        ++e->refs;
        return e;
    }
    int got = 2;
    // Database files are regular files: a FIFO, a device or a directory
    // under the name is refused without waiting on it.
    int fd = dos_open_file(name, O_RDWR);
    if (fd < 0 && rw == 0 && errno != EINVAL && errno != EISDIR) {
        fd = dos_open_file(name, O_RDONLY);
        got = 0;
    }
    if (fd < 0) {
        dseterr(kOpOpen, kDbNoFile, name, errno);
        return nullptr;
    }
    DbShared* e = new (std::nothrow) DbShared;
    if (e == nullptr) {
        dos_close(fd);
        dseterr(kOpOpen, kDbNoMem, name, 0);
        return nullptr;
    }
    e->fd = fd;
    e->path = std::move(key);
    e->rw = got;
    e->refs = 1;
    e->next = dbshared;
    dbshared = e;
    return e;
}

int dshfd(const DbShared* entry) {
    for (DbShared* e = dbshared; e != nullptr; e = e->next)
        if (e == entry)
            return e->fd;
    return -1;
}
