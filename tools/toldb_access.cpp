// toldb lock-init, lock-status, and databases opened through dbcall.
#include "tools/toldb_access.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "access/lock.h"
#include "dos/dos.h"
#include "tools/toldb_cli.h"
#include "tools/toldb_records.h"

namespace {

constexpr char kLockInitHelp[] =
    "usage: toldb lock-init DIR NAME...\n"
    "\n"
    "Writes the lock file DIR/TOLVANE.LOK for the databases NAME... of DIR (each\n"
    "a file name of 1 to 12 characters, given once: names are compared without\n"
    "regard to case): one entry each, with open count and counter 0, and\n"
    "attach count 0. Processes that open these databases through the access\n"
    "layer then coordinate through it; databases it does not list are used\n"
    "without locking. An existing lock file is never replaced.\n"
    "\n"
    "Exit codes: 0 done, 2 bad command line, 3 the lock file exists or cannot\n"
    "be written.\n";

constexpr char kLockStatusHelp[] =
    "usage: toldb lock-status DIR\n"
    "\n"
    "Prints the lock file DIR/TOLVANE.LOK: the number of entries, the attach\n"
    "count (processes attached; -1 locks everybody out), and for each entry its\n"
    "database name, open count (shared opens), counter, and whether its\n"
    "exclusive byte (an exclusive open) and its write byte (a change under way)\n"
    "are locked by a process at this moment.\n"
    "\n"
    "A lock file that the access layer cannot use (header cut short, no entries,\n"
    "entries missing at the end, a damaged or repeated name, a FIFO or a\n"
    "directory in its place) is named as damaged on standard error: the\n"
    "databases of its directory cannot be opened until it is removed and made\n"
    "again with toldb lock-init. A locked-out one (attach count -1) is said to\n"
    "leave them unlocked.\n"
    "\n"
    "Exit codes: 0 done, 1 a damaged lock file, 2 bad command line, 3 the lock\n"
    "file cannot be read or the output cannot be written.\n";

// How long lock-init waits, once the lock file is in place, before it
// returns (see toldb_lock_init).
constexpr long kLockInitSettleMs = 500;

// How a damaged lock file is made again.
constexpr char kRemake[] =
    "; the databases of the directory cannot be opened until it is made again: when none of them is in use, remove "
    "it and run toldb lock-init";

// Whether another process holds a lock on the byte at off: a test lock,
// which takes nothing.
const char* byte_state(int fd, std::uint32_t off) {
    const int r = dos_lock_test(fd, off, 1);
    return r == 0 ? "free" : r == kDosErrLockViolation ? "locked" : "unknown";
}

}   // namespace

std::string lock_path(const std::string& dir) {
    if (dir.empty())
        return kLockFileName;
    char last = dir.back();
    return dir + (last == '/' || last == '\\' || last == ':' ? "" : "/") + kLockFileName;
}

void toldb_split_path(const std::string& path, std::string& dir, std::string& name) {
    std::size_t cut = path.find_last_of("/\\:");
    if (cut == std::string::npos) {
        dir.clear();
        name = path;
    } else {
        dir = path.substr(0, cut + 1);
        name = path.substr(cut + 1);
    }
}

ToldbItem::~ToldbItem() {
    if (file)
        dbcall_close(*file);
}

// A lock file that cannot be used: what is wrong, and how it is made again.
void toldb_say_lock_unusable(const std::string& name, const std::string& dir) {
    const std::string path = lock_path(dir);
    std::fprintf(stderr,
                 "toldb: %s: the lock file %s cannot be used (%s); no process opens the databases of its directory "
                 "until it is made again: when none of them is in use, remove it and run `toldb lock-init %s NAME...` "
                 "for the databases it is to list\n",
                 name.c_str(), path.c_str(), lock_unusable_reason().c_str(),
                 shell_path(dir.empty() ? "." : dir).c_str());
}

// An ItemFile for the database path NAME; null (said) when memory is short.
std::unique_ptr<ItemFile> item_of(const std::string& name) {
    std::string dir, base;
    toldb_split_path(name, dir, base);
    std::unique_ptr<ItemFile> f = item_file_new(base, dir);
    if (!f)
        std::fprintf(stderr, "toldb: %s: out of memory\n", name.c_str());
    return f;
}

namespace {

// Why the lock file refused an open (status 99), as it shows now: the
// exclusive byte held, others' shared opens, or a full open count.
std::string refusal(ItemFile& f, bool exclusive) {
    const std::string held =
        exclusive ? "in use (another process has it open)" : "in use (another process has it open exclusively)";
    const LockEntry e = lock_find_entry(f);
    LockContext* c = e.ctx;
    if (!e.listed())
        return held;
    const std::uint32_t at = lock_entry_offset(e.k);
    unsigned char count = 0;
    const bool counted = dos_pread(c->fd, &count, 1, at + kLockEntOpenCount) == 1;
    const bool excl = std::strcmp(byte_state(c->fd, at + kLockEntExclusive), "locked") == 0;
    lock_release(c);
    if (excl || !counted)
        return held;
    if (!exclusive && count >= kLockOpenCountMax)
        return "cannot be opened shared: its open count in " + lock_path(f.dir) + " is at " +
               std::to_string(kLockOpenCountMax) +
               ", the most it holds (opens of processes that were killed stay counted; toldb lock-status shows "
               "them): when no process uses the directory, remove the lock file and make it again with toldb "
               "lock-init";
    if (exclusive)
        return held;
    return "in use (another process was opening or closing it; try again)";
}

// The bytes of an open lock file, up to the largest one can be (32767
// entries); false on a read error.
bool read_lock_bytes(int fd, std::string& bytes) {
    char buf[8192];
    ssize_t r = 0;
    while (bytes.size() < kLockHeaderSize + static_cast<std::size_t>(kLockEntrySize) * 32767 &&
           (r = dos_pread(fd, buf, sizeof buf, static_cast<std::int64_t>(bytes.size()))) > 0)
        bytes.append(buf, static_cast<std::size_t>(r));
    return r >= 0;
}

// What a wait for a database's write byte says once it has lasted a
// second: toldb_wait_byte's own waits and the access layer's alike.
void say_write_wait(const std::string& name, const std::string& dir) {
    std::fprintf(stderr, "toldb: %s: waiting for the write lock in %s (another process is changing the database)\n",
                 name.c_str(), lock_path(dir).c_str());
}

void tell_write_wait(const ItemFile& f, const char*) {
    say_write_wait(f.dir + f.name, f.dir);
    std::fflush(stderr);
}

}   // namespace

void toldb_tell_write_waits() { lock_set_wait_notice(tell_write_wait, nullptr); }

int toldb_refuse_unlocked(const ItemFile& f, const std::string& name, const char* what) {
    if (f.lock != nullptr)
        return kExitOk;
    const std::string path = lock_path(f.dir);
    const std::string dir = f.dir.empty() ? "." : f.dir;
    std::string bytes;
    LockFileView v;
    std::string err;
    bool listed = false;
    if (const int fd = dos_open_file(path, O_RDONLY); fd >= 0) {
        const bool read = read_lock_bytes(fd, bytes);
        dos_close(fd);
        if (read && lock_file_decode(bytes, v, err))
            for (const LockEntryView& e : v.entries)
                listed = listed || strcasecmp(e.name.c_str(), f.name.c_str()) == 0;
    }
    const std::string init = "`toldb lock-init " + shell_path(dir) + " NAME...`";
    std::string why, how;
    if (dos_exists(path) != 0) {
        why = "there is no lock file " + path + " beside it";
        how = "make one that lists it (" + init + ")";
    } else if (!listed || v.attach == kLockLockedOut) {
        why = listed ? "the lock file " + path + " is locked out (attach count -1)"
                     : "the lock file " + path + " does not list it";
        how = "remove the lock file and make it again listing it too (" + init + ")";
    } else {
        why = "its entry in " + path + " cannot be locked (no byte-range locks here)";
    }
    std::fprintf(stderr,
                 "toldb: %s: %s, so this change cannot be kept apart from other programs' changes; nothing %s. %s%s"
                 "give --unlocked when no other program uses the database\n",
                 name.c_str(), why.c_str(), what,
                 how.empty() ? "" : ("With no program using the directory, " + how).c_str(),
                 how.empty() ? "" : ", or ");
    return kExitUsage;
}

int toldb_open_quietly(const std::string& name, const char* mode, int arg, ToldbItem& item,
                       const DbOpenOptions& options) {
    item.file = item_of(name);
    if (!item.file)
        return -1;
    item.file->mode = mode;
    item.file->open_options = options;
    const int st = dbcall_open(*item.file, arg);
    // toldb speaks of the dictionary's fields: a field list file beside the
    // database is the application's layout, not toldb's.
    if (item.file->db != nullptr) {
        item.file->db->fieldlist.reset();
        item.file->db->nfieldlist = 0;
    }
    return st;
}

bool toldb_open(const std::string& name, const char* mode, int arg, ToldbItem& item, const DbOpenOptions& options) {
    const int st = toldb_open_quietly(name, mode, arg, item, options);
    if (!item.file)
        return false;
    if (st == kDbcallInUse) {
        std::fprintf(stderr, "toldb: %s: %s\n", name.c_str(), refusal(*item.file, arg != kOpenShared).c_str());
        return false;
    }
    if (st == kDbcallLockUnusable) {
        toldb_say_lock_unusable(name, item.file->dir);
        return false;
    }
    // Open with a status: only the key could not be selected (a file without
    // an index has no key 0); the database is open all the same.
    if (item.file->db == nullptr) {
        if (dberr.code == kDbIndexLost) {
            const int size = dberr.value;
            derror();
            if (size < 0)
                std::fprintf(stderr, "toldb: %s: index file missing; `toldb reindex %s` rebuilds it\n", name.c_str(),
                             shell_path(name).c_str());
            else
                std::fprintf(stderr,
                             "toldb: %s: index file %s.i holds only %d bytes (an empty index has %d) while the data "
                             "file holds records; `toldb reindex %s` rebuilds it\n",
                             name.c_str(), name.c_str(), size, 2 * kDbBlockSize, shell_path(name).c_str());
            return false;
        }
        engine_failure(name, "cannot open", kExitUsage);   // dbcall leaves the code and its reason in place
        return false;
    }
    return true;
}

int toldb_open_name(std::string& name, const char* mode, int arg, ToldbItem& item) {
    if (int rc = toldb_bad_name(name, false); rc != 0)
        return rc;
    if (int rc = refuse_linked_files(name); rc != 0)
        return rc;
    errno = 0;
    return toldb_open(name, mode, arg, item) ? kExitOk : kExitUsage;
}

ToldbWriteHold::~ToldbWriteHold() {
    if (lock == nullptr)
        return;
    if (held)
        region_unlock(lock->fd, offset, 1);
    lock_release(lock);
}

bool toldb_hold_write(const std::string& name, int wait_limit, ToldbWriteHold& hold) {
    hold.file = item_of(name);
    if (!hold.file)
        return false;
    const LockEntry e = lock_find_entry(*hold.file);
    if (e.k == kLockUnusable) {
        toldb_say_lock_unusable(name, hold.file->dir);
        return false;
    }
    if (!e.listed())
        return true;   // not listed in a lock file: nobody locks it
    LockContext* c = e.ctx;
    hold.lock = c;
    hold.offset = lock_entry_offset(e.k) + kLockEntWrite;
    return toldb_wait_byte(name, c, hold.offset, wait_limit, hold.held);
}

bool toldb_wait_byte(const std::string& name, LockContext* c, std::uint32_t offset, int wait_limit, bool& held) {
    // Polled rather than one blocking wait, so that the wait can be told
    // about and given up.
    constexpr long kPollMs = 10;
    bool told = false;
    for (long waited = 0;; waited += kPollMs) {
        int r = region_lock(c->fd, offset, 1, false);
        if (r == 0) {
            held = true;
            return true;
        }
        if (r == kDosErrInvalidFunction)
            return true;   // no file sharing: nobody can lock
        if (r != kDosErrLockViolation) {
            std::fprintf(stderr, "toldb: %s: cannot take the write lock (DOS error %d: %s)\n", name.c_str(), r,
                         std::strerror(dostoerrno(r)));
            return false;
        }
        if (!told && waited >= 1000) {
            say_write_wait(name, c->dir);
            told = true;
        }
        if (waited >= 1000L * wait_limit) {
            std::fprintf(stderr, "toldb: %s: gave up after %d s waiting for the write lock\n", name.c_str(),
                         wait_limit);
            return false;
        }
        dos_sleep_us(kPollMs * 1000);
    }
}

int toldb_lock_init(const std::vector<std::string>& argv) {
    constexpr char kUsage[] = "usage: toldb lock-init DIR NAME...\n";
    CliArgs a;
    if (!cli_parse("lock-init", kUsage, argv, {}, a))
        return kExitUsage;
    if (a.help)
        return toldb_help(kLockInitHelp);
    const std::vector<std::string>& args = a.operands;
    if (args.size() < 2)
        return cli_usage_error("lock-init", kUsage, args.empty() ? "DIR and NAME... wanted" : "NAME... wanted");
    if (drive_unmapped(args[0]))
        return kExitUsage;
    std::string bytes, err;
    if (!lock_file_image({args.begin() + 1, args.end()}, bytes, err)) {
        std::fprintf(stderr, "toldb: %s\n", err.c_str());
        return kExitUsage;
    }
    // Written whole under a name of its own, then linked into place: a
    // process attaching meanwhile never sees a short header, a kill leaves
    // no half-made lock file, and a lock file made meanwhile is never
    // replaced (the link fails).
    const std::string path = lock_path(args[0]);
    const std::string temp = lock_path(args[0]) + ".~" + std::to_string(dos_process_id());
    int fd = dos_open(temp, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd < 0) {
        std::fprintf(stderr, "toldb: cannot create %s: %s\n", path.c_str(), std::strerror(errno));
        return kExitFile;
    }
    bool ok = dos_write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    int err_no = errno;
    if (ok && dos_commit(fd) != 0) {
        ok = false;
        err_no = errno;
    }
    if (dos_close(fd) != 0 && ok) {
        ok = false;
        err_no = errno;
    }
    if (!ok) {
        std::fprintf(stderr, "toldb: cannot write %s: %s\n", path.c_str(), std::strerror(err_no));
        dos_unlink(temp);
        return kExitFile;
    }
    int r = dos_link(temp, path);
    err_no = errno;
    // A file system without hard links: renamed into place instead, once
    // no lock file is there.
    if (r != 0 && (err_no == EPERM || err_no == EOPNOTSUPP || err_no == ENOSYS)) {
        if (dos_exists(path) == 0) {
            err_no = EEXIST;
        } else {
            r = dos_rename(temp, path);
            err_no = errno;
        }
    }
    dos_unlink(temp);
    if (r != 0) {
        std::fprintf(stderr, "toldb: cannot create %s: %s\n", path.c_str(),
                     err_no == EEXIST ? "it exists already (never replaced)" : std::strerror(err_no));
        return kExitFile;
    }
    // A process that was working in the directory without a lock file (a
    // toldb load) looks for one again before each batch of its changes, and
    // a batch lasts some tens of milliseconds: once this wait is over, every
    // such process locks, and a process started afterwards never changes a
    // database beside one that does not.
    ::usleep(kLockInitSettleMs * 1000);
    return kExitOk;
}

int toldb_lock_status(const std::vector<std::string>& argv) {
    constexpr char kUsage[] = "usage: toldb lock-status DIR\n";
    CliArgs a;
    if (!cli_parse("lock-status", kUsage, argv, {}, a))
        return kExitUsage;
    if (a.help)
        return toldb_help(kLockStatusHelp);
    const std::vector<std::string>& args = a.operands;
    if (args.size() != 1)
        return cli_usage_error("lock-status", kUsage, args.empty() ? "DIR wanted" : "too many operands");
    if (drive_unmapped(args[0]))
        return kExitUsage;
    const std::string path = lock_path(args[0]);
    DosFileFacts kind;
    int fd = dos_open_file(path, O_RDONLY, 0, kDosRegularFile, &kind);
    if (const char* not_lock = fd < 0 ? lock_file_kind(kind.verdict) : nullptr) {
        std::fprintf(stderr, "toldb: %s: damaged: %s%s\n", path.c_str(), not_lock, kRemake);
        return kExitBad;
    }
    if (fd < 0 && errno == ENOENT && dangling_link(path)) {
        std::fprintf(stderr, "toldb: %s: damaged: %s%s\n", path.c_str(), kDanglingLock, kRemake);
        return kExitBad;
    }
    if (fd < 0) {
        std::fprintf(stderr, "toldb: cannot read %s: %s\n", path.c_str(), std::strerror(errno));
        return kExitFile;
    }
    std::string bytes;
    if (!read_lock_bytes(fd, bytes)) {
        std::fprintf(stderr, "toldb: cannot read %s: %s\n", path.c_str(), std::strerror(errno));
        dos_close(fd);
        return kExitFile;
    }
    LockFileView v;
    std::string err;
    const std::string damage = lock_file_damage(bytes);
    if (!lock_file_decode(bytes, v, err)) {
        dos_close(fd);
        std::fprintf(stderr, "toldb: %s: damaged: %s%s\n", path.c_str(), damage.c_str(), kRemake);
        return kExitBad;
    }
    std::printf("entries: %d\nattach count: %d\n", v.n, v.attach);
    for (std::size_t k = 0; k < v.entries.size(); ++k) {
        const LockEntryView& e = v.entries[k];
        const std::uint32_t at = lock_entry_offset(static_cast<int>(k));
        std::printf("%s: open count %d, counter %d, exclusive %s, write %s\n", shown_arg(e.name, true).c_str(),
                    e.open_count, e.counter, byte_state(fd, at + kLockEntExclusive),
                    byte_state(fd, at + kLockEntWrite));
    }
    dos_close(fd);
    int rc = kExitOk;
    if (!damage.empty()) {
        std::fprintf(stderr, "toldb: %s: damaged: %s%s\n", path.c_str(), damage.c_str(), kRemake);
        rc = kExitBad;
    } else if (v.attach == kLockLockedOut) {
        std::fprintf(stderr,
                     "toldb: %s: locked out (attach count -1): the databases of the directory are used "
                     "without locking\n",
                     path.c_str());
    }
    if (!toldb_output_ok()) {
        std::fprintf(stderr, "toldb: cannot write the output: %s\n", std::strerror(errno));
        return kExitFile;
    }
    return rc;
}
