// Helpers shared between the layer's own source files; not for programs.
#pragma once

#include <string>

#include "dos/dos.h"

// The layer's call counters (dos_io_counts reads them).
DosIoCounts& dos_counters();
// A read at the platform seam: true (errno EIO) when the injected read
// fault fires for it.
bool dos_read_fault();
bool dos_write_fault();

// Absolute, symlink-free form of a host directory; the text itself (made
// absolute) when it cannot be resolved.
std::string dos_real_dir(const std::string& dir);

// Drive d (1..26) has a TOLVANE_DRIVE_X mapping.
bool dos_drive_mapped(int drive);

// A handle is closing: gives back the byte ranges it holds. True when the
// handle must stay open for now (its close would drop the classic locks of
// other handles of the same file); the layer closes it later.
bool dos_lock_closing(int fd);
// A new handle fd: whatever the layer knew of an earlier handle of that
// number (closed behind its back) is forgotten.
void dos_lock_opened(int fd);

// Next raw byte of standard input through the shared buffer, -1 at end.
int dos_stdin_raw_byte();

// Called after every write call: ends the process when the crash trial's
// countdown runs out (dos_end_after_write).
void dos_crash_point();
// The crash trial ends the process in the middle of the store about to be
// made (dos_end_in_store): the caller stores part of it and calls
// dos_crash_now.
bool dos_crash_tears_next();
// Called before every store through a mapping (dos_before_store).
void dos_store_seam();
[[noreturn]] void dos_crash_now();
