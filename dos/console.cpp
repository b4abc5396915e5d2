// BIOS video and DOS keyboard services on a Linux terminal.
//
// The key wait puts the terminal into raw mode for one read only and puts
// the saved mode back at once; an atexit handler and handlers for the fatal
// signals put it back too, so an interrupted program never leaves the
// operator's terminal without echo.
#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dos/dos.h"
#include "dos/internal.h"

namespace {

// Code page 437, bytes 80h..FFh, as Unicode code points.
// clang-format off
constexpr char16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};
// clang-format on

constexpr int kRows = 25;
constexpr int kCols = 80;

// A value of 0 or 1 overrides detection, and a negative one leaves the decision to it. The cached
// answer below uses -1 for "not worked out yet".
int g_force_translation = -1;
int g_translates_cached = -1;

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

// The first of LC_ALL, LC_CTYPE and LANG that is set and not empty decides alone: with LC_ALL=C
// and LANG=en_US.UTF-8 the answer is false. Lowering the case first lets "UTF-8" and "utf8" both
// match.
bool locale_is_utf8() {
    const char* v = std::getenv("LC_ALL");
    if (v == nullptr || *v == '\0')
        v = std::getenv("LC_CTYPE");
    if (v == nullptr || *v == '\0')
        v = std::getenv("LANG");
    if (v == nullptr)
        return false;
    std::string s;
    for (const char* p = v; *p; ++p)
        s.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(*p))));
    return s.find("utf-8") != std::string::npos || s.find("utf8") != std::string::npos;
}

// Sequences go through the same stdio buffer as text, so they keep their order with it. Nothing is
// sent when output is a file or pipe, which keeps escape codes out of it.
void put_terminal(const std::string& seq) {
    if (!stdout_is_terminal())
        return;
    std::fwrite(seq.data(), 1, seq.size(), stdout);
}

// Callers count rows and columns from 0 and the terminal from 1, so (0, 0) becomes ESC[1;1H.
std::string cursor_seq(int row, int col) {
    return "\x1b[" + std::to_string(row + 1) + ";" + std::to_string(col + 1) + "H";
}

// Raw mode state, shared with the signal and exit handlers.
struct termios g_saved_mode;
volatile sig_atomic_t g_raw_active = 0;
bool g_handlers_installed = false;

// Runs from normal code, at exit and inside a signal handler. The flag is cleared only after the
// mode is back: a signal arriving between the two steps merely restores twice, while the opposite
// order could leave the terminal raw.
void restore_terminal() {
    if (g_raw_active) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_mode);
        g_raw_active = 0;
    }
}

// After restoring the mode, the signal is raised again under its default action, so the process
// still ends by that signal and its parent sees the true cause.
void on_fatal_signal(int sig) {
    restore_terminal();
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

void install_handlers() {
    if (g_handlers_installed)
        return;
    // Without this guard every key wait would register another exit handler.
    g_handlers_installed = true;
    std::atexit(restore_terminal);
    dos_catch_signals({SIGINT, SIGTERM, SIGHUP, SIGQUIT}, on_fatal_signal);
}

// The operator's terminal as it was at the start of a run (a duplicate of
// standard input, which a stop signal replaces), or -1.
int g_kept_tty = -1;
struct termios g_kept_mode;

}   // namespace

bool dos_stdout_is_terminal() { return stdout_is_terminal(); }

// When standard input is not a terminal, no descriptor is kept and a later restore returns false.
// The duplicate is numbered 3 or higher, so it cannot take a standard stream's place, and it
// closes on exec.
void dos_keep_terminal_mode() {
    if (::tcgetattr(STDIN_FILENO, &g_kept_mode) == 0)
        g_kept_tty = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
}

bool dos_restore_terminal_mode() {
    if (g_kept_tty < 0)
        return false;
    ::tcsetattr(g_kept_tty, TCSANOW, &g_kept_mode);
    return true;
}

namespace {

// Returns the byte read, or -1 at end of input or on a read error. The mode is saved afresh for
// each key, so a change made between two waits survives.
int read_terminal_key() {
    struct termios raw;
    if (::tcgetattr(STDIN_FILENO, &g_saved_mode) != 0)
        return dos_stdin_raw_byte();
    install_handlers();
    raw = g_saved_mode;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ECHONL | IEXTEN));
    raw.c_lflag |= ISIG;   // Ctrl-C still interrupts, as Ctrl-Break does
    // With ICRNL off, Enter arrives as 13 rather than 10; with IXON off, Ctrl-S and Ctrl-Q arrive
    // as keys instead of pausing output.
    raw.c_iflag &= static_cast<tcflag_t>(~(IXON | ICRNL | INLCR | IGNCR));
    // The read blocks until one byte is there, with no timeout.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    // Set before the mode changes, so a signal landing just after the switch still finds something
    // to restore.
    g_raw_active = 1;
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) {
        g_raw_active = 0;
        return dos_stdin_raw_byte();
    }
    unsigned char c = 0;
    ssize_t n;
    do {
        n = ::read(STDIN_FILENO, &c, 1);
    } while (n < 0 && errno == EINTR);
    restore_terminal();
    return n == 1 ? c : -1;
}

}   // namespace

std::string dos_cp437_to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (char ch : bytes) {
        // Plain char may be signed; without the cast, 80h and up could turn negative and pass the
        // ASCII test.
        unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out.push_back(ch);
            continue;
        }
        // Every table entry lies between A0h and FFFFh, so two or three UTF-8 bytes always
        // suffice. Byte 80h maps to U+00C7 and becomes C3 87; byte C4h maps to U+2500 and becomes
        // E2 94 80.
        unsigned cp = kCp437High[c - 0x80];
        if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

bool dos_stdout_translates() {
    if (g_force_translation >= 0)
        return g_force_translation == 1;
    if (g_translates_cached < 0)
        g_translates_cached = (stdout_is_terminal() && locale_is_utf8()) ? 1 : 0;
    return g_translates_cached == 1;
}

// Dropping the cached answer makes a return to a negative mode look at the terminal and locale
// again.
void dos_force_translation(int mode) {
    g_force_translation = mode;
    g_translates_cached = -1;
}

void dos_out(std::string_view bytes) {
    if (dos_stdout_translates()) {
        std::string u = dos_cp437_to_utf8(bytes);
        std::fwrite(u.data(), 1, u.size(), stdout);
    } else {
        std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    }
}

// Formats twice, first to measure and then to fill, and the measuring pass uses up its argument
// list, hence the copy. The result counts bytes before translation, so one accented letter counts
// 1 even when two bytes are written.
int dos_vprintf(const char* fmt, va_list ap) {
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (n < 0)
        return n;
    std::string s(static_cast<std::size_t>(n) + 1, '\0');
    std::vsnprintf(s.data(), s.size(), fmt, ap);
    s.resize(static_cast<std::size_t>(n));
    dos_out(s);
    return n;
}

int dos_printf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = dos_vprintf(fmt, ap);
    va_end(ap);
    return n;
}

void dos_set_cursor(int row, int col) { put_terminal(cursor_seq(row, col)); }

void dos_scroll_window(int lines, int /*attr*/, int top, int left, int bottom, int right) {
    if (!stdout_is_terminal())
        return;
    if (top < 0)
        top = 0;
    if (left < 0)
        left = 0;
    if (bottom >= kRows)
        bottom = kRows - 1;
    if (right >= kCols)
        right = kCols - 1;
    if (top > bottom || left > right)
        return;
    int height = bottom - top + 1;
    bool whole = top == 0 && left == 0 && bottom == kRows - 1 && right == kCols - 1;
    std::string seq;
    // Terminal scroll margins span whole rows, so only a full-width window can scroll this way.
    if (lines > 0 && lines < height && left == 0 && right == kCols - 1) {
        // Setting margins moves the cursor, so it is saved and restored around them. Scrolling
        // rows 2 to 10 by 1 sends ESC[3;11r, ESC[1S, then a margin reset. The literals are split
        // because "\x1b7" would be read as a single hex escape.
        seq =
            "\x1b"
            "7\x1b[" +
            std::to_string(top + 1) + ";" + std::to_string(bottom + 1) + "r\x1b[" + std::to_string(lines) +
            "S\x1b[r\x1b"
            "8";
    } else if (whole) {
        // Attribute 7 is the terminal's normal rendition.
        seq = "\x1b[0m\x1b[2J";
    } else {
        seq =
            "\x1b"
            "7\x1b[0m";
        for (int r = top; r <= bottom; ++r)
            seq += cursor_seq(r, left) + std::string(static_cast<std::size_t>(right - left + 1), ' ');
        seq +=
            "\x1b"
            "8";
    }
    put_terminal(seq);
}

// The screen is not read back: callers always get a blank in attribute 7.
void dos_read_char_attr(int& ch, int& attr) {
    ch = ' ';
    attr = 7;
}

int dos_key_no_echo() {
    // Pushes out buffered prompts and cursor moves before the wait, so the operator sees them.
    std::fflush(stdout);
    if (::isatty(STDIN_FILENO) == 1) {
        // Bytes a text read already took from the terminal come first.
        DosText& in = dos_tstdin();
        if (in.pos < in.buf.size())
            return dos_stdin_raw_byte();
        return read_terminal_key();
    }
    return dos_stdin_raw_byte();
}
