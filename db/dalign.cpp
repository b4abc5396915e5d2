// Alignment of a caller's field by its type.
#include "db/db.h"

DB_IDENT("dalign", "1.1");

int dalign(int offset, int type, int elemsize) {
    int size;
    switch (type) {
    case kTypeText:
    case kTypeChar:
    case kTypeString:
        size = 1;
        break;
    case kTypeIntEven:
    case kTypeInt8:
        size = 4;
        break;
    default:
        size = elemsize;
        break;
    }
    return align(offset, size);
}
