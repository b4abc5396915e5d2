// db_compare's LMDB back end.
#include <lmdb.h>

#include "bench/stores.h"

namespace cmp {

namespace {

using namespace workload;

// The value points at the caller's bytes without copying them, so they must outlive its use. The
// cast is there because MDB_val holds a non-const pointer.
MDB_val val(const unsigned char* p, std::size_t n) { return MDB_val{n, const_cast<unsigned char*>(p)}; }

// Room for n records and their two keys, with space to spare for the pages
// copied on write; the file only grows as far as it is used (with
// MDB_WRITEMAP, a sparse file of this size).
std::size_t map_size(std::uint32_t n) { return (std::size_t{64} << 20) + std::size_t{n} * 2048; }

}   // namespace

bool LmdbStore::fail(const char* what, int rc) {
    err = std::string(what) + ": " + mdb_strerror(rc);
    return false;
}

// Leaves env_ set when a later step fails; close() then frees it.
bool LmdbStore::open_env(const Setup& s) {
    int rc = mdb_env_create(&env_);
    // LMDB takes this limit only before mdb_env_open; 3 covers the tables users, names and order.
    if (rc == 0)
        rc = mdb_env_set_maxdbs(env_, 3);
    // For 100,000 records this is 67,108,864 + 204,800,000 = 271,908,864 bytes. A write that needs
    // more than the map fails with MDB_MAP_FULL.
    if (rc == 0)
        rc = mdb_env_set_mapsize(env_, map_size(s.n));
    if (rc == 0)
        rc = mdb_env_open(env_, s.dir.c_str(), MDB_NOSYNC | (writemap_ ? MDB_WRITEMAP : 0), 0644);
    if (rc != 0)
        return fail("open", rc);
    MDB_txn* t = nullptr;
    // Creating tables needs a write transaction, and only its commit makes the handles usable in
    // later transactions.
    rc = mdb_txn_begin(env_, nullptr, 0, &t);
    if (rc == 0)
        rc = mdb_dbi_open(t, "users", MDB_CREATE, &recs_);
    if (rc == 0)
        rc = mdb_dbi_open(t, "names", MDB_CREATE | MDB_DUPSORT, &names_);
    if (rc == 0)
        rc = mdb_dbi_open(t, "order", MDB_CREATE, &order_);
    if (rc != 0) {
        if (t != nullptr)
            mdb_txn_abort(t);
        return fail("open tables", rc);
    }
    // A commit frees the transaction even when it fails, so no abort may follow.
    rc = mdb_txn_commit(t);
    return rc == 0 || fail("open tables", rc);
}

bool LmdbStore::create(const Setup& s) {
    bool ok = open_env(s);
    close();
    return ok;
}

bool LmdbStore::open(const Setup& s) {
    if (!open_env(s))
        return false;
    // One read transaction serves every find and walk. The reset drops its snapshot but keeps the
    // handle, so an idle store does not hold back the reuse of old pages.
    int rc = mdb_txn_begin(env_, nullptr, MDB_RDONLY, &rtxn_);
    if (rc != 0)
        return fail("read transaction", rc);
    mdb_txn_reset(rtxn_);
    return true;
}

bool LmdbStore::insert(const Record& r) {
    MDB_txn* t = nullptr;
    int rc = mdb_txn_begin(env_, nullptr, 0, &t);
    if (rc != 0)
        return fail("insert", rc);
    MDB_val id = val(r.data() + kId, kIdSize), rec = val(r.data(), kData);
    MDB_val name = val(r.data() + kName, kNameSize), order = val(r.data(), kWalkKeySize), none = val(r.data(), 0);
    // A duplicate ID gives MDB_KEYEXIST here, and the abort below leaves all three tables as they
    // were.
    rc = mdb_put(t, recs_, &id, &rec, MDB_NOOVERWRITE);
    if (rc == 0)
        rc = mdb_put(t, names_, &name, &id, 0);
    if (rc == 0)
        rc = mdb_put(t, order_, &order, &none, 0);
    if (rc != 0) {
        mdb_txn_abort(t);
        return fail("insert", rc);
    }
    rc = mdb_txn_commit(t);
    return rc == 0 || fail("insert", rc);
}

bool LmdbStore::find(const unsigned char* id, Record& out) {
    // Renewing takes a new snapshot, which includes the inserts and deletes committed since the
    // last one.
    int rc = mdb_txn_renew(rtxn_);
    if (rc != 0)
        return fail("find", rc);
    MDB_val key = val(id, kIdSize), data{};
    rc = mdb_get(rtxn_, recs_, &key, &data);
    // Copied before the reset, since mv_data points into the map and is valid only while the
    // transaction lasts.
    if (rc == 0 && data.mv_size == kData)
        std::memcpy(out.data(), data.mv_data, kData);
    mdb_txn_reset(rtxn_);
    if (rc == 0 && data.mv_size != kData) {
        err = "find: a record of the wrong size";
        return false;
    }
    return rc == 0 || fail("find", rc);
}

bool LmdbStore::walk(Digest& d) {
    int rc = mdb_txn_renew(rtxn_);
    if (rc != 0)
        return fail("walk", rc);
    MDB_cursor* c = nullptr;
    rc = mdb_cursor_open(rtxn_, order_, &c);
    Record r{};
    MDB_val key{}, data{};
    // The cursor gives keys in memcmp order, which is domain, workgroup, ID; each key's last 8
    // bytes then fetch the record from recs_.
    for (MDB_cursor_op op = MDB_FIRST; rc == 0; op = MDB_NEXT) {
        rc = mdb_cursor_get(c, &key, &data, op);
        if (rc != 0)
            break;
        if (key.mv_size != kWalkKeySize) {
            err = "walk: a key of the wrong size";
            // Leaving with rc still 0 marks a size error whose message is already in err; the test
            // after the loop relies on this.
            break;
        }
        MDB_val id = val(static_cast<unsigned char*>(key.mv_data) + kId, kIdSize);
        rc = mdb_get(rtxn_, recs_, &id, &data);
        if (rc == MDB_NOTFOUND)   // a key without its record
            rc = MDB_CORRUPTED;
        if (rc == 0 && data.mv_size != kData) {
            err = "walk: a record of the wrong size";
            break;
        }
        if (rc == 0) {
            std::memcpy(r.data(), data.mv_data, kData);
            d.add(r.data());
        }
    }
    // A cursor of a read-only transaction is not freed with it and must be closed explicitly.
    if (c != nullptr)
        mdb_cursor_close(c);
    mdb_txn_reset(rtxn_);
    if (rc == 0)   // a size error above
        return false;
    return rc == MDB_NOTFOUND || fail("walk", rc);
}

bool LmdbStore::remove(const unsigned char* idp) {
    MDB_txn* t = nullptr;
    int rc = mdb_txn_begin(env_, nullptr, 0, &t);
    if (rc != 0)
        return fail("delete", rc);
    MDB_val id = val(idp, kIdSize), data{};
    rc = mdb_get(t, recs_, &id, &data);
    if (rc == 0 && data.mv_size != kData)
        rc = MDB_CORRUPTED;
    if (rc == 0) {
        // The keys come from the stored record, which the deletes free.
        Record r{};
        std::memcpy(r.data(), data.mv_data, kData);
        MDB_val name = val(r.data() + kName, kNameSize), order = val(r.data(), kWalkKeySize);
        id = val(r.data() + kId, kIdSize);
        rc = mdb_del(t, recs_, &id, nullptr);
        if (rc == 0)
            rc = mdb_del(t, names_, &name, &id);
        if (rc == 0)
            rc = mdb_del(t, order_, &order, nullptr);
    }
    // The abort undoes whichever deletes had succeeded, so the three tables stay in step.
    if (rc != 0) {
        mdb_txn_abort(t);
        return fail("delete", rc);
    }
    rc = mdb_txn_commit(t);
    return rc == 0 || fail("delete", rc);
}

void LmdbStore::close() {
    // LMDB requires transactions to be ended before their environment is closed; abort also frees
    // a reset one.
    if (rtxn_ != nullptr)
        mdb_txn_abort(rtxn_);
    rtxn_ = nullptr;
    if (env_ != nullptr)
        mdb_env_close(env_);
    env_ = nullptr;
}

}   // namespace cmp

namespace cmp {
std::string lmdb_version() { return mdb_version(nullptr, nullptr, nullptr); }
}   // namespace cmp
