// Comparison of blank-padded texts.
#include <bit>
#include <cstdint>
#include <cstring>

#include "db/dx.h"

DB_IDENT("strbcmp", "1.1");

namespace {

// A word with a zero byte in it (the classic bit trick: exact for "any").
constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
bool has_zero(std::uint64_t w) { return ((w - kOnes) & ~w & kHighs) != 0; }

}   // namespace

// Characters are signed, so bytes from 128 up order before all others.
// Trailing blanks never count; no byte beyond n is read in either text.
int strbcmp(const char* a, const char* b, int n) {
    // Eight characters at a time while the words are equal: a zero byte
    // inside equal words ends both texts there, so they are equal; the
    // first word that differs is finished a character at a time below.
    while (n >= 8) {
        std::uint64_t wa, wb;
        std::memcpy(&wa, a, 8);
        std::memcpy(&wb, b, 8);
        if (wa != wb) {
            if constexpr (std::endian::native == std::endian::little) {
                // Straight to the first character that differs (the low
                // byte is the first): a zero byte before it ends both
                // texts, equal; two characters decide; an end is finished
                // below.
                int i = std::countr_zero(wa ^ wb) / 8;
                if (has_zero(wa | ~((std::uint64_t{1} << (8 * i)) - 1)))
                    return 0;
                signed char ca = static_cast<signed char>(a[i]), cb = static_cast<signed char>(b[i]);
                if (ca != 0 && cb != 0)
                    return ca - cb;
                a += i;
                b += i;
                n -= i;
            }
            break;
        }
        if (has_zero(wa))
            return 0;
        a += 8;
        b += 8;
        n -= 8;
    }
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
