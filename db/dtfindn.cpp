// A field by number.
#include "db/db.h"

DB_IDENT("dtfindn", "1.1");

const DbField* dtfindn(DbDict* dict, int n) {
    static DbField copy;   // the lookups' convention: the next dtfindn overwrites it
    if (dict == nullptr || n < 1 || n > dict->nfields)
        return nullptr;
    copy = dict->fields[n - 1];
    return &copy;
}
