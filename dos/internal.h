// Helpers shared between the layer's own source files; not for programs.
#pragma once

#include <string>

// Drive d (1..26) has a TOLVANE_DRIVE_X mapping.
bool dos_drive_mapped(int drive);

// A handle is closing: drop the byte ranges it holds from the lock table.
void dos_lock_forget(int fd);

// Next raw byte of standard input through the shared buffer, -1 at end.
int dos_stdin_raw_byte();
