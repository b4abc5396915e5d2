// The checks on a new user's ID before it is looked up in the Name file.
#pragma once

#include <string_view>

// True when the ID (upper case) may not be used: it holds a space, "^", a
// character that a DOS file name does not allow or that the command
// interpreter treats specially (. " / \ [ ] : | < > + = ; , * ? %), a control
// byte (below 20h, or 7Fh), or it is a DOS device name (CON, PRN, AUX, NUL,
// COM1 to COM4, LPT1 to LPT3), which md cannot create. The ID becomes a
// directory name and part of the driver batch file's commands.
bool id_refused(std::string_view id);
