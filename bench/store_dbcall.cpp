// db_compare's back end for this engine through the access layer.
#include <fcntl.h>

#include "access/dbcall.h"
#include "access/lock.h"
#include "bench/stores.h"
#include "dos/dos.h"

namespace cmp {

namespace {
constexpr char kName[] = "USERS";
}

// Defined here and not in the header: unique_ptr<ItemFile> needs the complete type to delete its
// object, and stores.h only declares ItemFile.
DbcallStore::DbcallStore() = default;
DbcallStore::~DbcallStore() { close(); }
DbcallStore::DbcallStore(DbcallStore&&) noexcept = default;

bool DbcallStore::ok(int st, const char* what) {
    if (st == kDbcallDone)
        return true;
    err = std::string(what) + ": dbcall status " + std::to_string(st);
    return false;
}

std::string DbcallStore::path() const { return dir_ + "/" + kName; }

bool DbcallStore::create(const Setup& s) {
    dir_ = s.dir;
    std::string bytes;
    // Both calls leave their own message in err, and the lock file is written only when both have
    // succeeded.
    if (!workload::engine_create(path(), err) || !lock_file_image({kName}, bytes, err))
        return false;
    const std::string lock = dir_ + "/" + kLockFileName;
    // With O_EXCL an existing lock file makes this fail instead of being overwritten.
    int fd = dos_open(lock, O_WRONLY | O_CREAT | O_EXCL, 0644);
    bool ok = fd >= 0 && dos_write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    if (fd >= 0)
        dos_close(fd);
    if (!ok)
        err = "cannot write " + lock;
    return ok;
}

bool DbcallStore::open(const Setup& s) {
    dir_ = s.dir;
    f_ = item_file_new(kName, dir_ + "/");
    if (f_ == nullptr) {
        err = "no memory for the ItemFile";
        return false;
    }
    // The span refers to buf_ itself, so records and search keys pass through that one buffer in
    // the calls that follow.
    f_->record = std::span<unsigned char>(buf_);
    int st = dbcall_open(*f_, kOpenShared);
    if (st != kDbcallDone) {
        err = "open: dbcall status " + std::to_string(st);
        // With f_ null again, close() will not call dbcall_close on a file that did not open.
        f_.reset();
        return false;
    }
    return true;
}

bool DbcallStore::insert(const Record& r) {
    buf_ = r;
    return ok(dbcall_insert(*f_), "insert");
}

bool DbcallStore::find(const unsigned char* id, Record& out) {
    std::memcpy(buf_.data() + workload::kId, id, workload::kIdSize);
    if (!ok(dbcall_find_equal(*f_, kItemNoLock), "find"))
        return false;
    out = buf_;
    return true;
}

bool DbcallStore::walk(Digest& d) {
    buf_.fill(0);   // orders before every record
    f_->key = 2;
    if (!ok(dbcall_select_key(*f_), "select key 2"))
        return false;
    int st = dbcall_find_from(*f_, kItemNoLock);
    for (; st == kDbcallDone; st = dbcall_find_next(*f_, kItemNoLock))
        d.add(buf_.data());
    // Set back before the status is judged, so that a loop ended by an error also restores key 0.
    f_->key = 0;
    if (st != kDbNotFound) {
        err = "walk: dbcall status " + std::to_string(st);
        return false;
    }
    return true;
}

bool DbcallStore::remove(const unsigned char* id) {
    std::memcpy(buf_.data() + workload::kId, id, workload::kIdSize);
    // dbcall_delete is given no ID: it relies on the find before it, and is skipped when that
    // fails.
    return ok(dbcall_find_equal(*f_, kItemNoLock), "find") && ok(dbcall_delete(*f_), "delete");
}

void DbcallStore::close() {
    if (f_ != nullptr)
        dbcall_close(*f_);
    f_.reset();
}

}   // namespace cmp
