// The end of a run: TOLSTDRV.BAT (access/driverbatch.h) for the users the
// run added.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "access/driverbatch.h"

// Shows TOLSTWRK.TXT from the source prefix, then `note` (why the input
// ended, when it did not end at an empty ID; usually empty), writes
// TOLSTDRV.BAT into the current directory (whole or not at all) and ends
// the run: 0 written, 1 the screen is missing, 9 the file cannot be created
// or written (no TOLSTDRV.BAT is left then). A TOLSTDRV.BAT that is another
// name of one of the files `keep` names (the files the run reads) cannot be
// created.
[[noreturn]] void write_driver_batch(const std::string& source_prefix, std::span<const NewUser> users,
                                     std::span<const std::string> keep, std::string_view note = {});
