// Console messages, key wait, screen clearing.
#include "params/console.h"

#include <cstdio>

#include "dos/dos.h"

namespace {

unsigned line_open = 0;   // messages since the output last stood at a line start
int last_row = 0;
int last_col = 0;

void message(bool bell, const char* fmt, va_list ap) {
    if (line_open)
        dos_out("\r\n");
    if (bell)
        dos_out("\a");
    dos_out(format_cut(kMsgBuffer, fmt, ap));   // written as it is, never re-used as a format
    ++line_open;
}

}   // namespace

std::string format_cut(std::size_t buffer_size, const char* fmt, va_list ap) {
    std::string text(buffer_size, '\0');
    int n = std::vsnprintf(text.data(), text.size(), fmt, ap);
    if (n < 0)
        n = 0;
    text.resize(static_cast<std::size_t>(n) < buffer_size ? static_cast<std::size_t>(n) : buffer_size - 1);
    return text;
}

void put_msg(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    message(false, fmt, ap);
    va_end(ap);
}

void put_alert(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    message(true, fmt, ap);
    va_end(ap);
}

void end_line() {
    if (line_open)
        dos_out("\r\n");
    line_open = 0;
}

void press_any_key(const char* fmt, ...) {
    std::string text = "  Press any key when ready";
    if (fmt && *fmt) {
        va_list ap;
        va_start(ap, fmt);
        text = format_cut(kMsgBuffer, fmt, ap);
        va_end(ap);
    }
    put_msg("%s", text.c_str());
    dos_key_no_echo();   // the key itself does not matter; end of input counts as one
    end_line();
}

void clear_screen() {
    dos_scroll_window(0, 7, 0, 0, 24, 79);
    set_cursor(0, 0);
    line_open = 0;
}

void set_cursor(int row, int col) {
    dos_set_cursor(row, col);
    last_row = row;
    last_col = col;
}

int cursor_row() { return last_row; }
int cursor_col() { return last_col; }
