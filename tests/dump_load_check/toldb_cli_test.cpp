// toldb's command line and its administrator's subcommands end to end:
// option forms, stat, the dump that carries its dictionary, salvage of
// records with a damaged status byte, the table, progress on a terminal and
// the bash completion.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "db/db.h"
#include "tests/dump_load_check/files.h"
#include "tests/schema/toldb_run.h"

namespace {

const std::string kSource = TOL_SOURCE_DIR;

// The sample installation's Name file with its three users.
std::string sample_names(const tt::TempDir& dir, const std::string& name = "HARBOR") {
    const std::string db = dir / name;
    EXPECT_EQ(toldb({"create", db, kSource + "/sample/names.schema"}).exit_code, 0);
    EXPECT_EQ(toldb({"load", db, kSource + "/sample/users.jsonl"}).exit_code, 0);
    return db;
}

// ---------------------------------------------------------------------------
// The command line

TEST(ToldbCommandLine, OptionFormsEndOfOptionsAndUnknownNames) {
    tt::TempDir dir;
    const std::string db = sample_names(dir);
    // Key 3 (domain, workgroup, ID) puts PETER of DOCKS first.
    const std::string by_name = toldb({"dump", db, "--key", "3"}).out;
    ASSERT_NE(by_name, "");
    ASSERT_NE(by_name, toldb({"dump", db}).out);
    const std::string dump_usage =
        "usage: toldb dump [--key K] [--schema] [--damaged] [--table|--csv [--fields F,...]] NAME\n";
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string out;   // "=" + text: exactly; else a part of it
        std::string err;   // exactly
        std::vector<std::pair<std::string, std::string>> env = {};
    };
    const std::vector<Case> cases = {
        {{"--version"}, 0, "=toldb (TOLVANE installation kit) " TOLVANE_VERSION "\n", ""},
        {{"-V"}, 0, "=toldb (TOLVANE installation kit) " TOLVANE_VERSION "\n", ""},
        {{"-h"}, 0, "toldb stat [--json] NAME", ""},
        {{"--verbose"},
         2,
         "=",
         "toldb: unknown option '--verbose'; options follow the subcommand (toldb --help lists them)\n"},
        {{"-q", "check", db},
         2,
         "=",
         "toldb: unknown option '-q'; options follow the subcommand (toldb --help lists them)\n"},
        {{"Dump", db}, 2, "=", "toldb: unknown subcommand 'Dump'; did you mean 'dump'? (toldb --help lists them)\n"},
        {{"drop\x1b", db}, 2, "=", "toldb: unknown subcommand 'drop\\x1b' (toldb --help lists them)\n"},
        // Options before and after NAME, with their value apart or after "=".
        {{"dump", "--key", "3", db}, 0, "=" + by_name, ""},
        {{"dump", db, "--key", "3"}, 0, "=" + by_name, ""},
        {{"dump", "--key=3", db}, 0, "=" + by_name, ""},
        {{"dump", db, "--key=3"}, 0, "=" + by_name, ""},
        // Abbreviated long options are GNU getopt's.
        {{"dump", db, "--ke=3"}, 0, "=" + by_name, ""},
        // Options after NAME whatever POSIXLY_CORRECT says.
        {{"dump", db, "--key", "3"}, 0, "=" + by_name, "", {{"POSIXLY_CORRECT", "1"}}},
        // "--" ends the options: what follows is an operand.
        {{"dump", "--key", "3", "--", db}, 0, "=" + by_name, ""},
        {{"dump", "--", db, "--key", "3"}, 2, "=", "toldb: dump: too many operands\n" + dump_usage},
        {{"dump", "--", "--key"}, 2, "=", "toldb: '--key' is no database name\n"},
        {{"dump", db, "-k", "1"}, 2, "=", "toldb: dump: unknown option '-k'\n" + dump_usage},
        {{"dump", db, "--key=3", "--key"}, 2, "=", "toldb: dump: option '--key' needs a value\n" + dump_usage},
        {{"dump", db, "--help"}, 0, dump_usage, ""},
        {{"check", "-h"}, 0, "usage: toldb check [-q] [--wait SECONDS] NAME\n", ""},
        // -q and --quiet: nothing changes on a pipe.
        {{"check", "-q", db}, 0, db + ": sound\n", ""},
        {{"check", db, "--quiet", "--wait=5"}, 0, db + ": sound\n", ""},
        {{"reindex", db, "-q"}, 0, "=" + db + ": 3 active records, 12 index entries\n", ""},
        {{"load", "-q", db, "--", "-"}, 0, "=", ""},
        {{"create", dir / "NEW", "-", "-f"}, 0, "=", ""},
        {{"lock-status", "--", dir.path},
         3,
         "=",
         "toldb: cannot read " + dir / "TOLVANE.LOK" + ": No such file or directory\n"},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& a : c.args)
            line += a + " ";
        SCOPED_TRACE(line);
        tt::RunOptions o;
        o.args = c.args;
        o.env = c.env;
        o.input = "reclen 8\n";
        if (c.args[0] == "load")
            o.input = "{\"USERNO\":7}\n";
        tt::RunResult r = tt::run(tt::bin("toldb"), o);
        EXPECT_EQ(r.exit_code, c.code);
        if (c.out.starts_with("="))
            EXPECT_EQ(r.out, c.out.substr(1));
        else
            EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
        EXPECT_EQ(r.err, c.err);
    }
}

// Each subcommand's --help is its own: its usage first, no other
// subcommand's line, its exit codes; toldb --help is the whole overview
// with the exit codes told for each subcommand.
TEST(ToldbCommandLine, EachSubcommandsHelpIsItsOwn) {
    const std::vector<std::string> subs = {"create",  "info",      "stat",        "dump",   "load",   "check",
                                           "reindex", "lock-init", "lock-status", "lock-clear", "backup", "restore"};
    const auto overview = toldb({"--help"});
    EXPECT_EQ(overview.exit_code, 0);
    for (const std::string& sub : subs) {
        SCOPED_TRACE(sub);
        const auto r = toldb({sub, "--help"});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(r.out.starts_with("usage: toldb " + sub + " ")) << r.out;
        EXPECT_NE(r.out.find("\nExit codes: 0 "), std::string::npos) << r.out;
        // No usage line but its own, neither of its form nor of the overview's.
        EXPECT_EQ(r.out.find("\nusage: "), std::string::npos) << r.out;
        for (const std::string& other : subs)
            EXPECT_EQ(r.out.find("\n       toldb " + other + " "), std::string::npos) << other;
        EXPECT_NE(overview.out.find("toldb " + sub + " "), std::string::npos);
    }
    const auto create = toldb({"create", "-h"});
    EXPECT_NE(create.out.find("  key K PART...       key K's fields, by name or number\n"), std::string::npos);
    EXPECT_TRUE(
        create.out.ends_with("Exit codes: 0 done, 1 bad schema, 2 bad command line, 3 SCHEMA cannot be\n"
                             "read, or a file cannot be written or exists already.\n"))
        << create.out;
    EXPECT_NE(overview.out.find("\nExit codes (toldb SUBCOMMAND --help tells each subcommand's in full):\n"
                                "  0  done; check: the database is sound\n"),
              std::string::npos)
        << overview.out;
    for (const char* code : {"\n  1  bad data", "\n  2  a bad command line", "\n  3  a file"})
        EXPECT_NE(overview.out.find(code), std::string::npos) << code;
}

// Every engine code and access-layer status a message can carry comes with
// its words.
TEST(ToldbCommandLine, EngineCodesComeWithTheirWords) {
    for (int code = 1001; code <= 1036; ++code) {
        const bool raised = code != 1020 && code != 1022 && (code < 1030 || code > 1032);
        EXPECT_EQ(dberrwords(code) != nullptr, raised) << code;
    }
    for (int status : {-1, 97, 98, 99})
        EXPECT_NE(dberrwords(status), nullptr) << status;
    EXPECT_EQ(dberrwords(0), nullptr);
    EXPECT_EQ(dberrwords(1037), nullptr);
}

// ---------------------------------------------------------------------------
// stat

TEST(ToldbStat, FiguresOfTheHeadersAndSizes) {
    tt::TempDir dir;
    // The tree of five records: root block 4 over two leaves; block 5 free.
    vf::Tree t;
    t.ix.free_block(5, 0);
    t.ix.slot(127, 5);
    const std::string tree = t.write(dir);
    // A sequential file with record 0 reserved: its chain's head, a partial
    // record and an empty secondary index.
    const std::string seq = vf::make_db(dir, "seq",
                                        "reclen 8\ndataoff 2\norg sequential\nflags 1\n"
                                        "field A type=text length=6\nfield N type=int length=2 offset=4\nkey 1 N\n");
    tt::write_file(seq, vf::rec(8, 2, 'a', vf::le32(2)) + vf::rec(8, 2, 'a', "X") + vf::rec(8, 2, 'd') + "abc");
    const std::string hashed =
        vf::make_db(dir, "hash", "reclen 6\ndataoff 2\norg hashed\nnrecs 100\nfield K type=text length=4\n");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {tree,
         "organisation: indexed\n"
         "record length: 101 bytes, data from byte 1, 1 fields\n"
         "records: 5 (data file 505 bytes; active, deleted and empty alike)\n"
         "index blocks: 6 (index file 3072 bytes)\n"
         "free-block list: head block 5\n"
         "key 0: NAME, entry 104 bytes, root block 4, depth 2, 1 entries in the root\n"},
        {seq,
         "organisation: sequential\n"
         "record length: 8 bytes, data from byte 2, 2 fields\n"
         "records: 2 (data file 27 bytes, 3 bytes of a partial record; active, deleted and empty alike)\n"
         "free-record chain: head record 2\n"
         "index blocks: 2 (index file 1024 bytes)\n"
         "free-block list: empty\n"
         "key 1: N, entry 6 bytes, empty\n"},
        {hashed,
         "organisation: hashed\n"
         "record length: 6 bytes, data from byte 2, 1 fields\n"
         "hash slots: 100\n"
         "records: 0 (data file 0 bytes; active, deleted and empty alike)\n"},
    };
    for (const auto& [db, want] : cases) {
        auto r = toldb({"stat", db});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, "database: " + db + "\n" + want);
        EXPECT_EQ(r.err, "");
    }
    auto r = toldb({"stat", "--json", tree});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out,
              "{\"name\":\"" + tree +
                  "\",\"organisation\":\"indexed\",\"record_length\":101,\"data_offset\":1,\"field_count\":1,"
                  "\"data_file_bytes\":505,\"records\":5,\"partial_record_bytes\":0,\"index_file_bytes\":3072,"
                  "\"index_blocks\":6,\"free_block_list_head\":5,\"keys\":[{\"key\":0,\"fields\":[\"NAME\"],"
                  "\"entry_length\":104,\"entries_per_block\":4,\"root_block\":4,\"depth\":2,\"root_entries\":1}]}\n");
}

TEST(ToldbStat, DamagedOrMissingFiles) {
    tt::TempDir dir;
    vf::Tree t;
    t.ix.slot(0, 9);   // a root beyond the file
    const std::string db = t.write(dir);
    auto r = toldb({"stat", db});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find("key 0: NAME, entry 104 bytes, root block 9, damaged\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "toldb: " + db + ": key 0: its tree is damaged (toldb check)\n");

    tt::write_file(db + ".i", std::string(100, '\0'));
    r = toldb({"stat", db});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err,
              "toldb: " + db + ": the index file is shorter than its two slot blocks (toldb check, toldb reindex)\n");

    r = toldb({"stat", dir / "none"});
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.err, "toldb: cannot read " + dir / "none.d" + ": No such file or directory\n");
    EXPECT_EQ(r.out, "");
}

// ---------------------------------------------------------------------------
// The round trip: a dump with its dictionary, a load that makes the database

TEST(ToldbRoundTrip, DumpWithDictionaryLoadsIntoANewDatabaseByteForByte) {
    tt::TempDir dir;
    const std::string db = sample_names(dir);
    auto first = toldb({"dump", "--schema", db});
    ASSERT_EQ(first.exit_code, 0) << first.err;
    ASSERT_TRUE(first.out.starts_with("{\"_schema\":\"# toldb schema\\nreclen 338\\n")) << first.out;
    tt::write_file(dir / "dump", first.out);

    auto r = toldb({"load", "--create", dir / "COPY", dir / "dump"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(tt::read_file(dir / "COPY.d"), tt::read_file(db + ".d"));
    auto again = toldb({"dump", dir / "COPY", "--schema"});
    EXPECT_EQ(again.exit_code, 0);
    EXPECT_EQ(again.out, first.out);
    EXPECT_EQ(toldb({"check", dir / "COPY"}).exit_code, 0);
    // Plain dump stays as it was: records only.
    EXPECT_EQ(toldb({"dump", db}).out, first.out.substr(first.out.find('\n') + 1));

    // From standard input too.
    r = toldb({"load", "--create", dir / "PIPED"}, first.out);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(toldb({"dump", "--schema", dir / "PIPED"}).out, first.out);
}

TEST(ToldbRoundTrip, DictionaryLineRefusals) {
    tt::TempDir dir;
    const std::string db = sample_names(dir);
    const std::string dump = toldb({"dump", "--schema", db}).out;
    const std::string records = toldb({"dump", db}).out;
    const std::string other =
        toldb({"dump", "--schema", vf::make_db(dir, "other", "reclen 8\nfield A type=text length=6\n")}).out;
    struct Case {
        std::vector<std::string> args;
        std::string input;
        int code;
        std::string err;
    };
    const std::vector<Case> cases = {
        // An existing database is never replaced.
        {{"load", "--create", db}, dump, 3, "toldb: " + db + " already exists\n"},
        {{"load", "--create", dir / "NEW"},
         records,
         1,
         "toldb: standard input:1: no dictionary line; --create needs a dump made with --schema\n"},
        {{"load", "--create", dir / "NEW"},
         "",
         1,
         "toldb: standard input: no dictionary line; --create needs a dump made with --schema\n"},
        {{"load", "--create", dir / "NEW"},
         "{\"_schema\":\"reclen 0\\n\"}\n",
         1,
         "toldb: standard input:1: line 1: reclen must be from 1 to 32767\n"},
        // Without --create the line must be the database's own dictionary.
        {{"load", db},
         other,
         1,
         "toldb: standard input:1: the dump's dictionary is not that of " + db + " (toldb info shows it)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        auto r = toldb(c.args, c.input);
        EXPECT_EQ(r.exit_code, c.code);
        EXPECT_EQ(r.err, c.err);
    }
    EXPECT_FALSE(tt::exists(dir / "NEW.d"));
    // Its own dictionary line is skipped: the records load after it.
    const std::string copy = vf::make_db(dir, "copy", tt::read_file(kSource + "/sample/names.schema"));
    auto r = toldb({"load", copy}, dump);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(toldb({"dump", copy}).out, records);
}

// ---------------------------------------------------------------------------
// Salvage of records whose status byte is damaged

TEST(ToldbSalvage, DamagedStatusBytesAreShownNamedAndLoadBack) {
    tt::TempDir dir;
    constexpr char kSchema[] = "reclen 8\ndataoff 2\norg sequential\nfield A type=text length=6\n";
    const std::string db = vf::make_db(dir, "seq", kSchema);
    std::string data = vf::rec(8, 2, 'a', "ONE") + vf::rec(8, 2, '?', "LOST") + vf::rec(8, 2, 'a', "TWO");
    // More damaged records than check lists of any other kind of damage.
    for (int i = 0; i < 25; ++i)
        data += vf::rec(8, 2, static_cast<char>(0x80 + i), "R" + std::to_string(i));
    tt::write_file(db, data);

    auto r = toldb({"dump", db});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "{\"_recno\":1,\"A\":\"ONE\"}\n{\"_recno\":3,\"A\":\"TWO\"}\n");
    EXPECT_EQ(r.err, "toldb: " + db + ": 26 records with a damaged status byte left out (dump --damaged shows them)\n");

    r = toldb({"dump", "--damaged", db});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    ASSERT_TRUE(
        r.out.starts_with("{\"_recno\":1,\"A\":\"ONE\"}\n"
                          "{\"_recno\":2,\"_damaged\":\"0x3F\",\"A\":\"LOST\"}\n"
                          "{\"_recno\":3,\"A\":\"TWO\"}\n"
                          "{\"_recno\":4,\"_damaged\":\"0x80\",\"A\":\"R0\"}\n"))
        << r.out;
    EXPECT_TRUE(r.out.ends_with("{\"_recno\":28,\"_damaged\":\"0x98\",\"A\":\"R24\"}\n")) << r.out;
    const std::string salvaged = r.out;

    r = toldb({"check", db});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find("damage: record 2: status byte 0x3F\n"), std::string::npos) << r.out;
    for (int n = 4; n <= 28; ++n)
        EXPECT_NE(r.out.find("damage: record " + std::to_string(n) + ": status byte 0x"), std::string::npos) << n;
    EXPECT_EQ(r.out.find("more"), std::string::npos) << r.out;
    EXPECT_TRUE(r.out.ends_with(db + ": 26 records with a damaged status byte; `toldb dump --damaged " + db +
                                "` shows them\n" + db + ": damage found\n"))
        << r.out;

    // The salvaged lines load back into a new database as active records.
    const std::string fresh = vf::make_db(dir, "fresh", kSchema);
    r = toldb({"load", fresh}, salvaged);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    r = toldb({"dump", fresh});
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("{\"_recno\":2,\"A\":\"LOST\"}\n"), std::string::npos) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 28);
    EXPECT_EQ(toldb({"check", fresh}).exit_code, 0);
}

// ---------------------------------------------------------------------------
// dump --table

TEST(ToldbTable, TheFieldsThatMatterAsADatabaseShellShowsThem) {
    tt::TempDir dir;
    const std::string db = sample_names(dir);
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    const std::vector<Case> cases = {
        // The fields the keys name, in dictionary order.
        {{"dump", "--table", db},
         "USERNO  DOMAIN      WORKGROUP   ID          MAILID            NAME\n"
         "------  ----------  ----------  ----------  ----------------  --------------------------\n"
         "   100  HARBOR      OFFICE      ADMIN       ADMIN             Mail Administrator\n"
         "   101  HARBOR      OFFICE      MARY        MARY              Mary Lindqvist\n"
         "   102  HARBOR      DOCKS       PETER       PETER             Peter Okafor\n"},
        // Columns of one's choice, in key order.
        {{"dump", "--fields=ID,USERNO,DEPT", db, "--key", "3"},
         "ID          USERNO  DEPT\n"
         "----------  ------  -------------------------------\n"
         "PETER          102  Shipping\n"
         "ADMIN          100\n"
         "MARY           101  Accounts\n"},
    };
    for (const Case& c : cases) {
        auto r = toldb(c.args);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
    }

    // Without keys every single value: the array and the byte field are left out.
    const std::string plain =
        vf::make_db(dir, "plain",
                    "reclen 30\ndataoff 1\nfield T type=text length=4\nfield I type=int length=4\n"
                    "field A type=int length=6 count=3\nfield X type=10 length=2\nfield R type=real length=8\n"
                    "field C type=char length=1\n");
    tt::write_file(plain, vf::rec(30, 1, 'a', std::string("\x8E\x01z\0", 4) + vf::le32(-7)));
    auto r = toldb({"dump", "--table", plain});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out,
              "T     I            R                         C\n"
              "----  -----------  ------------------------  -\n"
              "\xC3\x84?z            -7                       0.0\n");

    for (
        const auto& [fields, err] : std::vector<std::pair<std::string, std::string>>{
            {"ID,NONE",
             "no field 'NONE' in the dictionary (a table can show USERNO, KIND, STATE, DOMAIN, WORKGROUP, ID, MAILID, NAME, "
             "RESERVED1, ACTIVE, RESERVED2, INBOX, PHONE, DEPT, TITLE, RESERVED3, NOTES)"},
            {"RIGHTS", "field 'RIGHTS' holds no single text or number for a table"}}) {
        r = toldb({"dump", db, "--fields", fields});
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.err, "toldb: " + db + ": " + err + "\n");
        EXPECT_EQ(r.out, "");
    }
}

// ---------------------------------------------------------------------------
// dump --csv

// RFC 4180 field by field: quoted only where a comma, quote, CR or LF is
// held, quotes doubled; texts as the JSON lines give them (code page 437 in
// UTF-8, control characters kept), numbers as the table shows them.
TEST(ToldbCsv, FieldsQuotedAsTheRfcSays) {
    tt::TempDir dir;
    const std::string db = vf::make_db(dir, "csv",
                                       "reclen 21\ndataoff 1\nfield T type=text length=10\nfield I type=int length=2\n"
                                       "field R type=real length=8\n");
    const std::string nan("\0\0\0\0\0\0\xF8\x7F", 8);
    struct Case {
        std::string text;   // T's bytes
        std::string real;   // R's bytes
        std::string line;   // the CSV line
    };
    const std::vector<Case> cases = {
        {"plain", "", "plain,-7,0.0"},
        {"a,b", "", "\"a,b\",-7,0.0"},
        {"say \"hi\"", "", "\"say \"\"hi\"\"\",-7,0.0"},
        {"\"", "", "\"\"\"\",-7,0.0"},
        {"a\rb", "", "\"a\rb\",-7,0.0"},
        {"a\nb", "", "\"a\nb\",-7,0.0"},
        {" blank ", "", " blank ,-7,0.0"},
        {"\x8Ex\x81;'", "", "\xC3\x84x\xC3\xBC;',-7,0.0"},
        {"\x01\x7F", "", "\x01\x7F,-7,0.0"},
        {"", "", ",-7,0.0"},
        {"x", nan, "x,-7,"},
        {"x", vf::le32(0) + vf::le32(0x3FF80000), "x,-7,1.5"},
    };
    std::string data, want = "T,I,R\r\n";
    for (const Case& c : cases) {
        std::string bytes = c.text;
        bytes.resize(10, '\0');
        bytes += std::string("\xF9\xFF", 2) + c.real;   // I = -7
        data += vf::rec(21, 1, 'a', bytes);
        want += c.line + "\r\n";
    }
    tt::write_file(db, data);
    auto r = toldb({"dump", "--csv", db});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, want);
    // --fields chooses and orders the columns; --key the rows' order.
    r = toldb({"dump", "--csv", "--fields=R,T", db});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("R,T\r\n0.0,plain\r\n0.0,\"a,b\"\r\n")) << r.out;
    const std::string names = sample_names(dir);
    r = toldb({"dump", "--csv", "--fields", "ID,USERNO,DEPT", "--key", "3", names});
    EXPECT_EQ(r.out, "ID,USERNO,DEPT\r\nPETER,102,Shipping\r\nADMIN,100,\r\nMARY,101,Accounts\r\n");
    // The forms that do not go together.
    const std::string usage =
        "usage: toldb dump [--key K] [--schema] [--damaged] [--table|--csv [--fields F,...]] NAME\n";
    for (const auto& [args, err] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"dump", "--csv", "--table", db}, "--table and --csv are two forms of the rows; choose one"},
             {{"dump", "--csv", "--schema", db}, "--schema makes a dump to load; a table is none"},
             {{"dump", "--csv", "--damaged", db}, "--damaged goes with JSON lines in record order only"}}) {
        r = toldb(args);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.err, "toldb: dump: " + err + "\n" + usage);
        EXPECT_EQ(r.out, "");
    }
}

// What a spreadsheet reads: Python's csv module takes the output back, and
// each row holds the values of the same record's JSON line.
TEST(ToldbCsv, ReadBackByPythonsCsvModuleAgreesWithTheJsonLines) {
    if (!tt::exists("/usr/bin/python3"))
        GTEST_SKIP() << "no python3";
    tt::TempDir dir;
    const std::string db = sample_names(dir);
    const std::string more =
        "{\"USERNO\":-5,\"DOMAIN\":\"\u00c4, \\\"Q\\\"\",\"ID\":\"A\\r\\nB\",\"MAILID\":\"x,y\",\"NAME\":\"\\\"\\\"\\n\\u0001\u00e9\"}\n"
        "{\"USERNO\":32767,\"ID\":\"\",\"NAME\":\" a, b \"}\n";
    auto r = toldb({"load", db}, more);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    for (const std::vector<std::string>& pick :
         std::vector<std::vector<std::string>>{{}, {"--fields", "NAME,ID,USERNO,DEPT"}}) {
        std::vector<std::string> args = {"dump", "--csv", db};
        args.insert(args.end(), pick.begin(), pick.end());
        r = toldb(args);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        tt::write_file(dir / "out.csv", r.out);
        tt::write_file(dir / "out.jsonl", toldb({"dump", db}).out);
        tt::RunOptions o;
        o.args = {kSource + "/tests/dump_load_check/csv_readback.py", dir / "out.csv", dir / "out.jsonl"};
        auto p = tt::run("/usr/bin/python3", o);
        EXPECT_EQ(p.exit_code, 0) << p.out << p.err;
        EXPECT_EQ(p.out, "ok 5\n");
    }
}

// ---------------------------------------------------------------------------
// Progress on a terminal

TEST(ToldbProgress, CheckAndReindexOnATerminalOnly) {
    tt::TempDir dir;
    const std::string db = sample_names(dir);
    for (const char* sub : {"check", "reindex"}) {
        SCOPED_TRACE(sub);
        tt::RunOptions o;
        o.args = {sub, db};
        o.env = {{"TERM", "xterm"}};
        auto p = tt::run_pty(tt::bin("toldb"), o, {});
        EXPECT_EQ(p.exit_code, 0);
        // The data file's share, then the line erased before the report.
        EXPECT_NE(p.out.find("\rtoldb: " + db + ": data file 25%, 0 records\033[K"), std::string::npos) << p.out;
        if (std::string(sub) == "check") {
            EXPECT_NE(p.out.find("\rtoldb: " + db + ": key 3 0%, 0 records\033[K"), std::string::npos) << p.out;
            EXPECT_NE(p.out.find("\r\033[Kdata file: 3 active"), std::string::npos) << p.out;
        } else {
            EXPECT_NE(p.out.find("\r\033[K" + db + ": 3 active records"), std::string::npos) << p.out;
        }
        // A dumb terminal: the first line of its own, then the report.
        o.env = {{"TERM", "dumb"}};
        p = tt::run_pty(tt::bin("toldb"), o, {});
        EXPECT_EQ(p.exit_code, 0);
        EXPECT_TRUE(p.out.starts_with("toldb: " + db + ": data file 25%, 0 records\r\n")) << p.out;
        EXPECT_EQ(std::count(p.out.begin(), p.out.end(), '%'), 1) << p.out;
        EXPECT_EQ(p.out.find('\033'), std::string::npos) << p.out;
        o.args = {sub, "-q", db};
        p = tt::run_pty(tt::bin("toldb"), o, {});
        EXPECT_EQ(p.exit_code, 0);
        EXPECT_EQ(p.out.find("\033[K"), std::string::npos) << p.out;
        // Standard error a pipe: nothing but the report.
        auto r = toldb({sub, db});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.err, "");
    }
}

// Typed at the terminal, the input's size is unknown: a count and no share.
TEST(ToldbProgress, LoadFromATerminalCountsWithoutAShare) {
    tt::TempDir dir;
    const std::string db = vf::make_db(dir, "seq", "reclen 8\ndataoff 2\nfield A type=text length=6\n");
    tt::RunOptions o;
    o.args = {"load", db};
    o.env = {{"TERM", "xterm"}};
    auto p = tt::run_pty(tt::bin("toldb"), o, {{"", "{\"A\":\"x\"}\n{\"A\":\"y\"}\n\x04"}});
    EXPECT_EQ(p.exit_code, 0);
    EXPECT_NE(p.out.find("\rtoldb: " + db + ": loading, 2 records\033[K\r\n"), std::string::npos) << p.out;
    EXPECT_EQ(p.out.find('%'), std::string::npos) << p.out;
}

// A terminal that cannot erase a line (TERM dumb, empty) gets lines of their
// own without escapes, the final count once; others a line rewritten in
// place. Counts agree with their number. The bytes are those of a run that
// takes less than 200 ms: the first batch of a load is one line.
TEST(ToldbProgress, PlainLinesWhereTheTerminalCannotEraseOne) {
    tt::TempDir dir;
    const std::string db = vf::make_db(dir, "seq", "reclen 8\ndataoff 2\nfield A type=text length=6\n");
    tt::write_file(dir / "one", "{\"A\":\"x\"}\n");
    tt::write_file(dir / "two", "{\"A\":\"x\"}\n{\"A\":\"y\"}\n");
    const std::string l = "toldb: " + db + ": loading ";
    struct Case {
        std::string term, file, want;
    };
    const std::vector<Case> cases = {
        {"dumb", "one", l + "100%, 1 record\r\n"},
        {"", "one", l + "100%, 1 record\r\n"},
        {"dumb", "two", l + "50%, 1 record\r\n" + l + "100%, 2 records\r\n"},
        {"xterm", "one", "\r" + l + "100%, 1 record\033[K\r" + l + "100%, 1 record\033[K\r\n"},
        {"xterm", "two", "\r" + l + "50%, 1 record\033[K\r" + l + "100%, 2 records\033[K\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("TERM=" + c.term + " " + c.file);
        tt::RunOptions o;
        o.args = {"load", db, dir / c.file};
        o.env = {{"TERM", c.term}};
        auto p = tt::run_pty(tt::bin("toldb"), o, {});
        EXPECT_EQ(p.exit_code, 0);
        EXPECT_EQ(p.out, c.want);
    }
}

// ---------------------------------------------------------------------------
// Bash completion

// COMPREPLY of a completion run: the words of the line and the word under
// the cursor, from directory cwd.
std::vector<std::string> complete(const std::vector<std::string>& words, const std::string& cwd) {
    std::string script = "source '" + kSource + "/tools/toldb.bash-completion' || exit 9\nCOMP_WORDS=(";
    for (std::string w : words) {   // each word as typed, in single quotes
        for (std::size_t at = 0; (at = w.find('\'', at)) != std::string::npos; at += 4)
            w.replace(at, 1, "'\\''");
        script += "'" + w + "' ";
    }
    script += ")\nCOMP_CWORD=" + std::to_string(words.size() - 1) +
              "\nCOMP_LINE=\"${COMP_WORDS[*]}\"\nCOMP_POINT=${#COMP_LINE}\n_toldb toldb \"${COMP_WORDS[COMP_CWORD]}\" "
              "\"${COMP_WORDS[COMP_CWORD-1]}\"\nprintf '%s\\n' \"${COMPREPLY[@]}\" | LC_ALL=C sort\n";
    tt::RunOptions o;
    o.args = {"--norc", "--noprofile", "-c", script};
    o.cwd = cwd;
    tt::RunResult r = tt::run("/bin/bash", o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> out;
    for (std::size_t at = 0; at < r.out.size();) {
        std::size_t nl = r.out.find('\n', at);
        if (nl > at)
            out.push_back(r.out.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

// The words of a line, the last under the cursor, and what they complete to.
struct CompletionCase {
    std::vector<std::string> words;
    std::vector<std::string> want;
};

void expect_completions(const std::vector<CompletionCase>& cases, const std::string& cwd) {
    for (const CompletionCase& c : cases) {
        std::string line;
        for (const std::string& w : c.words)
            line += w + " ";
        SCOPED_TRACE(line);
        EXPECT_EQ(complete(c.words, cwd), c.want);
    }
}

TEST(ToldbCompletion, SubcommandsOptionsAndDatabaseNames) {
    tt::TempDir dir;
    sample_names(dir);
    sample_names(dir, "HARBOUR");
    tt::make_dir(dir / "sub");
    tt::write_file(dir / "notes.txt", "");
    const std::vector<CompletionCase> cases = {
        {{"toldb", ""},
         {"--help", "--version", "backup", "check", "create", "delete", "dump", "info", "load", "lock-clear",
          "lock-init", "lock-status", "reindex", "restore", "stat", "update"}},
        {{"toldb", "d"}, {"delete", "dump"}},
        {{"toldb", "lock-"}, {"lock-clear", "lock-init", "lock-status"}},
        {{"toldb", "lock-clear", "-"}, {"--", "--help", "--no-dos"}},
        {{"toldb", "dump", "--"}, {"--", "--csv", "--damaged", "--fields", "--help", "--key", "--schema", "--table"}},
        {{"toldb", "check", "-"}, {"--", "--help", "--quiet", "--wait", "-q"}},
        // Database names: a dictionary NAME.d beside them, and directories.
        {{"toldb", "dump", "HAR"}, {"HARBOR", "HARBOUR"}},
        {{"toldb", "stat", "--json", ""}, {"HARBOR", "HARBOUR", "sub/"}},
        {{"toldb", "check", "-q", "HARBOU"}, {"HARBOUR"}},
        {{"toldb", "check", "HARBOR", ""}, {}},
        {{"toldb", "dump", "--key", "0", "H"}, {"HARBOR", "HARBOUR"}},
        {{"toldb", "dump", "--", "H"}, {"HARBOR", "HARBOUR"}},
        {{"toldb", "load", "HARBOR", "no"}, {"notes.txt"}},
        {{"toldb", "dump", "--key", ""}, {}},
        {{"toldb", "lock-status", "s"}, {"sub/"}},
        {{"toldb", "Dump", ""}, {}},
        {{"toldb", "delete", "-"}, {"--", "--all", "--help", "--key", "--unlocked"}},
        {{"toldb", "update", "--key", ""}, {}},
        {{"toldb", "update", "--key", "0", "HARBOU"}, {"HARBOUR"}},
        {{"toldb", "delete", "HARBOR", "--key", "0", "H"}, {}},
    };
    expect_completions(cases, dir.path);
}

// Names with blanks and shell characters come quoted as the shell reads
// them back (or as they stand inside a quote the word opened), and typed
// quoted they are read as the shell reads them; --key and --fields complete
// the dictionary's keys and fields of the database on the line, lock-init
// the databases of its directory.
TEST(ToldbCompletion, QuotedNamesKeysFieldsAndLockInitNames) {
    tt::TempDir dir;
    sample_names(dir);
    constexpr char kSchema[] = "reclen 8\nfield A type=text length=3\nfield B type=int length=2\nkey 0 A\nkey 4 B\n";
    for (const char* name : {"my db", "it's", "x&y"})
        vf::make_db(dir, name, kSchema);
    tt::make_dir(dir / "sub dir");
    vf::make_db(dir, "sub dir/INNER", kSchema);
    tt::write_file(dir / "sub dir/NOTDB", "");
    const std::string toldb_bin = tt::bin("toldb");   // the line's own toldb lists keys and fields
    const std::vector<CompletionCase> cases = {
        {{"toldb", "dump", "my"}, {"my\\ db"}},
        {{"toldb", "dump", "my\\ "}, {"my\\ db"}},
        {{"toldb", "dump", "'my "}, {"my db"}},
        {{"toldb", "dump", "\"my"}, {"my db"}},
        {{"toldb", "dump", "it"}, {"it\\'s"}},
        {{"toldb", "dump", "it\\'"}, {"it\\'s"}},
        {{"toldb", "dump", "x"}, {"x\\&y"}},
        {{"toldb", "stat", "sub"}, {"sub\\ dir/"}},
        {{"toldb", "stat", "sub\\ dir/"}, {"sub\\ dir/INNER"}},
        // Keys and fields of the database named before the option or after it.
        {{toldb_bin, "dump", "HARBOR", "--key", ""}, {"0", "1", "2", "3"}},
        {{toldb_bin, "dump", "--table", "my\\ db", "--key", ""}, {"0", "4"}},
        {{toldb_bin, "dump", "'it'\\''s'", "--key", "4"}, {"4"}},
        {{toldb_bin, "dump", "HARBOR", "--key", "=", ""}, {"0", "1", "2", "3"}},
        {{toldb_bin, "dump", "HARBOR", "--fields", "MA"}, {"MAILID"}},
        {{toldb_bin, "dump", "HARBOR", "--fields", "R"},
         {"RESERVED1", "RESERVED2", "RESERVED3"}},   // not the array RIGHTS
        {{toldb_bin, "dump", "HARBOR", "--fields", "ID,W"}, {"ID,WORKGROUP"}},
        {{toldb_bin, "dump", "x\\&y", "--fields", ""}, {"A", "B"}},
        {{toldb_bin, "dump", "NONE", "--fields", ""}, {}},
        {{toldb_bin, "dump", "--fields", ""}, {}},
        // lock-init: after DIR, the databases in it by file name.
        {{"toldb", "lock-init", ".", ""}, {"HARBOR", "it\\'s", "my\\ db", "x\\&y"}},
        {{"toldb", "lock-init", ".", "H"}, {"HARBOR"}},
        {{"toldb", "lock-init", "sub\\ dir", ""}, {"INNER"}},
        {{"toldb", "lock-init", "sub", ""}, {}},
    };
    expect_completions(cases, dir.path);
}

}   // namespace
