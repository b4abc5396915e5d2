// The run of tolstart as a whole: its start (standard descriptors, signals,
// terminal) and every way it ends. Once the user databases are open, every
// exit goes through end_run, which closes them first so that their open
// counts in the lock file are given back.
#pragma once

#include <string>

struct ItemFile;

// First thing in main, before anything is opened: the platform layer's
// start (descriptors 0, 1 and 2 open, /dev/null in place of a closed one;
// SIGXFSZ ignored, so a write past the file size limit fails as a write
// error), the terminal's mode noted, and SIGINT, SIGTERM, SIGHUP and SIGPIPE
// (standard output a pipe without a reader) set to end the run through
// check_stop.
void run_start();

// The databases end_run closes (Pathway file first, then the Name file);
// null for none.
void run_set_files(ItemFile* name_file, ItemFile* path_file);

// Closes the registered databases, flushes standard output and ends the
// process with `code`.
[[noreturn]] void end_run(int code);

// Text for standard error that end_run writes after standard output is
// flushed (so that a screen cleared later does not take it away); replaces
// what was given before.
void run_tell_at_end(std::string text);

// The number of users this run has added, for end_run_early's note.
void run_set_users_added(int count);

// An end before the batch file is written that standard output does not
// explain (it stays as the program has always left it): says on standard
// error "tolstart: WHY: " and what the run leaves (the users added so far
// stored, no TOLSTDRV.BAT), then end_run(code).
[[noreturn]] void end_run_early(int code, const std::string& why);

// When a stop signal has come: closes the databases, puts the terminal back
// and ends the process as the signal would. Called at every point where the
// run may safely stop (after each read of standard input and each database
// command). The signal handler only records the signal and points standard
// input at /dev/null, so a read waiting for the operator returns at once.
void check_stop();
bool stop_pending();
