// The toldb subcommands that work on a database's records: dump, load and
// check. Each takes the arguments after its name and returns the exit
// status.
#pragma once

#include <string>
#include <vector>

int toldb_dump(const std::vector<std::string>& args);
int toldb_load(const std::vector<std::string>& args);
int toldb_check(const std::vector<std::string>& args);
