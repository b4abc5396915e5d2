// db_compare's back end for this engine, called directly.
#include "bench/stores.h"
#include "db/db.h"

namespace cmp {

bool EngineStore::fail(const char* what) {
    // derror() clears the pending error as it returns the code, so it can be fetched only once per
    // failure.
    err = std::string(what) + ": engine error " + std::to_string(derror());
    return false;
}

std::string EngineStore::path() const { return dir_ + "/USERS"; }

bool EngineStore::create(const Setup& s) {
    dir_ = s.dir;
    return workload::engine_create(path(), err);
}

bool EngineStore::open(const Setup& s) {
    dir_ = s.dir;
    db_ = dopen(path().c_str(), "u");
    return db_ != nullptr || fail("open");
}

bool EngineStore::insert(const Record& r) { return dinsert(r.data(), db_) > 0 || fail("insert"); }

bool EngineStore::find(const unsigned char* id, Record& out) {
    // out is both search key and result. dfindk looks in key 0 whichever key is current, so walk
    // need not restore the key it selects.
    std::memcpy(out.data() + workload::kId, id, workload::kIdSize);
    return dfindk(out.data(), db_) > 0 || fail("find");
}

bool EngineStore::walk(Digest& d) {
    buf_.fill(0);   // orders before every record
    if (dseti(2, db_) < 0)
        return fail("select key 2");
    std::int32_t r = dfindi(buf_.data(), db_);
    for (; r > 0; r = dfindni(buf_.data(), db_))
        d.add(buf_.data());
    // The walk ends with "no record found"; anything else is a failure.
    int code = derror();
    // The code was kept in a variable because a second derror() would return 0.
    if (code != kDbNotFound) {
        err = "walk: engine error " + std::to_string(code);
        return false;
    }
    return true;
}

bool EngineStore::remove(const unsigned char* id) {
    std::memcpy(buf_.data() + workload::kId, id, workload::kIdSize);
    // ddelete removes the current record, which the successful dfindk has just set; without a
    // match it is not reached.
    return (dfindk(buf_.data(), db_) > 0 && ddelete(db_) > 0) || fail("delete");
}

void EngineStore::close() {
    if (db_ != nullptr)
        dclose(db_);
    db_ = nullptr;
}

}   // namespace cmp
