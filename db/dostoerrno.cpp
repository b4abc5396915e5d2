// MS-DOS error numbers as C library error numbers.
#include "db/db.h"

DB_IDENT("dostoerrno", "1.1");

namespace {
// The C library's classic numbers, indexed by the DOS error 0..18.
constexpr int kMap[19] = {
    6,                       // 0
    14, 2,  2,  24, 13, 9,   // 1 invalid function .. 6 invalid handle
    14, 12, 14, 8,  8,       // 7 arena trashed .. 11 invalid format
    14, 14, 6,  6,  13,      // 12 .. 16
    18, 2,                   // 17 not same device, 18 no more files
};
}   // namespace

int dostoerrno(int doserr) {
    if (doserr < 0 || doserr > 18)
        return 6;
    return kMap[doserr];
}
