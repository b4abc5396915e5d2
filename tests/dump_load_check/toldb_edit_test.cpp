// toldb delete and update end to end: which records a key's value chooses,
// what is refused (and that it changes nothing), values refused as load
// refuses them, key entries that follow an update, and the lock file's part.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/dump_load_check/files.h"
#include "tests/schema/toldb_run.h"

namespace {

// Runs the built toldb program on a fresh sample database for each case and holds its exit code,
// output and messages against the expected ones. Every test starts from a NameFile, which makes
// and fills the database, then reads the records back through dump and has check go over the
// files, so that what a run reports is compared with what it left behind. A refused run must leave
// the five starting rows as they were. Tests that need a special environment or a closed
// descriptor start the program through tt::run instead of toldb().
const std::string kSource = TOL_SOURCE_DIR;

// The sample's Name file (ADMIN 100, MARY 101, PETER 102 as records 1 to
// 3) and two users who share the mail ID TWIN (records 4 and 5), listed in
// the directory's lock file.
struct NameFile {
    // Must stay above db, whose initializer uses it: members are initialized in the order they are
    // declared.
    tt::TempDir dir;
    std::string db = dir / "HARBOR";
    // EXPECT rather than ASSERT, since gtest's fatal assertions cannot be used in a constructor. A
    // failed step is reported and the test runs on, so the first failure in the log is the one to
    // read.
    explicit NameFile(bool lock_file = true) {
        EXPECT_EQ(toldb({"create", db, kSource + "/sample/names.schema"}).exit_code, 0);
        EXPECT_EQ(toldb({"load", db, kSource + "/sample/users.jsonl"}).exit_code, 0);
        // With no file named, load reads its standard input, given here as the second argument.
        // Loaded after the sample, these two become records 4 and 5, the numbers the expected
        // messages name.
        EXPECT_EQ(toldb({"load", db},
                        R"({"USERNO":200,"DOMAIN":"HARBOR","WORKGROUP":"DOCKS","ID":"T1","MAILID":"TWIN"})"
                        "\n"
                        R"({"USERNO":201,"DOMAIN":"HARBOR","WORKGROUP":"DOCKS","ID":"T2","MAILID":"TWIN"})"
                        "\n")
                      .exit_code,
                  0);
        // Without a lock file a change is refused with exit code 2 unless --unlocked is given, so
        // nearly all tests need this step before their first delete or update.
        if (lock_file) {
            EXPECT_EQ(toldb({"lock-init", dir.path, "HARBOR"}).exit_code, 0);
        }
    }
    // Each record in key 0's order as "USERNO ID MAILID DEPT" (DEPT left
    // out when empty).
    std::vector<std::string> rows() const {
        // Key 0 is USERNO, so the rows keep their order when an update changes a MAILID or ID.
        tt::RunResult r = toldb({"dump", db, "--key", "0", "--fields", "USERNO,ID,MAILID,DEPT"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        std::vector<std::string> out;
        std::istringstream in(r.out);
        std::string line;
        for (int skip = 2; std::getline(in, line);) {
            if (skip > 0) {
                --skip;   // the header and the rule
                continue;
            }
            // Splitting at blanks drops the padding of the columns. An empty DEPT gives no word,
            // so record 4 reads "200 T1 TWIN" at first and "200 T1 TWIN Docks" once DEPT is set.
            std::istringstream words(line);
            std::string row, w;
            while (words >> w)
                row += (row.empty() ? "" : " ") + w;
            out.push_back(row);
        }
        return out;
    }
    // Covers what rows() cannot show: rows() reads in key 0's order only, while the entries of the
    // other keys could be out of step with the records.
    void expect_sound() const {
        tt::RunResult r = toldb({"check", db});
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    }
};

using Rows = std::vector<std::string>;
// The first three rows come from the sample's users.jsonl and the last two from NameFile's
// constructor. A change to either must be followed here and in the rows the cases below expect.
const Rows kAll = {"100 ADMIN ADMIN", "101 MARY MARY Accounts", "102 PETER PETER Shipping", "200 T1 TWIN",
                   "201 T2 TWIN"};

TEST(ToldbEdit, ChoosesByTheKeysValueAndRefusesWithoutChanging) {
    // The usage line follows a message only when the command's form is wrong, such as a missing
    // --key or too few values. An unknown key number or field name also exits with 2, but without
    // it.
    const std::string usage_d = "usage: toldb delete [--all] [--unlocked] NAME --key K VALUE...\n";
    const std::string usage_u = "usage: toldb update [--all] [--unlocked] NAME --key K VALUE... FIELD=VALUE...\n";
    struct Case {
        std::vector<std::string> args;   // after the subcommand; "DB" is the database
        // 0 when the change is made; 1 when the records rule it out (none matches, several match
        // without --all, or key 0 would change); 2 when the command does not fit its syntax or the
        // dictionary.
        int code;
        std::string out, err;   // exactly, with "DB" for the database
        // Refusals leave this out and are held against kAll. A case that deletes every record
        // therefore cannot be written this way.
        Rows after = {};        // empty: all as before
    };
    // The number of fields in key K splits the words of an update: key 3 has three, so HARBOR
    // OFFICE MARY are its values and MAILID=MLIND begins the assignments. In HARBOR OFFICE DEPT=x
    // the third word is not taken as a value, and the message counts 2 given. Options may stand
    // before the name or after the last word, and --key=0 means the same as --key 0.
    const std::vector<Case> cases = {
        // delete
        {{"delete", "DB", "--key", "0", "101"},
         0,
         "DB: record 2 deleted\n",
         "",
         {"100 ADMIN ADMIN", "102 PETER PETER Shipping", "200 T1 TWIN", "201 T2 TWIN"}},
        {{"delete", "DB", "--key", "3", "HARBOR", "DOCKS", "PETER"},
         0,
         "DB: record 3 deleted\n",
         "",
         {"100 ADMIN ADMIN", "101 MARY MARY Accounts", "200 T1 TWIN", "201 T2 TWIN"}},
        {{"delete", "--key=0", "DB", "555"}, 1, "", "toldb: DB: no record with key 0, USERNO=555; nothing deleted\n"},
        {{"delete", "DB", "--key", "2", "TWIN"},
         1,
         "",
         "toldb: DB: 2 records with key 2, MAILID=TWIN (records 4 and 5); nothing deleted: --all deletes every one\n"},
        {{"delete", "DB", "--key", "2", "TWIN", "--all"},
         0,
         "DB: record 4 deleted\nDB: record 5 deleted\n",
         "",
         {"100 ADMIN ADMIN", "101 MARY MARY Accounts", "102 PETER PETER Shipping"}},
        // Texts compare as the index compares them: "twin" is not TWIN.
        {{"delete", "DB", "--key", "2", "twin"},
         1,
         "",
         "toldb: DB: no record with key 2, MAILID=twin; nothing deleted\n"},
        {{"delete", "DB", "--key", "3", "HARBOR", "DOCKS"},
         2,
         "",
         "toldb: DB: key 3 has 3 fields (DOMAIN WORKGROUP ID): 3 values wanted, 2 given\n" + usage_d},
        {{"delete", "DB", "--key", "9", "X"}, 2, "", "toldb: DB: no key 9: the dictionary's keys are 0 to 3\n"},
        {{"delete", "DB", "101"},
         2,
         "",
         "toldb: delete: --key K wanted: the key whose value chooses the records\n" + usage_d},
        {{"delete", "DB", "--key", "0"}, 2, "", "toldb: delete: the key's VALUE... wanted\n" + usage_d},
        // update: a field no key names, then fields of keys 1 and 2.
        {{"update", "DB", "--key", "0", "101", "DEPT=Sales"},
         0,
         "DB: record 2 updated\n",
         "",
         {"100 ADMIN ADMIN", "101 MARY MARY Sales", "102 PETER PETER Shipping", "200 T1 TWIN", "201 T2 TWIN"}},
        {{"update", "DB", "--key", "3", "HARBOR", "OFFICE", "MARY", "MAILID=MLIND", "NAME=Mary Lind", "DEPT="},
         0,
         "DB: record 2 updated\n",
         "",
         {"100 ADMIN ADMIN", "101 MARY MLIND", "102 PETER PETER Shipping", "200 T1 TWIN", "201 T2 TWIN"}},
        {{"update", "DB", "--key", "2", "TWIN", "DEPT=Docks"},
         1,
         "",
         "toldb: DB: 2 records with key 2, MAILID=TWIN (records 4 and 5); nothing updated: --all updates every one\n"},
        {{"update", "DB", "--key", "2", "TWIN", "DEPT=Docks", "--all"},
         0,
         "DB: record 4 updated\nDB: record 5 updated\n",
         "",
         {"100 ADMIN ADMIN", "101 MARY MARY Accounts", "102 PETER PETER Shipping", "200 T1 TWIN Docks",
          "201 T2 TWIN Docks"}},
        // The key it is chosen by may change too, for all it chose.
        {{"update", "DB", "--key", "2", "TWIN", "MAILID=SOLO", "--all"},
         0,
         "DB: record 4 updated\nDB: record 5 updated\n",
         "",
         {"100 ADMIN ADMIN", "101 MARY MARY Accounts", "102 PETER PETER Shipping", "200 T1 SOLO", "201 T2 SOLO"}},
        // Key 0 stays; setting it to the value it has is no change.
        {{"update", "DB", "--key", "2", "MARY", "USERNO=7"},
         1,
         "",
         "toldb: DB: record 2: the update would change key 0 (USERNO), which a record keeps for its life; nothing "
         "updated (delete the record and load it anew)\n"},
        {{"update", "DB", "--key", "2", "MARY", "USERNO=101", "DEPT=Audit"},
         0,
         "DB: record 2 updated\n",
         "",
         {"100 ADMIN ADMIN", "101 MARY MARY Audit", "102 PETER PETER Shipping", "200 T1 TWIN", "201 T2 TWIN"}},
        {{"update", "DB", "--key", "2", "NOBODY", "DEPT=x"},
         1,
         "",
         "toldb: DB: no record with key 2, MAILID=NOBODY; nothing updated\n"},
        {{"update", "DB", "--key", "2", "MARY", "BOGUS=1"}, 2, "", "toldb: DB: unknown field \"BOGUS\"\n"},
        {{"update", "DB", "--key", "2", "MARY", "DEPT"}, 2, "", "toldb: update: 'DEPT' is no FIELD=VALUE\n" + usage_u},
        {{"update", "DB", "--key", "2", "MARY"},
         2,
         "",
         "toldb: update: FIELD=VALUE... wanted after the key's values\n" + usage_u},
        // A key value left out takes no assignment for one.
        {{"update", "DB", "--key", "3", "HARBOR", "OFFICE", "DEPT=x"},
         2,
         "",
         "toldb: DB: key 3 has 3 fields (DOMAIN WORKGROUP ID): 3 values wanted before FIELD=VALUE..., 2 given\n" +
             usage_u},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& a : c.args)
            line += a + " ";
        SCOPED_TRACE(line);
        // A database for each case, since the record numbers and kAll hold only for a fresh one.
        NameFile f;
        std::vector<std::string> args = c.args;
        for (std::string& a : args)
            if (a == "DB")
                a = f.db;
        tt::RunResult r = toldb(args);
        auto named = [&](std::string s) {
            // Stepping on by the length of the inserted path keeps the search out of it; a path
            // that itself held "DB" would otherwise be replaced inside itself without end. Going
            // on after the first hit matters for reports of two lines, as for records 4 and 5.
            for (std::size_t at = 0; (at = s.find("DB", at)) != std::string::npos; at += f.db.size())
                s.replace(at, 2, f.db);
            return s;
        };
        EXPECT_EQ(r.exit_code, c.code);
        EXPECT_EQ(r.out, named(c.out));
        EXPECT_EQ(r.err, named(c.err));
        EXPECT_EQ(f.rows(), c.after.empty() ? kAll : c.after);
        f.expect_sound();
    }
}

TEST(ToldbEdit, AChangedKeysEntriesFollowIt) {
    // MARY's mail ID and ID change: finds by the new values find her, finds
    // by the old ones nothing, and each index stays in step.
    NameFile f;
    // One update touches two keys: MAILID is key 2 and ID is the last field of key 3. Both need
    // the old entry gone and the new one in place.
    EXPECT_EQ(toldb({"update", f.db, "--key", "2", "MARY", "MAILID=MLIND", "ID=MARIA"}).exit_code, 0);
    f.expect_sound();
    struct Find {
        std::vector<std::string> key;
        int code;
    };
    const std::vector<Find> finds = {{{"2", "MLIND"}, 0},
                                     {{"2", "MARY"}, 1},
                                     {{"3", "HARBOR", "OFFICE", "MARIA"}, 0},
                                     {{"3", "HARBOR", "OFFICE", "MARY"}, 1}};
    for (const Find& find : finds) {
        // An update serves as the find: it looks the record up by the key's value and exits with 1
        // when nothing matches. Setting NOTES leaves the values looked up here alone, so one find
        // does not disturb the next.
        std::vector<std::string> args = {"update", f.db, "--key"};
        args.insert(args.end(), find.key.begin(), find.key.end());
        args.push_back("NOTES=found");
        tt::RunResult r = toldb(args);
        EXPECT_EQ(r.exit_code, find.code) << find.key[1] << r.err;
    }
    tt::RunResult d = toldb({"dump", f.db, "--key", "2", "--fields", "MAILID,NOTES"});
    // The blanks are the padding of the MAILID column, so this text depends on the width dump
    // gives it. Both words on one row show that the finds reached MARY's record.
    EXPECT_NE(d.out.find("MLIND             found"), std::string::npos) << d.out;
    f.expect_sound();
}

TEST(ToldbEdit, ValuesAreRefusedAsLoadRefusesThem) {
    // The same value as a load line and as FIELD=VALUE (or as the key's
    // value): the same reason, and nothing changed.
    struct Case {
        // Only strings differ between the two: yes on the command line is "yes" in the load line,
        // while numbers and arrays are written alike.
        std::string field, text, json;   // text on the command line, json in the line
        std::string why;
    };
    // The sizes are one past the limit: 27 bytes against 26, eight elements against 7. 1.5 and
    // 70000 are both numbers but fail for different reasons. The three DEPT bytes are the euro
    // sign in UTF-8, which code page 437 lacks.
    const std::vector<Case> cases = {
        {"NAME", std::string(27, 'x'), "\"" + std::string(27, 'x') + "\"", "field \"NAME\": text longer than 26 bytes"},
        {"INBOX", "yes", "\"yes\"", "field \"INBOX\": not an integer"},
        {"INBOX", "1.5", "1.5", "field \"INBOX\": not an integer"},
        {"USERNO", "70000", "70000", "field \"USERNO\": number out of range"},
        {"RIGHTS", "[1,2,3,4,5,6,7,8]", "[1,2,3,4,5,6,7,8]", "field \"RIGHTS\": not an array of at most 7 elements"},
        {"RIGHTS", "1", "1", "field \"RIGHTS\": not an array of at most 7 elements"},
        {"DEPT", "\xe2\x82\xac", "\"\xe2\x82\xac\"", "field \"DEPT\": a character outside code page 437"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field + "=" + c.text);
        NameFile f;
        // For USERNO the line reads {"USERNO":70000}. Load names the input and its line and exits
        // with 1; update and delete name the database and exit with 2. The reason that follows is
        // the same text.
        tt::RunResult load = toldb({"load", f.db}, "{\"" + c.field + "\":" + c.json + "}\n");
        EXPECT_EQ(load.exit_code, 1);
        EXPECT_EQ(load.err, "toldb: standard input:1: " + c.why + "\n");
        // For USERNO this also pins the order of the checks. MARY has 101, so another number that
        // fits the field would be refused with 1 for changing key 0; 70000 is refused for its
        // range before that, with 2.
        tt::RunResult u = toldb({"update", f.db, "--key", "2", "MARY", c.field + "=" + c.text});
        EXPECT_EQ(u.exit_code, 2);
        EXPECT_EQ(u.err, "toldb: " + f.db + ": " + c.why + "\n");
        // USERNO alone makes up key 0, so its text can also be tried as the key's value. The
        // message then says "key 0: " before the reason.
        if (c.field == "USERNO") {
            tt::RunResult d = toldb({"delete", f.db, "--key", "0", c.text});
            EXPECT_EQ(d.exit_code, 2);
            EXPECT_EQ(d.err, "toldb: " + f.db + ": key 0: " + c.why + "\n");
        }
        EXPECT_EQ(f.rows(), kAll);
    }
    // What load takes, update takes: an array field, a real, a text of
    // code page 437.
    NameFile f;
    // Three of the seven elements are given, and the dump shows the other four as 0. Ö is in code
    // page 437, unlike the euro sign above, and comes back as it was given.
    EXPECT_EQ(toldb({"update", f.db, "--key", "2", "MARY", "RIGHTS=[1,0,1]", "DEPT=Ökonomi"}).exit_code, 0);
    tt::RunResult d = toldb({"dump", f.db, "--key", "2"});
    EXPECT_NE(d.out.find("\"RIGHTS\":[1,0,1,0,0,0,0]"), std::string::npos) << d.out;
    EXPECT_NE(d.out.find("\"DEPT\":\"Ökonomi\""), std::string::npos) << d.out;
}

TEST(ToldbEdit, ADatabaseNoLockFileGuardsIsRefusedUnlessUnlocked) {
    const std::string advice = "; nothing deleted. With no program using the directory, ";
    const std::string unlocked = "give --unlocked when no other program uses the database\n";
    for (const char* state : {"no lock file", "not listed", "no byte-range locks"}) {
        SCOPED_TRACE(state);
        const std::string s = state;
        // Only the first state starts without a lock file. The second replaces the one made here,
        // and the third keeps it.
        NameFile f(s != "no lock file");
        const std::string lok = f.dir / "TOLVANE.LOK";
        const std::string init = "(`toldb lock-init " + f.dir.path + "/ NAME...`), or ";
        std::string err;
        tt::RunOptions o;
        o.args = {"delete", f.db, "--key", "0", "101"};
        if (s == "no lock file") {
            err = "there is no lock file " + lok +
                  " beside it, so this change cannot be kept apart from other "
                  "programs' changes" +
                  advice + "make one that lists it " + init + unlocked;
        } else if (s == "not listed") {
            ::unlink(lok.c_str());
            // Made anew for TOLNPATH alone, so a lock file is there but HARBOR is not in it.
            EXPECT_EQ(toldb({"lock-init", f.dir.path, "TOLNPATH"}).exit_code, 0);
            err = "the lock file " + lok +
                  " does not list it, so this change cannot be kept apart from other "
                  "programs' changes" +
                  advice + "remove the lock file and make it again listing it too " + init + unlocked;
        } else {
            // The lock file stays and lists HARBOR; this variable makes toldb report that it has
            // no byte-range locks.
            o.env = {{"TOLVANE_NO_SHARE", "1"}};
            // No advice about lock-init here: the entry exists already, so --unlocked is the only
            // way offered.
            err = "its entry in " + lok +
                  " cannot be locked (no byte-range locks here), so this change cannot be "
                  "kept apart from other programs' changes; nothing deleted. " +
                  unlocked;
        }
        tt::RunResult r = tt::run(tt::bin("toldb"), o);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.err, "toldb: " + f.db + ": " + err);
        EXPECT_EQ(f.rows(), kAll);
        // The same options are used again, so the run with --unlocked meets the same state,
        // environment included, that was refused just before.
        o.args.push_back("--unlocked");
        r = tt::run(tt::bin("toldb"), o);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, f.db + ": record 2 deleted\n");
        EXPECT_EQ(f.rows(), Rows({"100 ADMIN ADMIN", "102 PETER PETER Shipping", "200 T1 TWIN", "201 T2 TWIN"}));
        f.expect_sound();
    }
}

TEST(ToldbEdit, AReportThatCannotBeWrittenFailsTheRunButTheChangeStands) {
    NameFile f;
    tt::RunOptions o;
    o.args = {"delete", f.db, "--key", "0", "101"};
    // Descriptor 1 is standard output, so the line "record 2 deleted" has nowhere to go.
    o.closed_fds = {1};
    tt::RunResult r = tt::run(tt::bin("toldb"), o);
    // Unlike 1 and 2 in the tests above, 3 here does not mean that nothing changed: record 2 is
    // gone, and running the same delete again would find no record.
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(f.rows(), Rows({"100 ADMIN ADMIN", "102 PETER PETER Shipping", "200 T1 TWIN", "201 T2 TWIN"}));
    f.expect_sound();
}

}   // namespace
