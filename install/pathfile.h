// TOLPATH.SYS, the system path file in the destination's mail directory:
// where the installed system lives. DOS text, rewritten on every run:
//
//   line  content (each line ends with CR LF)
//   1     network name of the destination drive (\\SERVER\SHARE), or
//         "CANNOT set system path" when it is not a redirected drive
//   2     current directory of the destination drive with a closing "\":
//         "\APPS\" below the root, "F:\" at the root, or
//         "CANNOT set directory path" when it cannot be read
#pragma once

#include <string>
#include <string_view>

// Writes the file for `dest` into `mail_dir`, which is extended in place by
// the file name. `loud` also reports a missing network name or directory.
// Returns 0 when the file was written and closed, -1 otherwise.
int write_path_file(std::string_view dest, std::string& mail_dir, bool loud);
