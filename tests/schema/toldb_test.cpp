// toldb end to end: create, info, the round trip, bad schemas, usage.
#include <gtest/gtest.h>

#include <string>

#include "tests/common/testutil.h"
#include "tests/schema/toldb_run.h"
#include "tools/schema.h"

namespace {

// Leaves out what the parser must fill in, so that kInfo can show the result. Fields without an
// offset follow the one before: ID takes bytes 0 to 8, so NAME starts at 9, and SCORES after AGE
// at 42. Four elements in 8 bytes give an elemsize of 2. Key 1 is skipped on purpose, and type 9
// has no word of its own.
constexpr char kSchema[] =
    "# Name file\n"
    "reclen 64\n"
    "dataoff 4\n"
    "org indexed\n"
    "flags 1            # record 0 reserved\n"
    "\n"
    "field ID type=text length=9\n"
    "field NAME type=text length=31 info1=7\n"
    "field AGE type=int length=2 offset=40 flags=6\n"
    "field SCORES type=int length=8 count=4\n"
    "field \"TWO WORDS\" type=9 length=2 info2=-1\n"
    "key 0 ID\n"
    "key 2 NAME AGE\n";

// What info must print for kSchema, with the defaults written out and the source's own comments
// gone. nkeys is the highest key number, not a count: nkeys 2 stands for keys 0, 1 and 2, and the
// skipped key 1 is printed without parts. A change to the layout of the output has to be made here
// too.
constexpr char kInfo[] =
    "# toldb schema\n"
    "reclen 64\n"
    "dataoff 4\n"
    "org indexed\n"
    "nrecs 0\n"
    "hashfn 0\n"
    "probe 0\n"
    "flags 1\n"
    "nkeys 2\n"
    "field ID type=text length=9 offset=0 count=1 elemsize=9 flags=0 info1=0 info2=0\n"
    "field NAME type=text length=31 offset=9 count=1 elemsize=31 flags=0 info1=7 info2=0\n"
    "field AGE type=int length=2 offset=40 count=1 elemsize=2 flags=6 info1=0 info2=0\n"
    "field SCORES type=int length=8 offset=42 count=4 elemsize=2 flags=0 info1=0 info2=0\n"
    "field \"TWO WORDS\" type=9 length=2 offset=50 count=1 elemsize=2 flags=0 info1=0 info2=-1\n"
    "key 0 ID\n"
    "key 1\n"
    "key 2 NAME AGE\n";

// Checks the three files create makes against fixed bytes, then reads the dictionary back through
// info. The bytes are spelled out rather than taken from schema::encode, so a mistake shared by
// the encoder and the decoder still shows.
TEST(Toldb, CreateAndInfo) {
    tt::TempDir dir;
    tt::write_file(dir / "s.txt", kSchema);
    auto r = toldb({"create", dir / "NAMES", dir / "s.txt"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(tt::read_file(dir / "NAMES"), "");
    EXPECT_TRUE(tt::exists(dir / "NAMES"));
    // A new index is one block of 1024 zero bytes, while the data file beside it starts empty.
    EXPECT_EQ(tt::read_file(dir / "NAMES.i"), std::string(1024, '\0'));

    // The dictionary, byte for byte: version, header, 5 fields, 3 keys.
    std::string d = tt::read_file(dir / "NAMES.d");
    // 4 bytes of version and header length, the 20-byte header, then 34 bytes for each field and
    // 18 for each key: 4 + 20 + 170 + 54 = 248. The unused key 1 takes its 18 bytes like the
    // others. The test stops here on a wrong size, since the substr calls below count on these
    // offsets.
    ASSERT_EQ(d.size(), 4u + 20 + 5 * 34 + 3 * 18);
    // Numbers are stored low byte first. The escapes without an x are octal, so \24 is the header
    // length 20, while \x40 is the reclen 64. The explicit length is needed because a string built
    // from the bare literal would end at the first NUL.
    EXPECT_EQ(d.substr(0, 24), std::string("\2\0\24\0"
                                           "\0\0\0\0"
                                           "\x40\0"
                                           "\4\0"
                                           "\5\0"
                                           "\0\0"
                                           "\0\0"
                                           "\2\0"
                                           "\5\0"
                                           "\1\0",
                                           24));
    // Field 1 starts at byte 24. Its first word is 32, the bytes that follow it, so the whole
    // entry takes 34. The name fills 16 bytes, padded with zeros.
    EXPECT_EQ(d.substr(24, 34), std::string("\x20\0"
                                            "ID\0\0\0\0\0\0\0\0\0\0\0\0\0\0"
                                            "\0\0"
                                            "\1\0"
                                            "\x09\0"
                                            "\0\0"
                                            "\1\0"
                                            "\x09\0"
                                            "\0\0"
                                            "\0\0",
                                            34));
    EXPECT_EQ(d.substr(24 + 2 * 34 + 30, 2), std::string("\6\0", 2));   // AGE's flag byte
    // The last 18 bytes are key 2: a length word of 16, then room for 8 parts of 2 bytes. Parts
    // are field numbers counted from 1, so NAME and AGE are 2 and 3, and a zero marks an unused
    // part.
    EXPECT_EQ(d.substr(d.size() - 18), std::string("\x10\0"
                                                   "\2\0"
                                                   "\3\0"
                                                   "\0\0\0\0\0\0\0\0\0\0\0\0",
                                                   18));

    // info is given the database's name without the .d, and finds the dictionary itself.
    r = toldb({"info", dir / "NAMES"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, kInfo);
    EXPECT_EQ(r.err, "");
}

// info, then create from what it printed, gives the same dictionary.
TEST(Toldb, RoundTrip) {
    // clang-format off
    const char* schemas[] = {
        kSchema,
        "reclen 30\ndataoff 2\norg hashed\nnrecs 101\nhashfn 2\nprobe quadratic\nflags 1\n"
        "field K type=string length=12\nfield V type=real length=8 elemsize=4 unused=9\nkey 0 K\n",
        "reclen 10\norg 7\nprobe 9\nflags -2\nversion 2\nheader-extra 01 02 03\nheader-extra ff\n"
        "field A type=char length=1\nfield A type=text length=3\nfield 12 type=0 length=0 count=-1 elemsize=-5\n"
        "field \"q\\\"\\\\\\x01\" type=text length=1\n"
        "key 0 1 0 2 -7\nkey 3 3\n",
        "reclen 20\nheader-length 26\nheader-extra aa\n",
        "reclen 20\nheader-length 12\n",
        "reclen 20\nnkeys -1\n",
        "reclen 20\nnkeys 5\n",
        // A field whose stored name is empty (all 16 bytes zero).
        "reclen 20\nfield \"\" type=text length=4\nfield B type=int length=2\nkey 0 1 B\n",
    };
    // clang-format on
    for (const char* s : schemas) {
        tt::TempDir dir;
        schema::Dict d;
        std::string err;
        // parse takes schemas that create would turn down, such as org 7 or a negative nkeys;
        // whether the engine accepts them is left to schema::check. That is why A.d is written
        // here directly and not by create.
        ASSERT_TRUE(schema::parse(s, d, err)) << s << err;
        tt::write_file(dir / "A.d", schema::encode(d));   // some of these the engine refuses
        auto info = toldb({"info", dir / "A"});
        ASSERT_EQ(info.exit_code, 0) << s << info.err;
        // The printed text is used twice: parsed in this process just below, and handed to create
        // as a file further down.
        tt::write_file(dir / "s.txt", info.out);
        schema::Dict again;
        ASSERT_TRUE(schema::parse(info.out, again, err)) << info.out << err;
        // The comparison is between encoded bytes, because the text differs from the source schema
        // once defaults are filled in.
        EXPECT_EQ(schema::encode(again), tt::read_file(dir / "A.d")) << s << info.out;
        // create makes no files for a dictionary that check refuses, so only the accepted ones can
        // go the whole way round.
        if (schema::check(d, err)) {
            auto r = toldb({"create", dir / "B", dir / "s.txt"});
            EXPECT_EQ(r.exit_code, 0) << r.err;
            EXPECT_EQ(tt::read_file(dir / "B.d"), tt::read_file(dir / "A.d")) << s;
        }
    }
}

// A dictionary the engine would refuse can still be inspected: info prints it in full, exits 0 and
// adds the reason as a comment line, which keeps the output a readable schema. Here reclen 8 less
// dataoff 4 leaves 4 bytes of data, and field A wants 5.
TEST(Toldb, InfoSaysWhatTheEngineRefuses) {
    tt::TempDir dir;
    schema::Dict d;
    std::string err;
    ASSERT_TRUE(schema::parse("reclen 8\ndataoff 4\nfield A type=text length=5\n", d, err));
    tt::write_file(dir / "DB.d", schema::encode(d));
    auto r = toldb({"info", dir / "DB"});
    EXPECT_EQ(r.exit_code, 0);
    // Compares from the first field line on, past the header lines. Were there no such line, npos
    // + 1 would wrap to 0 and the whole output would be compared, which fails and shows it. The
    // schema names no key, yet key 0 is printed: nkeys 0 still stands for one key.
    EXPECT_EQ(r.out.substr(r.out.find("\nfield") + 1),
              "field A type=text length=5 offset=0 count=1 elemsize=5 flags=0 info1=0 info2=0\n"
              "key 0\n"
              "# the engine refuses this dictionary: field A: lies outside the record's data area (4 bytes)\n");
}

// The index file depends on more than org: key 0 of the hashed file needs none, key 1 of the
// sequential one does, and an indexed file gets one even without keys.
TEST(Toldb, FilesByOrganisation) {
    struct Case {
        const char* schema;
        bool index;
    } cases[] = {
        {"reclen 8\norg sequential\n", false},
        {"reclen 8\norg hashed\nnrecs 10\nfield A type=text length=4\nkey 0 A\n", false},
        {"reclen 8\norg sequential\nfield A type=text length=4\nkey 1 A\n", true},
        {"reclen 8\norg indexed\n", true},
    };
    for (const Case& c : cases) {
        // Each case needs its own directory, since create without -f refuses a name that already
        // exists.
        tt::TempDir dir;
        auto r = toldb({"create", dir / "DB", "-"}, c.schema);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_TRUE(tt::exists(dir / "DB"));
        EXPECT_EQ(tt::read_file(dir / "DB").size(), 0u);   // a hashed file gets no slots yet
        EXPECT_EQ(tt::exists(dir / "DB.i"), c.index) << c.schema;
    }
}

// The data file alone, with no dictionary beside it, is enough to make create refuse. The refusal
// exits 3 and must leave the contents as they were; with -f the same command empties the file.
TEST(Toldb, ExistingDatabase) {
    tt::TempDir dir;
    tt::write_file(dir / "DB", "data");
    auto r = toldb({"create", dir / "DB", "-"}, "reclen 8\n");
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.err, "toldb: " + (dir / "DB") + " already exists (-f replaces it)\n");
    EXPECT_EQ(tt::read_file(dir / "DB"), "data");
    r = toldb({"create", "-f", dir / "DB", "-"}, "reclen 8\n");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(tt::read_file(dir / "DB"), "");
}

// Each schema has one fault, and the whole message is compared, line number included. The line is
// that of the setting at fault: a hashed file without nrecs is reported at org, one with nrecs 0
// at nrecs. A fault in something never written has no line, as with a missing reclen, or reclen 1
// against the default dataoff.
TEST(Toldb, BadSchemas) {
    // Some limits worked out: reclen 8 with dataoff 2 leaves 6 bytes, and field B, 3 bytes from
    // offset 4, would end at 7. With dataoff 5 only 3 bytes remain, too few for the 4-byte chain.
    // Four elements of 2 bytes need 8, more than field A's length of 4. nkeys 65534 is the same 16
    // bits as -2, and is refused alike.
    struct Case {
        const char* schema;
        const char* message;
    } cases[] = {
        {"reclen 8\nreclne 3\n",
         "line 2: unknown word 'reclne' (version, reclen, dataoff, org, nrecs, hashfn, probe, "
         "flags, nkeys, header-length, header-extra, field, key)"},
        {"dataoff 2\n", "reclen is missing"},
        {"reclen 8\nreclen 9\n", "line 2: reclen given twice"},
        {"reclen x\n", "line 1: reclen must be a number from -32768 to 65535, not 'x'"},
        {"reclen 70000\n", "line 1: reclen must be a number from -32768 to 65535, not '70000'"},
        {"reclen 8 9\n", "line 1: reclen takes one value"},
        {"reclen 8\norg circular\n",
         "line 2: org must be one of sequential, hashed, indexed or a number, not 'circular'"},
        {"reclen 8\nfield A length=2\n", "line 2: field A needs type= and length="},
        {"reclen 8\nfield A type=blob length=2\n",
         "line 2: type must be one of text, int, real, char, string or a number, not 'blob'"},
        {"reclen 8\nfield A type=text length=2 colour=red\n",
         "line 2: unknown field attribute 'colour' (type, length, offset, count, elemsize, flags, info1, info2, unused)"},
        {"reclen 8\nfield A type=text length=2 length=3\n", "line 2: length given twice"},
        {"reclen 8\nfield A type=text 2\n", "line 2: field attributes are written name=value, not '2'"},
        {"reclen 8\nfield A type=text length=2 flags=256\n", "line 2: flags must be a number from 0 to 255, not '256'"},
        {"reclen 8\nfield \"A type=text length=2\n", "line 2: quoted name without its closing \""},
        {"reclen 8\nfield ABCDEFGHIJKLMNOPQ type=text length=2\n",
         "line 2: a field name has at most 16 characters and no NUL"},
        {"reclen 8\n\nkey 0 B\nfield A type=text length=2\n", "line 3: key 0: no field named 'B'"},
        {"reclen 8\nkey 127\n", "line 2: key needs its number, 0 to 126"},
        {"reclen 8\nkey 0\nkey 0\n", "line 3: key 0 given twice (first on line 2)"},
        {"reclen 8\nfield A type=text length=1\nkey 0 A A A A A A A A A\n", "line 3: a key has at most 8 parts"},
        {"reclen 8\nnkeys 1\nkey 2\n", "line 3: key 2 lies beyond nkeys 1"},
        {"reclen 8\nheader-extra 1\n", "line 2: header-extra takes bytes as two hex digits each, not '1'"},
        {"reclen 8\nfield A type=char length=1\nfield A type=char length=1\nkey 0 A\n",
         "line 4: field name 'A' is not unique; give its number"},
        // What the engine would refuse.
        {"reclen 0\n", "line 1: reclen must be from 1 to 32767"},
        {"# big\nreclen 40000\n", "line 2: reclen must be from 1 to 32767"},
        {"reclen 8\ndataoff 9\n", "line 2: dataoff must lie from 1 to reclen (byte 0 of a record is its status)"},
        {"reclen 8\ndataoff 0\n", "line 2: dataoff must lie from 1 to reclen (byte 0 of a record is its status)"},
        {"reclen 1\n", "dataoff must lie from 1 to reclen (byte 0 of a record is its status)"},
        {"reclen 8\norg 7\n", "line 2: org must be sequential (1), hashed (3) or indexed (5)"},
        {"reclen 8\norg 0\n", "line 2: org must be sequential (1), hashed (3) or indexed (5)"},
        {"reclen 8\nnkeys -2\n", "line 2: nkeys must be from 0 to 126"},
        {"reclen 8\nnkeys 65534\n", "line 2: nkeys must be from 0 to 126"},
        {"reclen 8\nnkeys -32768\n", "line 2: nkeys must be from 0 to 126"},
        {"reclen 8\norg hashed\n", "line 2: a hashed file needs nrecs of 1 or more"},
        {"org hashed\nreclen 8\nnrecs 0\n", "line 3: a hashed file needs nrecs of 1 or more"},
        {"reclen 8\nflags 1\ndataoff 5\n",
         "line 2: with flags bit 0, a record needs 4 bytes at dataoff for the free-record chain"},
        {"reclen 8\ndataoff 2\nfield A type=text length=4\nfield B type=text length=3\n",
         "line 4: field B: lies outside the record's data area (6 bytes)"},
        {"reclen 8\nfield A type=text length=4 offset=2 count=2 elemsize=4\n",
         "line 2: field A: its elements lie outside the record's data area"},
        {"reclen 10\nfield A type=text length=4 count=4 elemsize=2 offset=0\nfield B type=text length=8 offset=0\nkey 0 A\n",
         "line 4: key 0: the elements of field A do not fit its length"},
        {"reclen 8\nheader-length 16\nfield A type=text length=4\n",
         "line 2: header-length 16 leaves out header values that are not 0"},
        {"reclen 8\nheader-length 4\n", "line 2: header-length 4 leaves out header values that are not 0"},
        {"reclen 300\nfield A type=text length=246\nkey 0 A\n",
         "line 3: key 0: too long for an index (246 bytes; at most 245 fit two to an index block)"},
        {"reclen 8\nkey 0 3\n", "line 2: key 0: there is no field 3"},
        {"reclen 8\nnkeys 127\n", "line 2: nkeys must be from 0 to 126"},
        {"reclen 8\nversion 1\n", "line 2: version must be 2"},
    };
    for (const Case& c : cases) {
        tt::TempDir dir;
        // The schema comes from standard input, so the messages below name it as "-".
        auto r = toldb({"create", dir / "DB", "-"}, c.schema);
        EXPECT_EQ(r.exit_code, 1) << c.schema;
        EXPECT_EQ(r.err, std::string("toldb: -: ") + c.message + "\n") << c.schema;
        EXPECT_EQ(r.out, "");
        // A refused schema must leave neither file behind, so the check has to come before
        // anything is created.
        EXPECT_FALSE(tt::exists(dir / "DB.d")) << c.schema;
        EXPECT_FALSE(tt::exists(dir / "DB")) << c.schema;
    }
}

// Damages a good dictionary in one place at a time. With two fields and key 0 it has 4 + 20 + 68 +
// 18 = 110 bytes: field 1 starts at 24, field 2 at 58 and the key at 92. The offsets below, and
// the cuts at 10, 40 and 109 bytes, rest on this layout.
TEST(Toldb, DamagedDictionaries) {
    std::string good;
    {
        schema::Dict d;
        std::string err;
        ASSERT_TRUE(schema::parse("reclen 20\nfield A type=text length=4\nfield B type=text length=4\n", d, err));
        good = schema::encode(d);
    }
    std::string name_tail = good;
    name_tail[4 + 20 + 2 + 10] = 'x';   // a byte after the end of field 1's name
    std::string short_field = good;
    // The low byte of field 2's length word, at 58; the high byte is 0 already, so the word reads
    // 30 in place of 32.
    short_field[4 + 20 + 34] = 30;
    std::string negative = good;
    // The number of fields lies 16 bytes into the header. The bytes fe ff, low byte first, make
    // 0xfffe, which is -2 as a signed 16-bit number.
    negative[4 + 16] = '\xfe';
    negative[4 + 17] = '\xff';
    struct Case {
        // A std::string and not a C string, because the dictionary is full of NUL bytes.
        std::string bytes;
        const char* message;
    } cases[] = {
        {good.substr(0, 10), "the dictionary ends inside its header"},
        {good.substr(0, 40), "the dictionary ends inside field 1"},
        {good.substr(0, good.size() - 1), "the dictionary ends inside key 0"},
        {good + "zz", "2 bytes follow the last key"},
        {name_tail, "field 1: bytes after the end of its name"},
        {short_field, "field 2 is stored in 30 bytes, not 32"},
        {negative, "the header gives a negative number of fields (-2)"},
    };
    for (const Case& c : cases) {
        tt::TempDir dir;
        tt::write_file(dir / "DB.d", c.bytes);
        // Only the .d file exists here, and info needs no other. Damaged contents exit 1, unlike a
        // file that cannot be read, which exits 3.
        auto r = toldb({"info", dir / "DB"});
        EXPECT_EQ(r.exit_code, 1) << c.message;
        EXPECT_EQ(r.err, "toldb: " + (dir / "DB") + ".d: " + c.message + "\n");
        EXPECT_EQ(r.out, "");
    }
}

// Separates wrong usage, exit 2, from files that cannot be read or made, exit 3.
TEST(Toldb, UsageAndFiles) {
    tt::TempDir dir;
    auto r = toldb({});
    EXPECT_EQ(r.exit_code, 2);
    // rfind with position 0 can match only at the start, so this asks whether the text begins with
    // the usage line without fixing the rest of it.
    EXPECT_EQ(r.err.rfind("usage: toldb create [-f] NAME SCHEMA", 0), 0u) << r.err;
    const std::string create = "usage: toldb create [-f] NAME SCHEMA\n";
    for (const auto& [args, err] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"create"}, "toldb: create: NAME and SCHEMA wanted\n" + create},
             {{"create", "A"}, "toldb: create: NAME and SCHEMA wanted\n" + create},
             {{"create", "-f", "A"}, "toldb: create: NAME and SCHEMA wanted\n" + create},
             {{"create", "A", "B", "C"}, "toldb: create: too many operands\n" + create},
             {{"info"}, "toldb: info: NAME wanted\nusage: toldb info NAME\n"},
             {{"info", "A", "B"}, "toldb: info: too many operands\nusage: toldb info NAME\n"},
             {{"drop", "A"}, "toldb: unknown subcommand 'drop' (toldb --help lists them)\n"}}) {
        // None of the names given here exist, yet the complaint is about the operands: they are
        // counted before any file is opened.
        r = toldb(args);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.err, err);
        EXPECT_EQ(r.out, "");
    }
    auto help = toldb({"--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_EQ(help.out.rfind("usage: toldb create", 0), 0u);
    EXPECT_NE(help.out.find("field NAME type=T length=N"), std::string::npos);
    EXPECT_EQ(help.err, "");

    r = toldb({"info", dir / "NONE"});
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.err, "toldb: cannot read " + (dir / "NONE") + ".d: No such file or directory\n");
    r = toldb({"create", dir / "DB", dir / "missing.txt"});
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.err, "toldb: cannot read " + (dir / "missing.txt") + ": No such file or directory\n");
    // The schema is good this time, so the failure comes from the missing directory. The message
    // names the database file itself, not its .d.
    r = toldb({"create", dir / "no/DB", "-"}, "reclen 8\n");
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.err, "toldb: cannot create " + (dir / "no/DB") + ": No such file or directory\n");
}

// A drive letter stands for the directory in its TOLVANE_DRIVE_ variable, and the rest of the name
// is matched without regard to case: \DATA finds the existing directory data. The new file keeps
// the case it was given, hence data/NAMES.d.
TEST(Toldb, DriveNames) {
    tt::TempDir dir;
    tt::make_dir(dir / "data");
    tt::RunOptions o;
    o.args = {"create", "F:\\DATA\\NAMES", "-"};
    o.input = "reclen 8\n";
    o.env = {{"TOLVANE_DRIVE_F", dir.path}};
    auto r = tt::run(tt::bin("toldb"), o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(tt::exists(dir / "data/NAMES.d"));
    // The same database under another spelling: small drive letter, forward slashes and small
    // letters must still lead to NAMES. Only the arguments change; the environment set above is
    // still needed to find the drive.
    o.args = {"info", "f:/data/names"};
    r = tt::run(tt::bin("toldb"), o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("reclen 8\n"), std::string::npos);
}

}   // namespace
