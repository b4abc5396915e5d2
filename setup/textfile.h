// Opening the program's text files (screens, the driver batch file) without
// ever blocking or reading from something that is not a file: a FIFO, a
// device or a directory in a file's place is refused like a missing file.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "dos/dos.h"

// For reading; null when missing or not a regular file.
DosTextPtr open_text_read(std::string_view path);
// Created or emptied, for writing; null when it cannot be created, is not a
// regular file, or is another name (a link) of one of the files `keep` names
// (DOS paths): then nothing was written to it, and that file is left as it
// was.
DosTextPtr create_text_write(std::string_view path, std::span<const std::string> keep);
