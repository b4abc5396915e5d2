// Rounding an offset up to an even one.
#include "db/db.h"

DB_IDENT("align", "1.1");

int align(int offset, int size) { return size >= 2 ? (offset + 1) & ~1 : offset; }
