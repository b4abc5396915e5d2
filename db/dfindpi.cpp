// The previous record in key order.
#include "db/dx.h"

DB_IDENT("dfindpi", "1.1");

std::int32_t dfindpi(void* user, DbFile* db) { return dxstepfind(user, db, kDxBack, kOpFindpi); }
