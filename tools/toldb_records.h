// The toldb subcommands that work on a database's records: dump, load,
// check, reindex, stat, delete and update. Each takes the arguments after its name and returns its
// exit code (kExitOk and the others, tools/toldb_cli.h).
#pragma once

#include <string>
#include <vector>

#include "db/db.h"
#include "tools/schema.h"

int toldb_dump(const std::vector<std::string>& args);
int toldb_load(const std::vector<std::string>& args);
int toldb_check(const std::vector<std::string>& args);
int toldb_reindex(const std::vector<std::string>& args);
int toldb_stat(const std::vector<std::string>& args);
int toldb_delete(const std::vector<std::string>& args);
int toldb_update(const std::vector<std::string>& args);
int toldb_backup(const std::vector<std::string>& args);
int toldb_restore(const std::vector<std::string>& args);
int toldb_driver_batch(const std::vector<std::string>& args);

// Makes database NAME from schema text (label names it in messages); an
// existing database is replaced only with force (hint_force: the refusal
// names -f). The exit code of create.
int toldb_create_text(const std::string& name, const std::string& text, const std::string& label, bool force,
                      bool hint_force);
// Reads dictionary file path (a regular file, at most one byte past the
// longest dictionary). False with the message in err.
bool toldb_read_dict(const std::string& path, std::string& out, std::string& err);
// Reads and decodes NAME.d: kExitOk, or after the message the exit code
// (kExitBad damaged, kExitFile unreadable).
int toldb_load_dict(const std::string& name, schema::Dict& d);
// An argument as text fit for a terminal: bytes outside printable ASCII
// as \xNN (and a backslash too with escape_backslash: a name from a file,
// where a backslash would be taken for such an escape).
std::string shown_arg(const std::string& arg, bool escape_backslash = false);

// Prints "toldb: NAME: WHAT (error CODE, WORDS)" for the engine's pending
// error, with the system's reason where there is one ("error 1018, a read
// or write came short: No space left on device"; for a failed transfer the
// errno it left, so callers set errno to 0 before such a call), clears it
// and returns status.
int engine_failure(const std::string& name, const char* what, int status);
// The same text alone ("error 1018, ...: No space left on device"), clearing the error.
std::string engine_error(const std::string& name);

// Whether everything written to standard output so far has arrived: the
// buffer flushed and no write failed. A report that cannot be written is a
// failed run (kExitFile), never a success or a finding.
bool toldb_output_ok();
// Prints a help text on standard output: kExitOk, or kExitFile when it
// cannot be written.
int toldb_help(const char* text);

// A database NAME is a file name: not an option, not "-", not a name
// ending in a separator (or a bare drive), not on a drive that is not
// mapped and, to create, not a directory. Except to create, NAME.d or
// NAME.i of a database NAME (when it is not itself a database's name) is
// taken for NAME: name is cut. kExitOk, or after the message the exit code
// (kExitUsage, or kExitFile for a directory).
int toldb_bad_name(std::string& name, bool creating);
// The key numbers a dictionary has, for a message: "its keys: 0 to 3", "its
// key: 1", "it has no keys".
std::string key_numbers(const DbDict& d);

// Two of the database's three names for one file (a link): refused with a
// message (kExitUsage), since every write would land in the other. kExitOk
// otherwise.
int refuse_linked_files(const std::string& name);

// Closes an open database at the end of a subcommand.
struct DbCloser {
    DbFile* db;
    ~DbCloser() { dclose(db); }
};
