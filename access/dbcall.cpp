// The command dispatcher of the access layer (commands in access/dbcall.h).
#include "access/dbcall.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

#include "dos/dos.h"
#include "access/lock.h"

namespace {

int g_last_status = 0;
int g_fail_memcheck = 0;
bool g_called = false;   // dbcall has been called

// The result of an open that the lock file refused because it cannot be
// used (status 98), beside -1 (engine) and -2 (99).
constexpr std::int32_t kResultLockUnusable = -3;

constexpr int kTolMaxBytes = 511;
constexpr int kTolMaxNames = 99;

// The blocks an open will need, asked for before the open so that a
// database is not half opened when memory is short.
constexpr std::size_t kMemoryCheck[] = {92, 25, 104, 756, 80, 10, 450, 88, 512, 42, 336, 88};

bool memory_check() {
    std::unique_ptr<unsigned char[]> blocks[std::size(kMemoryCheck)];
    const int fail = g_fail_memcheck;
    g_fail_memcheck = 0;
    for (std::size_t i = 0; i < std::size(kMemoryCheck); ++i) {
        if (fail == static_cast<int>(i) + 1)
            return false;
        blocks[i].reset(new (std::nothrow) unsigned char[kMemoryCheck[i]]);
        if (!blocks[i])
            return false;
    }
    return true;
}

bool read_only(const ItemFile& f) { return !f.mode.empty() && f.mode[0] == 'r'; }

// Bytes the engine moves between its record and the caller's buffer: the
// field list's extent, or the data area.
std::size_t layout_size(const DbFile* db) {
    if (db == nullptr)
        return 0;
    if (!db->fieldlist)
        return db->reclen > db->dataoff ? static_cast<std::size_t>(db->reclen - db->dataoff) : 0;
    std::int64_t end = 0;
    for (int i = 0; i < db->nfieldlist; ++i) {
        const DbListEntry& e = db->fieldlist[i];
        std::int64_t x = std::int64_t{e.userpos} + (e.length > 0 ? e.length : 0);
        if (x > end)
            end = x;
    }
    return static_cast<std::size_t>(end);
}

// The caller's record as the engine sees it: the buffer itself when the
// layout fits, else a copy of the layout's size (zero beyond the buffer)
// that goes back cut to the buffer.
class UserRecord {
public:
    explicit UserRecord(ItemFile& f) : rec_(f.record) {
        const std::size_t need = layout_size(f.db);
        if (need <= rec_.size())
            return;
        copy_.assign(need, 0);
        if (!rec_.empty())
            std::memcpy(copy_.data(), rec_.data(), rec_.size());
    }
    UserRecord(const UserRecord&) = delete;
    UserRecord& operator=(const UserRecord&) = delete;
    void* data() { return copy_.empty() ? static_cast<void*>(rec_.data()) : copy_.data(); }
    // Hands back what a find put there.
    void done() {
        if (!copy_.empty() && !rec_.empty())
            std::memcpy(rec_.data(), copy_.data(), rec_.size());
    }

private:
    std::span<unsigned char> rec_;
    std::vector<unsigned char> copy_;
};

// Reads the field list file: false (error set) when it exists but cannot be
// read; names empty when there is none.
bool read_field_list(const ItemFile& f, std::string& data) {
    const std::string path = f.dir + f.name + ".TOL";
    DosFileFacts kind;
    int fd = dos_open_file(path, O_RDONLY, 0, kDosRegularFile, &kind);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return true;
        // A directory is refused by the open (its errno kept); any other
        // kind, or a handle the host cannot tell, without one.
        const bool by_open = kind.verdict == DosFileVerdict::kNotOpened || kind.verdict == DosFileVerdict::kDirectory;
        dseterr(kOpOpen, kDbNoFile, path.c_str(), by_open ? errno : 0);
        return false;
    }
    char buf[kTolMaxBytes];
    ssize_t r = dos_read(fd, buf, sizeof buf);
    int err = errno;
    dos_close(fd);
    if (r < 0) {
        dseterr(kOpOpen, kDbNoFile, path.c_str(), err);
        return false;
    }
    data.assign(buf, static_cast<std::size_t>(r));
    return true;
}

// The names of a field list: each ended by a zero byte, the list by an empty
// name or the end of the data.
std::vector<std::string> field_names(const std::string& data) {
    std::vector<std::string> names;
    std::size_t at = 0;
    while (at < data.size() && names.size() < static_cast<std::size_t>(kTolMaxNames)) {
        std::size_t end = data.find('\0', at);
        if (end == std::string::npos)
            end = data.size();
        if (end == at)
            break;
        names.emplace_back(data, at, end - at);
        at = end + 1;
    }
    return names;
}

// Closes the database of a failed open and gives its lock entry back,
// keeping the error that failed it.
void undo_open(ItemFile& f) {
    DbError saved = dberr;
    const int err = errno;
    if (f.db != nullptr)
        dclose(f.db);
    f.db = nullptr;
    f.is_open = 0;
    lock_close_file(f);
    f.lock = nullptr;
    dberr = saved;
    errno = err;
}

std::int32_t open_file(ItemFile& f, int arg, bool reopen) {
    if (!reopen) {
        if (int r = lock_open_file(f, arg != kOpenShared); r != 0) {
            f.is_open = 0;
            return r == kLockUnusable ? kResultLockUnusable : -2;
        }
    }
    std::string list;
    const std::string path = f.dir + f.name;
    bool ok = read_field_list(f, list);
    if (ok && !memory_check()) {
        dseterr(kOpOpen, kDbNoDescMem, path.c_str(), 0);
        ok = false;
    }
    // y on a file that z did not suspend: its database is still open, and
    // would stay so for good beside the new one.
    if (ok && f.db != nullptr) {
        dclose(f.db);
        f.db = nullptr;
    }
    if (ok)
        f.db = dopen(path.c_str(), f.mode.c_str());
    if (!ok || f.db == nullptr) {
        undo_open(f);
        return -1;
    }
    std::int32_t result;
    if (reopen && f.position > 0) {
        result = dsetpos(f.position, f.key, f.db);
        if (result < 0)
            result = dseti(f.key, f.db);
    } else {
        result = dseti(f.key, f.db);
    }
    if (!list.empty()) {
        std::vector<std::string> names = field_names(list);
        std::vector<const char*> ptrs;
        for (const std::string& n : names)
            ptrs.push_back(n.c_str());
        ptrs.push_back(nullptr);
        // A list the engine refuses would leave a partial layout, and the
        // records would go to the wrong offsets: the open fails instead.
        // A list that holds data but no names (its first name empty) is a
        // list of no fields all the same.
        if (dblist(ptrs.data(), f.db) < 0) {
            undo_open(f);
            return -1;
        }
    }
    f.is_open = 1;
    return result;
}

// The write byte around one change; 99 (and no engine call) when it cannot
// be had. change(locked): locked tells whether the database has a lock
// entry; without one the lock calls after the change would only look for the
// lock file again (a path lookup and a failed open each) to do nothing.
template <class Change>
std::int32_t under_write_lock(ItemFile& f, Change change, bool& refused) {
    if (lock_write(f) != 0) {
        refused = true;
        return -2;
    }
    const bool locked = lock_current() != nullptr;
    std::int32_t r = change(locked);
    const int err = errno;   // the engine's reason for a failed transfer
    if (locked)
        unlock_write(f);
    errno = err;
    return r;
}

}  // namespace

std::unique_ptr<ItemFile> item_file_new(std::string_view name, std::string_view dir) {
    std::unique_ptr<ItemFile> f(new (std::nothrow) ItemFile);
    if (!f)
        return nullptr;
    f->name = name;
    f->dir = dir;
    return f;
}

int dbcall_last_status() { return g_last_status; }

void dbcall_fail_memory_check(int k) { g_fail_memcheck = k; }

namespace {

int write_hold_command(ItemFile& f, bool hold) {
    g_last_status = kDbcallDone;
    if (!f.is_open) {
        g_last_status = kDbcallNotOpen;
        return kDbcallNotOpen;
    }
    if (f.lock != nullptr && f.lock != lock_current())
        lock_make_current(f.lock);
    if (hold) {
        if (lock_write_hold(f) != 0)
            g_last_status = kDbcallInUse;
    } else {
        lock_write_release(f);
    }
    return g_last_status;
}

}  // namespace

int dbcall_hold_write(ItemFile& f) { return write_hold_command(f, true); }

int dbcall_release_write(ItemFile& f) { return write_hold_command(f, false); }

int dbcall(char command, ItemFile& f, int arg) {
    // Seeded at the first call only (when still 0): a counter that has
    // wrapped to 0 goes on from there.
    std::uint16_t& counter = lock_process_counter();
    const bool first_call = !g_called;
    g_called = true;
    if (first_call && counter == 0) {
        int low = static_cast<std::int16_t>(static_cast<std::uint16_t>(std::time(nullptr)));
        counter = static_cast<std::uint16_t>(std::abs(low));
    }
    g_last_status = 0;
    if (command != 't') {
        if (f.is_open && command == 'o')
            return 0;
        if (!f.is_open && command == 'c')
            return 0;
        if (!f.is_open && command != 'o') {
            g_last_status = kDbcallNotOpen;
            return kDbcallNotOpen;
        }
        if (f.lock != nullptr && f.lock != lock_current())
            lock_make_current(f.lock);
    }

    const bool ro = read_only(f);
    bool find = false;
    bool refused = false;   // a write byte that could not be had
    std::int32_t result = f.position;
    switch (command) {
    case 'o':
        result = open_file(f, arg, false);
        break;
    case 'y':
        result = open_file(f, arg, true);
        break;
    case 'c':
        result = dclose(f.db);
        f.db = nullptr;
        f.is_open = 0;
        lock_close_file(f);
        f.lock = nullptr;
        break;
    case 'z':
        result = dclose(f.db);
        f.db = nullptr;
        break;
    case 'p':
    case 'r':
    case 'b':
    case 'e':
    case 'f': {
        UserRecord u(f);
        switch (command) {
        case 'p': result = dfindi(u.data(), f.db); break;
        case 'r': result = dfindni(u.data(), f.db); break;
        case 'b': result = dfindpi(u.data(), f.db); break;
        case 'e': result = dfindli(u.data(), f.db); break;
        default: result = dfindk(u.data(), f.db); break;
        }
        u.done();
        find = true;
        break;
    }
    case 'x': {
        if (f.position < 0) {
            f.position = -1;
            g_last_status = kDbcallNoCurrent;
            return kDbcallNoCurrent;
        }
        UserRecord u(f);
        result = dgetrec(u.data(), f.position, f.db);
        u.done();
        find = true;
        break;
    }
    case 'g':
        result = dsetpos(f.position, f.key, f.db);
        find = true;
        break;
    case 's':
        result = dseti(f.key, f.db);
        break;
    case 'w':
        if (!ro) {
            UserRecord u(f);
            result = under_write_lock(f, [&](bool) { return dinsert(u.data(), f.db); }, refused);
        }
        break;
    case 'u':
    case 'd':
        if (!ro) {
            const std::int32_t before = f.position;
            UserRecord u(f);
            result = under_write_lock(
                f,
                [&](bool locked) {
                    std::int32_t r = command == 'u' ? dupdate(u.data(), f.db) : ddelete(f.db);
                    const int err = errno;
                    if (locked && unlock_item(f, before) != 0 && r != -1)
                        r = -2;
                    errno = err;
                    return r;
                },
                refused);
        }
        break;
    case 'l':
        if (!ro) {
            if (f.position < 0) {
                g_last_status = kDbcallInUse;
                return kDbcallInUse;
            }
            const int attempts = arg == kItemLockRetry ? kItemLockAttempts : 1;
            int r = -1;
            for (int i = 0; i < attempts && r != 0; ++i)
                r = lock_item(f, f.position);
            if (r != 0) {
                g_last_status = kDbcallInUse;
                return kDbcallInUse;
            }
        }
        break;
    case 'n':
        if (!ro && unlock_item(f, f.position) != 0) {
            g_last_status = kDbcallInUse;
            return kDbcallInUse;
        }
        break;
    case 'k':
        if (!ro)
            unlock_all_items(f);
        break;
    case 't': {
        if (lock_write(f) != 0) {
            g_last_status = kDbcallInUse;
            return kDbcallInUse;
        }
        int v = next_ticket(f);
        unlock_write(f);
        return std::abs(v);
    }
    default:
        break;
    }
    if (refused) {
        g_last_status = kDbcallInUse;
        return kDbcallInUse;
    }

    if (find && result != -1 && !ro && arg != kItemNoLock) {
        f.position = result;
        const int attempts = arg == kItemLockRetry ? kItemLockAttempts : 1;
        int r = -1;
        for (int i = 0; i < attempts && r != 0; ++i)
            r = lock_item(f, result);
        if (r != 0) {
            g_last_status = kDbcallInUse;
            return kDbcallInUse;
        }
    }
    int status = kDbcallDone;
    if (result == -1)
        status = derror();
    else if (result == -2)
        status = kDbcallInUse;
    else if (result == kResultLockUnusable)
        status = kDbcallLockUnusable;
    f.position = result;
    g_last_status = status;
    return status;
}
