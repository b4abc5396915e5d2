// File-name checks and path helpers.
#include "params/paths.h"

#include "dos/dos.h"
#include "params/text.h"

namespace {

bool is_separator(char c) { return c == '\\' || c == '/' || c == ':'; }

// The length test is needed because is_drive_spec also accepts longer texts such as "C:\X".
bool is_two_char_drive(std::string_view s) { return s.size() == 2 && is_drive_spec(s); }

}   // namespace

// The dot is not in the set, so a name with an extension is refused, as are blanks and path
// separators.
bool is_name_char(char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
        return true;
    return c != '\0' && std::string_view("!#$%&'()-@_^").find(c) != std::string_view::npos;
}

// Refuses nothing. A name that proves to be a directory gains a backslash, so a file name can be
// appended directly; other names may still lose trailing dots in dir_with_slash.
int check_file_spec(std::string& value, const param_entry&, ParamTable) {
    if (value.empty() || value.back() == '\\' || value.back() == ':')
        return 1;
    dir_with_slash(value);
    return 1;
}

int check_file_name(std::string& value, const param_entry& entry, ParamTable table) {
    const char* key = entry.keyword ? entry.keyword : "";
    if (value.empty()) {
        // An empty name would make the flow test the destination directory itself.
        show_usage(table);
        dos_printf("\nEmpty filename \"%s\"", key);
        return -1;
    }
    for (char c : value) {
        if (!is_name_char(c)) {
            show_usage(table);
            dos_printf("\nBad character '%c' in file%s \"%s\"", c, "name", key);
            return -1;
        }
    }
    return 1;
}

// Judges by the first character and a colon at index 5 or less. When the last drive letter is
// unknown (0), no text qualifies.
bool is_drive_spec(std::string_view text) {
    std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon > 5)
        return false;
    char first = upper_char(text[0]);
    return first >= 'A' && first <= last_drive_letter();
}

// An empty path stands for the current directory. Forms known from their text are settled first,
// and the attributes are asked for last.
bool is_directory(std::string_view path) {
    if (path.empty())
        return true;
    // Cuts at the first separator or dot: ".." leaves "." and "C:.." leaves "..", both
    // directories. In "A\B\.." the rest is "B\..", which is left to the attribute query.
    std::size_t sep = path.find_first_of(".\\/:");
    if (sep != std::string_view::npos) {
        std::string_view behind = path.substr(sep + 1);
        if (behind == "." || behind == "..")
            return true;
    }
    if (is_two_char_drive(path))
        return true;
    if (is_separator(path.back())) {
        path.remove_suffix(1);
        if (is_two_char_drive(path))
            return true;
    }
    return file_kind(path) == 2;
}

// Each pass either stops or drops one trailing dot, so the loop ends. "FOO." is tried again as
// "FOO"; the dots stay removed even if no directory is found.
std::string& dir_with_slash(std::string& path) {
    while (!path.empty()) {
        if (is_directory(path)) {
            if (!is_separator(path.back()))
                path += '\\';
            break;
        }
        if (path.back() != '.')
            break;
        path.pop_back();
    }
    return path;
}

// Adds no separators; the parts must bring their own.
std::string path_join(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (std::string_view p : parts)
        out += p;
    return out;
}

// Any failure of the query reads as 0, no such file.
int file_kind(std::string_view path) {
    unsigned attr = 0;
    if (dos_get_attributes(path, attr) != 0)
        return 0;
    return (attr & kDosAttrDirectory) ? 2 : 1;
}

bool file_exists(std::string_view path) { return file_kind(path) > 0; }

char current_drive_letter() { return static_cast<char>('A' + dos_get_current_drive()); }

char last_drive_letter() {
    // Selecting the drive that is already current changes nothing but yields the drive count: 3
    // gives 'C'.
    int drives = dos_select_disk(dos_get_current_drive());
    if (drives <= 0 || drives > 26)
        return 0;
    return static_cast<char>('A' - 1 + drives);
}

// An empty drive prints the entries and returns false. Otherwise the upper-cased name must equal
// the local name exactly, and out is left alone when nothing matches.
bool get_netpath(std::string_view drive, std::string& out) {
    std::string want(drive);
    upper_ascii(want);
    DosRedirection entry;
    for (int i = 0; i <= 24 && dos_get_redirection(i, entry) == 0; ++i) {
        if (want.empty()) {
            dos_printf("\n%d Drive:%s\tNetpath:%s\tSval %d(0x%x)", i, entry.local.c_str(), entry.network.c_str(),
                       static_cast<int>(entry.user_value), entry.user_value);
        } else if (entry.local == want) {
            out = entry.network;
            return true;
        }
    }
    return false;
}

// "D:" asks for drive 4 and starts the result with "D:\"; without a drive, 0 asks for the current
// one and the result has no drive prefix.
int get_current_dir(std::string_view spec, std::string& out) {
    out.clear();
    int drive = 0;
    if (spec.size() >= 2 && spec[1] == ':') {
        out.assign(1, spec[0]);
        out += ":\\";
        char letter = upper_char(spec[0]);
        // Anything but a letter names no drive.
        drive = letter >= 'A' && letter <= 'Z' ? letter - 'A' + 1 : 99;
    }
    std::string dir;
    if (drive == 99 || dos_get_current_dir(drive, dir) != 0) {
        // Removes the drive prefix already written, so a failure leaves an empty text.
        out.clear();
        return 0;
    }
    out += dir;
    dir_with_slash(out);
    return 1;
}

std::string& trim_left(std::string& text) {
    std::size_t n = 0;
    while (n < text.size() && is_space(text[n]))
        ++n;
    text.erase(0, n);
    return text;
}

// Text made up of white space alone becomes empty, which lets the parameter file reader skip such
// lines.
std::string& trim_right(std::string& text) {
    std::size_t n = text.size();
    while (n > 0 && is_space(text[n - 1]))
        --n;
    text.resize(n);
    return text;
}
