// The dictionary header.
#include "db/db.h"

DB_IDENT("dtfindh", "1.1");

DbDict* dtfindh(DbDict* dict) { return dict; }
