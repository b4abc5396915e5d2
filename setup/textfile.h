// Opening the program's screens without ever blocking or reading from
// something that is not a file: a FIFO, a device or a directory in a file's
// place is refused like a missing file. (TOLSTDRV.BAT is written by
// access/driverbatch.h.)
#pragma once

#include <string_view>

#include "dos/dos.h"

// For reading; null when missing or not a regular file.
DosTextPtr open_text_read(std::string_view path);
