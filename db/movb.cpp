// Moving bytes (the areas may overlap).
#include <cstring>

#include "db/db.h"

DB_IDENT("movb", "1.1");

void movb(void* dst, const void* src, std::size_t n) {
    if (n > 0)
        std::memmove(dst, src, n);
}
