// db_compare's Berkeley DB back end.
#include <db.h>

#include "bench/stores.h"

namespace cmp {

namespace {

using namespace workload;

// The zeroing matters: Berkeley DB expects unset DBT fields to be zero. Nothing is copied, so the
// bytes at p must outlive the call that uses the DBT.
DBT dbt(const unsigned char* p, std::size_t n) {
    DBT d;
    std::memset(&d, 0, sizeof d);
    d.data = const_cast<unsigned char*>(p);
    d.size = static_cast<std::uint32_t>(n);
    return d;
}

// The caller's buffer receives the data.
DBT into(unsigned char* p, std::size_t n) {
    // The size starts at 0 and is set by the library on return; ulen is the capacity, and a longer
    // item fails the call instead of overrunning p.
    DBT d = dbt(p, 0);
    d.ulen = static_cast<std::uint32_t>(n);
    d.flags = DB_DBT_USERMEM;
    return d;
}

// The secondary keys lie in the record itself.
int name_of(DB*, const DBT*, const DBT* data, DBT* key) {
    if (data->size != kData)
        return EINVAL;
    *key = dbt(static_cast<const unsigned char*>(data->data) + kName, kNameSize);
    return 0;
}

// This table takes no duplicates, so records must differ in their first kWalkKeySize bytes.
int order_of(DB*, const DBT*, const DBT* data, DBT* key) {
    if (data->size != kData)
        return EINVAL;
    *key = dbt(static_cast<const unsigned char*>(data->data), kWalkKeySize);
    return 0;
}

}   // namespace

// Returning false lets callers write "rc == 0 || fail(...)".
bool BdbStore::fail(const char* what, int rc) {
    err = std::string(what) + ": " + db_strerror(rc);
    return false;
}

// A cache size is split into whole GiB and remaining bytes: 1536 MiB gives 1 and 512 << 20. After
// a failure, handles already made stay set until close().
bool BdbStore::open(const Setup& s) {
    int rc = db_env_create(&env_, 0);
    if (rc != 0)
        return fail("environment", rc);
    // Locking for the environment as a whole: a write changes three files.
    rc = env_->set_flags(env_, DB_CDB_ALLDB, 1);
    // The same page cache as the SQLite back end gets.
    if (rc == 0 && s.cache_mib > 0)
        rc = env_->set_cachesize(env_, static_cast<std::uint32_t>(s.cache_mib / 1024),
                                 static_cast<std::uint32_t>(s.cache_mib % 1024) << 20, 1);
    // The flags and cache size must be set before this open.
    if (rc == 0)
        rc = env_->open(env_, s.dir.c_str(), DB_CREATE | DB_INIT_CDB | DB_INIT_MPOOL, 0644);
    if (rc != 0)
        return fail("environment", rc);
    struct Table {
        DB** db;
        const char* file;
        std::uint32_t flags;
    };
    // Several records may share a name, so only names.db allows duplicates.
    for (const Table& t : {Table{&recs_, "users.db", 0}, Table{&names_, "names.db", DB_DUP | DB_DUPSORT},
                           Table{&order_, "order.db", 0}}) {
        rc = db_create(t.db, env_, 0);
        if (rc == 0 && t.flags != 0)
            rc = (*t.db)->set_flags(*t.db, t.flags);
        if (rc == 0)
            rc = (*t.db)->open(*t.db, nullptr, t.file, nullptr, DB_BTREE, DB_CREATE, 0644);
        if (rc != 0)
            return fail(t.file, rc);
    }
    // From here, puts and deletes on recs_ also maintain both secondaries. Flag 0 does not index
    // records already present.
    rc = recs_->associate(recs_, nullptr, names_, name_of, 0);
    if (rc == 0)
        rc = recs_->associate(recs_, nullptr, order_, order_of, 0);
    return rc == 0 || fail("associate", rc);
}

bool BdbStore::create(const Setup& s) {
    bool ok = open(s);
    close();
    return ok;
}

// An ID already stored makes the put fail and leaves the old record.
bool BdbStore::insert(const Record& r) {
    DBT key = dbt(r.data() + kId, kIdSize), data = dbt(r.data(), kData);
    int rc = recs_->put(recs_, nullptr, &key, &data, DB_NOOVERWRITE);
    return rc == 0 || fail("insert", rc);
}

bool BdbStore::find(const unsigned char* id, Record& out) {
    DBT key = dbt(id, kIdSize), data = into(out.data(), kData);
    int rc = recs_->get(recs_, nullptr, &key, &data, 0);
    if (rc == 0 && data.size != kData) {
        err = "find: a record of the wrong size";
        return false;
    }
    return rc == 0 || fail("find", rc);
}

bool BdbStore::walk(Digest& d) {
    DBC* c = nullptr;
    int rc = order_->cursor(order_, nullptr, &c, 0);
    if (rc != 0)
        return fail("walk", rc);
    unsigned char k[kWalkKeySize];
    Record r{};
    DBT key = into(k, sizeof k), data = into(r.data(), kData);
    // A cursor on a secondary returns the secondary's key with the primary's data, so d gets whole
    // records in order_ key order.
    while ((rc = c->get(c, &key, &data, DB_NEXT)) == 0 && data.size == kData)
        d.add(r.data());
    c->close(c);
    // rc is 0 here only if the size check ended the loop; a normal end is DB_NOTFOUND.
    if (rc == 0) {
        err = "walk: a record of the wrong size";
        return false;
    }
    return rc == DB_NOTFOUND || fail("walk", rc);
}

bool BdbStore::remove(const unsigned char* id) {
    DBT key = dbt(id, kIdSize);
    int rc = recs_->del(recs_, nullptr, &key, 0);
    return rc == 0 || fail("delete", rc);
}

// Null handles are skipped and closed ones nulled, so this works after a partial open() or a
// repeated call.
void BdbStore::close() {
    // Secondaries first, then the primary, then the environment.
    for (DB** db : {&order_, &names_, &recs_}) {
        if (*db != nullptr)
            (*db)->close(*db, 0);
        *db = nullptr;
    }
    if (env_ != nullptr)
        env_->close(env_, 0);
    env_ = nullptr;
}

}   // namespace cmp

namespace cmp {
std::string bdb_version() { return db_version(nullptr, nullptr, nullptr); }
}   // namespace cmp
