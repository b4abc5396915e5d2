// Opening the program's text files (screens, the driver batch file) without
// ever blocking or reading from something that is not a file: a FIFO, a
// device or a directory in a file's place is refused like a missing file.
#pragma once

#include <string_view>

#include "dos/dos.h"

// For reading; null when missing or not a regular file.
DosTextPtr open_text_read(std::string_view path);
// Created or truncated, for writing; null when it cannot be created or is
// not a regular file (then nothing was written to it).
DosTextPtr create_text_write(std::string_view path);
