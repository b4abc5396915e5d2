// Clearing bytes.
#include <cstring>

#include "db/db.h"

// Zeroes n bytes; when n is 0, p may be null.
DB_IDENT("clrb", "1.1");

void clrb(void* p, std::size_t n) {
    if (n > 0)
        std::memset(p, 0, n);
}
