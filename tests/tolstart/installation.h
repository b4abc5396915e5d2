// A fresh copy of the sample installation (sample/make-installation.sh) in
// a temporary directory, and tolstart run on it with drive A mapped to its
// diskette and drive C to its system portion, in the system portion.
#pragma once

#include <string>
#include <vector>

#include "tests/common/testutil.h"

struct Installation {
    tt::TempDir tmp;
    std::string diskette;   // drive A
    std::string system;     // drive C, the working directory of tolstart
    std::string mail;       // system/TOLDATA/TOLMAIL: the databases

    // empty: the user databases hold no users (else ADMIN 100 and MARY 101
    // of workgroup OFFICE, PETER 102 of DOCKS).
    explicit Installation(bool empty = false);

    tt::RunOptions options(const std::string& input) const;
    tt::RunResult run(const std::string& input) const;
    tt::RunResult run_args(const std::vector<std::string>& args, const std::string& input = "") const;

    std::string batch() const;   // TOLSTDRV.BAT, "" when missing
    bool has_batch() const;
    std::vector<std::string> dump(const std::string& db) const;   // toldb dump --key 0
    // Data bytes (after the 2-byte prefix) of record n of a database.
    std::string record(const std::string& db, int n) const;
    void load(const std::string& db, const std::string& jsonl) const;
    std::string lock_status() const;
    // The mail portion's host path with every link resolved, as a DOS
    // path's mapping gives it.
    std::string real_mail() const;
    // Both databases closed again (open counts 0) and sound.
    void expect_closed_and_sound() const;
    // What a run killed in the middle of an add leaves: its add under way
    // in the journal (user 104, BOB of OFFICE) and BOB's Name record stored
    // without its index entries.
    void leave_killed_add() const;
};

// What the sample's screen file shows: its lines, each followed by "\n".
std::string screen_lines(const std::string& file);
// A whole screen as tolstart prints it on a pipe.
std::string screen(const std::string& file, const std::string& title = "TOLVANE Group Productivity - New User Setup",
                   const std::string& version = "Version 2.3");
// The entry field of n characters.
std::string field(int n);

// The sample's screens followed by their entry fields.
inline std::string ask_id() { return screen("TOLSTRID.TXT") + field(8); }
inline std::string ask_again_bad() { return screen("TOLSTRIX.TXT") + field(8); }
inline std::string ask_again_used() { return screen("TOLSTRIU.TXT") + field(8); }
inline std::string ask_name() { return screen("TOLSTRNM.TXT") + field(25); }
inline std::string working() { return screen("TOLSTWRK.TXT"); }

// In a forked child whose standard streams are set up: runs tolstart A: C:
// in the installation's system portion.
[[noreturn]] void exec_tolstart(const Installation& in);

// toldb with arguments.
tt::RunResult toldb(const std::vector<std::string>& args);
