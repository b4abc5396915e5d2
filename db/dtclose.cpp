// Frees a loaded dictionary.
#include "db/db.h"

DB_IDENT("dtclose", "1.1");

int dtclose(DbDict* dict) {
    delete dict;   // the field and key tables go with it
    return 0;
}
