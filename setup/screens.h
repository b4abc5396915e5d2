// The operator's screens: text files in the source directory, shown below a
// banner, and the entry field the operator types over.
//
// A screen, as written to standard output (on a terminal the clear comes
// first: cursor to the top left, then the whole screen blanked):
//   "\n\n" title " \n"
//   "         " version " \n\n"
//   each line of the screen file followed by "\n" (lines longer than 119
//   characters in pieces of 119)
// and for an entry, after "Entry too long!\n" when the last one did not fit:
//   ">" + n underscores + "|" + "\r>"
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

constexpr std::size_t kBannerWidth = 44;
constexpr std::size_t kScreenLineMax = 119;
constexpr std::size_t kEntryBuffer = 128;
// An entry line that goes on past this many bytes without a line end ends
// the input (exit code 2), as the end of standard input does.
constexpr std::size_t kEntryLineMax = 64 * 1024;
constexpr const char* kDefaultTitle = "TOLVANE Group Productivity";
constexpr const char* kDefaultVersion = "Version 2.3";

// source_prefix + "\" + name.
std::string screen_path(std::string_view name, std::string_view source_prefix);

// The banner's title and version from the first two lines of the file, each
// cut to 44 characters; the defaults for what the file does not give.
void load_banner(const std::string& path);

void clear_with_banner();

// Shows the screen; a screen file that cannot be read ends the run with
// exit code 1.
void show_screen(const std::string& path);

// Shows the screen and reads one entry of at most n characters (the line
// without its line feed), asking again with "Entry too long!" while it is
// longer. The end of standard input ends the run with exit code 2.
std::string read_entry(const std::string& screen, std::size_t n);
