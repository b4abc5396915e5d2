// The back ends of db_compare. Each keeps the workload's records (see
// bench/workload.h) with its three keys and offers the same operations, so
// one driver template runs them all:
//
//   bool create(const Setup&)   an empty database in setup.dir (before any open)
//   bool open(const Setup&)     opens it; one process may do this while others do
//   bool insert(const Record&)  one record, as its own transaction
//   bool find(id, Record& out)  the record with this ID (key 0); false if none
//   bool walk(Digest&)          every record, in domain + workgroup + ID order
//   bool remove(id)             deletes the record with this ID
//   void close()
//   std::string err             why the last call failed
//
// Each back end lives in a source file of its own, so that the libraries'
// headers (Berkeley DB's db.h above all) never meet the engine's.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "bench/workload.h"

struct DbFile;
struct ItemFile;
struct sqlite3;
struct sqlite3_stmt;
struct MDB_env;
struct MDB_txn;
struct __db;
struct __db_env;

namespace cmp {

using workload::Record;

struct Setup {
    std::string dir;       // an existing directory the back end has to itself
    std::uint32_t n = 0;   // records it will hold at most
    int cache_mib = 64;    // page cache of SQLite and Berkeley DB; 0: the library's default
};

// An order-sensitive digest of the records a back end hands over: two
// sequences agree when their counts and digests do.
struct Digest {
    std::uint64_t h = 0xcbf29ce484222325u;
    std::uint64_t n = 0;
    void add(const unsigned char* r) {
        std::uint64_t w[(workload::kData + 7) / 8] = {};
        std::memcpy(w, r, workload::kData);
        for (std::uint64_t x : w) {
            h ^= x;
            h *= 0x100000001b3u;
            h ^= h >> 29;
        }
        ++n;
    }
    bool operator==(const Digest&) const = default;
};

// The operations of every back end, as listed above.
#define CMP_STORE_OPERATIONS                         \
    bool create(const Setup& s);                     \
    bool open(const Setup& s);                       \
    bool insert(const Record& r);                    \
    bool find(const unsigned char* id, Record& out); \
    bool walk(Digest& d);                            \
    bool remove(const unsigned char* id);            \
    void close();                                    \
    std::string err; /* why the last call failed */

// This engine, called directly.
struct EngineStore {
    CMP_STORE_OPERATIONS
    std::string path() const;   // the data file, for the engine's own figures

private:
    bool fail(const char* what);
    std::string dir_;
    DbFile* db_ = nullptr;
    Record buf_{};
};

// This engine through the access layer, with a lock file listing the
// database: each insert and delete under its write byte.
struct DbcallStore {
    DbcallStore();
    ~DbcallStore();
    DbcallStore(DbcallStore&&) noexcept;
    CMP_STORE_OPERATIONS
    std::string path() const;

private:
    bool ok(int status, const char* what);   // status of a dbcall; err set when not done
    std::string dir_;
    std::unique_ptr<ItemFile> f_;
    Record buf_{};
};

// SQLite 3: a table with the ID as primary key and indexes on the name and
// on domain + workgroup + ID; synchronous=OFF, autocommit, prepared
// statements; WAL or the rollback journal.
struct SqliteStore {
    explicit SqliteStore(bool wal) : wal_(wal) {}
    CMP_STORE_OPERATIONS

private:
    bool fail(const char* what);
    bool exec(const char* sql);
    bool connect(const Setup& s);
    bool wal_;
    sqlite3* db_ = nullptr;
    sqlite3_stmt* ins_ = nullptr;
    sqlite3_stmt* get_ = nullptr;
    sqlite3_stmt* all_ = nullptr;
    sqlite3_stmt* del_ = nullptr;
};

// LMDB: the records by ID, a sorted-duplicates table name -> ID and a table
// of domain + workgroup + ID keys; MDB_NOSYNC, with or without MDB_WRITEMAP.
struct LmdbStore {
    explicit LmdbStore(bool writemap) : writemap_(writemap) {}
    CMP_STORE_OPERATIONS

private:
    bool fail(const char* what, int rc);
    bool open_env(const Setup& s);
    bool writemap_;
    MDB_env* env_ = nullptr;
    MDB_txn* rtxn_ = nullptr;   // reset between finds, renewed for each
    unsigned recs_ = 0, names_ = 0, order_ = 0;
};

// Berkeley DB: a btree of records by ID with two associated secondary
// btrees (name with sorted duplicates; domain + workgroup + ID), in a
// Concurrent Data Store environment.
struct BdbStore {
    CMP_STORE_OPERATIONS

private:
    bool fail(const char* what, int rc);
    __db_env* env_ = nullptr;
    __db* recs_ = nullptr;
    __db* names_ = nullptr;
    __db* order_ = nullptr;
};

}   // namespace cmp

namespace cmp {
// The peers' library versions, for the report.
std::string sqlite_version();
std::string lmdb_version();
std::string bdb_version();
}   // namespace cmp
