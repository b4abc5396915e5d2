// tolutl07 end to end: drives A (the diskette) and F (the destination)
// mapped to temporary directories; exact output bytes, exit codes, files.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/common/testutil.h"

// Runs the tolutl07 program as a child process and compares its output byte for byte, along with
// its exit code and the path file it leaves behind. The small string builders put together the
// expected screen text; Install makes the two drive directories, hands them to the child through
// environment variables and reads the path file back. Most tests go through Install::run, which
// returns once the child is done. Where a file has to appear between two key presses, LiveRun
// starts the child over pipes instead and the test takes turns with it, and two tests run it on a
// pseudo-terminal.
extern char** environ;

namespace {

// Has no line end of its own, so the expected messages add the newline that separates them from
// it. The help screen embeds the same text.
const std::string kUsage =
    "\nUsage is:    \n(/help for program description)\n"
    "  TOLUTL07 src_disk dst_disk [exe_name] [ovl_name] [prog_name] [vers=]";

// The line ends are mixed on purpose of an exact comparison, and none follows "Working ...": on a
// pipe the next output, a box or a refusal, starts right behind it.
const std::string kPrompt =
    "Insert the diskette labled TOLVANE Installation Disk A into drive A:\a\r\n"
    "   Press any key when ready.\r\nWorking ...";
const std::string kNotInDrive = "\r\n\aDisk A is NOT in drive A:\r\n";

// The first newline belongs to the message itself and is lost when a long name gets the message
// cut; the "\r\n" is written separately and survives. That is why the long name test builds its
// own text.
std::string first_time(const std::string& prog) { return "First time " + prog + " program installation.\n\r\n"; }

// Box lines are 80 characters (code page 437 bytes on a pipe), no line ends.
std::string edge(char left, char right) { return left + std::string(78, '\xCD') + right; }
// Wraps text the way the program is expected to. The first prefix takes 16 characters and leaves
// 77 - 16 = 61 for text, later ones take 8 and leave 69; padding to 79 and the closing edge make
// 80. A text of 70 becomes lines of 61 and 9.
std::string box(const std::string& text) {
    std::string out = edge('\xC9', '\xBB');
    std::size_t next = 0;
    bool first = true;
    // Tested at the end, so that an empty text would still give one empty line.
    do {
        std::string line = first ? "\xBA INSTALL.BAT:  " : "\xBA       ";
        std::size_t take = std::min(text.size() - next, 77 - line.size());
        line += text.substr(next, take);
        next += take;
        line.resize(79, ' ');
        out += line + '\xBA';
        first = false;
    } while (next < text.size());
    return out + edge('\xC8', '\xBC');
}
std::string loading(const std::string& prog) { return box("Loading " + prog + " diskette A ..."); }

struct Install {
    tt::TempDir dir;
    tt::RunOptions opts;
    // Without the marker the diskette check fails on every try; without the mail directory the
    // path file has nowhere to go unless the test makes that directory elsewhere.
    Install(bool marker = true, bool mail_dir = true) {
        tt::make_dir(dir / "a");
        tt::make_dir(dir / "f");
        if (marker)
            tt::write_file(dir / "a/DISKA", "");
        if (mail_dir)
            make_mail_dir("f");
        opts.env = {{"TOLVANE_DRIVE_A", dir / "a"}, {"TOLVANE_DRIVE_F", dir / "f"}};
        // Runs with no input still get past the key wait, so the expected output holds the prompt
        // and what follows it without a key being sent.
        opts.no_stdin = true;
    }
    // Creates one level at a time, parent first; `under` itself is made by the caller.
    void make_mail_dir(const std::string& under) {
        tt::make_dir(dir / under);
        tt::make_dir(dir / (under + "/TOLDATA"));
        tt::make_dir(dir / (under + "/TOLDATA/TOLMAIL"));
    }
    // Works on a copy, so the arguments of one run do not reach the next. Settings made in opts,
    // and files left on the drives, do carry over between runs of one Install.
    tt::RunResult run(std::vector<std::string> args) {
        tt::RunOptions o = opts;
        o.args = std::move(args);
        return tt::run(tt::bin("tolutl07"), o);
    }
    // Tests expect "" here when the program stopped before writing. An empty file would read the
    // same, so tests that care about the difference ask tt::exists as well.
    std::string path_file(const std::string& under = "f") {
        return tt::read_file(dir / (under + "/TOLDATA/TOLMAIL/TOLPATH.SYS"));
    }
};

// What a run without TOLVANE_NET_F leaves when started outside drive F: no system path, then the
// root of F. 24 + 5 = 29 bytes, the figure the size limit tests build on.
const std::string kLocalPathFile = "CANNOT set system path\r\nF:\\\r\n";

// A slash word counts in first place, in either case of letters, and whatever follows it is not
// checked. One Install serves all four runs, so the last check covers them together.
TEST(Screens, HelpAndIdentExitWithOne) {
    const std::string help = "\nProgram TOLUTL07:" + kUsage +
                             "\n  Parameter: 1, \"src_disk\" a file specification"
                             "\n\t     2, \"dst_disk\" a file specification"
                             "\n\t     3, \"exe_name\" a filename (optional)"
                             "\n\t     4, \"ovl_name\" a filename (optional)"
                             "\n\t     5, \"prog_name\" a string (optional)"
                             "\n\t     6, \"vers=\" a string keyword (optional)"
                             "\nTolvane installation helper program\n\n"
                             "It checks the destination, asks for diskette A and writes TOLPATH.SYS.\n";
    const std::string ident =
        "\nProgram TOLUTL07:  Version 1.00, 1/1/1988\n"
        "Copyright (C) 1988 Tolvane Software.  All rights reserved.\n"
        "Tolvane Software, 12 Quarry Lane, Wrenmoor WM4 2TQ\n ";
    Install in;
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"/help"}, help}, {{"/HELP", "A:", "F:"}, help}, {{"/ident"}, ident}, {{"/IDENT", "x"}, ident}};
    for (const auto& [args, out] : cases) {
        auto r = in.run(args);
        EXPECT_EQ(r.out, out) << args[0];
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, "");
    }
    EXPECT_FALSE(tt::exists(in.dir / "f/TOLDATA/TOLMAIL/TOLPATH.SYS"));
}

// On the command line the third place is exe_name whatever it looks like, so "vers=2.4" there
// fails on its '=' instead of being taken as a keyword. Six arguments fill the table and the
// seventh is refused. A missing parameter file gives its own two messages without the usage text.
TEST(Arguments, MissingSurplusAndRefused) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{}, kUsage + "\nMissing required argument \"src_disk\""},
        {{"A:"}, kUsage + "\nMissing required argument \"dst_disk\""},
        {{"A:", "F:", "e", "o", "p", "v", "g"}, kUsage + "\nToo many arguments, can't use \"g\"\n"},
        {{"A:", "F:", "dkrun.exe"}, kUsage + "\nBad character '.' in filename \"exe_name\""},
        {{"A:", "F:", "vers=2.4"}, kUsage + "\nBad character '=' in filename \"exe_name\""},
        {{"A:", "F:", "dkrun", "dk pack"}, kUsage + "\nBad character ' ' in filename \"ovl_name\""},
        {{"A:", "F:", "@nofile"}, "\nParamenter file \"nofile\" not found\nParmeter file error"},
    };
    Install in;
    for (const auto& [args, out] : cases) {
        auto r = in.run(args);
        EXPECT_EQ(r.out, out);
        EXPECT_EQ(r.exit_code, 9);
    }
    EXPECT_FALSE(tt::exists(in.dir / "f/TOLDATA/TOLMAIL/TOLPATH.SYS"));
}

TEST(Arguments, AcceptedForms) {
    struct Case {
        std::vector<std::string> args;
        std::string prog;
    };
    // Quotes may span two arguments, which are then joined by one blank; a doubled quote inside
    // stands for one quote. An empty quoted name replaces the default instead of bringing it back,
    // and percent signs must come out as typed, not act as a format.
    const Case cases[] = {
        {{"A:", "F:"}, "TOLVANE"},
        {{"A:", "F:", "dkrun", "dkpack", "Mail", "vers=2.4"}, "Mail"},   // all six in place
        {{"A:", "F:", "DK-RUN_1", "o", "\"Tolvane", "Mail\""}, "Tolvane Mail"},
        {{"A:", "F:", "e", "o", "\"say \"\"hi\"\"\""}, "say \"hi\""},
        {{"A:", "F:", "e", "o", "\"\""}, ""},
        {{"A:", "F:", "/help", "/x"}, "TOLVANE"},   // later slash arguments are ignored
        {{"A:", "F:", "e", "o", "100%s%n"}, "100%s%n"},
    };
    for (const Case& c : cases) {
        // A new Install for each case, so the path file found below was written by this very run.
        Install in;
        auto r = in.run(c.args);
        EXPECT_EQ(r.out, first_time(c.prog) + kPrompt + loading(c.prog)) << c.args.back();
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(in.path_file(), kLocalPathFile);
    }
}

TEST(ParamFiles, LinesFillTheTable) {
    struct Case {
        std::string file;
        std::vector<std::string> args;
        std::string out;
        int code;
    };
    const std::string ok = first_time("TOLVANE") + kPrompt + loading("TOLVANE");
    const std::string installed = "Program already installed.\r\n\a   Installation abandoned.\n";
    // Plain lines fill the places in order, and "end" stops the reading. Blank lines and lines
    // with ';' in the first column are skipped: in the second case e, o and " ;x" become arguments
    // 3 to 5, the last one kept because its ';' comes after a blank. Keywords may be shortened,
    // come in any order and have blanks around '='. With "@p" in front, the file is checked before
    // A: and F: are reached, so src_disk is missing.
    const Case cases[] = {
        {"A:\r\nF:\r\nend\r\nsurplus\r\nlines\r\n", {"@p"}, ok, 0},
        {"A:\nF:\n  \n;note\ne\no\n ;x\n", {"@p"}, first_time(" ;x") + kPrompt + loading(" ;x"), 0},
        {"exe_name = dkrun\n", {"A:", "F:", "@p"}, installed, 9},   // F:dkrun exists
        {"exe=dkrun\nvers=2.4\n", {"A:", "F:", "@p"}, installed, 9},
        {"vers=2.4\nprog=Mail\n", {"A:", "F:", "@p"}, first_time("Mail") + kPrompt + loading("Mail"), 0},
        {"exe_name=dkrun\n", {"@p", "A:", "F:"}, "\nMissing required argument \"src_disk\"\nParmeter file error", 9},
        {"", {"A:", "F:", "@p"}, ok, 0},
        {"A:\nF:\ne\no\np\nv\ng\n", {"@p"}, "\nToo many arguments, can't use \"g\"\n\nParmeter file error", 9},
        {"",
         {"A:", "F:", "@a"},   // a directory is no parameter file
         "\nParamenter file \"a\" not found\nParmeter file error",
         9},
    };
    for (const Case& c : cases) {
        Install in;
        // Only the cases naming dkrun hit this file, since the default name looked for is
        // dkrun.exe.
        tt::write_file(in.dir / "f/dkrun", "");
        tt::write_file(in.dir / "p", c.file);
        // Lets "@p" find its file by a bare name, and "@a" meet the directory that stands for
        // drive A.
        in.opts.cwd = in.dir.path;
        auto r = in.run(c.args);
        EXPECT_EQ(r.out, c.out) << c.file;
        EXPECT_EQ(r.exit_code, c.code) << c.file;
    }
}

TEST(ParamFiles, AtReadsStandardInput) {
    Install in;
    in.opts.no_stdin = false;
    // "end" closes the parameters, so the k is left for the key wait.
    in.opts.input = "A:\nF:\nend\nk";   // the key press follows the parameters
    auto r = in.run({"@"});
    EXPECT_EQ(r.out, first_time("TOLVANE") + kPrompt + loading("TOLVANE"));
    EXPECT_EQ(r.exit_code, 0);
}

// The destination and the program name are joined as text, and a backslash goes between them only
// if the destination is an existing directory: F:\NEW gives F:\NEWdkrun.exe. The last case finds
// upper case names from lower case arguments.
TEST(Flow, AlreadyInstalled) {
    struct Case {
        std::string dst, existing;
    };
    const Case cases[] = {
        {"F:", "f/dkrun.exe"},
        {"F:\\APPS", "f/APPS/dkrun.exe"},   // an existing directory gains its backslash
        {"F:\\NEW", "f/NEWdkrun.exe"},      // a missing one does not
        {"f:\\apps\\", "f/APPS/DKRUN.EXE"},
    };
    for (const Case& c : cases) {
        Install in;
        tt::make_dir(in.dir / "f/APPS");
        tt::write_file(in.dir / c.existing, "");
        auto r = in.run({"A:", c.dst});
        EXPECT_EQ(r.out, "Program already installed.\r\n\a   Installation abandoned.\n") << c.dst;
        EXPECT_EQ(r.exit_code, 9);
        // The program stops before the prompt, so no path file is written.
        EXPECT_EQ(in.path_file(), "");
    }
}

TEST(Flow, DisketteFoundAtTheFirstTry) {
    Install in;
    auto r = in.run({"A:", "F:"});
    EXPECT_EQ(r.out, first_time("TOLVANE") + kPrompt + loading("TOLVANE"));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(in.path_file(), kLocalPathFile);
}

// Three refusals followed by a new prompt; the fourth failure prints the closing message in place
// of the refusal.
TEST(Flow, DisketteMissingAfterFourTries) {
    Install in(false);
    tt::make_dir(in.dir / "a/office");
    tt::write_file(in.dir / "a/office/DISKA", "");   // only the root counts
    tt::make_dir(in.dir / "a/DISKa");                // a directory is no marker file
    auto r = in.run({"A:", "F:"});
    EXPECT_EQ(r.out, first_time("TOLVANE") + kPrompt + kNotInDrive + kPrompt + kNotInDrive + kPrompt + kNotInDrive +
                         kPrompt + "\r\nCan not find disk A.\n");
    EXPECT_EQ(r.exit_code, 9);
    EXPECT_EQ(in.path_file(), "");
}

TEST(StatusBox, LongTextsContinueOnIndentedLines) {
    // 47 characters of name make a notice of 70: 61 on the first line, 9 on
    // the second. A long name is cut: messages at 149 characters, box texts
    // at 203.
    const std::string name47(47, 'n');
    const std::string name300 = std::string(290, 'w') + "0123456789";
    Install in;
    auto r = in.run({"A:", "F:", "e", "o", name47});
    const std::string notice = "Loading " + name47 + " diskette A ...";
    // Spelled out without box(), so this expectation does not lean on the helper's wrapping. The
    // second line holds 9 of 69 characters, so 60 blanks and the 2 of the margin follow: 62.
    std::string want_box = edge('\xC9', '\xBB') + "\xBA INSTALL.BAT:  " + notice.substr(0, 61) + "  \xBA" +
                           "\xBA       " + notice.substr(61) + std::string(62, ' ') + "\xBA" + edge('\xC8', '\xBC');
    EXPECT_EQ(r.out, first_time(name47) + kPrompt + want_box);
    std::size_t at = r.out.find("Working ...") + 11;
    // Top edge, two text lines and bottom edge; 11 is the length of "Working ...".
    EXPECT_EQ(r.out.size() - at, 4u * 80);

    r = in.run({"A:", "F:", "e", "o", name300});
    // 11 characters of "First time " leave room for 138 of the name. The rest of the sentence and
    // its own newline are cut away, and only the separate "\r\n" remains.
    std::string cut = ("First time " + name300).substr(0, 149);
    EXPECT_EQ(r.out, cut + "\r\n" + kPrompt + box(("Loading " + name300).substr(0, 203)));
    EXPECT_EQ(r.out.size() - (r.out.find("Working ...") + 11), 6u * 80);   // 61 + 69 + 69 + 4
    EXPECT_EQ(r.exit_code, 0);
}

TEST(PathFile, LinesForEachKindOfDestination) {
    struct Case {
        std::string dst, cwd, net, under, want;
    };
    const Case cases[] = {
        {"F:", "f/APPS", "\\\\SERVER\\VOL1", "f/APPS", "\\\\SERVER\\VOL1\r\n\\APPS\\\r\n"},
        {"F:", "", "\\\\SERVER\\VOL1", "f", "\\\\SERVER\\VOL1\r\nF:\\\r\n"},
        {"f:", "", "\\\\SERVER\\VOL1", "f", "\\\\SERVER\\VOL1\r\nf:\\\r\n"},
        {"F:", "", "", "f", "CANNOT set system path\r\nF:\\\r\n"},
        {"F:\\APPS\\", "f/APPS/SUB", "\\\\SERVER\\VOL1", "f/APPS", "CANNOT set system path\r\n\\APPS\\SUB\\\r\n"},
        // Without a drive letter: the current drive's directory, same form.
        {".", "f/APPS", "\\\\SERVER\\VOL1", "f/APPS", "CANNOT set system path\r\n\\APPS\\\r\n"},
    };
    for (const Case& c : cases) {
        // The mail directory is made only under the place each case names, so a path file written
        // elsewhere would not be found.
        Install in(true, false);
        tt::make_dir(in.dir / "f/APPS");
        tt::make_dir(in.dir / "f/APPS/SUB");
        in.make_mail_dir(c.under);
        // 300 bytes are more than any expected content, so a tail left from the older file would
        // show in the comparison.
        tt::write_file(in.dir / (c.under + "/TOLDATA/TOLMAIL/TOLPATH.SYS"),
                       std::string(300, 'o'));   // an older file is rewritten
        if (!c.cwd.empty())
            in.opts.cwd = in.dir / c.cwd;
        if (!c.net.empty())
            in.opts.env.push_back({"TOLVANE_NET_F", c.net});
        auto r = in.run({"A:", c.dst});
        EXPECT_EQ(r.exit_code, 0) << c.dst;
        EXPECT_EQ(r.out, first_time("TOLVANE") + kPrompt + loading("TOLVANE"));
        EXPECT_EQ(in.path_file(c.under), c.want) << c.dst << " " << c.cwd;
    }
}

// The exit code stays 0, so the message after the box is the only sign of the failure.
TEST(PathFile, MissingMailDirectoryStillEndsWithZero) {
    Install in(true, false);
    auto r = in.run({"A:", "F:"});
    EXPECT_EQ(r.out, first_time("TOLVANE") + kPrompt + loading("TOLVANE") + "CANNOT open path file\n");
    EXPECT_EQ(r.exit_code, 0);
}

TEST(PathFile, FullDiskIsReportedAndLeavesNoFile) {
    Install in;
    in.opts.fsize_limit = 10;   // the close cannot write the two lines
    auto r = in.run({"A:", "F:"});
    EXPECT_EQ(r.out, first_time("TOLVANE") + kPrompt + loading("TOLVANE") + "CANNOT open path file\n");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_FALSE(tt::exists(in.dir / "f/TOLDATA/TOLMAIL/TOLPATH.SYS"));
}

// Every length the file size limit can cut the two lines at: never a
// partial path file behind a success.
TEST(PathFile, EachWriteCutShortIsReported) {
    // Runs from 0 to 28, as 29 bytes would fit whole. Limit 24 is the cut exactly between the two
    // lines, where the file would look complete line by line.
    for (long limit = 0; limit < static_cast<long>(kLocalPathFile.size()); ++limit) {
        SCOPED_TRACE("limit " + std::to_string(limit));
        Install in;
        // An older file does not survive the failed write either; the check below expects no file
        // at all.
        tt::write_file(in.dir / "f/TOLDATA/TOLMAIL/TOLPATH.SYS", "older path file\r\n");
        in.opts.fsize_limit = limit;
        auto r = in.run({"A:", "F:"});
        EXPECT_EQ(r.out, first_time("TOLVANE") + kPrompt + loading("TOLVANE") + "CANNOT open path file\n");
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_FALSE(tt::exists(in.dir / "f/TOLDATA/TOLMAIL/TOLPATH.SYS"));
    }
}

// Something else than a file where the path file or the diskette's marker
// belongs: no open waits, and what is there stays.
TEST(PathFile, SpecialFilesInItsPlace) {
    // The lambdas capture nothing and so convert to plain function pointers. An ASSERT inside one
    // leaves only that lambda; the lstat after the call is what stops the test when nothing was
    // made.
    struct Case {
        const char* what;
        void (*make)(const std::string& path);
    } cases[] = {
        {"FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"link to /dev/full", [](const std::string& p) { ASSERT_EQ(::symlink("/dev/full", p.c_str()), 0); }},
        {"link to /dev/null", [](const std::string& p) { ASSERT_EQ(::symlink("/dev/null", p.c_str()), 0); }},
        {"directory", [](const std::string& p) { tt::make_dir(p); }},
        {"dangling link", [](const std::string& p) { ASSERT_EQ(::symlink("elsewhere", p.c_str()), 0); }},
        {"link to itself", [](const std::string& p) { ASSERT_EQ(::symlink("TOLPATH.SYS", p.c_str()), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Install in;
        const std::string path = in.dir / "f/TOLDATA/TOLMAIL/TOLPATH.SYS";
        c.make(path);
        struct stat before;
        // lstat looks at the link itself, which also works for the dangling and the looping one.
        // The same inode afterwards means the entry was neither removed nor replaced.
        ASSERT_EQ(::lstat(path.c_str(), &before), 0);
        // Opening a FIFO can block until the other end is opened; the limit turns such a wait into
        // a failed check.
        in.opts.timeout_sec = 10;
        auto r = in.run({"A:", "F:"});
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.out, first_time("TOLVANE") + kPrompt + loading("TOLVANE") + "CANNOT open path file\n");
        EXPECT_EQ(r.exit_code, 0);
        struct stat after;
        ASSERT_EQ(::lstat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
    }
    // The same question for the marker: a FIFO named DISKA counts as the diskette, whereas a
    // directory of that name does not.
    Install in(false);
    ASSERT_EQ(::mkfifo((in.dir / "a/DISKA").c_str(), 0600), 0);
    in.opts.timeout_sec = 10;
    auto r = in.run({"A:", "F:"});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0);   // the marker opens: the diskette is there
    EXPECT_EQ(in.path_file(), kLocalPathFile);
}

// The device opens, so there is no "not found" line, but it yields neither a line end nor an end
// of file; the program has to give up by itself.
TEST(ParamFiles, AFileThatNeverEndsStops) {
    Install in;
    in.opts.timeout_sec = 20;
    auto r = in.run({"A:", "F:", "@/dev/zero"});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, "\nParmeter file error");
    EXPECT_EQ(r.exit_code, 9);
}

// A newly opened file gets the lowest free descriptor. With 0 to 2 closed, the path file could
// become standard output and collect the screen text; its exact content shows that it did not.
TEST(StandardStreams, ClosedStreamsTakeNoFile) {
    Install in;
    in.opts.closed_fds = {0, 1, 2};
    auto r = in.run({"A:", "F:"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(in.path_file(), kLocalPathFile);
}

TEST(PathFile, PathsLongerThanTheDosBuffers) {
    // A destination of more than 128 characters: the checks and the path
    // file work as for short ones.
    Install in(true, false);
    std::string host = "f", dos = "F:";
    // Ten parts of 11 characters and four of 12, with the "F:" in front, make 160.
    for (int i = 0; i < 14; ++i) {
        std::string part = "DIRECTORY" + std::to_string(i);
        host += "/" + part;
        dos += "\\" + part;
        tt::make_dir(in.dir / host);
    }
    ASSERT_GT(dos.size(), 128u);
    in.make_mail_dir(host);
    auto r = in.run({"A:", dos});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, first_time("TOLVANE") + kPrompt + loading("TOLVANE"));
    // Still the root of F, as the second line comes from the drive's current directory and not
    // from the long destination.
    EXPECT_EQ(in.path_file(host), kLocalPathFile);
    // The same run now stops with 9, so the check for an installed program reaches the full depth
    // of the path.
    tt::write_file(in.dir / (host + "/dkrun.exe"), "");
    r = in.run({"A:", dos});
    EXPECT_EQ(r.exit_code, 9);
}

TEST(Terminal, BoxDrawsInUtf8AndTheModeIsRestored) {
    Install in;
    tt::RunOptions o = in.opts;
    o.no_stdin = false;
    o.args = {"A:", "F:", "e", "o", "Mail"};
    o.env.push_back({"LC_ALL", "C.UTF-8"});
    // Each pair is a text to wait for and the keys to send once it has appeared.
    auto r = tt::run_pty(tt::bin("tolutl07"), o, {{"ready.", "x"}});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(r.modes_restored);
    // The key is not echoed; the screen is cleared before "Working ..." and
    // again before the box, which is drawn with UTF-8 box characters.
    auto h = [](int n) {
        std::string s;
        for (int i = 0; i < n; ++i)
            s += "\u2550";
        return s;
    };
    // Resets the attributes, clears the screen and moves the cursor to the top left.
    const std::string clear = "\x1b[0m\x1b[2J\x1b[1;1H";
    std::string line = "Loading Mail diskette A ...";
    // The program writes "\r\n" and the terminal turns the newline into "\r\n" again, hence
    // "\r\r\n". The 63 is the 61 of text plus the margin of 2: the 27 characters here are followed
    // by 36 blanks.
    std::string want = "   Press any key when ready.\r\r\n" + clear + "Working ..." + clear + "\u2554" + h(78) +
                       "\u2557" + "\u2551 INSTALL.BAT:  " + line + std::string(63 - line.size(), ' ') + "\u2551" +
                       "\u255a" + h(78) + "\u255d";
    EXPECT_NE(r.out.find(want), std::string::npos) << testing::PrintToString(r.out);
    // Works as an echo check because no text printed in this run contains an x.
    EXPECT_EQ(r.out.find('x'), std::string::npos);
    EXPECT_EQ(in.path_file(), kLocalPathFile);
}

TEST(Terminal, ParametersTypedAtTheConsole) {
    // "@" reads lines in the terminal's line mode; the key wait that follows
    // switches to single keys and back.
    Install in;
    tt::RunOptions o = in.opts;
    o.no_stdin = false;
    o.args = {"@"};
    // Each line is sent after the echo of the one before it has come back, and the first at once.
    // "prog=" sets the name without filling exe_name and ovl_name.
    auto r = tt::run_pty(
        tt::bin("tolutl07"), o,
        {{"", "A:\r"}, {"A:", "F:\r"}, {"F:", "prog=Typed Mail\r"}, {"Typed Mail", "end\r"}, {"ready.", "k"}});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(r.modes_restored);
    EXPECT_NE(r.out.find("First time Typed Mail program installation."), std::string::npos)
        << testing::PrintToString(r.out);
    EXPECT_EQ(in.path_file(), kLocalPathFile);
}

// A run whose standard input the test feeds while it watches the output,
// so that files can change between two key presses.
struct LiveRun {
    // Stays -1 if the pipes cannot be made, so a test has to check it before going on.
    pid_t pid = -1;
    // to_child also records the state: -1 means never started or already finished, and the
    // destructor then does nothing.
    int to_child = -1, from_child = -1;
    std::string out;

    LiveRun(const std::vector<std::string>& args, const std::vector<std::string>& env_add) {
        std::vector<std::string> env;
        // TOLVANE_ variables of the test's own environment are left out, so that only the drives
        // passed in env_add are mapped.
        for (char** e = environ; *e; ++e)
            if (std::string_view(*e).rfind("TOLVANE_", 0) != 0)
                env.push_back(*e);
        env.insert(env.end(), env_add.begin(), env_add.end());
        std::string prog = tt::bin("tolutl07");
        std::vector<char*> argv{prog.data()}, envp;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // Taken after env is complete: another push_back could move the strings and leave these
        // pointers dangling.
        for (std::string& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        int in[2], outp[2];
        if (pipe(in) != 0 || pipe(outp) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            dup2(in[0], 0);
            dup2(outp[1], 1);
            // If the child kept the writing end of its own input, it would never see the end of
            // that input.
            close(in[1]);
            close(outp[0]);
            execve(prog.c_str(), argv.data(), envp.data());
            // Leaves without running the test program's exit handlers or flushing its copied
            // buffers a second time.
            _exit(127);
        }
        close(in[0]);
        // While the parent held this end too, the reading loop in finish() would never come to an
        // end of file.
        close(outp[1]);
        to_child = in[1];
        from_child = outp[0];
    }
    // Reads until `text` has appeared `times` times (false on end or timeout).
    bool wait_for(const std::string& text, int times) {
        // The count covers all output since the start, so callers ask for the i-th appearance and
        // not for one more. Searching the collected text also finds a match split over two reads.
        // Polling in steps of 100 ms keeps the deadline working while the child is silent.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            int seen = 0;
            for (std::size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1))
                ++seen;
            if (seen >= times)
                return true;
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            pollfd p{from_child, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            char buf[4096];
            ssize_t n = read(from_child, buf, sizeof buf);
            if (n <= 0)
                return false;
            out.append(buf, static_cast<std::size_t>(n));
        }
    }
    void send(const std::string& keys) {
        if (write(to_child, keys.data(), keys.size()) < 0)
            ADD_FAILURE();
    }
    ~LiveRun() {
        if (to_child >= 0)
            finish();   // end of input counts as key presses
    }
    // Closes the input first so that a waiting child goes on, then drains the output before
    // waitpid, as a child blocked on a full pipe would not exit. `out` is complete only after
    // this. To be called once; a signal gives 128 plus its number.
    int finish() {
        close(to_child);
        to_child = -1;
        char buf[4096];
        ssize_t n;
        while ((n = read(from_child, buf, sizeof buf)) > 0)
            out.append(buf, static_cast<std::size_t>(n));
        close(from_child);
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
};

TEST(Flow, DisketteRightAtTheFourthTry) {
    Install in(false);
    // Declared after `in`, so the child is finished before its directories are removed.
    LiveRun run({"A:", "F:"}, {"TOLVANE_DRIVE_A=" + (in.dir / "a"), "TOLVANE_DRIVE_F=" + (in.dir / "f")});
    ASSERT_GT(run.pid, 0);
    for (int i = 1; i <= 3; ++i) {
        ASSERT_TRUE(run.wait_for("ready.", i)) << run.out;
        run.send("k");
        ASSERT_TRUE(run.wait_for("NOT in drive A:", i)) << run.out;
    }
    ASSERT_TRUE(run.wait_for("ready.", 4));
    // Written after the fourth prompt and before its key: earlier, a previous try would find it;
    // later, the fourth check could run without it.
    tt::write_file(in.dir / "a/DISKA", "");
    run.send("k");
    EXPECT_EQ(run.finish(), 0);
    EXPECT_EQ(run.out, first_time("TOLVANE") + kPrompt + kNotInDrive + kPrompt + kNotInDrive + kPrompt + kNotInDrive +
                           kPrompt + loading("TOLVANE"));
    EXPECT_EQ(in.path_file(), kLocalPathFile);
}

}   // namespace
