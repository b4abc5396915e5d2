// sample/make-installation.sh run by bash in a fresh directory: a DIR that
// cannot hold an installation is refused before anything is made, a layout
// that fails half-way leaves nothing behind, and toldb is taken from TOLDB,
// else from PATH; and the installed command (`cmake --install` into a
// scratch prefix): its own name, the toldb beside it, and what a write
// error on standard output gives.
#include "tests/common/testutil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

namespace {

const std::string kScript = std::string(TOL_SOURCE_DIR) + "/sample/make-installation.sh";

tt::RunResult lay_out(const std::string& cwd, std::vector<std::string> args,
                      std::vector<std::pair<std::string, std::string>> env = {{"TOLDB", tt::bin("toldb")}}) {
    tt::RunOptions o;
    o.args = {kScript};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.cwd = cwd;
    o.env = std::move(env);
    o.no_stdin = true;
    return tt::run("/bin/bash", o);
}

void make_executable(const std::string& path, const std::string& text) {
    tt::write_file(path, text);
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
}

enum class Before { Nothing, File, Full };

struct RefusalCase {
    const char* name;
    std::vector<std::string> args;
    Before before;         // what is at "d" before the run
    std::string message;   // part of standard error
    bool utf8 = false;     // run in a UTF-8 locale (where a character may take more than a byte)
};

const std::string kLong(4100, 'x');
const std::string kLongName = std::string(300, 'n') + "/y";
std::string repeated(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}
// 200 characters, 400 bytes: past the name limit, which counts bytes.
const std::string kWideName = repeated("\xc3\xa9", 200);

const RefusalCase kRefusals[] = {
    {"an option for DIR", {"-x"}, Before::Nothing, "unknown option '-x'"},
    {"an option after --", {"--", "-x"}, Before::Nothing, "'-x' looks like an option; write ./-x"},
    {"-- alone", {"--"}, Before::Nothing, "usage: make-installation.sh [--empty] [--] DIR"},
    {"no DIR", {"--empty"}, Before::Nothing, "usage:"},
    {"two DIRs", {"d", "e"}, Before::Nothing, "usage:"},
    {"a regular file", {"d"}, Before::File, "d exists and is not a directory"},
    {"a directory in use", {"d"}, Before::Full, "d is not empty"},
    {"a backslash", {"d\\x"}, Before::Nothing, "holds a backslash"},
    {"a backslash in a missing parent", {"p\\q/d"}, Before::Nothing, "holds a backslash"},
    {"past the path limit", {kLong}, Before::Nothing, "the host's path limit of 4096 bytes"},
    {"a name past the name limit", {kLongName}, Before::Nothing, "longer than the host's limit of 255"},
    {"a name of wide characters past the name limit",
     {kWideName},
     Before::Nothing,
     "a name of 400 bytes, longer than the host's limit of 255",
     true},
};

TEST(MakeInstallation, RefusesADirThatCannotHoldAnInstallationBeforeMakingAnything) {
    for (const RefusalCase& c : kRefusals) {
        SCOPED_TRACE(c.name);
        tt::TempDir cwd;
        if (c.before == Before::File)
            tt::write_file(cwd / "d", "keep");
        if (c.before == Before::Full) {
            tt::make_dir(cwd / "d");
            tt::write_file(cwd / "d/x", "keep");
        }
        const std::vector<std::string> names_before = tt::names_in(cwd.path);
        std::vector<std::pair<std::string, std::string>> env = {{"TOLDB", tt::bin("toldb")}};
        if (c.utf8)
            env.insert(env.end(), {{"LC_ALL", "C.UTF-8"}, {"LANG", "C.UTF-8"}});
        tt::RunResult r = lay_out(cwd.path, c.args, env);
        EXPECT_EQ(r.exit_code, 2) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(tt::names_in(cwd.path), names_before);
        if (c.before == Before::File) {
            EXPECT_EQ(tt::read_file(cwd / "d"), "keep");
        }
        if (c.before == Before::Full) {
            EXPECT_EQ(tt::names_in(cwd / "d"), std::vector<std::string>{"x"});
        }
    }
}

// toldb failing at each of its steps in turn: nothing stays, neither the
// tree nor its temporary directory nor the parents made for it; an empty
// DIR that was there stays, empty.
TEST(MakeInstallation, AFailedLayoutLeavesNothingBehind) {
    const char* steps[] = {"create", "lock-init", "load"};
    for (const char* step : steps) {
        for (const bool dir_existed : {false, true}) {
            SCOPED_TRACE(std::string(step) + (dir_existed ? ", DIR empty" : ", DIR missing"));
            tt::TempDir cwd;
            const std::string fake = cwd / "fake-toldb";
            make_executable(fake, "#!/bin/bash\n[ \"$1\" = " + std::string(step) + " ] && exit 3\nexec " +
                                      tt::bin("toldb") + " \"$@\"\n");
            const std::string dir = dir_existed ? "d" : "new/deeper/d";
            if (dir_existed)
                tt::make_dir(cwd / "d");
            tt::RunResult r = lay_out(cwd.path, {dir}, {{"TOLDB", fake}});
            EXPECT_EQ(r.exit_code, 3) << r.err;
            EXPECT_NE(r.err.find("laying out the installation failed; nothing was left in"), std::string::npos)
                << r.err;
            std::vector<std::string> expect = {"fake-toldb"};
            if (dir_existed)
                expect.insert(expect.begin(), "d");
            EXPECT_EQ(tt::names_in(cwd.path), expect);
            if (dir_existed) {
                EXPECT_TRUE(tt::names_in(cwd / "d").empty());
            }
        }
    }
}

// A missing DIR and an empty one get the whole tree, and no temporary
// directory stays beside them. A DIR the script makes has the mode any
// new directory gets (not the private mode of a temporary one): the
// installation is shared.
TEST(MakeInstallation, LaysOutIntoAMissingOrEmptyDir) {
    const mode_t mask = ::umask(022);
    ::umask(mask);
    for (const bool dir_existed : {false, true}) {
        SCOPED_TRACE(dir_existed ? "DIR empty" : "DIR missing");
        tt::TempDir cwd;
        if (dir_existed)
            tt::make_dir(cwd / "d");
        tt::RunResult r = lay_out(cwd.path, {"d"});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        struct stat st;
        ASSERT_EQ(::stat((cwd / "d").c_str(), &st), 0);
        if (!dir_existed) {
            EXPECT_EQ(st.st_mode & 07777, 0777 & ~mask);
        }
        EXPECT_EQ(tt::names_in(cwd.path), std::vector<std::string>{"d"});
        EXPECT_EQ(tt::names_in(cwd / "d"), (std::vector<std::string>{"diskette", "system"}));
        EXPECT_EQ(tt::names_in(cwd / "d/system/TOLDATA"),
                  (std::vector<std::string>{"ADMIN", "MARY", "PETER", "TOLMAIL"}));
        EXPECT_NE(r.out.find("export TOLVANE_DRIVE_C=" + cwd.path + "/d/system\n"), std::string::npos) << r.out;
    }
}

// Without TOLDB the toldb on PATH is the one used.
TEST(MakeInstallation, TakesToldbFromPathWithoutToldb) {
    tt::TempDir cwd;
    tt::make_dir(cwd / "bin");
    make_executable(cwd / "bin/toldb",
                    "#!/bin/bash\necho \"$1\" >>" + cwd / "calls" + "\nexec " + tt::bin("toldb") + " \"$@\"\n");
    tt::RunResult r = lay_out(cwd.path, {"--empty", "d"}, {{"TOLDB", ""}, {"PATH", cwd / "bin" + ":/usr/bin:/bin"}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(tt::read_file(cwd / "calls"), "create\ncreate\nlock-init\n");
}

// The kit installed once into a scratch prefix, for the tests of the
// installed command.
class InstalledSample : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        prefix_ = new tt::TempDir;
        tt::RunOptions o;
        o.args = {"--install", TOL_BINARY_DIR, "--prefix", prefix_->path};
        o.no_stdin = true;
        o.timeout_sec = 120;
        tt::RunResult r = tt::run(TOL_CMAKE_COMMAND, o);
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    }
    static void TearDownTestSuite() {
        delete prefix_;
        prefix_ = nullptr;
    }
    static std::string command() { return *prefix_ / "bin/tolvane-sample"; }
    // The command run by a shell line (`$0` is the command), with PATH the
    // system's only.
    static tt::RunResult run_line(const std::string& cwd, const std::string& line,
                                  std::vector<std::pair<std::string, std::string>> env = {}) {
        tt::RunOptions o;
        o.args = {"-c", line, command()};
        o.cwd = cwd;
        o.env = {{"TOLDB", ""}, {"PATH", "/usr/bin:/bin"}};
        o.env.insert(o.env.end(), env.begin(), env.end());
        o.no_stdin = true;
        return tt::run("/bin/bash", o);
    }
    static tt::TempDir* prefix_;
};
tt::TempDir* InstalledSample::prefix_ = nullptr;

TEST_F(InstalledSample, NamesItselfInItsUsage) {
    EXPECT_EQ(tt::read_file(command()).find("make-installation.sh"), std::string::npos);
    EXPECT_NE(tt::read_file(command()).find("\n# Usage: tolvane-sample [--empty] [--] DIR\n"), std::string::npos);
    tt::TempDir cwd;
    tt::RunResult r = run_line(cwd.path, "\"$0\"");
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "usage: tolvane-sample [--empty] [--] DIR\n");
    r = run_line(cwd.path, "\"$0\" --help");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "usage: tolvane-sample [--empty] [--] DIR\n");
}

// With no toldb on PATH, and before one on PATH that fails: the toldb beside
// the command is used.
TEST_F(InstalledSample, UsesTheToldbBesideItBeforePath) {
    for (const bool failing_on_path : {false, true}) {
        SCOPED_TRACE(failing_on_path ? "a failing toldb on PATH" : "no toldb on PATH");
        tt::TempDir cwd;
        tt::make_dir(cwd / "bin");
        make_executable(cwd / "bin/toldb", "#!/bin/sh\nexit 1\n");
        const std::string path = failing_on_path ? cwd / "bin" + ":/usr/bin:/bin" : "/usr/bin:/bin";
        tt::RunResult r = run_line(cwd.path, "\"$0\" d", {{"PATH", path}});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(tt::names_in(cwd / "d/system/TOLDATA"),
                  (std::vector<std::string>{"ADMIN", "MARY", "PETER", "TOLMAIL"}));
    }
}

// Standard output that cannot be written: exit 1, and after a layout the
// installation stays, complete.
struct WriteErrorCase {
    const char* name;
    const char* line;   // the shell line; $0 is the command
    bool lays_out;
};
const WriteErrorCase kWriteErrors[] = {
    {"a full disk", "\"$0\" d >/dev/full", true},
    {"a closed descriptor", "\"$0\" d >&-", true},
    {"a reader that has gone", "\"$0\" d | true; exit ${PIPESTATUS[0]}", true},
    {"--help to a full disk", "\"$0\" --help >/dev/full", false},
    {"--help to a closed descriptor", "\"$0\" --help >&-", false},
};

TEST_F(InstalledSample, AWriteErrorOnStandardOutputIsExitOne) {
    for (const WriteErrorCase& c : kWriteErrors) {
        SCOPED_TRACE(c.name);
        tt::TempDir cwd;
        tt::RunResult r = run_line(cwd.path, c.line);
        EXPECT_EQ(r.exit_code, 1) << r.err;
        if (!c.lays_out) {
            EXPECT_TRUE(tt::names_in(cwd.path).empty());
            continue;
        }
        EXPECT_NE(r.err.find("tolvane-sample: cannot write to standard output; the installation in " + cwd.path +
                             "/d is complete\n"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(tt::names_in(cwd / "d"), (std::vector<std::string>{"diskette", "system"}));
        tt::RunOptions o;
        o.args = {"check", cwd / "d/system/TOLDATA/TOLMAIL/HARBOR"};
        EXPECT_EQ(tt::run(tt::bin("toldb"), o).exit_code, 0);
    }
}

}   // namespace
