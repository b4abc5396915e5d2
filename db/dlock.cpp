// The range-lock primitive of the index operations.
#include "db/dx.h"

DB_IDENT("dlock", "1.1");

// Grants every range at once: see DbIndexLocks (db.h) for why.
int dlockrange(DbFile*, int, std::int32_t) { return 0; }
