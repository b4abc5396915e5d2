// toldb lock-init, lock-status, and databases opened through dbcall.
#include "tools/toldb_access.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "access/lock.h"
#include "dos/dos.h"
#include "dos/le.h"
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
    "count (processes attached; -1 locks everybody out) and how many of them\n"
    "are live processes of this kit, and for each entry its database name, open\n"
    "count (shared opens), counter, whether its exclusive byte (an exclusive\n"
    "open) and its write byte (a change under way) are locked by a process at\n"
    "this moment, and its live openers. A count above its live ones is marked\n"
    "(\"2 counted with no live opener\"): a killed process's, or a DOS program's\n"
    "(they hold no live slot); toldb lock-clear clears it.\n"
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

constexpr char kLockClearUsage[] = "usage: toldb lock-clear [--no-dos] DIR\n";
constexpr char kLockClearHelp[] =
    "usage: toldb lock-clear [--no-dos] DIR\n"
    "\n"
    "Sets to 0 the open counts and the attach count of DIR/TOLVANE.LOK that no\n"
    "live process of this kit backs: those a killed process (or a PC that lost\n"
    "power) left, which keep toldb reindex and the other exclusive operations\n"
    "out. Each of the kit's opens and attaches holds a live slot of the lock\n"
    "file while it lasts; the product's DOS programs hold none, so their opens\n"
    "look the same as stale ones. Without --no-dos nothing is cleared: the\n"
    "counts are shown, and --no-dos is the administrator's word that no DOS PC\n"
    "has the databases open. The counters are left as they are.\n"
    "\n"
    "It holds the lock file's header while it works, and refuses while any\n"
    "live process of this kit is attached or has a database open, or any\n"
    "exclusive, write or item lock byte is held.\n"
    "\n"
    "Exit codes: 0 cleared, or nothing to clear; 1 a damaged lock file; 2 bad\n"
    "command line, in use (a live opener or a held byte), or counts to clear\n"
    "without --no-dos; 3 the lock file cannot be read or written.\n";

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

// The way out of counts that no live process of this kit backs.
std::string clear_hint(const std::string& dir, const char* once = "once") {
    return std::string(once) + " no DOS PC has the databases open, `toldb lock-clear --no-dos " +
           shell_path(dir.empty() ? "." : dir) + "` clears them";
}

// Why the lock file refused an open (status 99), as it shows now: the
// exclusive byte held, others' shared opens (how many of them live), or a
// full open count.
std::string refusal(ItemFile& f, bool exclusive) {
    const std::string held =
        exclusive ? "in use (another process has it open)" : "in use (another process has it open exclusively)";
    LockEntryState st;
    if (!lock_entry_state(f, st) || st.exclusive_held || !st.counted)
        return held;
    const std::string path = lock_path(f.dir);
    const std::string live =
        st.live < 0 ? "how many of them live the host cannot tell" : std::to_string(st.live) + " of them live";
    if (!exclusive && st.open_count >= kLockOpenCountMax)
        return "cannot be opened shared: its open count in " + path + " is at " + std::to_string(kLockOpenCountMax) +
               ", the most it holds, " + live + " (opens of processes that were killed stay counted): " +
               clear_hint(f.dir, st.live == 0 ? "once" : "once its live openers have closed it and");
    if (exclusive && st.open_count > 0 && st.live == 0)
        return "in use: its open count in " + path + " is " + std::to_string(st.open_count) +
               ", none of them live (processes that were killed, or DOS programs, left it); " + clear_hint(f.dir);
    if (exclusive && st.open_count > 0)
        return held + ": its open count in " + path + " is " + std::to_string(st.open_count) + ", " + live;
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

// Opens the lock file at path (flags O_RDONLY or O_RDWR) and reads its
// bytes: kExitOk, or the exit code after the message (a damaged one: not a
// regular file, a dangling link).
int open_lock_file(const std::string& path, int flags, int& fd, std::string& bytes) {
    DosFileFacts kind;
    fd = dos_open_file(path, flags, 0, kDosRegularFile, &kind);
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
    if (!read_lock_bytes(fd, bytes)) {
        std::fprintf(stderr, "toldb: cannot read %s: %s\n", path.c_str(), std::strerror(errno));
        dos_close(fd);
        fd = -1;
        return kExitFile;
    }
    return kExitOk;
}

// The live slots of a lock file of n entries, held by other processes.
struct LiveSlots {
    bool known = false;   // the host could tell
    long total = 0;
    long attach = 0;
    std::vector<long> open;   // by entry
};

// One test lock when no slot is held (the usual case), and about two more
// for each holder and for each region asked apart.
LiveSlots live_slots(int fd, int n) {
    LiveSlots s;
    s.open.assign(static_cast<std::size_t>(n), 0);
    s.total = lock_count_held(fd, kLockLiveBase, lock_live_end(n) - kLockLiveBase);
    if (s.total < 0)
        return s;
    s.known = true;
    if (s.total == 0)
        return s;
    s.attach = lock_count_held(fd, lock_attach_slot(0), kLockAttachSlots);
    s.known = s.attach >= 0;
    for (int k = 0; k < n && s.known; ++k) {
        s.open[static_cast<std::size_t>(k)] = lock_count_held(fd, lock_open_slot(k, 0), kLockOpenSlots);
        s.known = s.open[static_cast<std::size_t>(k)] >= 0;
    }
    return s;
}

// "1 (2 counted with no live opener)": the live ones of a count, and those
// no live process backs (unbacked set when there are any).
std::string live_words(int count, long live, const char* who, bool& unbacked) {
    if (live < 0)
        return "unknown (the host cannot test the live slots)";
    std::string w = std::to_string(live);
    if (count > live) {
        w += " (" + std::to_string(count - live) + " counted with no live " + who + ")";
        unbacked = true;
    }
    return w;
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

namespace {

// What of the header or the entries a process holds now (the range lock
// lock-clear asked for was refused): for its message.
std::string held_bytes(int fd, const LockFileView& v) {
    std::string what;
    const auto add = [&what](const std::string& w) { what += (what.empty() ? "" : ", ") + w; };
    for (std::size_t k = 0; k < v.entries.size(); ++k) {
        const std::uint32_t at = lock_entry_offset(static_cast<int>(k));
        const std::string name = shown_arg(v.entries[k].name, true);
        if (dos_lock_test(fd, at + kLockEntExclusive, 1) != 0)
            add(name + "'s exclusive byte");
        if (dos_lock_test(fd, at + kLockEntWrite, 1) != 0)
            add(name + "'s write byte");
        if (dos_lock_test(fd, at + kLockEntOpenCount, 1) != 0)
            add(name + "'s open count");
    }
    const std::uint32_t items = lock_entry_offset(static_cast<int>(v.entries.size()));
    if (dos_lock_test(fd, items, UINT32_MAX - items + 1) != 0)
        add("an item lock");
    return what.empty() ? "a byte of the lock file" : what;
}

}   // namespace

int toldb_lock_clear(const std::vector<std::string>& argv) {
    enum { kNoDos = 256 };
    static constexpr CliOption kOptions[] = {{"no-dos", kNoDos, false}};
    CliArgs a;
    if (!cli_parse("lock-clear", kLockClearUsage, argv, kOptions, a))
        return kExitUsage;
    if (a.help)
        return toldb_help(kLockClearHelp);
    if (a.operands.size() != 1)
        return cli_usage_error("lock-clear", kLockClearUsage, a.operands.empty() ? "DIR wanted" : "too many operands");
    const std::string& dir = a.operands[0];
    if (drive_unmapped(dir))
        return kExitUsage;
    const std::string path = lock_path(dir);
    int fd = -1;
    std::string bytes;
    if (int rc = open_lock_file(path, O_RDWR, fd, bytes); rc != kExitOk)
        return rc;
    struct Closer {
        int fd;
        ~Closer() { dos_close(fd); }   // gives back every lock taken
    } closer{fd};
    // The header, waited for as every attach waits for it; the bytes are
    // read again under it.
    if (const int r = region_lock(fd, 0, kLockHeaderSize, true); r != 0) {
        std::fprintf(stderr,
                     r == kDosErrInvalidFunction
                         ? "toldb: %s: no byte-range locks here, so live openers cannot be told from stale counts; "
                           "nothing cleared\n"
                         : "toldb: %s: its header cannot be locked; nothing cleared\n",
                     path.c_str());
        return kExitUsage;
    }
    bytes.clear();
    if (!read_lock_bytes(fd, bytes)) {
        std::fprintf(stderr, "toldb: cannot read %s: %s\n", path.c_str(), std::strerror(errno));
        return kExitFile;
    }
    LockFileView v;
    std::string err;
    const std::string damage = lock_file_damage(bytes);
    if (!damage.empty() || !lock_file_decode(bytes, v, err)) {
        std::fprintf(stderr, "toldb: %s: damaged: %s%s\n", path.c_str(), damage.empty() ? err.c_str() : damage.c_str(),
                     kRemake);
        return kExitBad;
    }
    const int n = static_cast<int>(v.entries.size());
    // Every entry byte and every item lock byte in one lock: refused while
    // any is held, and while it is held no open or close changes a count.
    const std::uint32_t entries = lock_entry_offset(0);
    const int r = dos_lock64(fd, entries, kLockLiveBase - entries);
    if (r != 0) {
        std::fprintf(stderr, "toldb: %s: in use: a process holds %s; nothing cleared\n", path.c_str(),
                     r == kDosErrLockViolation ? held_bytes(fd, v).c_str() : "a byte the host cannot test");
        return kExitUsage;
    }
    const LiveSlots live = live_slots(fd, n);
    if (!live.known) {
        std::fprintf(stderr,
                     "toldb: %s: the host cannot test its live slots, so live openers cannot be told from stale "
                     "counts; nothing cleared\n",
                     path.c_str());
        return kExitUsage;
    }
    if (live.total > 0) {
        std::string who;
        if (live.attach > 0)
            who = std::to_string(live.attach) + " attached";
        for (int k = 0; k < n; ++k)
            if (const long o = live.open[static_cast<std::size_t>(k)]; o > 0)
                who += (who.empty() ? "" : ", ") + shown_arg(v.entries[static_cast<std::size_t>(k)].name, true) +
                       " open " + std::to_string(o) + (o == 1 ? " time" : " times");
        std::fprintf(stderr,
                     "toldb: %s: in use by live processes of this kit (%s); nothing cleared: run it again once they "
                     "have ended\n",
                     path.c_str(), who.c_str());
        return kExitUsage;
    }
    // What no live process backs: every count above 0 (an attach count
    // below -1 too; -1 is a lock-out, kept).
    std::string seen, changed;
    const bool attach_stale = v.attach > 0 || v.attach < kLockLockedOut;
    if (attach_stale) {
        seen = "attach count " + std::to_string(v.attach);
        changed = "attach count: " + std::to_string(v.attach) + " -> 0\n";
    }
    bool open_stale = false;
    for (int k = 0; k < n; ++k) {
        const LockEntryView& e = v.entries[static_cast<std::size_t>(k)];
        if (e.open_count == 0)
            continue;
        open_stale = true;
        const std::string name = shown_arg(e.name, true);
        seen += (seen.empty() ? "" : ", ") + name + " open count " + std::to_string(e.open_count);
        changed += name + ": open count " + std::to_string(e.open_count) + " -> 0\n";
    }
    if (!attach_stale && !open_stale) {
        std::printf("%s: nothing to clear\n", path.c_str());
        return toldb_output_ok() ? kExitOk : kExitFile;
    }
    if (!a.has(kNoDos)) {
        std::fprintf(stderr,
                     "toldb: %s: no live process of this kit backs %s: they are a killed process's, or a DOS "
                     "program's that has the database open now (DOS programs hold no live slot); nothing cleared: "
                     "--no-dos says that no DOS PC has the databases open, and sets them to 0\n",
                     path.c_str(), seen.c_str());
        return kExitUsage;
    }
    // One write each for the header and the entries, under the header and
    // the entries' locks (the counters cannot move meanwhile: they change
    // only under a write byte).
    auto* p = reinterpret_cast<unsigned char*>(bytes.data());
    if (attach_stale) {
        put_le16(p + kLockHdrAttach, 0);
        if (dos_pwrite(fd, p, kLockHeaderSize, 0) != kLockHeaderSize) {
            std::fprintf(stderr, "toldb: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
            return kExitFile;
        }
    }
    if (open_stale) {
        for (int k = 0; k < n; ++k)
            p[lock_entry_offset(k) + kLockEntOpenCount] = 0;
        const std::size_t len = static_cast<std::size_t>(kLockEntrySize) * static_cast<std::size_t>(n);
        if (dos_pwrite(fd, p + entries, len, entries) != static_cast<ssize_t>(len)) {
            std::fprintf(stderr, "toldb: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
            return kExitFile;
        }
    }
    std::fputs(changed.c_str(), stdout);
    return toldb_output_ok() ? kExitOk : kExitFile;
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
    int fd = -1;
    std::string bytes;
    if (int rc = open_lock_file(path, O_RDONLY, fd, bytes); rc != kExitOk)
        return rc;
    LockFileView v;
    std::string err;
    const std::string damage = lock_file_damage(bytes);
    if (!lock_file_decode(bytes, v, err)) {
        dos_close(fd);
        std::fprintf(stderr, "toldb: %s: damaged: %s%s\n", path.c_str(), damage.c_str(), kRemake);
        return kExitBad;
    }
    const LiveSlots live = live_slots(fd, static_cast<int>(v.entries.size()));
    bool unbacked = false;
    std::printf("entries: %d\nattach count: %d\nlive attachers: %s\n", v.n, v.attach,
                live_words(v.attach, live.known ? live.attach : -1, "attacher", unbacked).c_str());
    for (std::size_t k = 0; k < v.entries.size(); ++k) {
        const LockEntryView& e = v.entries[k];
        const std::uint32_t at = lock_entry_offset(static_cast<int>(k));
        std::printf("%s: open count %d, counter %d, exclusive %s, write %s, live openers %s\n",
                    shown_arg(e.name, true).c_str(), e.open_count, e.counter, byte_state(fd, at + kLockEntExclusive),
                    byte_state(fd, at + kLockEntWrite),
                    live_words(e.open_count, live.known ? live.open[k] : -1, "opener", unbacked).c_str());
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
    if (damage.empty() && unbacked)
        std::fprintf(stderr,
                     "toldb: %s: counts that no live process of this kit backs: a killed process's, or a DOS "
                     "program's (DOS programs hold no live slot); %s\n",
                     path.c_str(), clear_hint(args[0]).c_str());
    if (!toldb_output_ok()) {
        std::fprintf(stderr, "toldb: cannot write the output: %s\n", std::strerror(errno));
        return kExitFile;
    }
    return rc;
}
