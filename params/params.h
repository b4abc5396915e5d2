// The parameter framework: a program describes every parameter it accepts
// in one static table, and parse_args fills the program's variables from the
// command line, from "@" parameter files and, for leading keyword entries,
// from environment variables. It also answers "/help" and "/ident".
//
// Every routine returns its result; failures print their message on
// standard output where they are found.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// A parameter's value: absent (no default, not given) or a text. An empty
// text is a value.
using ParamText = std::optional<std::string>;

struct param_entry;
using ParamTable = std::span<const param_entry>;

// Check routine of an entry: may rewrite the value; returns -1 to refuse it
// (after printing its own message), otherwise a result that is stored when
// the entry's `store` is 2 or 3. `table` is the table being parsed (used to
// print the usage line).
using param_check = int (*)(std::string& value, const param_entry& entry, ParamTable table);
// Header only: prints the program description in place of the list.
using param_describe = void (*)(const param_entry& header, ParamTable table);

// ptype: bits 0-5 the type code, bit 6 hidden from the usage line, bit 7
// required.
constexpr std::uint8_t kParamTypeMask = 0x3f;
constexpr std::uint8_t kParamHidden = 0x40;
constexpr std::uint8_t kParamRequired = 0x80;

// Type codes. Codes below kParamProgram are value types.
constexpr std::uint8_t kParamUnedited = 1;
constexpr std::uint8_t kParamSpecial = 2;
constexpr std::uint8_t kParamString = 3;
constexpr std::uint8_t kParamFileName = 6;
constexpr std::uint8_t kParamAmbiguous = 7;
constexpr std::uint8_t kParamFileSpec = 8;
constexpr std::uint8_t kParamNumber = 11;
constexpr std::uint8_t kParamProgram = 21;   // the header entry
constexpr std::uint8_t kParamSwitch = 22;    // "/keyword" adds 1 to the counter
constexpr std::uint8_t kParamFileSwitch = 23;

// store: 0 or 1 the value text goes into `text`; 2 or 3 the check routine's
// result goes into `number`; anything else stores nothing.
constexpr std::uint8_t kStoreText = 0;
constexpr std::uint8_t kStoreResult = 2;
constexpr std::uint8_t kStoreNothing = 4;

// One table row. Entry 0 is the header (type kParamProgram: `keyword` is the
// program's name, `descr` its null-terminated description list, `describe`
// an optional routine printing the description instead). The parameters
// follow in the order in which they are numbered, shown and filled
// positionally; an entry whose ptype is 0 ends the table (so does the end of
// the span). The slot is whichever of text/number the entry uses; an entry
// with neither has a null slot.
struct param_entry {
    std::uint8_t ptype = 0;
    std::uint8_t store = kStoreText;
    const char* keyword = nullptr;
    ParamText* text = nullptr;            // value entries storing their text
    std::int16_t* number = nullptr;       // switch counter, or a stored check result
    const char* const* descr = nullptr;   // header
    param_check validator = nullptr;
    param_describe describe = nullptr;   // header
};

// The identification record of the program, shown by "/ident". Each program
// that links the framework defines it.
struct param_ident {
    int major;
    int minor;
    const char* date;
    const char* extra;
};
extern const param_ident program_ident;

inline int param_code(const param_entry& e) { return e.ptype & kParamTypeMask; }

// Number of entries before the end of the table.
std::size_t param_count(ParamTable table);
// The table seen from entry `n` on (empty past its end).
ParamTable param_view(ParamTable table, std::size_t n);

// Processes the whole command line (argv[0] is the program). Returns the
// argument count after grouping, or -1 after a parameter error. "/help" or
// "/ident" as the first argument shows its screen and exits with code 1.
int parse_args(int argc, char** argv, ParamTable table);

// Joins grouped arguments (an unbalanced argument opens a group, the next
// unbalanced one closes it; an unclosed group takes in the rest). Returns
// the new count.
std::size_t join_grouped_args(std::vector<std::string>& args);

// Count of leading named entries (switches and keywords holding "="); sets
// such keyword entries from the environment.
int scan_named_entries(ParamTable table);

// Processes one argument; `pos` is the number of the next positional entry,
// from..to the entry numbers in which keywords and switches are looked up.
// Returns 1 accepted, 0 refused. Values are stored as owned copies.
int take_arg(std::string_view arg, ParamTable table, std::size_t& pos, std::size_t from, std::size_t to);

// First entry numbered from..to whose keyword agrees with `text` in its first
// `length` characters, case ignored (strncasecmp rules: the end of a text
// takes part in the comparison). Null when none.
const param_entry* find_keyword(std::string_view text, std::size_t length, ParamTable table, std::size_t from,
                                std::size_t to);

// Checks that every required entry of `table` has its value.
int check_required(ParamTable table);

// Check routine of string entries: removes enclosing double quotes and turns
// each pair of adjacent double quotes into one. Returns 1.
int unquote_value(std::string& value, const param_entry& entry, ParamTable table);

// Parameter files are DOS text, one argument a line:
//   - trailing white space is removed; empty lines and lines starting with
//     ";" are skipped (a ";" after a blank is a value);
//   - a line "end" (any case) ends the file;
//   - "name = value" fills the first entry from `base` on whose keyword the
//     name prefixes; other lines fill the file's next positional entry;
//   - "/switch" counts a switch, "@other" nests a file one entry further on;
//   - lines longer than 254 characters are taken as several lines.
// An empty name reads standard input. `base` is the table as the file sees
// it. Returns 1, or 0 when a line was refused or a required entry from
// `base` on is still without a value.
int read_param_file(std::string_view name, ParamTable base);

// Screens.
void show_usage(ParamTable table);
void show_help(const param_entry* header, ParamTable table);
void show_ident(ParamTable table);
void show_notice();
