// toldb's messages that an administrator acts on: repair lines that run
// when pasted into a shell, an unmapped drive named with its variable, a
// file of a database taken for the database, and the keys and fields a
// dictionary has.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "tests/dump_load_check/files.h"
#include "tests/schema/toldb_run.h"

namespace {

const std::string kSource = TOL_SOURCE_DIR;

tt::RunResult toldb_env(const std::vector<std::string>& args, const std::vector<std::pair<std::string, std::string>>& env,
                        const std::string& input = "") {
    tt::RunOptions o;
    o.args = args;
    o.env = env;
    o.input = input;
    return tt::run(tt::bin("toldb"), o);
}

// The sample's Name file at path, with an active record that no index
// entry names: index damage, which reindex repairs.
void damaged_names(const std::string& path) {
    ASSERT_EQ(toldb({"create", path, kSource + "/sample/names.schema"}).exit_code, 0);
    ASSERT_EQ(toldb({"load", path, kSource + "/sample/users.jsonl"}).exit_code, 0);
    tt::write_file(path, tt::read_file(path) + vf::rec(338, 2, 'a', std::string("\x07\x00", 2)));
}

// The command between the backticks of check's closing line.
std::string repair_line(const std::string& out) {
    const std::size_t from = out.rfind("damage found; `");
    const std::size_t to = out.rfind("` repairs it");
    if (from == std::string::npos || to == std::string::npos)
        return "";
    return out.substr(from + 15, to - from - 15);
}

TEST(ToldbPaste, TheRepairLineRunsInAShell) {
    tt::TempDir dir;
    struct Case {
        const char* what;
        std::string sub;    // the database's directory under dir
        bool dos;           // named as F:\SUB\HARBOR, F mapped to dir
        std::string shown;  // the command as check gives it; @D@ stands for dir
    };
    const std::vector<Case> cases = {
        {"a plain host path stays as it is", "plain", false, "toldb reindex @D@/plain/HARBOR"},
        {"blanks and quotes: single-quoted", "it's a dir", false, "toldb reindex '@D@/it'\\''s a dir/HARBOR'"},
        {"shell characters", "a$b;c", false, "toldb reindex '@D@/a$b;c/HARBOR'"},
        {"an = (an assignment as a command's first word): quoted", "a=b", false, "toldb reindex '@D@/a=b/HARBOR'"},
        {"a DOS name: its host path", "tol data", true, "toldb reindex '@D@/tol data/HARBOR'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tt::make_dir(dir / c.sub);
        damaged_names(dir / c.sub + "/HARBOR");
        const std::string name = c.dos ? "F:\\" + c.sub + "\\HARBOR" : dir / c.sub + "/HARBOR";
        const std::vector<std::pair<std::string, std::string>> env = {{"TOLVANE_DRIVE_F", dir.path}};
        tt::RunResult r = toldb_env({"check", name}, env);
        EXPECT_EQ(r.exit_code, 1);
        std::string shown = c.shown;
        shown.replace(shown.find("@D@"), 3, dir.path);
        const std::string line = repair_line(r.out);
        EXPECT_EQ(line, shown) << r.out;
        // Pasted into a shell, with toldb on its PATH and no drive mapped.
        const std::string bin = tt::bin("toldb").substr(0, tt::bin("toldb").rfind('/'));
        tt::RunOptions o;
        o.args = {"-c", line};
        o.env = {{"PATH", bin + ":/usr/bin:/bin"}, {"TOLVANE_DRIVE_F", ""}};
        r = tt::run("/bin/sh", o);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(toldb({"check", dir / c.sub + "/HARBOR"}).exit_code, 0);
    }
}

// Every subcommand says alike which variable maps a drive that is not mapped.
TEST(ToldbPaste, AnUnmappedDriveNamesItsVariable) {
    tt::TempDir dir;
    const std::string db = "G:\\TOLDATA\\HARBOR";
    const std::string said = "toldb: " + db + ": drive G: is not mapped; set TOLVANE_DRIVE_G to its host directory (tolvane(7))\n";
    const std::string dir_said =
        "toldb: G:\\TOLDATA: drive G: is not mapped; set TOLVANE_DRIVE_G to its host directory (tolvane(7))\n";
    tt::write_file(dir / "s", "reclen 8\n");
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"create", db, dir / "s"}, said},
        {{"info", db}, said},
        {{"stat", db}, said},
        {{"dump", db}, said},
        {{"load", db}, said},
        {{"check", db}, said},
        {{"reindex", db}, said},
        {{"delete", db, "--key", "0", "1"}, said},
        {{"update", db, "--key", "0", "1", "USERNO=2"}, said},
        {{"lock-init", "G:\\TOLDATA", "HARBOR"}, dir_said},
        {{"lock-status", "G:\\TOLDATA"}, dir_said},
        {{"backup", "G:\\TOLDATA", dir / "dest"}, dir_said},
        {{"restore", dir / "dest", "G:\\TOLDATA"}, dir_said},
    };
    for (const auto& [args, err] : cases) {
        SCOPED_TRACE(args[0]);
        const tt::RunResult r = toldb_env(args, {{"TOLVANE_DRIVE_G", ""}}, "{}\n");
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.err, err);
        EXPECT_EQ(r.out, "");
    }
    EXPECT_FALSE(tt::exists(dir / "dest"));
}

// NAME.d and NAME.i, as a shell completes them, stand for database NAME;
// a database whose own name ends so keeps it.
TEST(ToldbPaste, AFileOfADatabaseStandsForIt) {
    tt::TempDir dir;
    const std::string db = dir / "HARBOR";
    ASSERT_EQ(toldb({"create", db, kSource + "/sample/names.schema"}).exit_code, 0);
    ASSERT_EQ(toldb({"load", db, kSource + "/sample/users.jsonl"}).exit_code, 0);
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"stat"}, {"info"}, {"dump"}, {"dump", "--table"}, {"check"}}) {
        SCOPED_TRACE(args[0]);
        std::vector<std::string> plain = args, with_d = args, with_i = args;
        plain.push_back(db);
        with_d.push_back(db + ".d");
        with_i.push_back(db + ".i");
        const tt::RunResult want = toldb(plain);
        EXPECT_EQ(want.exit_code, 0);
        for (const auto& a : {with_d, with_i}) {
            const tt::RunResult r = toldb(a);
            EXPECT_EQ(r.exit_code, 0) << r.err;
            EXPECT_EQ(r.out, want.out);
            EXPECT_EQ(r.err, want.err);
        }
    }
    // A load through HARBOR.d goes into HARBOR.
    EXPECT_EQ(toldb({"load", db + ".d"}, "{\"USERNO\":7}\n").exit_code, 0);
    EXPECT_NE(toldb({"dump", db}).out.find("\"USERNO\":7,"), std::string::npos);
    // X.d is a database of its own (X.d.d is there): kept as it is, though
    // X.d, its data file, looks like the dictionary of an X.
    const std::string own = dir / "X.d";
    tt::write_file(dir / "s", "reclen 8\nfield A type=int length=4\n");
    ASSERT_EQ(toldb({"create", own, dir / "s"}).exit_code, 0);
    EXPECT_NE(toldb({"stat", own}).out.find("database: " + own + "\n"), std::string::npos);
    // Without a database beside it the name stays, and the message names the file tried.
    const tt::RunResult r = toldb({"stat", dir / "NONE.d"});
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.err, "toldb: cannot read " + dir / "NONE.d.d" + ": No such file or directory\n");
}

// --key names the keys the dictionary has.
TEST(ToldbPaste, KeyNumbersOfTheDictionary) {
    tt::TempDir dir;
    const std::string names = dir / "HARBOR";
    ASSERT_EQ(toldb({"create", names, kSource + "/sample/names.schema"}).exit_code, 0);
    const std::string one = vf::make_db(dir, "one", "reclen 8\nfield A type=int length=4\nkey 1 A\n");
    const std::string none = vf::make_db(dir, "none", "reclen 8\nfield A type=int length=4\n");
    const std::string usage = "usage: toldb dump [--key K] [--schema] [--damaged] [--table|--csv [--fields F,...]] NAME\n";
    for (const auto& [db, key, keys] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {names, "x", "its keys: 0 to 3"},
             {names, "200", "its keys: 0 to 3"},
             {one, "-1", "its key: 1"},
             {none, "x", "it has no keys"}}) {
        const tt::RunResult r = toldb({"dump", db, "--key=" + key});
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.err, "toldb: dump: --key takes a key number of this database (" + keys + "), not '" + key + "'\n" + usage);
    }
}

}  // namespace
