// Diskette prompt, status box, abandoning the installation.
#include "install/screens.h"

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <fcntl.h>
#include <string>

#include "dos/dos.h"
#include "params/console.h"

namespace {

// Talks to the operator through console calls, with the box's line count as the only state kept
// between calls. A status_box call with text opens the box when needed, and a later null call
// draws the bottom edge and resets the count. insert_disk returns only once the marker file opens;
// otherwise it leaves through abandon, which ends the process.
constexpr std::size_t kBoxBuffer = 204;
constexpr std::string_view kBoxTitle = " INSTALL.BAT:  ";

// Code page 437 double-line box characters.
constexpr char kTopLeft = '\xC9', kTopRight = '\xBB', kBottomLeft = '\xC8', kBottomRight = '\xBC', kHorizontal = '\xCD',
               kVertical = '\xBA';

unsigned box_lines = 0;   // text lines since the box was opened; 0: no box open

std::string edge(char left, char right) {
    std::string line(80, kHorizontal);
    line.front() = left;
    line.back() = right;
    return line;
}

}   // namespace

void abandon(Abandon kind, const char* fmt, ...) {
    if (fmt && *fmt) {
        va_list ap;
        va_start(ap, fmt);
        std::string text = format_cut(kMsgBuffer, fmt, ap);
        va_end(ap);
        // Passed through "%s" so that a percent sign in the finished text is not taken as a format
        // again.
        put_msg("%s", text.c_str());
    }
    if (kind == Abandon::installation)
        put_alert("   Installation abandoned.");
    dos_out("\n");
    std::exit(9);
}

void insert_disk(std::string_view id, std::string_view drive_path, std::string_view label) {
    // Only the drive is kept: "A:\office\" with id "A" leads to the marker "A:\DISKA".
    std::string drive(drive_path.substr(0, 2));
    std::string name(id);
    for (int tries = 0;; ++tries) {
        std::string msg = "Insert the diskette labled ";
        msg += label.empty() ? "DISK" + name : std::string(label);
        put_msg("%s", msg.c_str());
        dos_printf(" into drive %2.2s\a", drive.c_str());
        press_any_key("   Press any key when ready.");
        std::string marker = drive + "\\DISK" + name;
        clear_screen();
        put_msg("Working ...");
        // Without waiting: a FIFO as the marker would hold the open.
        int fd = dos_open(marker, O_RDONLY | O_NONBLOCK);
        if (fd >= 0) {
            dos_close(fd);
            return;
        }
        // tries is 0 on the first round, so the fourth failure ends the program without another
        // prompt.
        if (tries >= 3)
            abandon(Abandon::plain, "Can not find disk %s.", name.c_str());
        put_alert("Disk ");
        dos_printf("%s is NOT in drive %2.2s", name.c_str(), marker.c_str());
    }
}

void status_box(const char* fmt, ...) {
    if (box_lines == 0) {
        clear_screen();
        dos_out(edge(kTopLeft, kTopRight));
    } else if (!fmt) {
        dos_out(edge(kBottomLeft, kBottomRight));
        box_lines = 0;
        return;
    }
    if (!fmt)
        return;
    va_list ap;
    va_start(ap, fmt);
    std::string text = format_cut(kBoxBuffer, fmt, ap);
    va_end(ap);
    std::size_t next = 0;
    // Runs at least once, so an empty text still gives one blank box line.
    do {
        std::string line(1, kVertical);
        // Must be chosen before the count goes up, or the title would never appear.
        line += box_lines == 0 ? kBoxTitle : std::string_view("       ");
        ++box_lines;
        // The border and title take 16 columns, leaving 61 for text on the first line; later lines
        // have 8 taken and 69 left. A text of 203 characters thus fills 61 + 69 + 69 + 4, four
        // lines.
        std::size_t take = std::min(text.size() - next, 77 - line.size());
        line.append(text, next, take);
        next += take;
        // Padding to 79 puts the right border in column 80.
        line.resize(79, ' ');
        line += kVertical;
        dos_out(line);
    } while (next < text.size());
}
