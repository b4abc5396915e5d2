// toldb's part in the add journal (access/journal.h) of a database that has
// one beside it (the Name file of an installation): its loads, deletes and
// updates mark their writes there, as tolstart's adds do, so that the next
// tolstart after a kill checks the databases before it trusts the last user
// number.
#pragma once

#include <string>

#include "access/journal.h"

// The journal NAME.ADD beside database NAME, open while it lives.
struct ToldbJournal {
    JournalWrite w;
    ToldbJournal() = default;
    ToldbJournal(const ToldbJournal&) = delete;
    ToldbJournal& operator=(const ToldbJournal&) = delete;
    ~ToldbJournal();
};

// Opens the journal of database NAME for subcommand `tool` ('L' load, 'D'
// delete, 'U' update) when there is one (none: nothing to do). False with
// the message printed when one is there and cannot be used (a FIFO, a
// symbolic link, a second name of another file): then nothing is changed.
bool toldb_open_journal(const std::string& name, char tool, ToldbJournal& j);

// "NAME.ADD", for messages.
std::string toldb_journal_name(const std::string& name);
