// toldb load --unique and --dry-run: loads that can be run again. A line
// whose key value is stored already, or came on an earlier line, is refused
// with its number and nothing of it stored; a dry run checks every line and
// writes nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/dump_load_check/files.h"
#include "tests/schema/toldb_run.h"

namespace {

// Key 0 a number, key 1 a text, key 2 two texts.
constexpr char kSchema[] =
    "reclen 30\ndataoff 2\norg indexed\nflags 1\n"
    "field N type=int length=4\nfield ID type=text length=8\nfield DOM type=text length=8\n"
    "key 0 N\nkey 1 ID\nkey 2 DOM ID\n";

// A database holding one record, N 1, ID ANN, DOM A.
std::string one_record(const tt::TempDir& dir) {
    const std::string db = dir / "DB";
    tt::write_file(dir / "db.schema", kSchema);
    EXPECT_EQ(toldb({"create", db, dir / "db.schema"}).exit_code, 0);
    EXPECT_EQ(toldb({"load", db}, "{\"N\":1,\"ID\":\"ANN\",\"DOM\":\"A\"}\n").exit_code, 0);
    return db;
}

// The N of every stored record, in record order.
std::string stored_numbers(const std::string& db) {
    const tt::RunResult r = toldb({"dump", "--fields", "N", db});
    std::string ns;
    for (std::size_t at = r.out.find('\n', r.out.find('\n') + 1); at != std::string::npos && at + 1 < r.out.size();) {
        const std::size_t end = r.out.find('\n', at + 1);
        std::string n = r.out.substr(at + 1, end - at - 1);
        n.erase(0, n.find_first_not_of(' '));
        ns += (ns.empty() ? "" : ",") + n;
        at = end;
    }
    return ns;
}

// The refusal of line `line` of the input (@IN@) by a key's value stored in
// record `record`, or given on the earlier line `first`.
std::string stored_in(int line, const std::string& key, int record) {
    return "toldb: @IN@:" + std::to_string(line) + ": " + key + " holds the value stored in record " +
           std::to_string(record) + " (--unique); nothing of the line is stored\n";
}
std::string given_on(int line, const std::string& key, int first) {
    return "toldb: @IN@:" + std::to_string(line) + ": " + key + " holds the value of line " + std::to_string(first) +
           " (--unique); nothing of the line is stored\n";
}

TEST(LoadUnique, RefusedLinesNamedAndNothingOfThemStored) {
    struct Case {
        const char* what;
        std::vector<std::string> options;
        std::string input;
        int code;
        std::string err;       // @IN@ and @DB@ stand for the input file and the database
        std::string stored;    // the N of the records afterwards
    };
    const std::string go_on = "toldb: %s stored, of the lines before line %d; mend or remove line %d, then load from it on: "
                              "tail -n +%d @IN@ | toldb load --unique %s @DB@\n";
    auto how = [&](const char* stored, int line, const char* keys) {
        char buf[512];
        std::snprintf(buf, sizeof buf, go_on.c_str(), stored, line, line, line, keys);
        return std::string(buf);
    };
    const std::vector<Case> cases = {
        {"without --unique a repeated value loads, as before", {},
         "{\"N\":1,\"ID\":\"ANN\"}\n", 0, "", "1,1"},
        {"a value of an earlier line", {"--unique", "0"},
         "{\"N\":2}\n{\"N\":3}\n\n{\"N\":2}\n{\"N\":4}\n", 1,
         given_on(4, "key 0 (N)", 1) + how("2 records", 4, "0"),
         "1,2,3"},
        {"a stored value", {"--unique=1"},
         "{\"N\":5,\"ID\":\"BOB\"}\n{\"N\":6,\"ID\":\"ANN\"}\n", 1,
         stored_in(2, "key 1 (ID)", 1) + how("1 record", 2, "1"),
         "1,5"},
        {"texts compare as the index compares them: blank-padded", {"--unique", "1"},
         "{\"N\":5,\"ID\":\"ANN  \"}\n", 1,
         stored_in(1, "key 1 (ID)", 1) + how("0 records", 1, "1"),
         "1"},
        {"several keys: the first that repeats is named", {"--unique", "0,1"},
         "{\"N\":7,\"ID\":\"CY\"}\n{\"N\":8,\"ID\":\"CY\"}\n", 1,
         given_on(2, "key 1 (ID)", 1) + how("1 record", 2, "0,1"),
         "1,7"},
        {"several options add up", {"--unique", "1", "--unique", "0"},
         "{\"N\":1,\"ID\":\"DI\"}\n", 1,
         stored_in(1, "key 0 (N)", 1) + how("0 records", 1, "1,0"),
         "1"},
        {"a key of two parts: both must match", {"--unique", "2"},
         "{\"N\":9,\"DOM\":\"B\",\"ID\":\"ANN\"}\n{\"N\":10,\"DOM\":\"A\",\"ID\":\"EVE\"}\n"
         "{\"N\":11,\"DOM\":\"A\",\"ID\":\"ANN\"}\n", 1,
         stored_in(3, "key 2 (DOM ID)", 1) + how("2 records", 3, "2"),
         "1,9,10"},
        {"a key of two parts within the input", {"--unique", "2"},
         "{\"N\":12,\"DOM\":\"C\",\"ID\":\"FAY\"}\n{\"N\":13,\"DOM\":\"C\",\"ID\":\"FAY\"}\n", 1,
         given_on(2, "key 2 (DOM ID)", 1) + how("1 record", 2, "2"),
         "1,12"},
        {"a line that does not fit still stops the load as before, with how to go on", {"--unique", "0"},
         "{\"N\":20}\n{\"BOGUS\":1}\n", 1,
         "toldb: @IN@:2: unknown field \"BOGUS\"\n" + how("1 record", 2, "0"), "1,20"},
        {"all unique: loaded", {"--unique", "0,1,2"},
         "{\"N\":30,\"ID\":\"GUS\"}\n{\"N\":31,\"ID\":\"HAL\"}\n", 0, "", "1,30,31"},
        {"--unique wants keys the database has", {"--unique", "3"}, "{\"N\":40}\n", 2,
         "toldb: load: --unique takes key numbers of this database (its keys: 0 to 2), not '3'\n"
         "usage: toldb load [-q] [--exclusive] [--create] [--unique K,...] [--dry-run] NAME [FILE|-]\n",
         "1"},
        {"--unique wants numbers", {"--unique", "0,x"}, "{\"N\":40}\n", 2,
         "toldb: load: --unique takes key numbers of this database (its keys: 0 to 2), not 'x'\n"
         "usage: toldb load [-q] [--exclusive] [--create] [--unique K,...] [--dry-run] NAME [FILE|-]\n",
         "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tt::TempDir dir;
        const std::string db = one_record(dir);
        tt::write_file(dir / "in", c.input);
        std::vector<std::string> args = {"load", db, dir / "in"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const tt::RunResult r = toldb(args);
        std::string err = c.err;
        for (const auto& [from, to] : {std::pair{std::string("@IN@"), dir / "in"}, std::pair{std::string("@DB@"), db}})
            for (std::size_t at = 0; (at = err.find(from, at)) != std::string::npos; at += to.size())
                err.replace(at, from.size(), to);
        EXPECT_EQ(r.exit_code, c.code);
        EXPECT_EQ(r.err, err);
        EXPECT_EQ(stored_numbers(db), c.stored);
        EXPECT_EQ(toldb({"check", db}).exit_code, 0);
    }
}

// The refusal of standard input says to load the input's lines from there.
TEST(LoadUnique, FromStandardInput) {
    tt::TempDir dir;
    const std::string db = one_record(dir);
    const tt::RunResult r = toldb({"load", "--unique", "0", db}, "{\"N\":2}\n{\"N\":1}\n");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "toldb: standard input:2: key 0 (N) holds the value stored in record 1 (--unique); nothing of the "
                     "line is stored\ntoldb: 1 record stored, of the lines before line 2; mend or remove line 2, then "
                     "load from it on: the input's lines from there, into toldb load --unique 0 " + db + "\n");
}

// Batches grow to thousands of lines: a stored value in the middle of one
// keeps the lines of the batch before it, and none after.
TEST(LoadUnique, InTheMiddleOfABatch) {
    tt::TempDir dir;
    const std::string db = one_record(dir);
    std::string in;
    for (int n = 100; n < 5100; ++n)
        in += "{\"N\":" + std::to_string(n == 4000 ? 1 : n) + "}\n";
    const tt::RunResult r = toldb({"load", "--unique", "0", db}, in);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.err.starts_with("toldb: standard input:3901: key 0 (N) holds the value stored in record 1")) << r.err;
    EXPECT_NE(r.err.find("toldb: 3900 records stored, of the lines before line 3901;"), std::string::npos) << r.err;
    const std::string dump = toldb({"dump", db}).out;
    EXPECT_EQ(std::count(dump.begin(), dump.end(), '\n'), 3901);
    EXPECT_NE(dump.find("\"N\":3999,"), std::string::npos);
    EXPECT_EQ(dump.find("\"N\":4001,"), std::string::npos);
    EXPECT_EQ(toldb({"check", db}).exit_code, 0);
}

// Into an empty database the load has to itself the records go in bulk,
// their entries built at the end: there only the input's earlier lines can
// repeat a value, and a refused line still stops the load with the records
// before it stored and indexed. With a lock file listing the database (an
// exclusive open) and without one (no locking).
TEST(LoadUnique, IntoAnEmptyDatabaseInBulk) {
    for (const bool lock_file : {false, true}) {
        SCOPED_TRACE(lock_file ? "listed in a lock file" : "no lock file");
        tt::TempDir dir;
        const std::string db = dir / "DB";
        tt::write_file(dir / "db.schema", kSchema);
        ASSERT_EQ(toldb({"create", db, dir / "db.schema"}).exit_code, 0);
        if (lock_file) {
            ASSERT_EQ(toldb({"lock-init", dir.path, "DB"}).exit_code, 0);
        }
        std::string in;
        for (int n = 100; n < 5100; ++n)
            in += "{\"N\":" + std::to_string(n == 4000 ? 110 : n) + "}\n";
        tt::write_file(dir / "in", in);
        // A dry run writes nothing, here too.
        const std::vector<std::string> files = {tt::read_file(db), tt::read_file(db + ".i")};
        tt::RunResult r = toldb({"load", "--dry-run", "--unique", "0", db, dir / "in"});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, "toldb: " + dir / "in" + ":3901: key 0 (N) holds the value of line 11 (--unique); nothing of the "
                         "line is stored\ntoldb: " + dir / "in" + ": 4999 records would load, 1 refused (--dry-run: "
                         "nothing stored)\n");
        EXPECT_EQ(tt::read_file(db), files[0]);
        EXPECT_EQ(tt::read_file(db + ".i"), files[1]);

        r = toldb({"load", "--unique", "0", db, dir / "in"});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, "toldb: " + dir / "in" + ":3901: key 0 (N) holds the value of line 11 (--unique); nothing of the "
                         "line is stored\ntoldb: 3900 records stored, of the lines before line 3901; mend or remove "
                         "line 3901, then load from it on: tail -n +3901 " + dir / "in" + " | toldb load --unique 0 " +
                         db + "\n");
        const std::string dump = toldb({"dump", "--key", "0", db}).out;
        EXPECT_EQ(std::count(dump.begin(), dump.end(), '\n'), 3900);
        EXPECT_EQ(dump.find("\"N\":4001,"), std::string::npos);
        EXPECT_EQ(toldb({"check", db}).exit_code, 0);
        // Loaded again from the line on, mended: what is stored now counts.
        r = toldb({"load", "--unique", "0", db}, "{\"N\":110}\n");
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_TRUE(r.err.starts_with("toldb: standard input:1: key 0 (N) holds the value stored in record 11")) << r.err;
    }
}

TEST(LoadDryRun, EveryLineCheckedAndNothingWritten) {
    struct Case {
        const char* what;
        std::vector<std::string> options;
        std::string input;
        int code;
        std::string err;   // @IN@ stands for the input file
    };
    const std::vector<Case> cases = {
        {"all would load", {"--dry-run"}, "{\"N\":2}\n\n{\"N\":1}\n", 0,
         "toldb: @IN@: 2 records would load, 0 refused (--dry-run: nothing stored)\n"},
        {"all would load, one", {"--dry-run", "--unique", "0"}, "{\"N\":2}\n", 0,
         "toldb: @IN@: 1 record would load, 0 refused (--dry-run: nothing stored)\n"},
        {"each refused line is named and the check goes on", {"--dry-run", "--unique", "0,1"},
         "{\"N\":2,\"ID\":\"B\"}\n{\"N\":\n{\"N\":1,\"ID\":\"C\"}\n{\"N\":3,\"ID\":\"B\"}\n{\"X\":0}\n{\"N\":4,\"ID\":\"D\"}\n"
         "{\"N\":5,\"ID\":\"ANN\"}\n",
         1,
         "toldb: @IN@:2: bad JSON\n" + stored_in(3, "key 0 (N)", 1) + given_on(4, "key 1 (ID)", 1) +
             "toldb: @IN@:5: unknown field \"X\"\n" + stored_in(7, "key 1 (ID)", 1) +
             "toldb: @IN@: 2 records would load, 5 refused (--dry-run: nothing stored)\n"},
        {"a refused line's values are not taken for stored", {"--dry-run", "--unique", "0"},
         "{\"N\":2,\"X\":1}\n{\"N\":2}\n", 1,
         "toldb: @IN@:1: unknown field \"X\"\ntoldb: @IN@: 1 record would load, 1 refused (--dry-run: nothing stored)\n"},
        {"not with --create", {"--dry-run", "--create"}, "{\"N\":2}\n", 2,
         "toldb: load: --dry-run checks the lines against a database there is; not with --create\n"
         "usage: toldb load [-q] [--exclusive] [--create] [--unique K,...] [--dry-run] NAME [FILE|-]\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tt::TempDir dir;
        const std::string db = one_record(dir);
        const std::vector<std::string> files = {tt::read_file(db), tt::read_file(db + ".i"), tt::read_file(db + ".d")};
        tt::write_file(dir / "in", c.input);
        std::vector<std::string> args = {"load", db, dir / "in"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const tt::RunResult r = toldb(args);
        std::string err = c.err;
        for (std::size_t at = 0; (at = err.find("@IN@", at)) != std::string::npos; at += (dir / "in").size())
            err.replace(at, 4, dir / "in");
        EXPECT_EQ(r.exit_code, c.code);
        EXPECT_EQ(r.err, err);
        // The files byte for byte as they were.
        EXPECT_EQ(tt::read_file(db), files[0]);
        EXPECT_EQ(tt::read_file(db + ".i"), files[1]);
        EXPECT_EQ(tt::read_file(db + ".d"), files[2]);
    }
}

}  // namespace
