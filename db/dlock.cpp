// The range-lock primitive of the index operations.
#include "db/dx.h"

DB_IDENT("dlock", "1.1");

// The kit coordinates writers above the engine (the item lock file), so
// the index ranges are not locked: every call is granted at once.
int dlockrange(DbFile*, int, std::int32_t) { return 0; }
