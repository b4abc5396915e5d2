// Comparison of blank-padded texts.
#include "db/dx.h"

DB_IDENT("strbcmp", "1.1");

// Characters are signed, so bytes from 128 up order before all others.
// Trailing blanks never count; no byte beyond n is read in either text.
int strbcmp(const char* a, const char* b, int n) {
    while (n > 0 && *a != '\0' && *b != '\0') {
        --n;
        signed char ca = static_cast<signed char>(*a++);
        signed char cb = static_cast<signed char>(*b++);
        if (ca != cb)
            return ca - cb;
    }
    if (n <= 0)
        return 0;
    if (*a != '\0') {
        for (; n > 0 && *a != '\0'; --n, ++a)
            if (*a != ' ')
                return static_cast<signed char>(*a) - ' ';
        return 0;
    }
    for (; n > 0 && *b != '\0'; --n, ++b)
        if (*b != ' ')
            return ' ' - static_cast<signed char>(*b);
    return 0;
}
