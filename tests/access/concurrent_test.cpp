// Many toldb loads into one indexed database at once lose nothing: every
// record is stored exactly once, the files verify, and the lock file's
// counts come back to 0.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/access/fixture.h"
#include "tests/access/procs.h"
#include "tests/schema/toldb_run.h"

namespace {

constexpr int kProcesses = 8;
constexpr int kRecords = 2000;   // each; about 2 s, 7 s under the sanitizers

// Three keys: the ID, the name, and the age with the ID.
constexpr char kPeople[] =
    "reclen 48\ndataoff 2\norg indexed\nflags 1\n"
    "field ID type=text length=10\nfield NAME type=text length=24\nfield AGE type=int length=2\n"
    "key 0 ID\nkey 1 NAME\nkey 2 AGE ID\n";

// The hyphen keeps the IDs distinct: process 1 with record 11 gives P1-11, process 11 with record
// 1 gives P11-1. The longest one used here, P7-1999, takes 7 of the ID field's 10 characters.
std::string id_of(int p, int i) { return "P" + std::to_string(p) + "-" + std::to_string(i); }

// The input of load process p.
std::string lines_of(int p, int m) {
    std::string s;
    // NAME repeats on purpose, so that key 1 gets duplicates: 7919 shares no factor with 1000, so
    // 2000 records of one process run through the 1000 names twice, and the other processes hit
    // the same names. For p = 1, i = 1 the name is 7920 % 1000, N920.
    for (int i = 0; i < m; ++i)
        s += "{\"ID\":\"" + id_of(p, i) + "\",\"NAME\":\"N" + std::to_string((i * 7919 + p) % 1000) +
             "\",\"AGE\":" + std::to_string((i + p) % 90) + "}\n";
    return s;
}

// Starts the loads together and checks what they left.
void load_at_once(const tt::TempDir& dir, const std::string& db, int processes, int records) {
    std::vector<std::unique_ptr<ax::Background>> loads;
    // No wait happens in this loop, so the loads overlap; each has its own input, output and error
    // file, and the database and its lock file are what they share.
    for (int p = 0; p < processes; ++p) {
        std::string in = dir / ("in" + std::to_string(p));
        tt::write_file(in, lines_of(p, records));
        loads.push_back(std::make_unique<ax::Background>(tt::bin("toldb"), std::vector<std::string>{"load", db, in}, in,
                                                         dir / ("out" + std::to_string(p)),
                                                         dir / ("err" + std::to_string(p))));
    }
    for (int p = 0; p < processes; ++p) {
        EXPECT_EQ(loads[static_cast<std::size_t>(p)]->wait(120), 0) << tt::read_file(dir / ("err" + std::to_string(p)));
        // Contention must stay silent: a load that had to wait for another may not report
        // anything.
        EXPECT_EQ(tt::read_file(dir / ("err" + std::to_string(p))), "");
    }
    auto dump = toldb({"dump", db});
    ASSERT_EQ(dump.exit_code, 0) << dump.err;
    std::map<std::string, int> seen;
    std::size_t at = 0;
    int lines = 0;
    while (at < dump.out.size()) {
        std::size_t nl = dump.out.find('\n', at);
        std::string line = dump.out.substr(at, nl - at);
        at = nl + 1;
        ++lines;
        // 6 is the length of "ID":" with its quotes, so k is where the value starts; the value
        // ends at the next quote, which no generated ID contains.
        std::size_t k = line.find("\"ID\":\"") + 6;
        ++seen[line.substr(k, line.find('"', k) - k)];
    }
    // The total catches records whose ID no load wrote; the two counters below tell a lost record
    // from one stored more than once.
    EXPECT_EQ(lines, processes * records);
    int missing = 0, twice = 0;
    for (int p = 0; p < processes; ++p)
        for (int i = 0; i < records; ++i) {
            auto it = seen.find(id_of(p, i));
            missing += it == seen.end();
            twice += it != seen.end() && it->second != 1;
        }
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(twice, 0);
    auto check = toldb({"check", db});
    EXPECT_EQ(check.exit_code, 0) << check.out;
    EXPECT_TRUE(check.out.ends_with(db + ": sound\n")) << check.out;
}

TEST(Concurrent, EightLoadsIntoOneIndexedDatabase) {
    tt::TempDir dir;
    std::string db = ax::make_db(dir, "PEOPLE", kPeople);
    // PEOPLE is entry 1 here, so a count written to the wrong entry would show up in OTHER.
    ax::make_lock(dir, {"OTHER", "PEOPLE"});
    load_at_once(dir, db, kProcesses, kRecords);
    LockFileView v = ax::read_lock(dir);
    EXPECT_EQ(v.attach, 0);
    EXPECT_EQ(v.entries[1].open_count, 0);
    EXPECT_EQ(v.entries[0].open_count, 0);
}

TEST(Concurrent, LockedOutLockFileForOneProcess) {
    tt::TempDir dir;
    std::string db = ax::make_db(dir, "PEOPLE", kPeople);
    ax::make_lock(dir, {"PEOPLE"});
    // With the attach count at the locked-out value the load must still work, and must leave the
    // lock file byte for byte as it was.
    ax::poke16(dir, kLockHdrAttach, kLockLockedOut);
    const std::string before = tt::read_file(dir / kLockFileName);
    load_at_once(dir, db, 1, kRecords);
    EXPECT_EQ(tt::read_file(dir / kLockFileName), before);
}

}   // namespace
