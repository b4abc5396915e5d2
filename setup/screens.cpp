#include "setup/screens.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "dos/dos.h"
#include "setup/run.h"
#include "setup/setuptext.h"
#include "setup/textfile.h"

namespace {

struct Banner {
    std::string title = kDefaultTitle;
    std::string version = kDefaultVersion;
};
Banner g_banner;

constexpr const char* kInputEnded = "standard input ended before the empty ID that ends the entries";

// A text as C would print it: up to its first zero byte.
std::string_view c_text(std::string_view s) { return s.substr(0, s.find('\0')); }

// One line of a text file as fgets with a buffer of max + 1 bytes gives it,
// cut at its line end: false at the end of the file.
bool read_cut_line(DosText& f, std::string& line, std::size_t max) {
    if (!dos_tgets(f, line, max + 1))
        return false;
    cut_line_end(line);
    return true;
}

// Why a screen file cannot be opened, with its host path: a drive that is
// not mapped names the variable that maps it.
std::string screen_failure(const std::string& path, int err) {
    std::string host;
    if (!dos_host_path(path, host)) {
        const char drive = static_cast<char>(std::toupper(static_cast<unsigned char>(path[0])));
        return std::string("there is no drive ") + drive + ": set TOLVANE_DRIVE_" + drive;
    }
    return host + ": " + std::strerror(err);
}

}   // namespace

std::string screen_path(std::string_view name, std::string_view source_prefix) {
    std::string path(source_prefix);
    path += '\\';
    path += name;
    return path;
}

void load_banner(const std::string& path) {
    g_banner = Banner{};
    DosTextPtr f = open_text_read(path);
    if (!f)
        return;
    std::string line;
    if (read_cut_line(*f, line, kScreenLineMax)) {
        g_banner.title = c_text(line).substr(0, kBannerWidth);
        if (read_cut_line(*f, line, kScreenLineMax))
            g_banner.version = c_text(line).substr(0, kBannerWidth);
    }
    dos_tclose(f);
}

void clear_with_banner() {
    dos_set_cursor(0, 0);
    int ch = 0;
    int attr = 0;
    dos_read_char_attr(ch, attr);
    dos_scroll_window(0, attr, 0, 0, 24, 79);
    // Printed as data: a "%" in the banner is shown, not interpreted.
    std::string out = "\n\n" + g_banner.title + " \n";
    out += "         " + g_banner.version + " \n\n";
    dos_out(out);
}

void show_screen(const std::string& path) {
    clear_with_banner();
    DosTextPtr f = open_text_read(path);
    if (!f)
        end_run_early(1, "cannot open the screen file " + path + " (" + screen_failure(path, errno) + ")");
    std::string line;
    while (read_cut_line(*f, line, kScreenLineMax)) {
        line.resize(c_text(line).size());
        line += '\n';
        dos_out(line);
    }
    dos_tclose(f);
}

std::string read_entry(const std::string& screen, std::size_t n) {
    DosText& in = dos_tstdin();
    bool too_long = false;
    std::string line;
    for (;;) {
        show_screen(screen);
        if (too_long)
            dos_out("Entry too long!\n");
        dos_out(">" + std::string(n, '_') + "|\r>");
        std::fflush(stdout);
        bool got = dos_tgets(in, line, kEntryBuffer);
        check_stop();
        if (!got)
            end_run_early(2, kInputEnded);
        bool ended = line.back() == '\n';
        if (ended) {
            line.pop_back();
        } else if (line.size() == kEntryBuffer - 1) {
            // Longer than the line buffer: the rest of the line goes too, so
            // that it never becomes the next entry. An input that does not
            // end a line within kEntryLineMax bytes (a device, /dev/zero
            // say) never will: it counts as ended.
            std::string rest;
            std::size_t skipped = line.size();
            while (skipped <= kEntryLineMax && dos_tgets(in, rest, kEntryBuffer) && rest.back() != '\n')
                skipped += rest.size();
            check_stop();
            if (skipped > kEntryLineMax)
                end_run_early(2, kInputEnded);
        }
        too_long = line.size() > n || (!ended && line.size() == kEntryBuffer - 1);
        if (!too_long)
            return line;
    }
}
