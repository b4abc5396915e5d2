// db_compare's SQLite back end.
#include <sqlite3.h>

#include "bench/stores.h"

namespace cmp {

namespace {

using namespace workload;

// The record's fields as columns, in record order.
struct Column {
    std::size_t off, size;
};
constexpr Column kColumns[] = {
    {kDomain, kDomainSize}, {kGroup, kGroupSize}, {kId, kIdSize}, {kName, kNameSize}, {kRest, kRestSize},
};

// Blobs compare with memcmp: the order of the zero-padded fields, which is
// the engine's order for this workload. The ID is the primary key of a
// table WITHOUT ROWID, as one who knows SQLite declares it: the rows live
// in the ID's own B-tree, with no second tree of row numbers.
constexpr char kCreate[] =
    "CREATE TABLE users(domain BLOB, workgroup BLOB, id BLOB PRIMARY KEY, name BLOB, rest BLOB) WITHOUT ROWID;"
    "CREATE INDEX users_name ON users(name);"
    "CREATE INDEX users_walk ON users(domain, workgroup, id);";
constexpr char kInsert[] = "INSERT INTO users(domain, workgroup, id, name, rest) VALUES(?, ?, ?, ?, ?)";
constexpr char kFind[] = "SELECT domain, workgroup, id, name, rest FROM users WHERE id = ?";
constexpr char kWalk[] = "SELECT domain, workgroup, id, name, rest FROM users ORDER BY domain, workgroup, id";
constexpr char kDelete[] = "DELETE FROM users WHERE id = ?";

std::string file_of(const Setup& s) { return s.dir + "/users.db"; }

// The current row of st into out; false when a column is not the field's size.
bool take_row(sqlite3_stmt* st, unsigned char* out) {
    for (int c = 0; c < 5; ++c) {
        const Column& col = kColumns[c];
        if (static_cast<std::size_t>(sqlite3_column_bytes(st, c)) != col.size)
            return false;
        std::memcpy(out + col.off, sqlite3_column_blob(st, c), col.size);
    }
    return true;
}

}   // namespace

bool SqliteStore::fail(const char* what) {
    err = std::string(what) + ": " + (db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory");
    return false;
}

bool SqliteStore::exec(const char* sql) {
    return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK || fail(sql);
}

bool SqliteStore::connect(const Setup& s) {
    if (sqlite3_open_v2(file_of(s).c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
        return fail("open");
    // Other processes' writes: wait for them (SQLite sleeps between tries).
    sqlite3_busy_timeout(db_, 600000);
    // The same page cache as the Berkeley DB back end gets (in KiB).
    std::string cache = "PRAGMA cache_size=-" + std::to_string(s.cache_mib * 1024) + ";";
    return exec("PRAGMA synchronous=OFF;") && (s.cache_mib == 0 || exec(cache.c_str())) &&
           exec(wal_ ? "PRAGMA journal_mode=WAL;" : "PRAGMA journal_mode=DELETE;");
}

bool SqliteStore::create(const Setup& s) {
    bool ok = connect(s) && exec(kCreate);
    close();
    return ok;
}

bool SqliteStore::open(const Setup& s) {
    return connect(s) && (sqlite3_prepare_v2(db_, kInsert, -1, &ins_, nullptr) == SQLITE_OK || fail(kInsert)) &&
           (sqlite3_prepare_v2(db_, kFind, -1, &get_, nullptr) == SQLITE_OK || fail(kFind)) &&
           (sqlite3_prepare_v2(db_, kWalk, -1, &all_, nullptr) == SQLITE_OK || fail(kWalk)) &&
           (sqlite3_prepare_v2(db_, kDelete, -1, &del_, nullptr) == SQLITE_OK || fail(kDelete));
}

bool SqliteStore::insert(const Record& r) {
    for (int c = 0; c < 5; ++c)
        sqlite3_bind_blob(ins_, c + 1, r.data() + kColumns[c].off, static_cast<int>(kColumns[c].size), SQLITE_STATIC);
    int rc = sqlite3_step(ins_);
    sqlite3_reset(ins_);
    return rc == SQLITE_DONE || fail("insert");
}

bool SqliteStore::find(const unsigned char* id, Record& out) {
    sqlite3_bind_blob(get_, 1, id, static_cast<int>(kIdSize), SQLITE_STATIC);
    int rc = sqlite3_step(get_);
    bool ok = rc == SQLITE_ROW && take_row(get_, out.data());
    sqlite3_reset(get_);
    if (ok)
        return true;
    if (rc == SQLITE_ROW || rc == SQLITE_DONE)
        err = rc == SQLITE_DONE ? "find: no such record" : "find: a column of the wrong size";
    else
        fail("find");
    return false;
}

bool SqliteStore::walk(Digest& d) {
    Record r{};
    int rc;
    bool ok = true;
    while ((rc = sqlite3_step(all_)) == SQLITE_ROW && (ok = take_row(all_, r.data())))
        d.add(r.data());
    sqlite3_reset(all_);
    if (!ok) {
        err = "walk: a column of the wrong size";
        return false;
    }
    return rc == SQLITE_DONE || fail("walk");
}

bool SqliteStore::remove(const unsigned char* id) {
    sqlite3_bind_blob(del_, 1, id, static_cast<int>(kIdSize), SQLITE_STATIC);
    int rc = sqlite3_step(del_);
    sqlite3_reset(del_);
    if (rc != SQLITE_DONE)
        return fail("delete");
    if (sqlite3_changes(db_) != 1) {
        err = "delete: no such record";
        return false;
    }
    return true;
}

void SqliteStore::close() {
    for (sqlite3_stmt** st : {&ins_, &get_, &all_, &del_}) {
        sqlite3_finalize(*st);
        *st = nullptr;
    }
    sqlite3_close(db_);
    db_ = nullptr;
}

}   // namespace cmp

namespace cmp {
std::string sqlite_version() { return std::string("SQLite ") + sqlite3_libversion(); }
}   // namespace cmp
