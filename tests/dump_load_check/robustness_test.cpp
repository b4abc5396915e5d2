// toldb dump, load and check run by an unlucky user: closed standard
// streams, special files, missing and huge files, bad bytes in the input,
// a full disk, a damaged index in the middle of a walk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dos/dos.h"
#include "tests/dump_load_check/files.h"
#include "tests/schema/toldb_run.h"

namespace {

constexpr char kIndexed[] = "reclen 16\ndataoff 2\norg indexed\nfield A type=text length=5\nkey 0 A\n";

tt::RunResult run_toldb(const std::vector<std::string>& args, const std::string& input, std::vector<int> closed) {
    tt::RunOptions o;
    o.args = args;
    o.input = input;
    o.closed_fds = std::move(closed);
    return tt::run(tt::bin("toldb"), o);
}

// ---------------------------------------------------------------------------
// Closed standard streams: no database file takes descriptor 0, 1 or 2.

TEST(StandardStreams, ClosedOutputIsAFailedRunNotAWriteIntoAFile) {
    tt::TempDir dir;
    const std::string db = vf::make_db(dir, "DB", kIndexed);
    ASSERT_EQ(toldb({"load", db}, "{\"A\":\"abc\"}\n").exit_code, 0);
    const std::string index = tt::read_file(db + ".i");
    const std::string data = tt::read_file(db);

    auto r = run_toldb({"dump", db}, "", {1});
    EXPECT_EQ(r.exit_code, 3);
    r = run_toldb({"dump", db, "--key", "0"}, "", {1});
    EXPECT_EQ(r.exit_code, 3);
    r = run_toldb({"info", db}, "", {1});
    EXPECT_EQ(r.exit_code, 3);
    r = run_toldb({"load", db, "-"}, "{bad\n", {2});
    EXPECT_EQ(r.exit_code, 1);
    r = run_toldb({"check", db}, "", {1, 2});
    EXPECT_EQ(r.exit_code, 3);   // sound, but the report could not be written: neither 0 nor "damage found"
    r = run_toldb({"reindex", db}, "", {1});
    EXPECT_EQ(r.exit_code, 3);   // rebuilt, but not said: not 1, which says the rebuild failed
    EXPECT_EQ(toldb({"check", db}).exit_code, 0);
    r = run_toldb({"load", db}, "", {0});
    EXPECT_EQ(r.exit_code, 0);   // standard input reads as empty
    EXPECT_EQ(tt::read_file(db + ".i"), index);
    EXPECT_EQ(tt::read_file(db), data);
}

// Help that cannot be written is no success either.
TEST(StandardStreams, HelpToAClosedOutputFails) {
    const std::vector<std::vector<std::string>> helps = {{"--help"},
                                                         {"create", "--help"},
                                                         {"info", "--help"},
                                                         {"dump", "--help"},
                                                         {"load", "--help"},
                                                         {"check", "--help"},
                                                         {"lock-init", "--help"},
                                                         {"lock-status", "--help"},
                                                         {"reindex", "--help"},
                                                         {"delete", "--help"},
                                                         {"update", "--help"}};
    for (const auto& args : helps) {
        EXPECT_EQ(run_toldb(args, "", {}).exit_code, 0) << args[0];
        auto r = run_toldb(args, "", {1});
        EXPECT_EQ(r.exit_code, 3) << args[0];
        EXPECT_EQ(r.err, "") << args[0];
    }
}

}   // namespace

namespace {

// ---------------------------------------------------------------------------
// Special files where the database's files belong: refused at once.

TEST(SpecialFiles, FifoOrDeviceInPlaceOfAFileIsRefusedWithoutWaiting) {
    struct Case {
        const char* file;   // "" the data file, ".d", ".i"
        const char* kind;   // fifo or zero (a link to /dev/zero)
    } cases[] = {{".d", "fifo"}, {".d", "zero"}, {"", "fifo"}, {"", "zero"}, {".i", "fifo"}, {".i", "zero"}};
    for (const Case& c : cases) {
        tt::TempDir dir;
        const std::string db = vf::make_db(dir, "DB", kIndexed);
        const std::string special = db + c.file;
        ::unlink(special.c_str());
        if (std::string(c.kind) == "fifo")
            ASSERT_EQ(::mkfifo(special.c_str(), 0600), 0);
        else
            ASSERT_EQ(::symlink("/dev/zero", special.c_str()), 0);
        const std::string what = std::string(c.kind) + " as DB" + c.file;
        const std::string named = std::string(c.file).empty() ? "" : special + ": ";
        struct Run {
            std::vector<std::string> args;
            int code;
            std::string err;
        };
        std::vector<Run> runs = {
            {{"check", db},
             2,
             "toldb: cannot check " + db + ": " +
                 (std::string(c.file) == ".d"   ? "dictionary "
                  : std::string(c.file).empty() ? "data file "
                                                : "index file ") +
                 special + ": not a regular file\n"},
            {{"dump", db},
             2,
             "toldb: " + db + ": cannot open (error 1002, a file cannot be found, opened or reached: " + named +
                 "not a regular file)\n"},
            {{"load", db},
             2,
             "toldb: " + db + ": cannot open (error 1002, a file cannot be found, opened or reached: " + named +
                 "not a regular file)\n"},
        };
        if (std::string(c.file) == ".d")
            runs.push_back({{"info", db}, 3, "toldb: cannot read " + special + ": not a regular file\n"});
        for (const Run& run : runs) {
            tt::RunOptions o;
            o.args = run.args;
            o.input = "{\"A\":\"x\"}\n";
            o.timeout_sec = 10;
            auto r = tt::run(tt::bin("toldb"), o);
            EXPECT_FALSE(r.timed_out) << what << " " << run.args[0];
            EXPECT_EQ(r.exit_code, run.code) << what << " " << run.args[0];
            EXPECT_EQ(r.err, run.err) << what << " " << run.args[0];
        }
    }
}

// Two of the three names for one file: a load would write its records into
// the dictionary or the index and end with exit code 0.
TEST(SpecialFiles, TwoNamesOfOneFileAreRefused) {
    struct Case {
        const char* link;     // the name made a link
        const char* target;   // to this one
        const char* first;    // the two as the message names them
        const char* second;
    } cases[] = {{".i", "", "", ".i"}, {"", ".i", "", ".i"}, {"", ".d", "", ".d"}, {".d", ".i", ".d", ".i"}};
    for (const Case& c : cases) {
        for (bool hard : {true, false}) {
            tt::TempDir dir;
            const std::string db = vf::make_db(dir, "DB", kIndexed);
            ASSERT_EQ(toldb({"load", db}, "{\"A\":\"abc\"}\n").exit_code, 0);
            const std::string link = db + c.link, target = db + c.target;
            SCOPED_TRACE("DB" + std::string(c.link) + (hard ? " hard" : " symbolic") + " link to DB" + c.target);
            const std::string before = tt::read_file(target);
            ASSERT_EQ(::unlink(link.c_str()), 0);
            ASSERT_EQ(hard ? ::link(target.c_str(), link.c_str()) : ::symlink(target.c_str(), link.c_str()), 0);
            const std::string refusal = "toldb: " + db + ": " + db + c.first + " and " + db + c.second +
                                        " are one file; a database needs three\n";
            for (const std::vector<std::string>& args : {std::vector<std::string>{"load", db},
                                                         {"dump", db},
                                                         {"dump", db, "--key", "0"},
                                                         {"check", db},
                                                         {"reindex", db}}) {
                auto r = toldb(args, "{\"A\":\"def\"}\n");
                EXPECT_EQ(r.exit_code, 2) << args[0];
                EXPECT_EQ(r.err, refusal) << args[0];
                EXPECT_EQ(r.out, "") << args[0];
            }
            EXPECT_EQ(tt::read_file(target), before);
        }
    }
}

TEST(SpecialFiles, InfoReadsNoMoreThanTheLongestDictionary) {
    tt::TempDir dir;
    const std::string db = dir / "DB";
    ASSERT_EQ(toldb({"create", db, "-"}, "reclen 8\n").exit_code, 0);
    ASSERT_EQ(::truncate((db + ".d").c_str(), 1L << 30), 0);   // sparse: 1 GiB of zeros after the header
    auto r = toldb({"info", db});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "toldb: " + db + ".d: longer than any dictionary (1769441 bytes at most)\n");
    EXPECT_LT(r.max_rss_kb, 100 * 1024);
}

// ---------------------------------------------------------------------------
// A lost index (missing, or shorter than an empty index): a new empty one
// would be out of step with every record. Every subcommand that opens the
// database refuses it and names toldb reindex; check reports it as the
// index's damage; reindex rebuilds it, after which everything is found.

TEST(LostIndex, RecordsWithoutTheirIndexAreRefusedAndReindexRepairs) {
    struct Case {
        const char* what;
        int size;   // -1 no file; -2 a link to /proc/self/mem
        bool link;
    };
    const Case cases[] = {
        {"removed", -1, false},    {"dangling link", -1, true},        {"emptied", 0, false},
        {"one block", 512, false}, {"link to an empty file", 0, true}, {"link to /proc/self/mem", -2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tt::TempDir dir;
        const std::string db = vf::make_db(dir, "DB", kIndexed);
        ASSERT_EQ(toldb({"load", db}, "{\"A\":\"abc\"}\n{\"A\":\"def\"}\n").exit_code, 0);
        const std::string index = db + ".i";
        const std::string target = c.size == -2 ? "/proc/self/mem" : dir / "elsewhere.i";
        ::unlink(index.c_str());
        if (c.size >= 0)
            tt::write_file(c.link ? target : index, std::string(static_cast<std::size_t>(c.size), '\0'));
        if (c.link) {
            ASSERT_EQ(::symlink(target.c_str(), index.c_str()), 0);
        }
        const int size = c.size == -2 ? 0 : c.size;
        const std::string refusal =
            c.size == -1 ? "toldb: " + db + ": index file missing; `toldb reindex " + db + "` rebuilds it\n"
                         : "toldb: " + db + ": index file " + index + " holds only " + std::to_string(size) +
                               " bytes (an empty index has 1024) while the data file holds records; `toldb reindex " +
                               db + "` rebuilds it\n";
        for (auto args : std::vector<std::vector<std::string>>{
                 {"dump", db, "--key", "0"}, {"dump", db}, {"load", db}, {"load", "--exclusive", db}}) {
            auto r = toldb(args, "{\"A\":\"ghi\"}\n");
            EXPECT_EQ(r.exit_code, 2) << args[0];
            EXPECT_EQ(r.err, refusal) << args[0];
            EXPECT_EQ(r.out, "");
        }
        EXPECT_EQ(tt::read_file(db).size(), 32u);   // nothing stored
        if (c.size == -1) {
            EXPECT_FALSE(tt::exists(c.link ? target : index));
        }
        auto r = toldb({"check", db});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_TRUE(r.out.ends_with(db + ": damage found; `toldb reindex " + db + "` repairs it\n")) << r.out;
        r = toldb({"reindex", db});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, db + ": 2 active records, 2 index entries\n");
        r = toldb({"check", db});
        EXPECT_EQ(r.exit_code, 0) << r.out;
        r = toldb({"dump", db, "--key", "0"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, "{\"_recno\":1,\"A\":\"abc\"}\n{\"_recno\":2,\"A\":\"def\"}\n");
        EXPECT_EQ(toldb({"load", db}, "{\"A\":\"ghi\"}\n").exit_code, 0);
        EXPECT_EQ(toldb({"check", db}).exit_code, 0);
        EXPECT_FALSE(tt::exists(index + ".new"));
    }
    // Without records, the engine's new empty index is right.
    tt::TempDir dir;
    const std::string db = vf::make_db(dir, "DB", kIndexed);
    ::unlink((db + ".i").c_str());
    auto r = toldb({"dump", db, "--key", "0"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(tt::read_file(db + ".i"), std::string(1024, '\0'));
}

// A dictionary the engine cannot use: check calls it the dictionary's
// damage (no reindex), and reindex refuses it before it writes a byte, also
// on a hashed file with deleted records, where a wrong dictionary's free
// chain would land in them.
TEST(DamagedDictionary, CheckNamesItAndReindexWritesNothing) {
    struct Case {
        const char* what;
        const char* schema;
        const char* load;
    };
    const Case cases[] = {
        {"indexed", kIndexed, "{\"A\":\"abc\"}\n{\"A\":\"def\"}\n"},
        {"hashed",
         "reclen 16\ndataoff 2\norg hashed\nnrecs 7\nflags 1\nfield A type=text length=5\nkey 0 A\n"
         "field B type=text length=5\nkey 1 B\n",
         "{\"A\":\"abc\",\"B\":\"x\"}\n{\"A\":\"def\",\"B\":\"y\"}\n{\"A\":\"ghi\",\"B\":\"z\"}\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tt::TempDir dir;
        const std::string db = vf::make_db(dir, "DB", c.schema);
        ASSERT_EQ(toldb({"load", db}, c.load).exit_code, 0);
        if (std::string(c.what) == "hashed") {
            // Delete one record by hand: status 'd', as the engine leaves it.
            std::string data = tt::read_file(db);
            for (std::size_t at = 16; at < data.size(); at += 16)
                if (data[at] == 'a') {
                    data[at] = 'd';
                    std::fill(data.begin() + static_cast<long>(at) + 2, data.begin() + static_cast<long>(at) + 16,
                              '\0');
                    break;
                }
            tt::write_file(db, data);
            ASSERT_EQ(toldb({"reindex", db}).exit_code, 0);
        }
        std::string dict = tt::read_file(db + ".d");
        dict[4 + 8] = '\xff';   // org 32767
        dict[4 + 9] = '\x7f';
        tt::write_file(db + ".d", dict);
        const std::string data = tt::read_file(db), index = tt::read_file(db + ".i");
        auto r = toldb({"check", db});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out,
                  "damage: dictionary " + db + ".d: org 32767 is none of sequential (1), hashed (3) and indexed (5)\n" +
                      db + ": the dictionary " + db +
                      ".d is damaged; the engine cannot use it, and toldb reindex cannot repair it (put back the "
                      "database's dictionary)\n");
        EXPECT_EQ(r.out.find("toldb reindex " + db), std::string::npos);
        const std::string refused = "toldb: " + db + ": cannot open (error 1006: the dictionary " + db +
                                    ".d is damaged; toldb check " + db + " says how)\n";
        for (auto args : std::vector<std::vector<std::string>>{{"reindex", db}, {"load", db}, {"dump", db}}) {
            r = toldb(args, "{\"A\":\"new\"}\n");
            EXPECT_EQ(r.exit_code, 2) << args[0];
            EXPECT_EQ(r.err, refused) << args[0];
        }
        EXPECT_EQ(tt::read_file(db), data);
        EXPECT_EQ(tt::read_file(db + ".i"), index);
        EXPECT_FALSE(tt::exists(db + ".i.new"));
    }
}

// ---------------------------------------------------------------------------
// Large and sparse files: memory follows the records, time what the file
// holds.

TEST(LargeFiles, SparseDataFileChecksInLittleMemory) {
    tt::TempDir dir;
    const std::string db = vf::make_db(dir, "DB", "reclen 16\ndataoff 2\nfield A type=text length=5\n");
    ASSERT_EQ(toldb({"load", db}, "{\"A\":\"first\"}\n").exit_code, 0);
    ASSERT_EQ(::truncate(db.c_str(), 3L << 30), 0);   // 3 GiB, a hole after record 1
    auto r = toldb({"check", db});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.out, "data file: 1 active, 0 deleted, 201326591 empty records\n" + db + ": sound\n");
    EXPECT_LT(r.max_rss_kb, 100 * 1024);
    r = toldb({"dump", db});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "{\"_recno\":1,\"A\":\"first\"}\n");
    EXPECT_LT(r.max_rss_kb, 100 * 1024);
}

TEST(LargeFiles, MoreRecordsThanARecordNumberAddresses) {
    tt::TempDir dir;
    const std::string db = vf::make_db(dir, "DB", "reclen 8\ndataoff 2\nfield A type=text length=5\n");
    ASSERT_EQ(::truncate(db.c_str(), 200L << 30), 0);   // 26,843,545,600 records
    auto r = toldb({"dump", db});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err,
              "toldb: " + db + ": the data file holds 26843545600 records, more than a record number can address\n");
    EXPECT_EQ(r.out, "");
    r = toldb({"check", db});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find("damage: data file: 214748364800 bytes, more records than a record number can address\n"),
              std::string::npos)
        << r.out;
}

TEST(LargeFiles, HugeHashedTableWithAFewRecords) {
    tt::TempDir dir;
    const std::string db = vf::make_db(
        dir, "DB", "reclen 16\ndataoff 2\norg hashed\nnrecs 2147483647\nfield A type=text length=5\nkey 0 A\n");
    ASSERT_EQ(toldb({"load", db}, "{\"A\":\"x\"}\n{\"A\":\"y\"}\n{\"A\":\"zz\"}\n").exit_code, 0);
    ASSERT_EQ(::truncate(db.c_str(), 2147483647L * 16), 0);   // every slot, 32 GiB
    tt::RunOptions o;
    o.args = {"check", db};
    o.timeout_sec = 10;
    auto r = tt::run(tt::bin("toldb"), o);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_TRUE(r.out.ends_with(db + ": sound\n")) << r.out;
    EXPECT_LT(r.max_rss_kb, 100 * 1024);
    o.args = {"dump", db};
    r = tt::run(tt::bin("toldb"), o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "{\"_recno\":1921,\"A\":\"x\"}\n{\"_recno\":1937,\"A\":\"y\"}\n{\"_recno\":2929,\"A\":\"zz\"}\n");
}

// The last slot a record number can address is checked like every other:
// a bad status byte there is damage, and each slot is counted once.
TEST(LargeFiles, TheLastAddressableRecordIsChecked) {
    tt::TempDir dir;
    const std::string db = vf::make_db(
        dir, "DB", "reclen 16\ndataoff 2\norg hashed\nnrecs 2147483647\nfield A type=text length=5\nkey 0 A\n");
    ASSERT_EQ(toldb({"load", db}, "{\"A\":\"x\"}\n").exit_code, 0);
    int fd = ::open(db.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const std::string last = vf::rec(16, 2, 'q', "zz");
    ASSERT_EQ(::pwrite(fd, last.data(), last.size(), (2147483647L - 1) * 16), 16);
    ::close(fd);
    tt::RunOptions o;
    o.args = {"check", db};
    o.timeout_sec = 10;
    auto r = tt::run(tt::bin("toldb"), o);
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "data file: 1 active, 0 deleted, 2147483645 empty records");
    EXPECT_NE(r.out.find("damage: record 2147483647: status byte 0x71\n"), std::string::npos) << r.out;
}

// ---------------------------------------------------------------------------
// load: bytes that are no JSON line, a full disk, the file size limit.

TEST(LoadInput, NulByteMakesABadLine) {
    tt::TempDir dir;
    const std::string db = vf::make_db(dir, "DB", kIndexed);
    using namespace std::string_literals;
    for (const std::string& line : {"{}\0garbage\n"s, "{\"A\":\"a\0b\"}\n"s, "\0\n"s}) {
        auto r = toldb({"load", db}, line);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, "toldb: standard input:1: a NUL byte in the line\n");
    }
    EXPECT_EQ(tt::read_file(db), "");
}

// An input that never ends a line stops at once: at the first NUL byte, or
// when the line outgrows any record's.
TEST(LoadInput, EndlessLineStops) {
    tt::TempDir dir;
    const std::string db = vf::make_db(dir, "DB", kIndexed);
    struct Case {
        std::vector<std::string> args;
        std::string input;
        std::string err;
    } cases[] = {
        {{"load", db, "/dev/zero"}, "", "toldb: /dev/zero:1: a NUL byte in the line\n"},
        {{"load", db},
         "{\"A\":\"a\"}\n" + std::string((64u << 20) + 1, ' '),
         "toldb: standard input:2: a line longer than 64 MiB\n"},
    };
    for (const Case& c : cases) {
        tt::RunOptions o;
        o.args = c.args;
        o.input = c.input;
        o.timeout_sec = 20;
        auto r = tt::run(tt::bin("toldb"), o);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_LT(r.max_rss_kb, 400 * 1024);
    }
    EXPECT_EQ(tt::read_file(db).size(), 16u);   // the one good line
}

// Loads 400 records under a file size limit.
tt::RunResult load_with_limit(const std::string& db, long limit, bool signal_default) {
    std::string input;
    for (int i = 0; i < 400; ++i)
        input += "{\"A\":\"k" + std::to_string(1000 + i) + "\"}\n";
    tt::RunOptions o;
    o.args = {"load", db};
    o.input = input;
    o.fsize_limit = limit;
    o.fsize_signal = signal_default;
    return tt::run(tt::bin("toldb"), o);
}

TEST(LoadInput, FullDiskSaysWhyAndTheUndoRuns) {
    for (bool signal_default : {false, true}) {
        SCOPED_TRACE(signal_default ? "SIGXFSZ at its default" : "SIGXFSZ ignored by the caller");
        tt::TempDir dir;
        const std::string db = vf::make_db(dir, "DB", kIndexed);
        auto r = load_with_limit(db, 4096, signal_default);
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_NE(r.err.find(": insert failed (error "), std::string::npos) << r.err;
        EXPECT_TRUE(r.err.ends_with(": File too large)\n")) << r.err;
        auto c = toldb({"check", db});
        EXPECT_EQ(c.exit_code, 0) << c.out;
    }
}

// A limit that cuts a write short in the middle of an index block or of a
// record: the message still names the system's reason. What was appended
// in part is cut off again, so the database stays sound and the next load
// goes on from it.
TEST(LoadInput, ShortWriteSaysWhy) {
    struct Case {
        const char* schema;
        long limit;
        const char* what;
    } cases[] = {
        {kIndexed, 2100, "insert failed (error 1028, an index update failed: File too large)"},
        {kIndexed, 3000, "insert failed (error 1028, an index update failed: File too large)"},
        {"reclen 1000\ndataoff 2\norg indexed\nfield A type=text length=5\nkey 0 A\n", 2500,
         "insert failed (error 1018, a short read or write, or a damaged index block: File too large)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tt::TempDir dir;
        const std::string db = vf::make_db(dir, "DB", c.schema);
        auto r = load_with_limit(db, c.limit, false);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_TRUE(r.err.ends_with(std::string(c.what) + "\n")) << r.err;
        auto check = toldb({"check", db});
        EXPECT_EQ(check.exit_code, 0) << check.out;
        EXPECT_EQ(toldb({"load", db}, "{\"A\":\"more\"}\n").exit_code, 0);
        check = toldb({"check", db});
        EXPECT_EQ(check.exit_code, 0) << check.out;
    }
}

// reindex on a full disk: the old index stays, nothing is left beside it,
// and the message names the system's reason.
TEST(Reindex, FullDiskSaysWhyAndKeepsTheIndex) {
    tt::TempDir dir;
    const std::string db = vf::make_db(dir, "DB", kIndexed);
    ASSERT_EQ(load_with_limit(db, -1, false).exit_code, 0);
    const std::string index = tt::read_file(db + ".i");
    for (long limit : {1536L, 2100L}) {
        SCOPED_TRACE(limit);
        tt::RunOptions o;
        o.args = {"reindex", db};
        o.fsize_limit = limit;
        auto r = tt::run(tt::bin("toldb"), o);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_TRUE(r.err.starts_with("toldb: cannot reindex " + db + ": ")) << r.err;
        EXPECT_TRUE(r.err.ends_with(": File too large)\n")) << r.err;
        EXPECT_EQ(tt::read_file(db + ".i"), index);
        EXPECT_NE(dos_exists(db + ".i.new"), 0);
    }
}

// ---------------------------------------------------------------------------
// dump --key: a fault in the middle of the walk.

TEST(DumpByKey, PrintsEveryRecordUpToTheFault) {
    tt::TempDir dir;
    vf::Tree t;
    t.ix.set_used(3, 99);   // the second leaf is damaged
    const std::string db = t.write(dir);
    auto r = toldb({"dump", db, "--key", "0"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "{\"_recno\":1,\"NAME\":\"A\"}\n{\"_recno\":2,\"NAME\":\"B\"}\n{\"_recno\":3,\"NAME\":\"C\"}\n");
    EXPECT_EQ(r.err, "toldb: " + db + ": key 0 walk (error 1018, a short read or write, or a damaged index block)\n");

    vf::Tree sound;
    const std::string db2 = sound.write(dir);
    r = toldb({"dump", db2, "--key", "0"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.size(), 5 * std::string("{\"_recno\":1,\"NAME\":\"A\"}\n").size());
}

TEST(DumpByKey, StartsAtTheSmallestValueOfEachType) {
    // Values below what zero bytes are: texts from 80h, negative numbers,
    // minus infinity; the walk must still begin at the first of them.
    tt::TempDir dir;
    const std::string db =
        vf::make_db(dir, "DB",
                    "reclen 40\ndataoff 2\norg indexed\nfield T type=text length=4\n"
                    "field I type=int length=4\nfield R type=real length=8\nfield C type=char length=1\n"
                    "key 0 T\nkey 1 I\nkey 2 R\nkey 3 C\n");
    ASSERT_EQ(toldb({"load", db},
                    "{\"T\":\"\xc3\x87\",\"I\":-2147483648,\"R\":-1e300,\"C\":\"\xc3\x87\"}\n"
                    "{\"T\":\"a\",\"I\":5,\"R\":2.5,\"C\":\"a\"}\n"
                    "{\"T\":\"\",\"I\":0,\"R\":0,\"C\":\"\"}\n")
                  .exit_code,
              0);
    for (const char* k : {"0", "1", "2", "3"}) {
        auto r = toldb({"dump", db, "--key", k});
        EXPECT_EQ(r.exit_code, 0) << k << r.err;
        EXPECT_EQ(r.out.rfind("{\"_recno\":1,", 0), 0u) << k << r.out;
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3) << k;
    }
}

}   // namespace

namespace {

// ---------------------------------------------------------------------------
// The widest record: 32,766 one-byte fields. A line costs time linear in
// the number of fields (quadratic, this took minutes under the sanitizers).

TEST(WideRecords, ThirtyTwoThousandFieldsLoadAndDumpAtOnce) {
    tt::TempDir dir;
    std::string schema = "reclen 32767\ndataoff 1\n";
    std::string line = "{";
    for (int i = 1; i <= 32766; ++i) {
        schema += "field F" + std::to_string(i) + " type=text length=1\n";
        line += std::string(i > 1 ? "," : "") + "\"F" + std::to_string(i) + "\":\"" + (i % 2 != 0 ? "x" : "") + "\"";
    }
    line += "}\n";
    const std::string db = vf::make_db(dir, "DB", schema);
    tt::RunOptions o;
    o.args = {"load", db};
    o.input = line;
    o.timeout_sec = 15;
    auto r = tt::run(tt::bin("toldb"), o);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    o.args = {"dump", db};
    o.input.clear();
    r = tt::run(tt::bin("toldb"), o);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "{\"_recno\":1," + line.substr(1));
}

}   // namespace
