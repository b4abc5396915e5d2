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
//
// Written by tolstart at the end of a run, and by `toldb driver-batch` for
// users a killed run stored: into the current directory, whole or not at
// all (see write_driver_batch_file).
#pragma once

#include <span>
#include <string>
#include <string_view>

constexpr const char* kBatchName = "TOLSTDRV.BAT";
// The name the file is written under before it is renamed into place (or,
// while another run writes under it, TOLSTDRV.T00 to TOLSTDRV.TZZ): a kill
// leaves at most one, which a later write takes over.
constexpr const char* kBatchTemporary = "TOLSTDRV.TMP";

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

enum class BatchWrite {
    kWritten,
    kCannotOpen,    // TOLSTDRV.BAT cannot be made: nothing was written
    kCannotWrite,   // a write failed, or stopped() said so: no TOLSTDRV.BAT
};

// Writes `text` (driver_batch_text's) as TOLSTDRV.BAT in the current
// directory, in DOS text mode. Whole or not at all: TOLSTDRV.TMP is made
// (never through a link; one that a killed write left is taken over, and
// while another run holds it one of TOLSTDRV.T00 to TOLSTDRV.TZZ is taken
// instead), its byte 0 locked while it is written, a TOLSTDRV.BAT of an
// earlier run is removed
// (a kill must not leave it to be taken for this one), the text is written
// to the temporary, flushed to the disk, and renamed to TOLSTDRV.BAT; a
// kill leaves no TOLSTDRV.BAT, or this one whole. kCannotOpen when TOLSTDRV.BAT
// is a directory, FIFO or device, a dangling symbolic link, or another name
// (a symbolic or hard link) of one of the files `keep` names (DOS paths,
// the files the caller reads: left as they were), or when the temporary
// cannot be made. stopped, when given, is asked once the text is written:
// true gives kCannotWrite. A TOLSTDRV.BAT that is a link to another file is
// replaced by the new file; the file it led to is not written.
//
// Host calls: one lstat of TOLSTDRV.BAT (a stat of each kept file when it
// is a link), the open, one lock, one truncate, one unlink, the writes, one
// fsync, the rename, the close.
BatchWrite write_driver_batch_file(std::string_view text, std::span<const std::string> keep,
                                   bool (*stopped)() = nullptr);
