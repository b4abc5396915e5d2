/*
 * Builds a throwaway sample installation with a shell script and runs tolstart and toldb on it.
 * The constructor sets the three paths that the other methods work from, and options() turns them
 * into the drive mapping that each tolstart run needs. Results are read back through toldb's own
 * commands or as raw file bytes. The free functions at the end compose the exact screen text that
 * tests compare with a run's output.
 */
#include "tests/tolstart/installation.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <sstream>

tt::RunResult toldb(const std::vector<std::string>& args) {
    tt::RunOptions o;
    o.args = args;
    return tt::run(tt::bin("toldb"), o);
}

Installation::Installation(bool empty) {
    diskette = tmp / "i/diskette";
    system = tmp / "i/system";
    mail = system + "/TOLDATA/TOLMAIL";
    tt::RunOptions o;
    o.args = {std::string(TOL_SOURCE_DIR) + "/sample/make-installation.sh"};
    if (empty)
        o.args.push_back("--empty");
    o.args.push_back(tmp / "i");
    o.env = {{"TOLDB", tt::bin("toldb")}};
    tt::RunResult r = tt::run("/bin/bash", o);
    // EXPECT, since ASSERT returns from the function and cannot be used in a constructor; a test
    // goes on even after the script failed.
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

tt::RunOptions Installation::options(const std::string& input) const {
    tt::RunOptions o;
    o.args = {"A:", "C:"};
    o.env = {{"TOLVANE_DRIVE_A", diskette}, {"TOLVANE_DRIVE_C", system}};
    // batch() and has_batch() look for TOLSTDRV.BAT here, so a run started in another directory
    // needs its own lookup.
    o.cwd = system;
    o.input = input;
    return o;
}

tt::RunResult Installation::run(const std::string& input) const { return tt::run(tt::bin("tolstart"), options(input)); }

tt::RunResult Installation::run_args(const std::vector<std::string>& args, const std::string& input) const {
    tt::RunOptions o = options(input);
    o.args = args;
    return tt::run(tt::bin("tolstart"), o);
}

std::string Installation::batch() const { return tt::read_file(system + "/TOLSTDRV.BAT"); }
bool Installation::has_batch() const { return tt::exists(system + "/TOLSTDRV.BAT"); }

std::vector<std::string> Installation::dump(const std::string& db) const {
    tt::RunResult r = toldb({"dump", mail + "/" + db, "--key", "0"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Reads the file directly, without toldb. Example: record 2 of HARBOR starts at 2 * 338 = 676, and
// its 336 data bytes at 678. A record that the file does not hold in full gives "".
std::string Installation::record(const std::string& db, int n) const {
    const std::size_t reclen = db == "TOLNPATH" ? 322 : 338;
    std::string data = tt::read_file(mail + "/" + db);
    // Record 0 anchors the free-record chain: record n starts at n * reclen.
    std::size_t at = static_cast<std::size_t>(n) * reclen;
    if (data.size() < at + reclen)
        return "";
    return data.substr(at + 2, reclen - 2);
}

void Installation::load(const std::string& db, const std::string& jsonl) const {
    std::string file = tmp / (db + ".jsonl");
    tt::write_file(file, jsonl);
    tt::RunResult r = toldb({"load", mail + "/" + db, file});
    // A failure here returns from load() only; the calling test carries on.
    ASSERT_EQ(r.exit_code, 0) << r.err;
}

std::string Installation::real_mail() const {
    char* real = ::realpath(mail.c_str(), nullptr);
    EXPECT_NE(real, nullptr) << mail;
    const std::string path = real != nullptr ? real : mail;
    std::free(real);
    return path;
}

std::string Installation::lock_status() const { return toldb({"lock-status", mail}).out; }

// Compares the whole status text, so call it only once every opener has ended and held lock bytes
// are released.
void Installation::expect_closed_and_sound() const {
    EXPECT_EQ(lock_status(),
              "entries: 2\nattach count: 0\nlive attachers: 0\n"
              "HARBOR: open count 0, counter 0, exclusive free, write free, live openers 0\n"
              "TOLNPATH: open count 0, counter 0, exclusive free, write free, live openers 0\n");
    for (const char* db : {"HARBOR", "TOLNPATH"}) {
        tt::RunResult r = toldb({"check", mail + "/" + db});
        EXPECT_EQ(r.exit_code, 0) << db << ":\n" << r.out << r.err;
    }
}

void Installation::leave_killed_add() const {
    std::string journal(32, '\0');
    journal[0] = 'A';
    // 104 fits in one byte; the zero after it completes the number, low byte first.
    journal[2] = 104;
    journal.replace(4, 6, "OFFICE");
    journal.replace(14, 3, "BOB");
    tt::write_file(mail + "/HARBOR.ADD", journal);
    std::string rec(338, '\0');
    rec[0] = 'a';
    rec[2] = 104;
    rec.replace(8, 6, "HARBOR");
    rec.replace(18, 6, "OFFICE");
    rec.replace(28, 3, "BOB");
    // Only the data file grows. HARBOR.i stays as it was, which is what leaves the record without
    // index entries.
    tt::write_file(mail + "/HARBOR", tt::read_file(mail + "/HARBOR") + rec);
}

std::string screen_lines(const std::string& file) {
    std::string raw = tt::read_file(std::string(TOL_SOURCE_DIR) + "/sample/diskette/" + file);
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        // 1Ah is the DOS end-of-file mark: nothing after it is shown. A CR is dropped only before
        // LF, so "AB\r\nC\x1aX" gives "AB\nC".
        if (raw[i] == '\x1a')
            break;
        if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n')
            continue;
        out += raw[i];
    }
    return out;
}

std::string screen(const std::string& file, const std::string& title, const std::string& version) {
    return "\n\n" + title + " \n" + "         " + version + " \n\n" + screen_lines(file);
}

// The CR puts the cursor back at the line's start and the second ">" overprints the first, leaving
// it on the first underscore.
std::string field(int n) { return ">" + std::string(static_cast<std::size_t>(n), '_') + "|\r>"; }

// Leaves by _exit, never exit, so that the forked child does not flush the test's buffered output
// or run its exit handlers a second time.
void exec_tolstart(const Installation& in) {
    if (::chdir(in.system.c_str()) != 0)
        ::_exit(126);
    ::setenv("TOLVANE_DRIVE_A", in.diskette.c_str(), 1);
    ::setenv("TOLVANE_DRIVE_C", in.system.c_str(), 1);
    std::string bin = tt::bin("tolstart");
    ::execl(bin.c_str(), bin.c_str(), "A:", "C:", static_cast<char*>(nullptr));
    ::_exit(127);
}
