// TOLSTDRV.BAT, the driver batch file that the installation runs after
// tolstart: it makes each new user's data directory from the template
// directory "live", then starts the next stage. DOS text, CR LF line ends,
// then one 1Ah byte:
//
//   if not exist TOLDATA\TOLMAIL\MAILTOCO md toldata >nul
//   echo Creating Data for NAME        (these three lines for each new
//   md TOLDATA\ID                       user, in table order)
//   copy live\*.* TOLDATA\ID >nul
//   cls
//   CD %1:\                             (the last character is a backslash)
//   %1:install3 %1 %2 %3 G
//
// Run as TOLSTDRV drive arg2 arg3: %1 is the installation drive's letter.
#pragma once

#include <span>
#include <string>
#include <string_view>

constexpr const char* kBatchName = "TOLSTDRV.BAT";

// One entry of the new-user tables: fixed blocks, zero-terminated.
struct NewUser {
    char id[9] = {};   // upper case, only characters a DOS file name allows
    char name[26] = {};
};

// The name as the echo line shows it: "<", ">", "|" and control bytes left
// out, each "%" doubled, so that the line only displays the name.
std::string echo_name(std::string_view name);

// The whole file, with "\n" line ends (written in text mode).
std::string driver_batch_text(std::span<const NewUser> users);

// Shows TOLSTWRK.TXT from the source prefix, then `note` (why the input
// ended, when it did not end at an empty ID; usually empty), writes
// TOLSTDRV.BAT into the current directory and ends the run: 0 written, 1
// the screen is missing,
// 9 the file cannot be created or written (a partial file is removed). A
// TOLSTDRV.BAT that is another name of one of the files `keep` names (the
// files the run reads) cannot be created.
[[noreturn]] void write_driver_batch(const std::string& source_prefix, std::span<const NewUser> users,
                                     std::span<const std::string> keep, std::string_view note = {});
