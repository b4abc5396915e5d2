// The console module: messages that each begin on a line of their own, an
// alert variant that rings the bell, a key wait and screen clearing on the
// 80 x 25 text screen.
//
// The module keeps one piece of state, the count of messages written since
// the output last stood at the start of a line. Callers may add text to a
// line a message has opened by writing directly (dos_out/dos_printf), as
// long as such writes never end the line.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

// Formatted messages are cut to fit a buffer of this size (with its
// terminator), so a message is at most 149 characters long.
constexpr std::size_t kMsgBuffer = 150;

// printf-formats into a text cut to buffer_size - 1 characters.
std::string format_cut(std::size_t buffer_size, const char* fmt, va_list ap);

void put_msg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void put_alert(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void end_line();
// Shows the text ("  Press any key when ready" for a null or empty format),
// waits for one key without echo, and ends the line.
void press_any_key(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void clear_screen();
void set_cursor(int row, int col);

// Row and column last set with set_cursor.
int cursor_row();
int cursor_col();
