/*
 * Opens a database's existing add journal for one toldb subcommand and ties its descriptor to the
 * ToldbJournal's lifetime.
 */
#include "tools/toldb_journal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "dos/dos.h"
#include "tools/toldb_access.h"

ToldbJournal::~ToldbJournal() {
    // Negative after a failed open or when there is no journal.
    if (w.fd >= 0)
        dos_close(w.fd);
}

std::string toldb_journal_name(const std::string& name) { return name + kJournalSuffix; }

bool toldb_open_journal(const std::string& name, char tool, ToldbJournal& j) {
    std::string dir, base;
    toldb_split_path(name, dir, base);
    j.w.tool = tool;
    j.w.fd = journal_open_existing(dir, base);
    // Reads errno from the open just above, so no call may come between.
    if (j.w.fd >= 0 || errno == ENOENT)
        return true;
    std::fprintf(stderr, "toldb: %s: the add journal %s cannot be used (%s); nothing is changed\n", name.c_str(),
                 toldb_journal_name(name).c_str(), std::strerror(errno));
    return false;
}
