// tolstart end to end on fresh copies of the sample installation: exit
// codes and messages, the screens' exact bytes, refused IDs, the records
// byte for byte, TOLSTDRV.BAT byte for byte, the databases closed and sound
// after every exit, a run on a pseudo-terminal and runs ended by signals.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/tolstart/installation.h"

namespace {

const std::string kUsage =
    "Usage: tolstart [source floppy] [TOLVANE system portion drive] \n"
    "                with colons (:). \n";
const std::string kDefaultBanner = "\n\nTOLVANE Group Productivity \n         Version 2.3 \n\n";
const std::string kSampleBanner = "\n\nTOLVANE Group Productivity - New User Setup \n         Version 2.3 \n\n";
const std::string kNoMailBox = "Unable to determine Mail Box path \n";
// Why the input ended, when not at an empty ID.
const std::string kTablesFull = "501 users have been added, the most one run adds: run the setup again for more. \n";
const std::string kNumbersUsed =
    "User number 32767, the highest there is, has been given: no more users can be added. \n";

void put_text(std::string& r, std::size_t at, const std::string& text) { r.replace(at, text.size(), text); }

// A new user's Name-file record as tolstart writes it (336 bytes).
std::string name_record(int number, const std::string& wg, const std::string& id, const std::string& name) {
    std::string r(336, '\0');
    r[0] = static_cast<char>(number & 0xFF);
    r[1] = static_cast<char>((number >> 8) & 0xFF);
    r[2] = 'U';
    r[4] = 'z';
    put_text(r, 6, "HARBOR");
    put_text(r, 16, wg);
    put_text(r, 26, id);
    put_text(r, 36, id);
    put_text(r, 52, name);
    for (int i = 78; i <= 84; ++i)
        r[static_cast<std::size_t>(i)] = 1;
    r[88] = 1;
    r[96] = 1;
    return r;
}

std::string path_record(int number, const std::string& id) {
    std::string r(320, '\0');
    r[0] = static_cast<char>(number & 0xFF);
    r[1] = static_cast<char>((number >> 8) & 0xFF);
    r[2] = 'P';
    put_text(r, 3, "TOLDATA\\" + id);
    return r;
}

std::string batch_for(const std::vector<std::pair<std::string, std::string>>& users) {
    std::string b = "if not exist TOLDATA\\TOLMAIL\\MAILTOCO md toldata >nul\r\n";
    for (const auto& [id, echo] : users) {
        b += "echo Creating Data for " + echo + "\r\n";
        b += "md TOLDATA\\" + id + "\r\n";
        b += "copy live\\*.* TOLDATA\\" + id + " >nul\r\n";
    }
    return b + "cls\r\nCD %1:\\\r\n%1:install3 %1 %2 %3 G\r\n\x1a";
}

// ---------------------------------------------------------------------------
// Exit codes and their messages.

struct ExitCase {
    const char* what;
    std::function<void(Installation&)> setup;
    std::vector<std::string> args;   // empty: A: C:
    std::string input;
    std::function<std::string()> out;
    int code;
    bool batch;
    // Standard error (the installation given); null: nothing.
    std::function<std::string(const Installation&)> err = nullptr;
};

// What standard error says when the run ends before the batch file without
// standard output saying why.
const std::string kInputEnded = "tolstart: standard input ended before the empty ID that ends the entries: ";
const std::string kNobodyNoBatch = "no user was added; no TOLSTDRV.BAT was written\n";
std::function<std::string(const Installation&)> screen_missing(const std::string& screen, const std::string& left) {
    return [=](const Installation& in) {
        return "tolstart: cannot open the screen file A:\\" + screen + " (" + in.diskette + "/" + screen +
               ": No such file or directory): " + left;
    };
}

TEST(TolstartExit, CodesAndMessages) {
    const std::string mail_box = "system/MAIL.BOX";
    auto write_mail_box = [](const std::string& text) {
        return [text](Installation& in) { tt::write_file(in.system + "/MAIL.BOX", text); };
    };
    auto none = [](Installation&) {};
    // clang-format off
    const std::vector<ExitCase> cases = {
        {"no arguments", none, {"-"}, "", [&] { return kUsage; }, 9, false},
        {"one argument", none, {"A:"}, "", [&] { return kUsage; }, 9, false},
        {"MAIL.BOX missing", [](Installation& in) { ::unlink((in.system + "/MAIL.BOX").c_str()); }, {}, "",
         [&] { return kNoMailBox; }, 9, false},
        {"no workgroup", write_mail_box("C:\\TOLDATA\\TOLMAIL|D:\\X|HARBOR\r\n"), {}, "",
         [&] { return kNoMailBox; }, 9, false},
        {"the line ends at an end-of-file mark", write_mail_box("C:\\TOLDATA\\TOLMAIL|D:\\X|HARBOR\x1aOFFICE\r\n"),
         {}, "", [&] { return kNoMailBox; }, 9, false},
        {"the line ends at a zero byte", write_mail_box(std::string("C:\\TOLDATA\\TOLMAIL|D:\\X|HARBOR\0|OFFICE", 37)),
         {}, "", [&] { return kNoMailBox; }, 9, false},
        {"MAIL.BOX a FIFO", [](Installation& in) {
             ::unlink((in.system + "/MAIL.BOX").c_str());
             ::mkfifo((in.system + "/MAIL.BOX").c_str(), 0600);
         }, {}, "", [&] { return kNoMailBox; }, 9, false},
        {"no databases in either directory", write_mail_box("C:\\NOWHERE|D:\\NOWHERE|HARBOR|OFFICE\r\n"), {}, "",
         [] {
             return std::string("Unable to open Name file C:\\NOWHERE\\HARBOR 1002 \n"
                                "Unable to open Name file D:\\NOWHERE\\HARBOR 1002 \n"
                                "Unable to open Domain file: HARBOR \n");
         }, 2, false},
        {"the last user number cannot be read", [](Installation& in) { tt::write_file(in.mail + "/HARBOR", ""); },
         {}, "", [] {
             return std::string("Unable to open Name file C:\\TOLDATA\\TOLMAIL\\HARBOR 1017 \n"
                                "Unable to open Name file D:\\TOLDATA\\TOLMAIL\\HARBOR 1002 \n"
                                "Unable to open Domain file: HARBOR \n");
         }, 2, false},
        // Both files open, but the last user number cannot be found: a
        // failed open (not an empty file), and both files given up are
        // closed, so their open counts come back.
        {"a Name file without indexes", [](Installation& in) {
             tt::write_file(in.tmp / "seq.schema", "reclen 338\ndataoff 2\nfield USERNO type=int length=2\n");
             tt::RunResult r = toldb({"create", "-f", in.mail + "/HARBOR", in.tmp / "seq.schema"});
             EXPECT_EQ(r.exit_code, 0) << r.err;
         }, {}, "", [] {
             return std::string("Unable to open Name file C:\\TOLDATA\\TOLMAIL\\HARBOR 1027 \n"
                                "Unable to open Name file D:\\TOLDATA\\TOLMAIL\\HARBOR 1002 \n"
                                "Unable to open Domain file: HARBOR \n");
         }, 2, false},
        // A domain names the Name file: one that a DOS file name cannot be,
        // or the Pathway file's name, is a database that cannot be opened.
        {"domain TOLNPATH", write_mail_box("C:\\TOLDATA\\TOLMAIL||TOLNPATH|OFFICE\r\n"), {}, "anne\nAnne\n\n",
         [] { return std::string("Unable to open Domain file: TOLNPATH \n"); }, 2, false},
        {"domain tolnpath", write_mail_box("C:\\TOLDATA\\TOLMAIL||tolnpath|OFFICE\r\n"), {}, "anne\nAnne\n\n",
         [] { return std::string("Unable to open Domain file: tolnpath \n"); }, 2, false},
        {"domain with a backslash", write_mail_box("C:\\TOLDATA|C:\\TOLDATA|TOLMAIL\\HARBOR|OFFICE\r\n"), {},
         "anne\nAnne\n\n", [] { return std::string("Unable to open Domain file: TOLMAIL\\H \n"); }, 2, false},
        {"domain with a period", write_mail_box("C:\\TOLDATA\\TOLMAIL||HARBOR.i|OFFICE\r\n"), {},
         "anne\nAnne\n\n", [] { return std::string("Unable to open Domain file: HARBOR.i \n"); }, 2, false},
        {"domain with a blank", write_mail_box("C:\\TOLDATA\\TOLMAIL||HAR BOR|OFFICE\r\n"), {},
         "anne\nAnne\n\n", [] { return std::string("Unable to open Domain file: HAR BOR \n"); }, 2, false},
        {"domain a device name", write_mail_box("C:\\TOLDATA\\TOLMAIL||con|OFFICE\r\n"), {},
         "anne\nAnne\n\n", [] { return std::string("Unable to open Domain file: con \n"); }, 2, false},
        {"empty first ID", none, {}, "\n", [] { return ask_id(); }, 1, false},
        {"input ends at the ID", none, {}, "", [] { return ask_id(); }, 2, false,
         [](const Installation&) { return kInputEnded + kNobodyNoBatch; }},
        {"input ends at the name", none, {}, "anne\n", [] { return ask_id() + ask_name(); }, 2, false,
         [](const Installation&) { return kInputEnded + kNobodyNoBatch; }},
        {"input ends after a user", none, {}, "anne\nAnne\n", [] { return ask_id() + ask_name() + ask_id(); }, 2,
         false, [](const Installation&) {
             return kInputEnded + "1 user added so far stays stored; no TOLSTDRV.BAT was written\n";
         }},
        {"input ends after two users", none, {}, "anne\nAnne\nbob\nBob\ncy\n",
         [] { return ask_id() + ask_name() + ask_id() + ask_name() + ask_id() + ask_name(); }, 2, false,
         [](const Installation&) {
             return kInputEnded + "2 users added so far stay stored; no TOLSTDRV.BAT was written\n";
         }},
        {"ID screen missing", [](Installation& in) { ::unlink((in.diskette + "/TOLSTRID.TXT").c_str()); }, {}, "\n",
         [] { return kSampleBanner; }, 1, false, screen_missing("TOLSTRID.TXT", kNobodyNoBatch)},
        {"refusal screen missing", [](Installation& in) { ::unlink((in.diskette + "/TOLSTRIX.TXT").c_str()); }, {},
         "a b\n", [] { return ask_id() + kSampleBanner; }, 1, false, screen_missing("TOLSTRIX.TXT", kNobodyNoBatch)},
        {"in-use screen missing", [](Installation& in) { ::unlink((in.diskette + "/TOLSTRIU.TXT").c_str()); }, {},
         "mary\n", [] { return ask_id() + kSampleBanner; }, 1, false, screen_missing("TOLSTRIU.TXT", kNobodyNoBatch)},
        {"name screen missing", [](Installation& in) { ::unlink((in.diskette + "/TOLSTRNM.TXT").c_str()); }, {},
         "anne\n", [] { return ask_id() + kSampleBanner; }, 1, false, screen_missing("TOLSTRNM.TXT", kNobodyNoBatch)},
        {"working screen missing", [](Installation& in) { ::unlink((in.diskette + "/TOLSTWRK.TXT").c_str()); }, {},
         "anne\nAnne Smith\n\n", [] { return ask_id() + ask_name() + ask_id() + kSampleBanner; }, 1, false,
         screen_missing("TOLSTWRK.TXT", "1 user added so far stays stored; no TOLSTDRV.BAT was written\n")},
        {"screen drive not mapped", none, {"B:", "C:"}, "\n", [] { return kDefaultBanner; }, 1, false,
         [](const Installation&) {
             return "tolstart: cannot open the screen file B:\\TOLSTRID.TXT (there is no drive B: set "
                    "TOLVANE_DRIVE_B): " + kNobodyNoBatch;
         }},
        {"TOLSTDRV.BAT a directory", [](Installation& in) { tt::make_dir(in.system + "/TOLSTDRV.BAT"); }, {},
         "anne\nAnne Smith\n\n",
         [] { return ask_id() + ask_name() + ask_id() + working() + "UNABLE TO OPEN TOLSTDRV.BAT \n"; }, 9, false},
        {"TOLSTDRV.BAT a FIFO", [](Installation& in) { ::mkfifo((in.system + "/TOLSTDRV.BAT").c_str(), 0600); }, {},
         "anne\nAnne Smith\n\n",
         [] { return ask_id() + ask_name() + ask_id() + working() + "UNABLE TO OPEN TOLSTDRV.BAT \n"; }, 9, false},
        {"TOLSTDRV.BAT a dangling link", [](Installation& in) {
             ::symlink((in.tmp / "elsewhere.bat").c_str(), (in.system + "/TOLSTDRV.BAT").c_str());
         }, {}, "anne\nAnne Smith\n\n",
         [] { return ask_id() + ask_name() + ask_id() + working() + "UNABLE TO OPEN TOLSTDRV.BAT \n"; }, 9, false},
        {"one user added", none, {}, "anne\nAnne Smith\n\n",
         [] { return ask_id() + ask_name() + ask_id() + working(); }, 0, true},
    };
    // clang-format on
    for (const ExitCase& c : cases) {
        SCOPED_TRACE(c.what);
        Installation in;
        c.setup(in);
        tt::RunResult r = c.args.empty()     ? in.run(c.input)
                          : c.args[0] == "-" ? in.run_args({}, c.input)
                                             : in.run_args(c.args, c.input);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.out, c.out());
        EXPECT_EQ(r.exit_code, c.code);
        EXPECT_EQ(r.err, c.err ? c.err(in) : "");
        if (c.batch) {
            EXPECT_TRUE(in.has_batch());
        } else {
            struct stat st;
            bool file = ::stat((in.system + "/TOLSTDRV.BAT").c_str(), &st) == 0 && S_ISREG(st.st_mode);
            EXPECT_FALSE(file);
        }
        EXPECT_EQ(in.lock_status().find("open count 1"), std::string::npos);
        if (std::string(c.what) != "the last user number cannot be read")
            in.expect_closed_and_sound();
    }
}

TEST(TolstartExit, DatabasesFromTheAlternatePath) {
    Installation in;
    // The first directory holds the Name file only: it is opened there,
    // closed again when the Pathway file fails, and the run goes on with the
    // alternate directory.
    const std::string first = in.system + "/FIRST";
    tt::make_dir(first);
    for (const char* f : {"HARBOR", "HARBOR.d", "HARBOR.i", "TOLVANE.LOK"})
        tt::write_file(first + "/" + f, tt::read_file(in.mail + "/" + f));
    tt::write_file(in.system + "/MAIL.BOX", "C:\\FIRST|C:\\TOLDATA\\TOLMAIL|HARBOR|OFFICE\r\n");
    tt::RunResult r = in.run("anne\nAnne Smith\n\n");
    EXPECT_EQ(r.out,
              "Unable to open Pathway file C:\\FIRST\\TOLNPATH 1002 \n" + ask_id() + ask_name() + ask_id() + working());
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(toldb({"lock-status", first}).out,
              "entries: 2\nattach count: 0\nlive attachers: 0\n"
              "HARBOR: open count 0, counter 0, exclusive free, write free, live openers 0\n"
              "TOLNPATH: open count 0, counter 0, exclusive free, write free, live openers 0\n");
    EXPECT_EQ(in.record("HARBOR", 4), name_record(103, "OFFICE", "ANNE", "Anne Smith"));
    EXPECT_EQ(tt::read_file(first + "/HARBOR"), tt::read_file(in.tmp / "i/system/FIRST/HARBOR"));
    in.expect_closed_and_sound();
}

// ---------------------------------------------------------------------------
// Screens on a pipe, byte for byte.

TEST(TolstartScreens, Banner) {
    struct Case {
        const char* what;
        const char* tolhead;   // null: no TOLHEAD.TXT
        std::string banner;
    };
    const std::string fifty(50, 'T');
    const Case cases[] = {
        {"defaults without TOLHEAD.TXT", nullptr, kDefaultBanner},
        {"an empty TOLHEAD.TXT", "", kDefaultBanner},
        {"one line", "Harbor Mail\r\n", "\n\nHarbor Mail \n         Version 2.3 \n\n"},
        {"two lines", "Harbor Mail\r\nRelease 7\r\nignored\r\n", "\n\nHarbor Mail \n         Release 7 \n\n"},
        {"a 50-character title", "", "\n\n" + std::string(44, 'T') + " \n         Version 2.3 \n\n"},
        {"format characters are shown", "%s %n %d\r\n%%\r\n", "\n\n%s %n %d \n         %% \n\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Installation in;
        std::string head = in.diskette + "/TOLHEAD.TXT";
        if (c.tolhead == nullptr) {
            ::unlink(head.c_str());
        } else {
            tt::write_file(head, std::string(c.what) == "a 50-character title" ? fifty + "\r\n" : c.tolhead);
        }
        tt::RunResult r = in.run("\n");
        EXPECT_EQ(r.out, c.banner + screen_lines("TOLSTRID.TXT") + field(8));
        EXPECT_EQ(r.exit_code, 1);
    }
}

TEST(TolstartScreens, ScreenTextIsPrintedAsData) {
    Installation in;
    // Lines are read 119 characters at a time: a longer line is shown in
    // pieces, and one of exactly 119 is followed by an empty line (its line
    // end comes as a read of its own).
    std::string long_line(130, 'x');
    std::string full_line(119, 'y');
    tt::write_file(in.diskette + "/TOLSTRID.TXT", "%s%n%d 100%\r\n" + long_line + "\r\n" + full_line +
                                                      "\r\nlast\x1a"
                                                      "after");
    tt::RunResult r = in.run("\n");
    EXPECT_EQ(r.out, kSampleBanner + "%s%n%d 100%\n" + std::string(119, 'x') + "\n" + std::string(11, 'x') + "\n" +
                         full_line + "\n\nlast\n" + field(8));
    EXPECT_EQ(r.exit_code, 1);
}

TEST(TolstartScreens, EntriesTooLong) {
    struct Case {
        const char* what;
        std::string input;
        std::string out;
    };
    const std::string too_long = screen("TOLSTRID.TXT") + "Entry too long!\n" + field(8);
    const Case cases[] = {
        {"nine letters, then eight", "ABCDEFGHI\nABCDEFGH\n\n\n", ask_id() + too_long + ask_name() + ask_id()},
        // The rest of a line longer than the line buffer is not the next entry.
        {"a line of 300 characters", std::string(300, 'A') + "\n\n", ask_id() + too_long},
        {"a line of exactly 127 characters", std::string(127, 'B') + "\n\n", ask_id() + too_long},
        {"a name of 26 characters, then 25", "anne\n" + std::string(26, 'n') + "\n" + std::string(25, 'n') + "\n\n",
         ask_id() + ask_name() + screen("TOLSTRNM.TXT") + "Entry too long!\n" + field(25) + ask_id()},
        {"a name with ^ is asked again; an empty name is accepted", "anne\nAnne^Smith\n\n\n",
         ask_id() + ask_name() + ask_name() + ask_id()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Installation in;
        tt::RunResult r = in.run(c.input);
        bool added = c.out.find(screen_lines("TOLSTRNM.TXT")) != std::string::npos;
        EXPECT_EQ(r.out, c.out + (added ? working() : ""));
        EXPECT_EQ(r.exit_code, added ? 0 : 1);
    }
}

// ---------------------------------------------------------------------------
// IDs that are refused, and the screen that asks again.

TEST(TolstartIds, Refused) {
    struct Case {
        std::string id;
        bool in_use;   // else: a character or name that is not allowed
    };
    std::vector<Case> cases = {{"A B", false},  {"A^B", false},   {"A\x01", false},
                               {"A\tB", false}, {"A\x7f", false}, {std::string("A\0B", 3), false},
                               {"A\rB", false}, {"CON", false},   {"nul", false},
                               {"Prn", false},  {"AUX", false},   {"com1", false},
                               {"COM4", false}, {"lpt1", false},  {"LPT3", false},
                               {"ADMIN", true}, {"mary", true},   {"Mary", true}};
    for (char c : std::string(".\"/\\[]:|<>+=;,*?%"))
        cases.push_back({std::string("A") + c + "B", false});
    Installation in;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        tt::RunResult r = in.run(c.id + "\n\n");
        EXPECT_EQ(r.out, ask_id() + (c.in_use ? ask_again_used() : ask_again_bad()));
        EXPECT_EQ(r.exit_code, 1);
    }
    EXPECT_EQ(in.dump("HARBOR").size(), 3u);
    in.expect_closed_and_sound();
}

TEST(TolstartIds, AskedAgainUntilFree) {
    Installation in;
    // An ID of another workgroup is free; COM5 and LPT4 are no devices.
    tt::RunResult r = in.run("a b\nmary\npeter\nPeter Two\ncom5\n\nlpt4\n\n\n");
    EXPECT_EQ(r.out, ask_id() + ask_again_bad() + ask_again_used() + ask_name() + ask_id() + ask_name() + ask_id() +
                         ask_name() + ask_id() + working());
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(in.batch(), batch_for({{"PETER", "Peter Two"}, {"COM5", ""}, {"LPT4", ""}}));
    in.expect_closed_and_sound();
}

// ---------------------------------------------------------------------------
// Records.

TEST(TolstartRecords, AnneSmith) {
    Installation in(true);
    tt::RunResult r = in.run("anne\nAnne Smith\n\n");
    ASSERT_EQ(r.exit_code, 0);
    std::string rec = in.record("HARBOR", 1);
    EXPECT_EQ(rec.substr(0, 6), std::string("\x64\x00\x55\x00\x7a\x00", 6));
    EXPECT_EQ(rec, name_record(100, "OFFICE", "ANNE", "Anne Smith"));
    std::string path = in.record("TOLNPATH", 1);
    EXPECT_EQ(path.substr(0, 3), std::string("\x64\x00\x50", 3));
    EXPECT_EQ(path, path_record(100, "ANNE"));
    in.expect_closed_and_sound();
}

TEST(TolstartRecords, Numbering) {
    struct Case {
        const char* what;
        std::string loaded;   // Name-file users loaded first
        int first;
    };
    const Case cases[] = {
        {"an empty Name file", "", 100},
        {"after 250",
         R"({"USERNO":250,"DOMAIN":"HARBOR","WORKGROUP":"OFFICE","ID":"OLD"})"
         "\n"
         R"({"USERNO":120,"DOMAIN":"HARBOR","WORKGROUP":"OFFICE","ID":"MID"})"
         "\n",
         251},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Installation in(true);
        if (!c.loaded.empty())
            in.load("HARBOR", c.loaded);
        tt::RunResult r = in.run("ann\nAnn\nbob\nBob\ncy\nCy\n\n");
        ASSERT_EQ(r.exit_code, 0);
        std::vector<std::string> names = in.dump("HARBOR");
        ASSERT_GE(names.size(), 3u);
        for (int i = 0; i < 3; ++i) {
            std::string no = "\"USERNO\":" + std::to_string(c.first + i) + ",";
            EXPECT_NE(names[names.size() - 3 + static_cast<std::size_t>(i)].find(no), std::string::npos);
        }
        std::vector<std::string> paths = in.dump("TOLNPATH");
        ASSERT_EQ(paths.size(), 3u);
        EXPECT_NE(paths[2].find("\"USERNO\":" + std::to_string(c.first + 2) +
                                ",\"KIND\":\"P\",\"DATADIR\":\"TOLDATA\\\\CY\""),
                  std::string::npos);
        in.expect_closed_and_sound();
    }
}

TEST(TolstartRecords, NothingOfTheRecordFoundByTheIdCheck) {
    // Checking YVES finds ZED's record (the next in key 3): none of ZED's
    // fields may reach YVES's record.
    Installation in;
    in.load("HARBOR", R"({"USERNO":110,"KIND":"U","DOMAIN":"HARBOR","WORKGROUP":"OFFICE","ID":"ZED","MAILID":"ZED",)"
                      R"("NAME":"Zed","PHONE":"555-0199","DEPT":"Legal","RESERVED3":"keep","NOTES":"private notes"})"
                      "\n");
    tt::RunResult r = in.run("yves\nYves\n\n");
    ASSERT_EQ(r.exit_code, 0);
    EXPECT_EQ(in.record("HARBOR", 5), name_record(111, "OFFICE", "YVES", "Yves"));
    in.expect_closed_and_sound();
}

TEST(TolstartRecords, LastUserNumber32767EndsTheLoop) {
    Installation in(true);
    in.load("HARBOR", R"({"USERNO":32766,"DOMAIN":"HARBOR","WORKGROUP":"OFFICE","ID":"OLD"})"
                      "\n");
    tt::RunResult r = in.run("a1\nFirst\na2\nSecond\n\n");
    EXPECT_EQ(r.out, ask_id() + ask_name() + working() + kNumbersUsed);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(in.record("HARBOR", 2), name_record(32767, "OFFICE", "A1", "First"));
    EXPECT_EQ(in.batch(), batch_for({{"A1", "First"}}));
    // Nothing wrapped to a negative number.
    EXPECT_EQ(in.dump("HARBOR").size(), 2u);
    in.expect_closed_and_sound();
}

TEST(TolstartRecords, NameFileAt32767AddsNobodyAndSaysWhy) {
    Installation in(true);
    in.load("HARBOR", R"({"USERNO":32767,"DOMAIN":"HARBOR","WORKGROUP":"OFFICE","ID":"OLD"})"
                      "\n");
    tt::RunResult r = in.run("a1\nFirst\n\n");
    EXPECT_EQ(r.out, kNumbersUsed);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_FALSE(in.has_batch());
    EXPECT_EQ(in.dump("HARBOR").size(), 1u);
    in.expect_closed_and_sound();
}

TEST(TolstartRecords, The501stUserEndsTheLoop) {
    Installation in(true);
    std::string input;
    std::vector<std::pair<std::string, std::string>> users;
    std::string expected;
    for (int i = 0; i < 502; ++i) {
        std::string id = "U" + std::to_string(1000 + i);
        input += id + "\nUser " + std::to_string(i) + "\n";
        if (i < 501) {
            users.push_back({id, "User " + std::to_string(i)});
            expected += ask_id() + ask_name();
        }
    }
    tt::RunOptions o = in.options(input);
    o.timeout_sec = 60;
    tt::RunResult r = tt::run(tt::bin("tolstart"), o);
    EXPECT_EQ(r.out, expected + working() + kTablesFull);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(in.batch(), batch_for(users));
    EXPECT_EQ(in.dump("HARBOR").size(), 501u);
    in.expect_closed_and_sound();
}

// ---------------------------------------------------------------------------
// TOLSTDRV.BAT.

TEST(TolstartBatch, Contents) {
    struct Case {
        const char* what;
        std::string input;
        std::string batch;
    };
    const Case cases[] = {
        {"two users", "anne\nAnne Smith\nbob\nBob Jones\n\n",
         "if not exist TOLDATA\\TOLMAIL\\MAILTOCO md toldata >nul\r\n"
         "echo Creating Data for Anne Smith\r\n"
         "md TOLDATA\\ANNE\r\n"
         "copy live\\*.* TOLDATA\\ANNE >nul\r\n"
         "echo Creating Data for Bob Jones\r\n"
         "md TOLDATA\\BOB\r\n"
         "copy live\\*.* TOLDATA\\BOB >nul\r\n"
         "cls\r\n"
         "CD %1:\\\r\n"
         "%1:install3 %1 %2 %3 G\r\n"
         "\x1a"},
        {"one user: 7 lines", "x\nX\n\n", batch_for({{"X", "X"}})},
        {"the echo line only displays the name", "abc\nA<B>C|D%E\n\n", batch_for({{"ABC", "ABCD%%E"}})},
        {"control bytes are left out of the echo line",
         "abc\nA\tB\x01"
         "C\x7f"
         "D&\n\n",
         batch_for({{"ABC", "ABCD&"}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Installation in;
        tt::RunResult r = in.run(c.input);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(in.batch(), c.batch);
    }
}

TEST(TolstartBatch, ReplacesAnOldFile) {
    Installation in;
    tt::write_file(in.system + "/TOLSTDRV.BAT", std::string(5000, 'o'));
    tt::RunResult r = in.run("anne\nAnne Smith\n\n");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(in.batch(), batch_for({{"ANNE", "Anne Smith"}}));
}

TEST(TolstartBatch, AnotherNameOfAFileInUse) {
    // TOLSTDRV.BAT as a second name (symbolic or hard link) of a file the
    // run reads: that file is not replaced (the databases only gain the new
    // user) and the batch file counts as one that cannot be created.
    struct Case {
        const char* target;   // relative to the installation
        bool hard;
    };
    const Case cases[] = {
        {"system/TOLDATA/TOLMAIL/HARBOR", false},
        {"system/TOLDATA/TOLMAIL/HARBOR.i", true},
        {"system/TOLDATA/TOLMAIL/HARBOR.d", false},
        {"system/TOLDATA/TOLMAIL/TOLNPATH", true},
        {"system/TOLDATA/TOLMAIL/TOLNPATH.i", false},
        {"system/TOLDATA/TOLMAIL/TOLNPATH.d", false},
        {"system/TOLDATA/TOLMAIL/TOLVANE.LOK", true},
        {"system/MAIL.BOX", false},
        {"diskette/TOLSTWRK.TXT", true},
        {"diskette/TOLHEAD.TXT", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        Installation in;
        std::string target = in.tmp / (std::string("i/") + c.target);
        std::string before = tt::read_file(target);
        std::string bat = in.system + "/TOLSTDRV.BAT";
        ASSERT_EQ(c.hard ? ::link(target.c_str(), bat.c_str()) : ::symlink(target.c_str(), bat.c_str()), 0);
        tt::RunResult r = in.run("anne\nAnne Smith\n\n");
        EXPECT_EQ(r.out, ask_id() + ask_name() + ask_id() + working() + "UNABLE TO OPEN TOLSTDRV.BAT \n");
        EXPECT_EQ(r.exit_code, 9);
        std::string after = tt::read_file(target);
        if (std::string(c.target).find("TOLMAIL") == std::string::npos) {
            EXPECT_EQ(after, before);
        } else {
            EXPECT_GE(after.size(), before.size());
            EXPECT_EQ(after.find("if not exist"), std::string::npos);
        }
        in.expect_closed_and_sound();
    }
}

// A run that adds 60 users (a batch file of more than 4096 bytes) killed
// (SIGKILL) right after each of its last writes, and in the middle of each
// (half of a write of the batch file's text written): those of the batch
// file and what follows them. TOLSTDRV.BAT is
// then missing or whole, never cut short; where it is missing, every user
// is stored and toldb driver-batch makes it again, byte for byte as the
// whole run writes it. A temporary a kill left is replaced by the next
// write.
TEST(TolstartBatch, KilledWhileTheBatchFileIsWritten) {
    Installation in(true);
    std::string input;
    std::vector<std::pair<std::string, std::string>> users;
    std::vector<std::string> driver = {"driver-batch", in.mail + "/HARBOR", "OFFICE"};
    for (int i = 0; i < 60; ++i) {
        const std::string id = "U" + std::to_string(i);
        const std::string name = "User Number " + std::to_string(i) + " of Sixty";
        input += id + "\n" + name + "\n";
        users.push_back({id, name});
        driver.push_back(id);
    }
    input += "\n";
    const std::string whole = batch_for(users);
    ASSERT_GT(whole.size(), 4096u);
    const std::vector<std::string> files = {"HARBOR", "HARBOR.i", "TOLNPATH", "TOLNPATH.i", "TOLVANE.LOK"};
    std::map<std::string, std::string> start;
    for (const std::string& f : files)
        start[f] = tt::read_file(in.mail + "/" + f);
    auto killed_after = [&](long k, bool torn = false) {
        for (const auto& [f, bytes] : start)
            tt::write_file(in.mail + "/" + f, bytes);
        ::unlink((in.mail + "/HARBOR.ADD").c_str());
        ::unlink((in.system + "/TOLSTDRV.BAT").c_str());
        tt::RunOptions o = in.options(input);
        o.env.push_back({torn ? "CRASHABLE_END_IN_WRITE" : "TOLSTART_END_AFTER_WRITE", std::to_string(k)});
        return tt::run(tt::bin("tolstart_crashable"), o).exit_code == 128 + SIGKILL;
    };
    // The run's writes: the largest k that still kills it.
    long lo = 1, hi = 1 << 16;
    ASSERT_TRUE(killed_after(lo));
    ASSERT_FALSE(killed_after(hi));
    while (hi - lo > 1) {
        const long mid = (lo + hi) / 2;
        (killed_after(mid) ? lo : hi) = mid;
    }
    // From the last write back to the last user's add.
    int missing = 0;
    for (long n = 0; n < 2 * lo; ++n) {
        const long k = lo - n / 2;
        const bool torn = n % 2 == 1;
        SCOPED_TRACE(std::string(torn ? "killed in write " : "killed after write ") + std::to_string(k) + " of " +
                     std::to_string(lo));
        ASSERT_TRUE(killed_after(k, torn));
        if (in.has_batch()) {
            EXPECT_TRUE(in.batch() == whole) << in.batch().size() << " bytes";
            continue;
        }
        tt::RunOptions o;
        o.args = driver;
        o.cwd = in.system;
        tt::RunResult r = tt::run(tt::bin("toldb"), o);
        // A kill inside the adds (the batch file is not begun).
        if (r.exit_code == 1 && r.err.find("is stored; TOLSTDRV.BAT not written") != std::string::npos)
            break;
        ++missing;
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(in.batch() == whole) << in.batch().size() << " bytes";
        EXPECT_FALSE(tt::exists(in.system + "/TOLSTDRV.TMP"));
    }
    EXPECT_GT(missing, 0);
}

// toldb driver-batch: TOLSTDRV.BAT for users stored before, byte for byte
// as the run that added them wrote it, in the order given; or nothing
// written, an earlier file left as it was, and the reason.
TEST(ToldbDriverBatch, WritesTheBatchFileOfStoredUsers) {
    struct Case {
        const char* what;
        std::vector<std::string> ids;               // after NAME OFFICE
        std::function<void(Installation&)> setup;   // null: an earlier TOLSTDRV.BAT "old"
        int code;
        std::string err;     // @ for the Name file's path; "" none
        std::string batch;   // "RUN": the run's own; "old": left as it was
    };
    const std::string no_zed =
        "toldb: @: no user ZED of workgroup OFFICE (domain HARBOR) is stored; TOLSTDRV.BAT not written\n";
    auto link_to = [](const char* target, const char* name) {
        return [=](Installation& in) {
            ASSERT_EQ(::symlink((in.system + "/" + target).c_str(), (in.system + "/" + name).c_str()), 0);
        };
    };
    int held_temp = -1;   // the other run's temporary, while it writes
    const std::string cannot_make =
        "toldb: TOLSTDRV.BAT cannot be made in the current directory (what is there is no file, or is another "
        "name of a file of @, or the directory cannot be written)\n";
    // clang-format off
    const Case cases[] = {
        {"the run's users", {"anne", "BOB"}, nullptr, 0, "", "RUN"},
        {"in the order given", {"bob", "anne"}, nullptr, 0, "",
         batch_for({{"BOB", "Bob"}, {"ANNE", "ABCD%%E"}})},
        {"stored before the run", {"admin"}, nullptr, 0, "", batch_for({{"ADMIN", "Mail Administrator"}})},
        {"an ID not stored", {"anne", "zed"}, nullptr, 1, no_zed, "old"},
        {"an ID of another workgroup", {"peter"}, nullptr, 1,
         "toldb: @: no user PETER of workgroup OFFICE (domain HARBOR) is stored; TOLSTDRV.BAT not written\n", "old"},
        {"an ID too long", {"anne", "abcdefghi"}, nullptr, 2,
         "toldb: driver-batch: an ID has 1 to 8 characters, not 'abcdefghi'\n"
         "usage: toldb driver-batch NAME WORKGROUP ID...\n", "old"},
        {"TOLSTDRV.BAT a link to the Name file", {"anne"}, link_to("TOLDATA/TOLMAIL/HARBOR", "TOLSTDRV.BAT"), 3,
         cannot_make, ""},
        {"TOLSTDRV.BAT a directory", {"anne"}, [](Installation& in) { tt::make_dir(in.system + "/TOLSTDRV.BAT"); },
         3, cannot_make, ""},
        {"a temporary left as a link to the Name file", {"anne", "bob"},
         link_to("TOLDATA/TOLMAIL/HARBOR", "TOLSTDRV.TMP"), 0, "", "RUN"},
        {"a directory where the temporary goes: another name serves", {"anne"}, [](Installation& in) {
             tt::write_file(in.system + "/TOLSTDRV.BAT", "old");
             tt::make_dir(in.system + "/TOLSTDRV.TMP");
         }, 0, "", batch_for({{"ANNE", "ABCD%%E"}})},
        {"a temporary a killed write left is taken over", {"anne"}, [](Installation& in) {
             tt::write_file(in.system + "/TOLSTDRV.TMP", "cut short");
         }, 0, "", batch_for({{"ANNE", "ABCD%%E"}})},
        {"the temporary of another run writing: another name serves", {"anne"}, [&](Installation& in) {
             held_temp = ::open((in.system + "/TOLSTDRV.TMP").c_str(), O_RDWR | O_CREAT, 0666);
             struct flock fl = {};
             fl.l_type = F_WRLCK;
             fl.l_whence = SEEK_SET;
             fl.l_len = 1;
             ASSERT_EQ(::fcntl(held_temp, F_OFD_SETLK, &fl), 0);
         }, 0, "", batch_for({{"ANNE", "ABCD%%E"}})},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Installation in;
        ASSERT_EQ(in.run("anne\nA<B>C|D%E\nbob\nBob\n\n").exit_code, 0);
        const std::string run = in.batch();
        ::unlink((in.system + "/TOLSTDRV.BAT").c_str());
        if (c.setup)
            c.setup(in);
        else
            tt::write_file(in.system + "/TOLSTDRV.BAT", "old");
        const std::string harbor = tt::read_file(in.mail + "/HARBOR");
        tt::RunOptions o;
        o.args = {"driver-batch", in.mail + "/HARBOR", "OFFICE"};
        o.args.insert(o.args.end(), c.ids.begin(), c.ids.end());
        o.cwd = in.system;
        tt::RunResult r = tt::run(tt::bin("toldb"), o);
        EXPECT_EQ(r.exit_code, c.code);
        std::string err = c.err;
        if (std::size_t at = err.find('@'); at != std::string::npos)
            err.replace(at, 1, in.mail + "/HARBOR");
        EXPECT_EQ(r.err, err);
        if (!c.batch.empty()) {
            EXPECT_EQ(in.batch(), c.batch == "RUN" ? run : c.batch);
        }
        // No temporary of this write left (the other run's stays its own).
        for (const std::string& name : tt::names_in(in.system)) {
            struct stat st;
            if (name.starts_with("TOLSTDRV.T") && ::lstat((in.system + "/" + name).c_str(), &st) == 0) {
                EXPECT_TRUE(S_ISDIR(st.st_mode) || (held_temp >= 0 && name == "TOLSTDRV.TMP")) << name;
            }
        }
        if (held_temp >= 0)
            ::close(held_temp);
        held_temp = -1;
        EXPECT_EQ(tt::read_file(in.mail + "/HARBOR"), harbor);
        in.expect_closed_and_sound();
    }
}

TEST(TolstartBatch, WriteFailureOnAFullTarget) {
    // With a file size limit of 100 bytes nothing grows past it: the records
    // are not stored (and say so) and TOLSTDRV.BAT cannot be written.
    Installation in;
    tt::RunOptions o = in.options("anne\nAnne Smith\n\n");
    o.fsize_limit = 100;
    tt::RunResult r = tt::run(tt::bin("tolstart"), o);
    std::string out = ask_id() + ask_name();
    ASSERT_EQ(r.out.substr(0, out.size()), out);
    std::string rest = r.out.substr(out.size());
    EXPECT_EQ(rest.substr(0, 17), "Unable to write A");
    EXPECT_EQ(rest.substr(rest.size() - 30), "UNABLE TO WRITE TOLSTDRV.BAT \n");
    EXPECT_EQ(r.exit_code, 9);
    EXPECT_FALSE(tt::exists(in.system + "/TOLSTDRV.BAT"));
    in.expect_closed_and_sound();
}

TEST(TolstartBatch, PathwayRecordThatCannotBeStored) {
    // The Pathway data file already lies past the file size limit; the Name
    // file does not: only the Pathway record fails, and says so.
    Installation in(true);
    std::string paths;
    for (int i = 0; i < 20; ++i)
        paths += "{\"USERNO\":" + std::to_string(i + 1) + ",\"KIND\":\"P\"}\n";
    in.load("TOLNPATH", paths);
    tt::RunOptions o = in.options("anne\nAnne Smith\n\n");
    o.fsize_limit = 5000;
    tt::RunResult r = tt::run(tt::bin("tolstart"), o);
    EXPECT_EQ(r.out, ask_id() + ask_name() + "Unable to write Anne Smith (ANNE) \n" + ask_id() + working());
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(in.record("HARBOR", 1), name_record(100, "OFFICE", "ANNE", "Anne Smith"));
    EXPECT_EQ(in.batch(), batch_for({{"ANNE", "Anne Smith"}}));
    in.expect_closed_and_sound();
}

// ---------------------------------------------------------------------------
// A terminal, and signals.

TEST(TolstartTerminal, PtyRun) {
    Installation in;
    tt::RunOptions o = in.options("");
    tt::PtyResult r = tt::run_pty(
        tt::bin("tolstart"), o,
        {{"ENTER without an ID.", "anne\n"}, {"25 characters", "Anne Smith\n"}, {"ENTER without an ID.", "\n"}});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(r.modes_restored);
    // Each screen: cursor to the top left, the screen cleared, the banner.
    const std::string clear = "\x1b[1;1H\x1b[0m\x1b[2J";
    EXPECT_EQ(r.out.substr(0, clear.size() + 4), clear + "\r\n\r\n");
    EXPECT_NE(r.out.find(clear + "\r\n\r\nTOLVANE Group Productivity - New User Setup \r\n         Version 2.3 \r\n\r\n"
                                 "                              ADD NEW USERS\r\n"),
              std::string::npos);
    EXPECT_NE(r.out.find(">________|\r>"), std::string::npos);
    EXPECT_EQ(in.batch(), batch_for({{"ANNE", "Anne Smith"}}));
    in.expect_closed_and_sound();
}

TEST(TolstartTerminal, CtrlCOnTheTerminal) {
    Installation in;
    tt::PtyResult r = tt::run_pty(
        tt::bin("tolstart"), in.options(""),
        {{"ENTER without an ID.", "anne\n"}, {"25 characters", "Anne Smith\n"}, {"ENTER without an ID.", "\x03"}});
    EXPECT_EQ(r.exit_code, 128 + SIGINT);
    EXPECT_TRUE(r.modes_restored);
    EXPECT_FALSE(in.has_batch());
    EXPECT_EQ(in.record("HARBOR", 4), name_record(103, "OFFICE", "ANNE", "Anne Smith"));
    in.expect_closed_and_sound();
}

// Starts tolstart on pipes, waits for `ready` on its output, sends `sig`.
struct Signalled {
    int status = 0;
    std::string out;
};
Signalled run_and_signal(const Installation& in, const std::string& input, const std::string& ready, int sig,
                         int delay_ms = 0) {
    int to_child[2];
    int from_child[2];
    Signalled s;
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0)
        return s;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(to_child[0], 0);
        ::dup2(from_child[1], 1);
        ::close(to_child[1]);
        ::close(from_child[0]);
        exec_tolstart(in);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    if (::write(to_child[1], input.data(), input.size()) < 0)
        ADD_FAILURE();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool sent = false;
    for (;;) {
        if (!sent && s.out.find(ready) != std::string::npos) {
            if (delay_ms > 0)
                ::usleep(static_cast<useconds_t>(delay_ms) * 1000);
            ::kill(pid, sig);
            sent = true;
        }
        struct pollfd p = {from_child[0], POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) {
            char buf[4096];
            ssize_t n = ::read(from_child[0], buf, sizeof buf);
            if (n <= 0)
                break;
            s.out.append(buf, static_cast<std::size_t>(n));
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ADD_FAILURE() << "timed out";
            break;
        }
    }
    ::close(to_child[1]);
    ::close(from_child[0]);
    ::waitpid(pid, &s.status, 0);
    return s;
}

TEST(TolstartTerminal, SignalsCloseTheDatabases) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(sig);
        Installation in;
        // One user is stored; the signal comes while the next ID is awaited
        // (standard input stays open).
        Signalled s = run_and_signal(in, "anne\nAnne Smith\n", ask_id() + ask_name() + ask_id(), sig);
        EXPECT_TRUE(WIFSIGNALED(s.status));
        if (WIFSIGNALED(s.status)) {
            EXPECT_EQ(WTERMSIG(s.status), sig);
        }
        EXPECT_EQ(s.out, ask_id() + ask_name() + ask_id());
        EXPECT_FALSE(in.has_batch());
        EXPECT_EQ(in.record("HARBOR", 4), name_record(103, "OFFICE", "ANNE", "Anne Smith"));
        in.expect_closed_and_sound();
    }
}

// Another process's hold of byte `off` of the installation's lock file:
// the handle that holds it (close gives it back), or -1.
int hold_lock_byte(const Installation& in, off_t off) {
    int fd = ::open((in.mail + "/TOLVANE.LOK").c_str(), O_RDWR);
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = off;
    fl.l_len = 1;
    if (fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
        ::close(fd);
        fd = -1;
    }
    return fd;
}

TEST(TolstartTerminal, SignalEndsAWaitForAnotherProcesssWriteLock) {
    // Another process holds the Name file's write byte (entry 0 of the lock
    // file: byte 4 + 15) for ever; the signal comes while tolstart waits for
    // it to store the first user. The run ends as the signal would, with
    // both databases closed and nothing stored.
    Installation in;
    const int holder = hold_lock_byte(in, 4 + 15);
    ASSERT_GE(holder, 0);
    const std::vector<std::string> before = in.dump("HARBOR");
    Signalled s = run_and_signal(in, "anne\nAnne Smith\n", ask_id() + ask_name(), SIGINT, 300);
    ::close(holder);
    EXPECT_TRUE(WIFSIGNALED(s.status) && WTERMSIG(s.status) == SIGINT) << s.status;
    EXPECT_FALSE(in.has_batch());
    EXPECT_EQ(in.dump("HARBOR"), before);
    in.expect_closed_and_sound();
}

TEST(TolstartTerminal, SignalDuringTheOpensWaitLeavesNoCount) {
    // Another process holds the Name file's exclusive byte (entry 0: byte
    // 4 + 14), as one that has it open exclusively does; the signal comes
    // while tolstart's open waits for it. The attach its open made is
    // given back: the stop must not leave the directory counted.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(sig);
        Installation in;
        const int holder = hold_lock_byte(in, 4 + 14);
        ASSERT_GE(holder, 0);
        Signalled s = run_and_signal(in, "anne\nAnne Smith\n", "", sig, 300);
        ::close(holder);
        EXPECT_TRUE(WIFSIGNALED(s.status) && WTERMSIG(s.status) == sig) << s.status;
        EXPECT_FALSE(in.has_batch());
        in.expect_closed_and_sound();
    }
}

// Runs tolstart with standard output a pipe whose reader is already gone
// and standard input read from a file; SIGPIPE at its default or ignored.
int run_without_reader(const Installation& in, const std::string& input, bool ignore_sigpipe) {
    std::string input_file = in.tmp / "input.txt";
    tt::write_file(input_file, input);
    int out[2];
    if (::pipe(out) != 0)
        return -1;
    ::close(out[0]);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::signal(SIGPIPE, ignore_sigpipe ? SIG_IGN : SIG_DFL);
        int fd = ::open(input_file.c_str(), O_RDONLY);
        ::dup2(fd, 0);
        ::dup2(out[1], 1);
        ::close(out[1]);
        exec_tolstart(in);
    }
    ::close(out[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

TEST(TolstartStart, OutputWithoutAReader) {
    // The first screen cannot be shown: the run ends as SIGPIPE ends it,
    // with both databases closed; where the caller ignores SIGPIPE the run
    // goes on as with standard output closed.
    for (bool ignored : {false, true}) {
        SCOPED_TRACE(ignored ? "SIGPIPE ignored" : "SIGPIPE at its default");
        Installation in;
        int status = run_without_reader(in, "anne\nAnne Smith\n\n", ignored);
        if (ignored) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            EXPECT_EQ(in.batch(), batch_for({{"ANNE", "Anne Smith"}}));
        } else {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << status;
            EXPECT_FALSE(in.has_batch());
        }
        in.expect_closed_and_sound();
    }
}

TEST(TolstartStart, ClosedStandardStreams) {
    // Standard output closed: the databases must not receive the screens.
    Installation in;
    std::string before = tt::read_file(in.mail + "/HARBOR.i");
    tt::RunOptions o = in.options("anne\nAnne Smith\n\n");
    o.args = {"-c", "exec \"$0\" A: C: >&- 2>&-", tt::bin("tolstart")};
    tt::RunResult r = tt::run("/bin/sh", o);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(in.batch(), batch_for({{"ANNE", "Anne Smith"}}));
    EXPECT_EQ(tt::read_file(in.mail + "/HARBOR.i").find("ADD NEW USERS"), std::string::npos);
    in.expect_closed_and_sound();

    // Standard input closed: it reads as ended.
    o.args = {"-c", "exec \"$0\" A: C: <&-", tt::bin("tolstart")};
    r = tt::run("/bin/sh", o);
    EXPECT_EQ(r.out, ask_id());
    EXPECT_EQ(r.exit_code, 2);
    in.expect_closed_and_sound();
}

}   // namespace
