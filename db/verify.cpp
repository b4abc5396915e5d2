// The database verifier (see verify.h).
#include "db/verify.h"

#include "db/db.h"

DbVerifyReport db_verify(const char* name) {
    DbVerifyReport rep;
    DbDict* dict = dt_open(name, "r");
    if (dict == nullptr) return rep;
    dtclose(dict);
    rep.opened = true;
    return rep;
}
