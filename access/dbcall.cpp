// The command dispatcher of the access layer (commands in access/dbcall.h).
#include "access/dbcall.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <optional>
#include <vector>

#include "access/lock.h"
#include "dos/dos.h"

namespace {

// What the last command returned: dbcall_last_status is part of the
// contract.
int g_last_status = 0;
// Test seam: dbcall_fail_memory_check's block of the next open to refuse.
int g_fail_memcheck = 0;
// Whether dbcall has been called: the process counter is seeded at the
// first call only.
bool g_called = false;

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
        f.db = dopen(path.c_str(), f.mode.c_str(), f.open_options);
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

// What one command leaves: its status, and the position it leaves in
// f.position (none: the position stays as it was). A number that t took is
// returned in place of the status, and the status kept is 0.
struct Outcome {
    int status;
    std::optional<std::int32_t> position;
    bool number = false;
};

// The position a command ends on, and its status: -1 the engine's error,
// -2 a lock not given back (99), -3 a lock file that cannot be used (98).
Outcome ended_at(std::int32_t result) {
    int status = kDbcallDone;
    if (result == -1)
        status = derror();
    else if (result == -2)
        status = kDbcallInUse;
    else if (result == kResultLockUnusable)
        status = kDbcallLockUnusable;
    return {status, result};
}

// A status with the position left as it is.
Outcome status_only(int status) { return {status, std::nullopt}; }

// The one way out of every command: its status is kept for
// dbcall_last_status.
int finish(ItemFile& f, const Outcome& o) {
    if (o.position)
        f.position = *o.position;
    g_last_status = o.number ? kDbcallDone : o.status;
    return o.status;
}

// The item lock of record p as the argument asks for it: up to
// kItemLockAttempts attempts for kItemLockRetry, one for anything else.
bool lock_record(ItemFile& f, std::int32_t p, int arg) {
    const int attempts = arg == kItemLockRetry ? kItemLockAttempts : 1;
    int r = -1;
    for (int i = 0; i < attempts && r != 0; ++i)
        r = lock_item(f, p);
    return r == 0;
}

// o, y, c, z.
Outcome open_or_close(DbCmd cmd, ItemFile& f, int arg) {
    if (cmd == DbCmd::open || cmd == DbCmd::reopen)
        return ended_at(open_file(f, arg, cmd == DbCmd::reopen));
    const std::int32_t result = dclose(f.db);   // close, suspend
    f.db = nullptr;
    if (cmd == DbCmd::close) {
        f.is_open = 0;
        lock_close_file(f);
        f.lock = nullptr;
    }
    return ended_at(result);
}

// p, r, b, e, f, x, g: the record found, item locked when arg asks for it
// (and the file is not read-only); s: the key selected.
Outcome find_record(DbCmd cmd, ItemFile& f, int arg) {
    if (cmd == DbCmd::select_key)
        return ended_at(dseti(f.key, f.db));
    std::int32_t result;
    if (cmd == DbCmd::set_position) {
        result = dsetpos(f.position, f.key, f.db);
    } else {
        if (cmd == DbCmd::read_position && f.position < 0)
            return {kDbcallNoCurrent, -1};
        UserRecord u(f);
        switch (cmd) {
        case DbCmd::find_from:
            result = dfindi(u.data(), f.db);
            break;
        case DbCmd::find_next:
            result = dfindni(u.data(), f.db);
            break;
        case DbCmd::find_previous:
            result = dfindpi(u.data(), f.db);
            break;
        case DbCmd::find_last:
            result = dfindli(u.data(), f.db);
            break;
        case DbCmd::find_equal:
            result = dfindk(u.data(), f.db);
            break;
        default:
            result = dgetrec(u.data(), f.position, f.db);
            break;   // read_position
        }
        u.done();
    }
    if (result != -1 && !read_only(f) && arg != kItemNoLock && !lock_record(f, result, arg))
        return {kDbcallInUse, result};
    return ended_at(result);
}

// w, u, d under the database's write byte; 99 (and no engine call) when the
// byte cannot be had. An update or delete gives back the item lock of the
// record it changed. Without a lock entry nothing is given back: the lock
// calls would only look for the lock file again (a path lookup and a failed
// open each) to do nothing.
Outcome change_record(DbCmd cmd, ItemFile& f) {
    if (read_only(f))
        return ended_at(f.position);
    const std::int32_t before = f.position;
    UserRecord u(f);
    const LockEntry e = lock_find_entry(f);
    if (lock_write(f, e) != 0)
        return status_only(kDbcallInUse);
    std::int32_t r;
    switch (cmd) {
    case DbCmd::insert:
        r = dinsert(u.data(), f.db);
        break;
    case DbCmd::update:
        r = dupdate(u.data(), f.db);
        break;
    default:
        r = ddelete(f.db);
        break;   // delete_record
    }
    const int err = errno;   // the engine's reason for a failed transfer
    if (e.listed()) {
        if (cmd != DbCmd::insert && unlock_item(e, before) != 0 && r != -1)
            r = -2;
        unlock_write(e);
    }
    errno = err;
    return ended_at(r);
}

// l, n, k: the item lock of the record at the position, or all of the
// database's; nothing on a read-only file.
Outcome record_lock(DbCmd cmd, ItemFile& f, int arg) {
    if (read_only(f))
        return ended_at(f.position);
    switch (cmd) {
    case DbCmd::lock_record:
        if (f.position < 0 || !lock_record(f, f.position, arg))
            return status_only(kDbcallInUse);
        break;
    case DbCmd::unlock_record:
        if (unlock_item(f, f.position) != 0)
            return status_only(kDbcallInUse);
        break;
    default:   // unlock_records
        unlock_all_items(f);
        break;
    }
    return ended_at(f.position);
}

// t: the next number of the database's counter, under its write byte; the
// status is the number's absolute value.
Outcome take_number(ItemFile& f) {
    if (lock_write(f) != 0)
        return status_only(kDbcallInUse);
    const int v = next_ticket(f);
    unlock_write(f);
    return {std::abs(v), std::nullopt, true};
}

// t goes on closed files too; o on an open file and c on a closed one do
// nothing; every other command wants the file open.
Outcome dispatch(DbCmd cmd, ItemFile& f, int arg) {
    if (cmd == DbCmd::take_number)
        return take_number(f);
    if (f.is_open && cmd == DbCmd::open)
        return status_only(kDbcallDone);
    if (!f.is_open && cmd == DbCmd::close)
        return status_only(kDbcallDone);
    if (!f.is_open && cmd != DbCmd::open)
        return status_only(kDbcallNotOpen);
    switch (cmd) {
    case DbCmd::open:
    case DbCmd::reopen:
    case DbCmd::close:
    case DbCmd::suspend:
        return open_or_close(cmd, f, arg);
    case DbCmd::find_from:
    case DbCmd::find_next:
    case DbCmd::find_previous:
    case DbCmd::find_last:
    case DbCmd::find_equal:
    case DbCmd::read_position:
    case DbCmd::set_position:
    case DbCmd::select_key:
        return find_record(cmd, f, arg);
    case DbCmd::insert:
    case DbCmd::update:
    case DbCmd::delete_record:
        return change_record(cmd, f);
    case DbCmd::lock_record:
    case DbCmd::unlock_record:
    case DbCmd::unlock_records:
        return record_lock(cmd, f, arg);
    default:   // any other letter does nothing
        return ended_at(f.position);
    }
}

// Seeded at the first call only (when still 0): a counter that has wrapped
// to 0 goes on from there.
void seed_process_counter() {
    std::uint16_t& counter = lock_process_counter();
    const bool first_call = !g_called;
    g_called = true;
    if (first_call && counter == 0) {
        int low = static_cast<std::int16_t>(static_cast<std::uint16_t>(std::time(nullptr)));
        counter = static_cast<std::uint16_t>(std::abs(low));
    }
}

// dbcall_hold_write and dbcall_release_write.
Outcome write_hold(ItemFile& f, bool hold) {
    if (!f.is_open)
        return status_only(kDbcallNotOpen);
    if (hold)
        return status_only(lock_write_hold(f) != 0 ? kDbcallInUse : kDbcallDone);
    // A release the host refuses: the byte may be gone already (a share
    // that lost this client's locks), and what was written under it with it.
    return status_only(lock_write_release(f) != 0 ? kDbcallInUse : kDbcallDone);
}

}   // namespace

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

int dbcall_hold_write(ItemFile& f) { return finish(f, write_hold(f, true)); }

int dbcall_release_write(ItemFile& f) { return finish(f, write_hold(f, false)); }

int dbcall(char command, ItemFile& f, int arg) {
    seed_process_counter();
    return finish(f, dispatch(static_cast<DbCmd>(command), f, arg));
}
