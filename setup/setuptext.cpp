/*
 * Converts between strings and zero-terminated fixed-width fields and edits strings in place,
 * keeping no state.
 */
#include "setup/setuptext.h"

#include <cstring>

void copy_field(char* dest, std::string_view src, std::size_t width) {
    std::size_t n = 0;
    while (n < width && n < src.size() && src[n] != '\0') {
        dest[n] = src[n];
        ++n;
    }
    // n is at most width, so the terminator is always written: "ABC" with width 8 clears 6 bytes.
    std::memset(dest + n, 0, width + 1 - n);
}

void pad_field(char* buf, std::size_t width, char fill) {
    std::size_t n = ::strnlen(buf, width);
    std::memset(buf + n, fill, width - n);
    buf[width] = '\0';
}

void cut_line_end(std::string& line) {
    std::size_t cr = line.find('\r');
    if (cr != std::string::npos)
        line.resize(cr);
    // Searches what the first cut left: "ab\r\n" is "ab" by now, so nothing is found.
    std::size_t lf = line.find('\n');
    if (lf != std::string::npos)
        line.resize(lf);
}

int dir_prefix(std::string& dir) {
    if (dir.size() >= 2) {
        char last = dir.back();
        if (last == ':' || last == '/' || last == '\\')
            return -1;
        dir += '\\';
        return 0;
    }
    if (dir.size() == 1)
        dir += ':';
    return -1;
}

void upcase(std::string& text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
}

std::string field_text(const unsigned char* field, std::size_t width) {
    const char* p = reinterpret_cast<const char*>(field);
    // The bound keeps a field without a zero byte from being read past width.
    return std::string(p, ::strnlen(p, width));
}
