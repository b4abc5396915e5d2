// The command line of the toldb subcommands and their exit codes. It is
// read with the C library's getopt_long: options anywhere after the
// subcommand, in short (-q) and long form, a long option's value as
// "--key 1" or "--key=1", and "--" ends the options. Every subcommand takes
// -h/--help.
#pragma once

#include <span>
#include <string>
#include <vector>

// toldb's exit codes, one set for every subcommand; toldb(1), EXIT STATUS,
// says what each means for each subcommand.
inline constexpr int kExitOk = 0;      // done (check: the database is sound)
inline constexpr int kExitBad = 1;     // bad data or failed work: damage, a bad schema or line, a failed insert
inline constexpr int kExitUsage = 2;   // a bad command line, or a database that cannot be opened or is in use
inline constexpr int kExitFile = 3;    // a file, or standard output, cannot be read or written (or exists already)

struct CliOption {
    const char* name;   // long name, without "--"
    int id;             // the short letter, or a number from 256 up for a long name only
    bool value;         // takes a value
};

struct CliArgs {
    bool help = false;
    std::vector<std::pair<int, std::string>> options;   // (id, value) in command-line order
    std::vector<std::string> operands;
    bool has(int id) const;
    // The value of the last occurrence of id, or null.
    const std::string* value(int id) const;
};

// Reads the arguments after subcommand `sub`. False after printing what is
// wrong ("toldb: dump: unknown option '--x'") and the usage line on
// standard error: the caller exits with kExitUsage.
bool cli_parse(const char* sub, const char* usage, const std::vector<std::string>& args,
               std::span<const CliOption> options, CliArgs& out);

// A whole decimal number from lo to hi; false otherwise.
bool cli_number(const std::string& text, long lo, long hi, long& out);

// Prints "toldb: SUB: WHAT" and the usage line on standard error; returns
// kExitUsage.
int cli_usage_error(const char* sub, const char* usage, const std::string& what);

// A database or file name for a command a message gives to paste into a
// POSIX shell: its absolute host path (a DOS name resolved through the
// drive mapping) as a shell word (dos_shell_path), else the name itself as
// one.
std::string shell_path(const std::string& name);

// Whether name is a DOS name on a drive that no TOLVANE_DRIVE_x maps. The
// subcommands' one message for it is printed then: "toldb: F:\DATA\X:
// drive F: is not mapped; set TOLVANE_DRIVE_F to its host directory
// (tolvane(7))".
bool drive_unmapped(const std::string& name);
