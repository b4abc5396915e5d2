// Text routines of the user setup program: fixed-width text fields (a field
// of w characters takes w + 1 bytes, zero-filled after the text), line ends
// and directory prefixes. Texts follow C rules: a zero byte ends them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Copies at most `width` characters of `src` (up to its first zero byte) to
// dest, zero-fills the rest of the first `width` bytes and puts a zero byte
// at dest[width]: dest needs width + 1 bytes.
void copy_field(char* dest, std::string_view src, std::size_t width);
inline void copy_field(unsigned char* dest, std::string_view src, std::size_t width) {
    copy_field(reinterpret_cast<char*>(dest), src, width);
}

// Fills buf from the end of its text up to position width - 1 with `fill`
// and puts a zero byte at buf[width] (buf needs width + 1 bytes); a longer
// text is cut to width characters.
void pad_field(char* buf, std::size_t width, char fill);

// Ends the text at its first carriage return, then at its first line feed.
void cut_line_end(std::string& line);

// Makes a directory name into a prefix a file name can be appended to: a
// backslash is added to a text of two or more characters that does not end
// in ":", "/" or "\" (result 0); a bare drive letter gets a ":" (result -1);
// anything else stays as it is (result -1).
int dir_prefix(std::string& dir);

// "a".."z" become capitals in place; every other byte stays.
void upcase(std::string& text);

// The text of a fixed-width field: its bytes up to the first zero byte,
// at most `width` of them.
std::string field_text(const unsigned char* field, std::size_t width);
