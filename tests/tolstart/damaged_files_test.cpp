// tolstart on an installation whose index or lock file is lost or damaged:
// each a failed open with its code, in both I/O modes, and nothing written
// (never numbers from 100 again, never a run without locking).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/common/damaged_lock_files.h"
#include "tests/tolstart/installation.h"

namespace {

const char* const kModes[] = {"mmap", "pread"};

tt::RunResult run_in_mode(const Installation& in, const char* mode, const std::string& input) {
    tt::RunOptions o = in.options(input);
    o.env.emplace_back("TOLVANE_IO", mode);
    return tt::run(tt::bin("tolstart"), o);
}

// The files of both databases and the lock file, to show nothing changed.
std::vector<std::string> snapshot(const Installation& in) {
    std::vector<std::string> v;
    for (const char* f : {"HARBOR", "HARBOR.i", "TOLNPATH", "TOLNPATH.i"})
        v.push_back(dl::state(in.mail + "/" + f));
    v.push_back(dl::state(in.mail + "/TOLVANE.LOK"));
    return v;
}

// The Name file's index or the Pathway file's index lost (missing, short,
// or all zeros) while their data files hold records: the open fails with 1029, in the first directory and
// (the alternate directory holding no databases) the run ends as the
// databases that cannot be opened do.
TEST(TolstartDamagedFiles, LostIndexIsAFailedOpen) {
    struct Case {
        const char* what;
        const char* file;
        int size;   // -1 removed, -2 a link to /proc/self/mem
    };
    const Case cases[] = {
        {"HARBOR.i removed", "HARBOR.i", -1},
        {"HARBOR.i emptied", "HARBOR.i", 0},
        {"HARBOR.i one block", "HARBOR.i", 512},
        {"HARBOR.i a link to /proc/self/mem", "HARBOR.i", -2},
        {"TOLNPATH.i removed", "TOLNPATH.i", -1},
        {"TOLNPATH.i emptied", "TOLNPATH.i", 0},
        // Zeros of an index's size (a file server's crash leaves them): an
        // empty index by its bytes, out of step with every record.
        {"HARBOR.i all zeros", "HARBOR.i", 3072},
        {"HARBOR.i two blocks of zeros", "HARBOR.i", 1024},
        {"TOLNPATH.i all zeros", "TOLNPATH.i", 2048},
    };
    for (const Case& c : cases) {
        for (const char* mode : kModes) {
            SCOPED_TRACE(std::string(c.what) + ", " + mode);
            Installation in;
            const std::string index = in.mail + "/" + c.file;
            ::unlink(index.c_str());
            if (c.size >= 0)
                tt::write_file(index, std::string(static_cast<std::size_t>(c.size), '\0'));
            if (c.size == -2) {
                ASSERT_EQ(::symlink("/proc/self/mem", index.c_str()), 0);
            }
            const std::vector<std::string> before = snapshot(in);
            tt::RunResult r = run_in_mode(in, mode, "anne\nAnne Smith\n\n");
            const bool name_file = std::string(c.file) == "HARBOR.i";
            EXPECT_EQ(r.out,
                      std::string(name_file ? "Unable to open Name file C:\\TOLDATA\\TOLMAIL\\HARBOR 1029 \n"
                                            : "Unable to open Pathway file C:\\TOLDATA\\TOLMAIL\\TOLNPATH 1029 \n") +
                          "Unable to open Name file D:\\TOLDATA\\TOLMAIL\\HARBOR 1002 \n"
                          "Unable to open Domain file: HARBOR \n");
            EXPECT_EQ(r.exit_code, 2);
            EXPECT_FALSE(in.has_batch());
            EXPECT_EQ(snapshot(in), before);
            // Repaired, the run numbers on from the last user stored.
            ASSERT_EQ(toldb({"reindex", in.mail + "/" + std::string(c.file).substr(0, std::string(c.file).size() - 2)})
                          .exit_code,
                      0);
            r = run_in_mode(in, mode, "anne\nAnne Smith\n\n");
            EXPECT_EQ(r.exit_code, 0) << r.out;
            const std::vector<std::string> users = in.dump("HARBOR");
            ASSERT_EQ(users.size(), 4u);
            EXPECT_NE(users.back().find("\"USERNO\":103,"), std::string::npos) << users.back();
            in.expect_closed_and_sound();
        }
    }
}

// A damaged lock file: the Name file's open fails with 98 and the run ends
// as for databases that cannot be opened; the lock file and the databases
// are as they were.
TEST(TolstartDamagedFiles, DamagedLockFileIsAFailedOpen) {
    for (const dl::DamagedLock& c : dl::damaged_lock_files({"HARBOR", "TOLNPATH"})) {
        for (const char* mode : kModes) {
            SCOPED_TRACE(c.what + ", " + mode);
            Installation in;
            const std::string lock = in.mail + "/TOLVANE.LOK";
            ::unlink(lock.c_str());
            dl::put(c, lock);
            const std::vector<std::string> before = snapshot(in);
            tt::RunResult r = run_in_mode(in, mode, "anne\nAnne Smith\n\n");
            EXPECT_EQ(r.out,
                      "Unable to open Name file C:\\TOLDATA\\TOLMAIL\\HARBOR 98 \n"
                      "Unable to open Name file D:\\TOLDATA\\TOLMAIL\\HARBOR 1002 \n"
                      "Unable to open Domain file: HARBOR \n");
            EXPECT_EQ(r.exit_code, 2);
            EXPECT_EQ(r.err, "");
            EXPECT_FALSE(in.has_batch());
            EXPECT_EQ(snapshot(in), before);
        }
    }
}

// A run killed in the middle of an add left the Name file damaged, in an
// installation whose host path needs quoting in a shell: the next run names
// the repair in DOS terms on standard output, as ever, and on standard error
// as a command that a POSIX shell runs; run so, it repairs the Name file.
TEST(TolstartDamagedFiles, TheRepairLineRunsInAShell) {
    for (const char* dir : {"plain", "it's a \"test\" $HOME `x` & (y); *"}) {
        SCOPED_TRACE(dir);
        Installation in;
        const std::string moved = in.tmp / dir;
        ASSERT_EQ(::rename((in.tmp / "i").c_str(), moved.c_str()), 0);
        in.diskette = moved + "/diskette";
        in.system = moved + "/system";
        in.mail = in.system + "/TOLDATA/TOLMAIL";
        in.leave_killed_add();

        tt::RunResult r = in.run("cy\nCy\n\n");
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out,
                  "Name file C:\\TOLDATA\\TOLMAIL\\HARBOR needs repair (a run was stopped while adding user 104, "
                  "BOB): toldb reindex C:\\TOLDATA\\TOLMAIL\\HARBOR \n");
        const std::string lead = "tolstart: repair from a shell: ";
        ASSERT_EQ(r.err.rfind(lead, 0), 0u) << r.err;
        ASSERT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        const std::string command = r.err.substr(lead.size(), r.err.size() - lead.size() - 1);
        // The host path, quoted only when it must be.
        char* real = ::realpath(in.mail.c_str(), nullptr);
        ASSERT_NE(real, nullptr);
        const std::string host = std::string(real) + "/HARBOR";
        std::free(real);
        if (std::string(dir) == "plain") {
            EXPECT_EQ(command, "toldb reindex " + host);
        } else {
            EXPECT_EQ(command.substr(0, 15), "toldb reindex '");
        }

        // Pasted into a shell elsewhere, with no drive mapped.
        tt::RunOptions o;
        o.args = {"-c", command};
        const std::string bin = tt::bin("toldb");
        o.env = {{"PATH", bin.substr(0, bin.rfind('/')) + ":/usr/bin:/bin"}, {"TOLVANE_DRIVE_C", "/nonexistent"}};
        o.cwd = in.tmp.path;
        tt::RunResult fixed = tt::run("/bin/sh", o);
        EXPECT_EQ(fixed.exit_code, 0) << command << "\n" << fixed.out << fixed.err;

        // Repaired: BOB is known, so BOB is refused and Cy is added.
        r = in.run("bob\ncy\nCy\n\n");
        EXPECT_EQ(r.exit_code, 0) << r.out.substr(0, 300) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, ask_id() + ask_again_used() + ask_name() + ask_id() + working());
        in.expect_closed_and_sound();
    }
}

// The run that left the damage was killed, and its open of the Name file
// stays counted: the reindex that repairs it would be refused, so the
// repair line names toldb lock-clear first, in DOS terms and as a shell
// command; run so, both go through.
TEST(TolstartDamagedFiles, TheRepairLineClearsAStaleCountFirst) {
    Installation in;
    in.leave_killed_add();
    std::string lok = tt::read_file(in.mail + "/TOLVANE.LOK");
    lok[2] = 1;        // the killed run's attach
    lok[4 + 13] = 1;   // and its open of HARBOR
    tt::write_file(in.mail + "/TOLVANE.LOK", lok);
    tt::RunResult r = in.run("cy\nCy\n\n");
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out,
              "Name file C:\\TOLDATA\\TOLMAIL\\HARBOR needs repair (a run was stopped while adding user 104, BOB): "
              "toldb lock-clear --no-dos C:\\TOLDATA\\TOLMAIL, then toldb reindex C:\\TOLDATA\\TOLMAIL\\HARBOR \n");
    const std::string host = in.real_mail();
    const std::string command = "toldb lock-clear --no-dos " + host + " && toldb reindex " + host + "/HARBOR";
    EXPECT_EQ(r.err, "tolstart: repair from a shell: " + command + "\n");
    tt::RunOptions o;
    o.args = {"-c", command};
    const std::string bin = tt::bin("toldb");
    o.env = {{"PATH", bin.substr(0, bin.rfind('/')) + ":/usr/bin:/bin"}};
    tt::RunResult fixed = tt::run("/bin/sh", o);
    EXPECT_EQ(fixed.exit_code, 0) << fixed.out << fixed.err;
    r = in.run("bob\ncy\nCy\n\n");
    EXPECT_EQ(r.exit_code, 0) << r.out.substr(0, 300) << r.err;
    in.expect_closed_and_sound();
}

}   // namespace
