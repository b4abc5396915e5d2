// Small ASCII text helpers shared by the framework's modules. Bytes from
// 80h up are never letters or white space.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

inline char upper_char(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }
inline char lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

inline std::string& upper_ascii(std::string& s) {
    for (char& c : s)
        c = upper_char(c);
    return s;
}

// Blank, tab, line feed, vertical tab, form feed, carriage return.
inline bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

inline bool equal_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower_char(a[i]) != lower_char(b[i]))
            return false;
    return true;
}

// strncasecmp(a, b, n) == 0, with the end of each text taking part as a
// terminator: equal when both end together within n characters, or when n
// characters agree.
inline bool same_prefix_nocase(std::string_view a, std::string_view b, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        char x = i < a.size() ? a[i] : '\0';
        char y = i < b.size() ? b[i] : '\0';
        if (lower_char(x) != lower_char(y))
            return false;
        if (x == '\0')
            return true;
    }
    return true;
}
