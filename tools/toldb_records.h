// The toldb subcommands that work on a database's records: dump, load,
// check and reindex. Each takes the arguments after its name and returns the exit
// status.
#pragma once

#include <string>
#include <vector>

#include "db/db.h"

int toldb_dump(const std::vector<std::string>& args);
int toldb_load(const std::vector<std::string>& args);
int toldb_check(const std::vector<std::string>& args);
int toldb_reindex(const std::vector<std::string>& args);

// Closes an open database at the end of a subcommand.
struct DbCloser {
    DbFile* db;
    ~DbCloser() { dclose(db); }
};
