// The install flow's two screen interactions: the diskette prompt and the
// status box.
#pragma once

#include <string_view>

// Asks for the diskette `id` (labelled `label`, or "DISK" + id when the label
// is empty) in the drive of `drive_path` (its first two characters) until its
// marker file, the drive followed by "\DISK" + id, can be opened. After the
// fourth failure the program ends with exit code 9.
void insert_disk(std::string_view id, std::string_view drive_path, std::string_view label);

// With a format: opens the box if none is open and writes the formatted text
// into it (cut to 203 characters). Without one (null): closes an open box,
// or only opens one when none is open.
//
// A box spans the 80 columns of the screen: a top edge, box lines, a bottom
// edge, all 80 characters wide with no line ends (the screen wraps). The
// first box line starts with the title, later ones with seven blanks.
void status_box(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// "abandon" kinds: the installation kind adds "   Installation abandoned."
enum class Abandon { plain, installation };
// Shows the message (if any) and ends the program with exit code 9.
[[noreturn]] void abandon(Abandon kind, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
