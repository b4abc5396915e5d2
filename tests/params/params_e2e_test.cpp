// The framework end to end through fwprobe and its small tables: screens,
// command lines, parameter files, path helpers and the console module.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/common/testutil.h"

namespace {

const std::string kUsageNamed =
    "\nUsage is:    \n(/help for program description)\n  PROG[/a /b] [USER=] x [num] [odd][/list]";
const std::string kUsagePlain =
    "\nUsage is:    \n  PLAIN first_required_parameter [second_optional_parameter]...\n\t"
    " third_file_name [vers=]";

tt::RunResult probe(std::vector<std::string> args, tt::RunOptions opts = {}) {
    opts.args = std::move(args);
    opts.env.push_back({"USER", "from-env"});
    if (opts.input.empty())
        opts.no_stdin = true;
    return tt::run(tt::bin("fwprobe"), opts);
}

std::vector<std::string> parse(const std::string& table, std::vector<std::string> args) {
    args.insert(args.begin(), {"parse", table});
    return args;
}

const std::string kNamedDefaults =
    "a=0\nb=0\nUSER==[from-env]\nx=[x-default]\nnum=7\nsecret=(none)\nodd=(none)\nlist=0\n";

TEST(Screens, HelpListsEveryEntryAndExitsWithOne) {
    auto r = probe(parse("named", {"/HELP", "ignored"}));
    EXPECT_EQ(r.out, "\nProgram PROG:" + kUsageNamed +
                         "\n  Parameter: 1, \"/a\" a switch"
                         "\n\t     2, \"/b\" a switch"
                         "\n\t     3, \"USER=\" a string keyword (optional)"
                         "\n\t     4, \"x\" un-edited text"
                         "\n\t     5, \"num\" a number (optional)"
                         "\n\t     6, \"secret\" special (optional)"
                         "\n\t     7, \"odd\" a string (optional)"
                         "\n\t     8, \"/list\" a file switch"
                         "\nProbe program\nsecond text\n");
    EXPECT_EQ(r.exit_code, 1);

    r = probe(parse("switches", {"/help"}));
    EXPECT_EQ(r.out,
              "\nProgram PROG:\nUsage is:    \n  PROG[/a /b] x"
              "\n  Parameter: 1, \"/a\" a switch\n\t     2, \"/b\" a switch"
              "\n\t     3, \"x\" un-edited text\n");
    EXPECT_EQ(r.exit_code, 1);
}

TEST(Screens, HelpCallsTheDescriptionRoutineInPlaceOfTheList) {
    auto r = probe(parse("described", {"/help"}));
    EXPECT_EQ(r.out,
              "\nProgram PROG:\nUsage is:    \n(/help for program description)\n  PROG [y]"
              "\n  Parameter: 1, \"y\" a string (optional)"
              "\n(described: prog, 2 entries)\n");
    EXPECT_EQ(r.exit_code, 1);
}

TEST(Screens, IdentShowsVersionExtraDateAndNotice) {
    auto r = probe(parse("named", {"/Ident"}));
    EXPECT_EQ(r.out,
              "\nProgram PROG:  Version 2.05 beta, 3/4/1989\n"
              "Copyright (C) 1988 Tolvane Software.  All rights reserved.\n"
              "Tolvane Software, 12 Quarry Lane, Wrenmoor WM4 2TQ\n ");
    EXPECT_EQ(r.exit_code, 1);
}

TEST(Screens, UsageWrapsPastColumn78) {
    auto r = probe(parse("plain", {}));
    EXPECT_EQ(r.out, kUsagePlain + "\nMissing required argument \"first_required_parameter\"" +
                         "\n-- result -1\nfirst_required_parameter=(none)\n"
                         "second_optional_parameter=(none)\nthird_file_name=(none)\n"
                         "vers==[x-default]\n");
}

TEST(CommandLine, SwitchesCountOnlyExactNames) {
    auto r = probe(parse("named", {"/a", "/A", "/b", "/ab", "/zz", "X"}));
    EXPECT_EQ(r.out,
              "\n-- result 7\na=2\nb=1\nUSER==[from-env]\nx=[X]\nnum=7\n"
              "secret=(none)\nodd=(none)\nlist=0\n");
}

TEST(CommandLine, LeadingKeywordEntries) {
    struct Case {
        std::vector<std::string> args;
        std::string user;
    };
    const Case cases[] = {
        {{"user=x"}, "[x]"},
        {{"u=y"}, "[y]"},
        {{"USER = \"two  blanks\""}, "[two  blanks]"},
        {{}, "[from-env]"},
    };
    for (const Case& c : cases) {
        auto r = probe(parse("named", c.args));
        EXPECT_NE(r.out.find("\nUSER==" + c.user + "\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("-- result " + std::to_string(c.args.size() + 1)), std::string::npos);
    }
    // An empty name names the first entry of the range: the switch a, which
    // takes no value, so nothing changes.
    auto r = probe(parse("named", {"=v"}));
    EXPECT_EQ(r.out, "\n-- result 2\n" + kNamedDefaults);
}

TEST(CommandLine, PositionalFillingAndSurplus) {
    auto r = probe(parse("named", {"X", "5", "s", "o", "l"}));
    EXPECT_EQ(r.out,
              "\n-- result 6\na=0\nb=0\nUSER==[from-env]\nx=[X]\nnum=5\n"
              "secret=[s]\nodd=[o]\nlist=0\n");
    r = probe(parse("named", {"X", "5", "s", "o", "l", "six", "seven"}));
    EXPECT_EQ(r.out, kUsageNamed + "\nToo many arguments, can't use \"six\"\n" +
                         "\n-- result -1\na=0\nb=0\nUSER==[from-env]\nx=[X]\nnum=5\n"
                         "secret=[s]\nodd=[o]\nlist=0\n");
}

TEST(CommandLine, CheckResultsAndRefusals) {
    auto r = probe(parse("named", {"X", "12"}));
    EXPECT_NE(r.out.find("\nnum=12\n"), std::string::npos) << r.out;
    // A refused value stops the walk; what was stored before stays.
    r = probe(parse("named", {"user=kept", "X", "abc", "later"}));
    EXPECT_EQ(r.out,
              "\nNot a number \"abc\"\n-- result -1\na=0\nb=0\nUSER==[kept]\nx=[X]\n"
              "num=7\nsecret=(none)\nodd=(none)\nlist=0\n");
}

TEST(CommandLine, KeywordTextFillsPositionallyWhenNotNamed) {
    // No leading named entries: keywords are not looked up on the command line.
    auto r = probe(parse("plain", {"A:", "q", "nm", "vers=2.4"}));
    EXPECT_EQ(r.out,
              "\n-- result 5\nfirst_required_parameter=[A:]\n"
              "second_optional_parameter=[q]\nthird_file_name=[nm]\nvers==[vers=2.4]\n");
    r = probe(parse("plain", {"A:", "q", "vers=2.4"}));
    EXPECT_EQ(r.out.substr(0, r.out.find("\n-- ")),
              kUsagePlain + "\nBad character '=' in filename \"third_file_name\"");
    r = probe(parse("plain", {"=v", "q", "nm"}));
    EXPECT_NE(r.out.find("first_required_parameter=[=v]"), std::string::npos);
    r = probe(parse("plain", {"A:"}));
    EXPECT_EQ(r.out.substr(0, r.out.find("\n-- ")), kUsagePlain + "\nMissing required argument \"third_file_name\"");
}

TEST(CommandLine, GroupedArgumentsReachOneEntry) {
    auto r = probe(parse("plain", {"A:", "\"two", "words\"", "nm"}));
    EXPECT_NE(r.out.find("-- result 4\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("second_optional_parameter=[two words]"), std::string::npos);
    r = probe(parse("plain", {"A:", "(x", "y", "z)", "nm"}));
    EXPECT_NE(r.out.find("second_optional_parameter=[(x y z)]"), std::string::npos);
}

// Parameter files, against the plain table (entries 1 to 4).
struct FileRun {
    tt::TempDir dir;
    tt::RunResult run(const std::vector<std::pair<std::string, std::string>>& files, std::vector<std::string> args,
                      const std::string& input = "", const std::string& table = "plain") {
        for (const auto& [name, body] : files)
            tt::write_file(dir / name, body);
        tt::RunOptions opts;
        opts.cwd = dir.path;
        opts.input = input;
        return probe(parse(table, std::move(args)), opts);
    }
};

std::string slots(const std::string& first, const std::string& second, const std::string& third,
                  const std::string& vers = "[x-default]") {
    return "first_required_parameter=" + first + "\nsecond_optional_parameter=" + second +
           "\nthird_file_name=" + third + "\nvers==" + vers + "\n";
}

TEST(ParamFile, LinesKeywordsCommentsAndEnd) {
    FileRun f;
    auto r = f.run({{"p",
                     "A:\r\n   \r\n;comment\r\n ;x\r\nthird = nm\r\nv=2.4\r\n/zz\r\n"
                     "END\r\nnot read\r\n\x1a"}},
                   {"@p"});
    EXPECT_EQ(r.out, "\n-- result 2\n" + slots("[A:]", "[ ;x]", "[nm]", "[2.4]"));
    r = f.run({{"q", "t=nm2\n=first\n"}}, {"@q"});   // prefix, and the empty name
    EXPECT_EQ(r.out, "\n-- result 2\n" + slots("[first]", "(none)", "[nm2]"));
    // A line is a zero-ended text: a NUL byte ends it, so this one is empty.
    r = f.run({{"z", std::string("A:\n") + '\0' + "\xff junk\nq\nnm\n"}}, {"@z"});
    EXPECT_EQ(r.out, "\n-- result 2\n" + slots("[A:]", "[q]", "[nm]"));
}

TEST(ParamFile, EveryKeywordAndSwitchOfTheTable) {
    // Unlike the command line, a file finds keywords and switches beyond the
    // leading named entries; positional lines start at the first parameter,
    // here the switches, which take no value.
    FileRun f;
    auto r = f.run({{"p", "/a\n/LIST\n/list\nnum = 3\nsec=s\no=odd\np1\np2\np3\np4\n"}}, {"@p"}, "", "named");
    EXPECT_EQ(r.out,
              "\n-- result 2\na=1\nb=0\nUSER==[p3]\nx=[p4]\nnum=3\n"
              "secret=[s]\nodd=[odd]\nlist=2\n");
}

TEST(ParamFile, RequiredEntriesAtTheEndOfEachFile) {
    FileRun f;
    auto r = f.run({{"p", "third=nm\n"}}, {"@p", "A:"});
    EXPECT_EQ(r.out,
              "\nMissing required argument \"first_required_parameter\""
              "\nParmeter file error\n-- result -1\n" +
                  slots("(none)", "(none)", "[nm]"));
    r = f.run({}, {"A:", "q", "nm", "@p"});   // filled before: fine
    EXPECT_EQ(r.out, "\n-- result 5\n" + slots("[A:]", "[q]", "[nm]"));
    r = f.run({{"empty", ""}}, {"A:", "q", "nm", "@empty"});
    EXPECT_EQ(r.out, "\n-- result 5\n" + slots("[A:]", "[q]", "[nm]"));
}

TEST(ParamFile, RefusedLineDoesNotStopTheFile) {
    FileRun f;
    auto r = f.run({{"p", "A:\nq\nbad.name\nv=9\nx\ny\n"}}, {"@p"});
    EXPECT_EQ(r.out,
              "\nBad character '.' in filename \"third_file_name\""
              "\nToo many arguments, can't use \"y\"\n"
              "\nParmeter file error\n-- result -1\n" +
                  slots("[A:]", "[q]", "(none)", "[x]"));
}

TEST(ParamFile, NestedFilesStartOneEntryFurther) {
    FileRun f;
    auto r = f.run({{"f1", "A:\n@f2\nq\n"}, {"f2", "vx\nnm\n"}}, {"@f1"});
    EXPECT_EQ(r.out, "\n-- result 2\n" + slots("[A:]", "[q]", "[nm]"));
    // A file that names itself: past the table's end an "@" line is refused,
    // and each level fills its own positional entry with z.
    r = f.run({{"self", "@self\nz\n"}}, {"A:", "q", "nm", "@self"});
    std::string errors;
    for (int i = 0; i < 5; ++i)
        errors += "\nParmeter file error";
    EXPECT_EQ(r.out, "\nParmeter file error\nToo many arguments, can't use \"z\"\n" + errors + "\n-- result -1\n" +
                         slots("[z]", "[z]", "[z]", "[z]"));
}

TEST(ParamFile, MissingFileGivesBothMessages) {
    FileRun f;
    auto r = f.run({}, {"A:", "@nofile", "nm"});
    EXPECT_EQ(r.out, "\nParamenter file \"nofile\" not found\nParmeter file error\n-- result -1\n" +
                         slots("[A:]", "(none)", "(none)"));
}

TEST(ParamFile, LongLinesArriveInPieces) {
    FileRun f;
    auto r = f.run({{"p", "A:\n" + std::string(300, 'x') + "\n"}}, {"@p"});
    EXPECT_EQ(r.out,
              "\n-- result 2\n" + slots("[A:]", "[" + std::string(254, 'x') + "]", "[" + std::string(46, 'x') + "]"));
}

TEST(ParamFile, StandardInputUntilEnd) {
    FileRun f;
    auto r = f.run({}, {"@"}, "A:\nq\nnm\nend\nlater\n");
    EXPECT_EQ(r.out, "\n-- result 2\n" + slots("[A:]", "[q]", "[nm]"));
    r = f.run({}, {"@", "@"}, "A:\r\nq\r\nnm\r\n");   // end of input ends each read
    EXPECT_EQ(r.out, "\n-- result 3\n" + slots("[A:]", "[q]", "[nm]"));
}

// Path helpers on mapped drives C and F (F is the last drive).
struct Drives {
    tt::TempDir dir;
    tt::RunOptions opts;
    Drives() {
        tt::make_dir(dir / "c");
        tt::make_dir(dir / "c/APPS");
        tt::write_file(dir / "c/APPS/f.txt", "x");
        tt::make_dir(dir / "f");
        tt::make_dir(dir / "f/APPS");
        opts.env = {
            {"TOLVANE_DRIVE_C", dir / "c"}, {"TOLVANE_DRIVE_F", dir / "f"}, {"TOLVANE_NET_F", "\\\\SERVER\\VOL1"}};
        opts.cwd = dir / "f/APPS";
    }
    std::string path(std::vector<std::string> args) {
        args.insert(args.begin(), "path");
        return probe(args, opts).out;
    }
};

TEST(Paths, DirWithSlash) {
    Drives d;
    EXPECT_EQ(d.path({"slash", "A:", "slash", "A:\\", "slash", "C:\\APPS", "slash", "C:\\APPS.", "slash", "C:\\NEW",
                      "slash", "c:/apps/", "slash", "..", "slash", "C:\\APPS\\f.txt"}),
              "A:\nA:\\\nC:\\APPS\\\nC:\\APPS\\\nC:\\NEW\nc:/apps/\n..\\\nC:\\APPS\\f.txt\n");
}

TEST(Paths, DirectoryAndDriveTests) {
    Drives d;
    EXPECT_EQ(d.path({"isdir", "..", "isdir", "Z:..", "isdir", "F:.", "isdir", "C:\\APPS\\", "isdir", "C:\\APPS\\f.txt",
                      "isdir", "COM1:", "isdir", "Q:"}),
              "1\n1\n1\n1\n0\n0\n0\n");
    EXPECT_EQ(
        d.path({"drive", "COM1:", "drive", "Q:", "drive", "f:", "drive", "ABCDEF:", "drive", "nocolon", "last", "-"}),
        "1\n0\n1\n0\n0\nF\n");
    EXPECT_EQ(d.path({"kind", "C:\\APPS", "kind", "C:\\APPS\\F.TXT", "kind", "C:\\none"}), "2\n1\n0\n");
}

TEST(Paths, NetworkNamesAndCurrentDirectory) {
    Drives d;
    EXPECT_EQ(d.path({"net", "F:", "net", "f:", "net", "F:\\", "net", "C:"}),
              "\\\\SERVER\\VOL1\n\\\\SERVER\\VOL1\n(none)\n(none)\n");
    EXPECT_EQ(d.path({"net", ""}), "\n0 Drive:F:\tNetpath:\\\\SERVER\\VOL1\tSval 0(0x0)(none)\n");
    EXPECT_EQ(d.path({"cwd", "F:", "cwd", "f:x", "cwd", "C:", "cwd", "Z:", "cwd", "1:", "cwd", ""}),
              "1 F:\\APPS\\\n1 f:\\APPS\\\n1 C:\\\n0 \n0 \n1 APPS\n");
}

TEST(Paths, FileNameAndSpecChecks) {
    Drives d;
    EXPECT_EQ(d.path({"name", "dkrun.exe"}),
              kUsagePlain + "\nBad character '.' in filename \"third_file_name\"\n-1 dkrun.exe\n");
    EXPECT_EQ(d.path({"name", "DK-RUN_1", "name", "!#$%&'()-@_^"}), "\n1 DK-RUN_1\n\n1 !#$%&'()-@_^\n");
    EXPECT_EQ(d.path({"name", ""}), kUsagePlain + "\nEmpty filename \"third_file_name\"\n-1 \n");
    EXPECT_EQ(d.path({"spec", "A:", "spec", "C:\\APPS", "spec", "C:\\APPS.", "spec", "b a d*?|"}),
              "\n1 A:\n\n1 C:\\APPS\\\n\n1 C:\\APPS\\\n\n1 b a d*?|\n");
}

TEST(Console, MessagesEachOnTheirOwnLine) {
    struct Case {
        std::vector<std::string> ops;
        std::string out;
    };
    const Case cases[] = {
        {{"msg:a", "msg:b", "end", "end"}, "a\r\nb\r\n"},
        {{"msg:First\n", "msg:x", "end"}, "First\n\r\nx\r\n"},
        {{"alert:x", "msg:y", "alert:z"}, "\ax\r\ny\r\n\az"},
        {{"msg:50%s done %d"}, "50%s done %d"},
        {{"msg:a", "raw: more", "msg:b"}, "a more\r\nb"},
        {{"msg:a", "clear", "msg:b", "cursor:3,4"}, "ab"},   // no screen codes on a pipe
        {{"key"}, "  Press any key when ready\r\n"},
        {{"msg:a", "key:   Press any key when ready."}, "a\r\n   Press any key when ready.\r\n"},
        {{"msg:" + std::string(200, 'm')}, std::string(149, 'm')},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.ops;
        args.insert(args.begin(), "con");
        auto r = probe(args);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.exit_code, 0);
    }
}

TEST(Console, KeyWaitsOnATerminal) {
    // An extended key arrives as two codes: the first ends one wait, the
    // second ends the next at once.
    tt::RunOptions opts;
    opts.args = {"con", "msg:a", "key", "clear", "msg:b", "key", "msg:c"};
    opts.env = {{"LC_ALL", "C"}};
    auto r = tt::run_pty(tt::bin("fwprobe"), opts, {{"ready", "\x1b["}});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(r.modes_restored);
    // The terminal turns each line feed into CR LF.
    EXPECT_NE(r.out.find("a\r\r\n  Press any key when ready\r\r\n\x1b[0m\x1b[2J\x1b[1;1Hb\r\r\n"
                         "  Press any key when ready\r\r\nc"),
              std::string::npos)
        << testing::PrintToString(r.out);
}

}   // namespace
