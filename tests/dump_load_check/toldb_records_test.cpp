// toldb dump, load and check end to end: exact output and exit codes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "dos/dos.h"
#include "tests/schema/toldb_run.h"
#include "tests/dump_load_check/files.h"

namespace {


// ---------------------------------------------------------------------------
// check

TEST(ToldbCheck, SoundDatabase) {
    // An unchanged vf::Tree is a sound database: records 1 to 5 hold the values A to E, leaf block
    // 2 has the entries A and B, leaf block 3 has D and E, and root block 4 has C between them.
    // The index tests that take a Tree start from this shape and then spoil a part of it.
    tt::TempDir dir;
    std::string db = vf::Tree().write(dir);
    auto r = toldb({"check", db});
    EXPECT_EQ(r.exit_code, 0);
    // The index counts follow from the tree: two slot blocks at the front and node blocks 2 to 4
    // make 5 blocks, 3 of them in key 0, and depth 2 is the root plus one level of leaves. The
    // output is compared whole, so a stray damage line would fail the test too.
    EXPECT_EQ(r.out, "data file: 5 active, 0 deleted, 0 empty records\n"
                     "key 0: 5 entries in 3 blocks, depth 2\n"
                     "index file: 5 blocks, 0 free, 0 leaked\n" +
                         db + ": sound\n");
    EXPECT_EQ(r.err, "");
}

// A case changes the tree in memory before it is written, so the files hold just that change. One
// change can lead to several findings: cutting leaf 2 down to one entry loses record 2 and also
// leaves the block below its minimum of two entries. The test therefore searches the output for
// one line instead of comparing all of it.
TEST(ToldbCheck, ReportsEachKindOfDamage) {
    using vf::Tree;
    struct Case {
        const char* what;
        std::function<void(Tree&)> damage;
        std::string first_damage;
    };
    // Two cases depend on the block layout. A used count of 3 is within the 4 entries a block can
    // hold, so it passes the range check, and the damage shows when pointer 2 of the root reads as
    // 0. Block 5 is marked free, but slot 127, the head of the free-block list, is not set to it,
    // so nothing leads there.
    const std::vector<Case> cases = {
        {"swapped entry", [](Tree& t) { t.ix.node(3, {t.e(5, "E"), t.e(4, "D")}); },
         "damage: key 0: entry for record 4 is out of order after the entry for record 5\n"},
        {"wrong used", [](Tree& t) { t.ix.set_used(4, 3); }, "damage: key 0: block 4: pointer 2 is 0 in an inner node\n"},
        {"cycle", [](Tree& t) { t.ix.node(4, {t.e(3, "C")}, {4, 3}); },
         "damage: key 0: block 4 (from block 4 pointer 0) is reached twice, already in key 0\n"},
        {"leaked block", [](Tree& t) { t.ix.free_block(5, 0); },
         "damage: index file: block 5 is leaked (no tree or free list reaches it)\n"},
        {"missing entry", [](Tree& t) { t.ix.node(2, {t.e(1, "A")}); t.ix.node(4, {t.e(3, "C")}, {2, 3}); },
         "damage: key 0: active record 2 has no entry\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tt::TempDir dir;
        Tree t;
        c.damage(t);
        std::string db = t.write(dir);
        auto r = toldb({"check", db});
        // Exit code 1 says the check ran and found damage. A wrong command line or a database that
        // cannot be opened gives 2 instead, so scripts can tell the two apart.
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(r.out.find(c.first_damage), std::string::npos) << r.out;
        // The closing line offers a reindex because these cases damage the index alone. For the
        // broken chain in the next test, which lies in the data file, the line ends after "damage
        // found".
        EXPECT_TRUE(r.out.ends_with(db + ": damage found; `toldb reindex " + db + "` repairs it\n")) << r.out;
    }
}

TEST(ToldbCheck, MissingEntryAndBrokenChainExactly) {
    tt::TempDir dir;
    vf::Tree t;
    // Record 6 is added to the data without an entry, so the data file counts 6 active records
    // while the index still counts 5 entries.
    t.recs.push_back(vf::rec(101, 1, 'a', "F"));
    std::string db = t.write(dir);
    auto r = toldb({"check", db});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "data file: 6 active, 0 deleted, 0 empty records\n"
                     "key 0: 5 entries in 3 blocks, depth 2\n"
                     "index file: 5 blocks, 0 free, 0 leaked\n"
                     "damage: key 0: active record 6 has no entry\n" +
                         db + ": damage found; `toldb reindex " + db + "` repairs it\n");

    std::string seq = vf::make_db(dir, "chain", "reclen 8\ndataoff 2\norg sequential\nflags 1\nfield A type=text length=6\n");
    // With flags 1, record 0 is the anchor of the free-record chain, and its first four data bytes
    // name the first free record. Here the anchor names record 2, and record 2 names itself, so
    // the walk comes back to record 2 from record 2.
    tt::write_file(seq, vf::rec(8, 2, 'a', vf::le32(2)) + vf::rec(8, 2, 'a', "X") + vf::rec(8, 2, 'd', vf::le32(2)));
    r = toldb({"check", seq});
    EXPECT_EQ(r.exit_code, 1);
    // The anchor has status 'a' too but is not counted as active; the 1 active record is record 1.
    // The chain counts 1 record, as the repeat is not counted again.
    EXPECT_EQ(r.out, "data file: 1 active, 1 deleted, 0 empty records\n"
                     "free-record chain: 1 records\n"
                     "damage: free-record chain: cycle, record 2 reached again from record 2\n" +
                         seq + ": damage found\n");
}

TEST(ToldbCheck, UsageAndUnopenableDatabase) {
    tt::TempDir dir;
    const std::string usage = "usage: toldb check [-q] [--wait SECONDS] NAME\n";
    // The range-for keeps the temporary vector alive for the whole loop, so the references args
    // and why stay valid. The last two rows cover both spellings of an option value, as a separate
    // argument and after an equals sign, and the very last also has the option after the name.
    for (const auto& [args, why] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"check"}, "NAME wanted"},
             {{"check", "a", "b"}, "too many operands"},
             {{"check", "-x"}, "unknown option '-x'"},
             {{"check", "--wait", "x", "a"}, "--wait takes seconds from 0 to 86400, not 'x'"},
             {{"check", "a", "--wait=-1"}, "--wait takes seconds from 0 to 86400, not '-1'"}}) {
        auto r = toldb(args);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.err, "toldb: check: " + why + "\n" + usage);
        EXPECT_EQ(r.out, "");
    }
    auto r = toldb({"check", dir / "none"});
    EXPECT_EQ(r.exit_code, 2);
    // The / operator binds tighter than +, so each path is put together before it joins the text.
    // With no file there at all, the dictionary NAME.d is the one named in the message.
    EXPECT_EQ(r.err, "toldb: cannot check " + dir / "none" + ": dictionary " + dir / "none.d" +
                         ": No such file or directory\n");
    EXPECT_EQ(r.out, "");
}

TEST(Toldb, HelpOfEachSubcommand) {
    for (const char* sub : {"create", "info", "dump", "load", "check", "reindex"}) {
        SCOPED_TRACE(sub);
        auto r = toldb({sub, "--help"});
        EXPECT_EQ(r.exit_code, 0);
        const std::string s = sub;
        // This is the part that differs between the subcommands; info falls through to the empty
        // string, so its line must begin "usage: toldb info NAME". A change of options has to be
        // made here and also in the usage strings that the tests of check, dump, load and reindex
        // spell out on their own.
        std::string usage = "usage: toldb " + s +
                            (s == "create"    ? " [-f]"
                             : s == "load"    ? " [-q] [--exclusive] [--create] [--unique K,...] [--dry-run]"
                             : s == "check"   ? " [-q] [--wait SECONDS]"
                             : s == "reindex" ? " [-q]"
                             : s == "dump"    ? " [--key K] [--schema] [--damaged] [--table|--csv [--fields F,...]]"
                                              : "");
        // Comparing just the start leaves room for what may follow NAME, such as the [FILE|-] of
        // load.
        EXPECT_TRUE(r.out.starts_with(usage + " NAME")) << r.out;
        EXPECT_NE(r.out.find("Exit codes:"), std::string::npos);
        EXPECT_EQ(r.err, "");
    }
    auto r = toldb({"--help"});
    EXPECT_NE(r.out.find("toldb dump [--key K]"), std::string::npos);
}

// ---------------------------------------------------------------------------
// reindex

TEST(ToldbReindex, RebuildsTheIndexBesideItAndRenamesItIntoPlace) {
    tt::TempDir dir;
    vf::Tree t;
    t.ix.node(2, {t.e(1, "A")});   // entries of records 2 and 3 lost
    t.ix.node(4, {t.e(3, "C")}, {2, 3});
    std::string db = t.write(dir);
    // The damaged index is kept for two uses: to put the same starting state back before each
    // round, and to tell afterwards whether NAME.i was replaced.
    const std::string old_index = tt::read_file(db + ".i");
    struct Case {
        const char* what;
        std::function<void()> before;   // what lies at NAME.i.new
        int exit_code;
    };
    // An ASSERT inside a lambda returns from that lambda alone. If the link or the directory could
    // not be made, the failure is recorded and the loop still goes on to the reindex.
    const std::vector<Case> cases = {
        {"nothing", [] {}, 0},
        {"a file left by an interrupted rebuild", [&] { tt::write_file(db + ".i.new", "stale"); }, 0},
        {"a symbolic link: removed, not followed",
         [&] {
             // The target gets known contents, so that the comparison after the loop can tell a
             // removed link from one that was written through.
             tt::write_file(dir / "target", "keep");
             ASSERT_EQ(::symlink((dir / "target").c_str(), (db + ".i.new").c_str()), 0);
         },
         0},
        {"a directory: the rebuild fails, the index stays", [&] { ASSERT_EQ(::mkdir((db + ".i.new").c_str(), 0777), 0); }, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A successful round leaves a sound index in place. Without putting the damaged one back,
        // the next round would have nothing to repair, and the comparison with old_index would
        // hold even if reindex did nothing.
        tt::write_file(db + ".i", old_index);
        c.before();
        auto r = toldb({"reindex", db});
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        if (c.exit_code == 0) {
            EXPECT_EQ(r.out, db + ": 5 active records, 5 index entries\n");
            EXPECT_EQ(toldb({"check", db}).exit_code, 0);
            EXPECT_NE(tt::read_file(db + ".i"), old_index);
            // After the rename the working name must be gone. A nonzero result from dos_exists is
            // its answer for a name that is not there.
            EXPECT_NE(dos_exists(db + ".i.new"), 0);
        } else {
            // Something at NAME.i.new that cannot be removed stops the rebuild before NAME.i is
            // touched, so the old index must still be there byte for byte, damage included. The
            // rmdir below then clears the name.
            EXPECT_NE(r.err.find("toldb: cannot reindex " + db + ": cannot remove " + db + ".i.new"), std::string::npos) << r.err;
            EXPECT_EQ(tt::read_file(db + ".i"), old_index);
            ::rmdir((db + ".i.new").c_str());
        }
    }
    EXPECT_EQ(tt::read_file(dir / "target"), "keep");
}

// A database without an index has nothing to rebuild, but its count of
// active records is still the data file's.
TEST(ToldbReindex, DatabaseWithoutAnIndexCountsItsRecords) {
    tt::TempDir dir;
    const std::string db = dir / "plain";
    // The second argument of toldb is the text for standard input, and the operand - makes create
    // and load read it. The schema has no key line, so the database gets no index.
    ASSERT_EQ(toldb({"create", db, "-"}, "reclen 16\nfield A type=text length=9\n").exit_code, 0);
    ASSERT_EQ(toldb({"load", db, "-"}, "{\"A\":\"x\"}\n{\"A\":\"y\"}\n{\"A\":\"z\"}\n").exit_code, 0);
    auto r = toldb({"reindex", db});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, db + ": 3 active records, 0 index entries\n");
    // Reindex must not leave an index file beside a database that has no keys to put in it.
    EXPECT_NE(dos_exists(db + ".i"), 0);
}

TEST(ToldbReindex, UsageAndUnopenableDatabase) {
    tt::TempDir dir;
    for (const auto& [args, why] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"reindex"}, "NAME wanted"}, {{"reindex", "a", "b"}, "too many operands"}, {{"reindex", "-x"}, "unknown option '-x'"}}) {
        auto r = toldb(args);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.err, "toldb: reindex: " + why + "\nusage: toldb reindex [-q] NAME\n");
    }
    auto r = toldb({"reindex", dir / "none"});
    // A database that cannot be opened gives 2, unlike the 1 of a rebuild that began and failed in
    // the test above.
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
}

// ---------------------------------------------------------------------------
// dump and load

// One field of each kind; the data area is 37 bytes from offset 1.
constexpr char kKinds[] =
    "reclen 38\ndataoff 1\norg sequential\n"
    "field T type=text length=6\nfield I type=int length=2\nfield L type=int length=4\n"
    "field R type=real length=8\nfield F type=real length=4\nfield A type=int length=6 count=3\n"
    "field C type=char length=1\nfield S type=string length=4\nfield X type=10 length=2\n";

// Builds the data area in the field order of kKinds: T 6 bytes, I 2, L 4, R 8, F 4, A 6, C 1, S 4
// and X 2, which adds up to 37. The caller chooses the first five; the others are fixed as A = 1,
// -1, 0, C = x, S = ab and X = 1, 2. A change of a width in kKinds has to be made here too, or the
// later fields shift.
std::string kinds_data(const std::string& t, std::int16_t i, std::int32_t l, double r, float f) {
    std::string d = t;
    // Fills the text up to its field width with NULs. A text longer than six bytes would be cut
    // here without a word.
    d.resize(6, '\0');
    std::string v(2, '\0');
    // The cast to unsigned keeps the bit pattern of a negative number: -2 becomes 0xFFFE and is
    // stored as the bytes FE FF.
    put_le16(reinterpret_cast<unsigned char*>(v.data()), static_cast<std::uint16_t>(i));
    d += v + vf::le32(l);
    std::uint64_t rb;
    // memcpy copies the bits of the double without breaking the aliasing rules. The low half is
    // written first, so 2.5, which is 0x4004000000000000, becomes six zero bytes followed by 04
    // 40.
    std::memcpy(&rb, &r, 8);
    d += vf::le32(static_cast<std::int32_t>(rb)) + vf::le32(static_cast<std::int32_t>(rb >> 32));
    std::uint32_t fb;
    std::memcpy(&fb, &f, 4);
    d += vf::le32(static_cast<std::int32_t>(fb));
    // The lengths 6 and 4 are given because these literals contain NULs, at which a string built
    // from a plain char pointer would end. The first six bytes are the 16-bit elements 1, -1 and
    // 0.
    d += std::string("\1\0\xFF\xFF\0\0", 6) + "x" + std::string("ab\0\0", 4) + "\1\2";
    return d;
}

TEST(ToldbDump, RecordOrderAndValueForms) {
    tt::TempDir dir;
    std::string db = vf::make_db(dir, "kinds", kKinds);
    // The literal is split after \x8E because b is a hex digit and would otherwise be read as part
    // of the escape. The four records are a full one, a deleted one, one whose data is all zero,
    // and one whose real field is not a number.
    tt::write_file(db, vf::rec(38, 1, 'a', kinds_data("\x8E" "b", -2, 100000, 2.5, 0.25)) + vf::rec(38, 1, 'd') +
                           vf::rec(38, 1, 'a') + vf::rec(38, 1, 'a', kinds_data("", 0, 0, NAN, 0)));
    auto r = toldb({"dump", db});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Record 2 is deleted and left out, and the later records keep their numbers. Byte 0x8E of
    // code page 437 comes out as the two UTF-8 bytes C3 84. Reals show a decimal point even when
    // zero, text ends at its first NUL, and NaN becomes null since JSON has no way to write it.
    EXPECT_EQ(r.out,
              "{\"_recno\":1,\"T\":\"\xC3\x84" "b\",\"I\":-2,\"L\":100000,\"R\":2.5,\"F\":0.25,\"A\":[1,-1,0],"
              "\"C\":\"x\",\"S\":\"ab\",\"X\":[1,2]}\n"
              "{\"_recno\":3,\"T\":\"\",\"I\":0,\"L\":0,\"R\":0.0,\"F\":0.0,\"A\":[0,0,0],\"C\":\"\",\"S\":\"\",\"X\":[0,0]}\n"
              "{\"_recno\":4,\"T\":\"\",\"I\":0,\"L\":0,\"R\":null,\"F\":0.0,\"A\":[1,-1,0],\"C\":\"x\",\"S\":\"ab\","
              "\"X\":[1,2]}\n");
    EXPECT_EQ(r.err, "");
}

TEST(ToldbDump, UsageAndErrors) {
    tt::TempDir dir;
    std::string db = vf::make_db(dir, "kinds", kKinds);
    const std::string usage = "usage: toldb dump [--key K] [--schema] [--damaged] [--table|--csv [--fields F,...]] NAME\n";
    // The key number is read strictly: a leading space, a sign and a word are all refused. So is
    // 127, whose root slot is the head of the free-block list. The refusals in this table print
    // the usage line, unlike the errors tested after it.
    for (const auto& [args, why] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"dump"}, "NAME wanted"},
             {{"dump", db, "--key"}, "option '--key' needs a value"},
             {{"dump", db, "--key", "x"}, "--key takes a key number of this database (it has no keys), not 'x'"},
             {{"dump", db, "--key", "-1"}, "--key takes a key number of this database (it has no keys), not '-1'"},
             {{"dump", db, "--key=127"}, "--key takes a key number of this database (it has no keys), not '127'"},
             {{"dump", db, "--key", " 1"}, "--key takes a key number of this database (it has no keys), not ' 1'"},
             {{"dump", db, "extra"}, "too many operands"},
             {{"dump", db, "--table", "--schema"}, "--schema makes a dump to load; a table is none"},
             {{"dump", db, "--damaged", "--key", "0"}, "--damaged goes with JSON lines in record order only"},
             {{"dump", db, "--damaged", "--fields", "T"}, "--damaged goes with JSON lines in record order only"}}) {
        auto r = toldb(args);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.err, "toldb: dump: " + why + "\n" + usage);
    }
    auto r = toldb({"dump", dir / "none"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "toldb: " + dir / "none" + ": cannot open (error 1002, a file cannot be found, opened or reached: No such file or directory)\n");
    // A sequential file without secondary keys has no index to walk.
    r = toldb({"dump", db, "--key", "1"});
    // 1 is well formed as a key number, so it passes the argument check and fails later, when the
    // walk finds no index. That gives the same exit code 2 but an engine error and no usage line.
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "toldb: " + db + ": key 1 (error 1027, the database has no index)\n");
}

TEST(ToldbLoad, RoundTripThroughDump) {
    tt::TempDir dir;
    std::string from = vf::make_db(dir, "from", kKinds);
    // Both records are active, so the record numbers have no gaps and the loaded file can be
    // compared with the source byte for byte. The second record is all zero, which checks that
    // empty values come back as zero bytes.
    tt::write_file(from, vf::rec(38, 1, 'a', kinds_data("\x8E" "b", -2, 100000, 2.5, 0.25)) + vf::rec(38, 1, 'a'));
    auto dumped = toldb({"dump", from});
    ASSERT_EQ(dumped.exit_code, 0);
    std::string to = vf::make_db(dir, "to", kKinds);
    // The dumped lines carry _recno, which is no field of the schema, and load has to accept it
    // all the same for a dump to be loadable as it stands.
    tt::write_file(dir / "in.jsonl", dumped.out);
    auto r = toldb({"load", to, dir / "in.jsonl"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    // Equal bytes show that load undoes what dump did: UTF-8 goes back to code page 437, the NUL
    // padding returns, and the reals keep their bits.
    EXPECT_EQ(tt::read_file(to), tt::read_file(from));
    // Standard input, with a blank line and a line without its newline.
    std::string again = vf::make_db(dir, "again", kKinds);
    // With no file operand, load reads standard input. The blank line uses up no record number, so
    // the second object becomes record 2, and fields that a line does not name are stored as zero.
    r = toldb({"load", again}, "{\"T\":\"a\"}\n\n{\"I\":7}");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(toldb({"dump", again}).out,
              "{\"_recno\":1,\"T\":\"a\",\"I\":0,\"L\":0,\"R\":0.0,\"F\":0.0,\"A\":[0,0,0],\"C\":\"\",\"S\":\"\",\"X\":[0,0]}\n"
              "{\"_recno\":2,\"T\":\"\",\"I\":7,\"L\":0,\"R\":0.0,\"F\":0.0,\"A\":[0,0,0],\"C\":\"\",\"S\":\"\",\"X\":[0,0]}\n");
}

TEST(ToldbLoad, RefusesALineThatDoesNotFit) {
    // Several rows sit one step past a limit: seven bytes for a six-byte text, 32768 and -32769
    // for a 16-bit integer, four elements for an array of three, 256 for a byte.
    // 18446744073709551615 is 2^64 - 1, which does not fit a signed 64-bit number either, and
    // 1e300 is a good double but too large for single precision.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"{", "bad JSON"},
        {"[1]", "not a JSON object"},
        {"{\"Q\":1}", "unknown field \"Q\""},
        {"{\"T\":\"abcdefg\"}", "field \"T\": text longer than 6 bytes"},
        {"{\"T\":5}", "field \"T\": not a text"},
        {"{\"T\":\"\xE2\x82\xAC\"}", "field \"T\": a character outside code page 437"},
        {"{\"T\":\"a\\u0000b\"}", "field \"T\": text holds a NUL"},
        {"{\"I\":32768}", "field \"I\": number out of range"},
        {"{\"I\":-32769}", "field \"I\": number out of range"},
        {"{\"L\":18446744073709551615}", "field \"L\": number out of range"},
        {"{\"I\":1.5}", "field \"I\": not an integer"},
        {"{\"R\":\"x\"}", "field \"R\": not a number"},
        {"{\"F\":1e300}", "field \"F\": number out of range"},
        {"{\"A\":[1,2,3,4]}", "field \"A\": not an array of at most 3 elements"},
        {"{\"A\":[1,70000]}", "field \"A\": number out of range"},
        {"{\"X\":[256]}", "field \"X\": not an array of byte values"},
    };
    for (const auto& [line, why] : cases) {
        SCOPED_TRACE(line);
        tt::TempDir dir;
        std::string db = vf::make_db(dir, "kinds", kKinds);
        tt::write_file(dir / "in", "{\"T\":\"first\",\"I\":32767,\"L\":-2147483648}\n\n" + line + "\n{\"T\":\"after\"}\n");
        auto r = toldb({"load", db, dir / "in"});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, "toldb: " + dir / "in" + ":3: " + why + "\n");
        // The record before the refused line stays stored; none after it.
        EXPECT_EQ(toldb({"dump", db}).out,
                  "{\"_recno\":1,\"T\":\"first\",\"I\":32767,\"L\":-2147483648,\"R\":0.0,\"F\":0.0,\"A\":[0,0,0],"
                  "\"C\":\"\",\"S\":\"\",\"X\":[0,0]}\n");
    }
    tt::TempDir dir;
    std::string db = vf::make_db(dir, "kinds", kKinds);
    auto r = toldb({"load", db}, "{\"Q\":1}\n");
    // Input without a file name is called "standard input" in the message, with the line number
    // after it as for a file.
    EXPECT_EQ(r.err, "toldb: standard input:1: unknown field \"Q\"\n");
}

// An integer field is 16-bit at width 2 and otherwise 32-bit (in its first
// four bytes); a field of 1 or 3 bytes holds the signed number those bytes
// hold. Dump shows, and load takes, the value the indexes order by.
TEST(ToldbDump, IntegerFieldsOfOtherWidths) {
    constexpr char kWidths[] =
        "reclen 13\ndataoff 1\norg sequential\n"
        "field B type=int length=1\nfield T type=int length=3\nfield Q type=int length=8\n";
    tt::TempDir dir;
    std::string db = vf::make_db(dir, "widths", kWidths);
    // In record 1, the three bytes 00 00 80 are 0x800000, whose top bit is the sign, so T is
    // -8388608. Q takes its first four bytes, 01 00 00 00, as 1, and the 1 in its last four bytes
    // has no effect. Record 2 has the largest values of B and T, and the smallest of Q.
    tt::write_file(db, vf::rec(13, 1, 'a', std::string("\xFF" "\x00\x00\x80" "\x01\x00\x00\x00\x01\x00\x00\x00", 12)) +
                           vf::rec(13, 1, 'a', std::string("\x7F" "\xFF\xFF\x7F" "\x00\x00\x00\x80\xFF\xFF\xFF\xFF", 12)));
    auto r = toldb({"dump", db});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out,
              "{\"_recno\":1,\"B\":-1,\"T\":-8388608,\"Q\":1}\n"
              "{\"_recno\":2,\"B\":127,\"T\":8388607,\"Q\":-2147483648}\n");

    // The numbers are the first ones outside each range: 128 for one byte, -8388609 for three, and
    // one past either end of 32 bits for Q, although its field is eight bytes wide.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"{\"B\":128}", "field \"B\": number out of range"},
        {"{\"T\":-8388609}", "field \"T\": number out of range"},
        {"{\"Q\":2147483648}", "field \"Q\": number out of range"},
        {"{\"Q\":-2147483649}", "field \"Q\": number out of range"},
    };
    for (const auto& [line, why] : refused) {
        SCOPED_TRACE(line);
        std::string to = vf::make_db(dir, "to", kWidths);
        r = toldb({"load", to}, line + "\n");
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, "toldb: standard input:1: " + why + "\n");
    }
    std::string to = vf::make_db(dir, "to", kWidths);
    r = toldb({"load", to}, "{\"B\":-128,\"T\":-2,\"Q\":-2147483648}\n");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Eight data bytes are given and rec fills the rest with zeros. So the last four bytes of Q
    // must be zero even for a negative number; load does not extend the sign into them.
    EXPECT_EQ(tt::read_file(to), vf::rec(13, 1, 'a', std::string("\x80" "\xFE\xFF\xFF" "\x00\x00\x00\x80", 8)));
}

// A real field is single precision at width 4 and otherwise a double: in
// the first eight bytes of a wider field, as its high-order bytes in a
// narrower one (the indexes compare them so).
TEST(ToldbDump, RealFieldsOfOtherWidths) {
    constexpr char kWidths[] =
        "reclen 17\ndataoff 1\norg sequential\nfield W type=real length=10\nfield N type=real length=6\n";
    tt::TempDir dir;
    std::string db = vf::make_db(dir, "widths", kWidths);
    // 2.5 is 0x4004000000000000; -1.5 is 0xBFF8000000000000.
    tt::write_file(db, vf::rec(17, 1, 'a', std::string("\0\0\0\0\0\0\x04\x40\x77\x77" "\0\0\0\0\xF8\xBF", 16)));
    auto r = toldb({"dump", db});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The bytes 77 77 after the double in W do not change its value. N holds the upper six bytes
    // of -1.5, and the two low bytes that have no room there count as zero.
    EXPECT_EQ(r.out, "{\"_recno\":1,\"W\":2.5,\"N\":-1.5}\n");

    std::string to = vf::make_db(dir, "to", kWidths);
    r = toldb({"load", to}, "{\"W\":2.5,\"N\":-1.5}\n");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Load writes zeros into the two spare bytes of W, where the file above had 77 77, so a stored
    // record does not depend on what was there before.
    EXPECT_EQ(tt::read_file(to), vf::rec(17, 1, 'a', std::string("\0\0\0\0\0\0\x04\x40\0\0" "\0\0\0\0\xF8\xBF", 16)));
    // 0.1 needs all eight bytes of a double.
    to = vf::make_db(dir, "to", kWidths);
    r = toldb({"load", to}, "{\"N\":0.1}\n");
    EXPECT_EQ(r.exit_code, 1);
    // The double nearest to 0.1 is 0x3FB999999999999A. Its low two bytes are not zero, so six
    // bytes would store another number, and load refuses instead of rounding.
    EXPECT_EQ(r.err, "toldb: standard input:1: field \"N\": number not exact in 6 bytes\n");
}

TEST(ToldbLoad, UsageAndErrors) {
    tt::TempDir dir;
    std::string db = vf::make_db(dir, "kinds", kKinds);
    // An argument that starts with a dash is taken as an option even in the place of FILE; a lone
    // - is the exception and means standard input.
    for (const auto& [args, why] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"load"}, "NAME wanted"},
             {{"load", db, "a", "b"}, "too many operands"},
             {{"load", "-x"}, "unknown option '-x'"},
             {{"load", db, "-x"}, "unknown option '-x'"}}) {
        auto r = toldb(args);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.err, "toldb: load: " + why + "\nusage: toldb load [-q] [--exclusive] [--create] [--unique K,...] [--dry-run] NAME [FILE|-]\n");
    }
    auto r = toldb({"load", db, dir / "none"});
    // An input file that cannot be read has its own exit code 3, while a database that cannot be
    // opened gives 2 as in the other subcommands.
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.err, "toldb: cannot read " + dir / "none" + ": No such file or directory\n");
    r = toldb({"load", dir / "none"}, "{}\n");
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "toldb: " + dir / "none" + ": cannot open (error 1002, a file cannot be found, opened or reached: No such file or directory)\n");
}

// A refused line stops a load into an empty database (which goes in bulk,
// its indexes built at the end) as it stops any load: the records before
// it are stored, and indexed by every key, the message and exit code the
// same.
TEST(ToldbLoad, ARefusedLineKeepsTheRecordsBeforeItIndexed) {
    tt::TempDir dir;
    const std::string db = vf::make_db(dir, "db",
                                       "reclen 30\ndataoff 2\norg indexed\nflags 1\n"
                                       "field K type=text length=8\nfield G type=int length=2\nkey 0 K\nkey 1 G K\n");
    std::string input;
    // 37 and 2000 have no common factor, so (i * 37) % 2000 gives each number from 0 to 1999 once,
    // out of order: 0, 37, 74 and so on. The keys are therefore distinct and arrive unsorted, and
    // G splits them into five groups of 400.
    for (int i = 0; i < 2000; ++i)
        input += "{\"K\":\"k" + std::to_string((i * 37) % 2000) + "\",\"G\":" + std::to_string(i % 5) + "}\n";
    auto r = toldb({"load", db}, input + "{\"Q\":1}\n{\"K\":\"after\"}\n");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "toldb: standard input:2001: unknown field \"Q\"\n");
    for (const char* k : {"0", "1"}) {
        auto d = toldb({"dump", "--key", k, db});
        EXPECT_EQ(d.exit_code, 0) << d.err;
        // A dump has one line for each record, so the newlines count the entries that the walk of
        // this key reached. Both keys must lead to all 2000 records.
        EXPECT_EQ(std::count(d.out.begin(), d.out.end(), '\n'), 2000) << "key " << k;
        EXPECT_EQ(d.out.find("after"), std::string::npos);
    }
    auto c = toldb({"check", db});
    EXPECT_EQ(c.exit_code, 0) << c.out;
    // Not empty now: the next load goes the batched way, after the records.
    r = toldb({"load", db}, "{\"K\":\"after\"}\n");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The new record takes number 2001, right after the ones kept from the stopped load; the
    // refused lines used up no number.
    EXPECT_NE(toldb({"dump", db}).out.find("{\"_recno\":2001,\"K\":\"after\""), std::string::npos);
    EXPECT_EQ(toldb({"check", db}).exit_code, 0);
}

TEST(ToldbLoad, HashedFileFullAndDumpedBySlot) {
    // Two slots: the probe limit stops a third record of one key.
    tt::TempDir dir;
    std::string db = vf::make_db(dir, "hash",
                                 "reclen 6\ndataoff 2\norg hashed\nnrecs 2\nprobe linear\n"
                                 "field K type=text length=4\nkey 0 K\n");
    // The three records have the same key and so the same home slot. The first two fill both
    // slots, and the third finds neither free.
    auto r = toldb({"load", db}, "{\"K\":\"A\"}\n{\"K\":\"A\"}\n{\"K\":\"A\"}\n");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "toldb: standard input:3: insert failed (error 1012, the hashed file is full along the probe sequence)\n");
    r = toldb({"dump", db});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "{\"_recno\":1,\"K\":\"A\"}\n{\"_recno\":2,\"K\":\"A\"}\n");
    // A slot beyond the end of the file holds nothing to dump.
    tt::write_file(db, vf::rec(6, 2, 'a', "B"));
    // The file now holds one slot of the two in the schema, and the dump ends cleanly after it
    // without an error for the missing one.
    EXPECT_EQ(toldb({"dump", db}).out, "{\"_recno\":1,\"K\":\"B\"}\n");
}

// Slots beyond the end of the file are empty: the dump stops there instead
// of reading each slot of a large table.
TEST(ToldbDump, HashedTableLargerThanItsFile) {
    tt::TempDir dir;
    std::string db = vf::make_db(dir, "hash",
                                 "reclen 6\ndataoff 2\norg hashed\nnrecs 2000000000\nprobe linear\n"
                                 "field K type=text length=4\nkey 0 K\n");
    tt::write_file(db, vf::rec(6, 2, 0) + vf::rec(6, 2, 'a', "B"));
    tt::RunOptions o;
    o.args = {"dump", db};
    // The tool is run through tt::run here to set a time limit. The schema promises 2000000000
    // slots while the file holds 2, so a dump that went through all of them would run into the
    // limit.
    o.timeout_sec = 5;
    auto r = tt::run(tt::bin("toldb"), o);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "{\"_recno\":2,\"K\":\"B\"}\n");
}

TEST(ToldbDump, EmptyIndex) {
    tt::TempDir dir;
    std::string db = vf::make_db(dir, "tree", vf::kTreeSchema);
    // The index is there but holds no entries, which is a normal end of the walk with no output,
    // unlike the error for a database without an index.
    auto r = toldb({"dump", db, "--key", "0"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

TEST(ToldbDump, DamagedIndexOrRecord) {
    tt::TempDir dir;
    vf::Tree t;
    t.ix.node(4, {t.e(3, "C")}, {2, 9});
    std::string db = t.write(dir);
    auto r = toldb({"dump", db, "--key", "0"});
    EXPECT_EQ(r.exit_code, 1);
    // Nothing is printed, although A, B and C come before the bad pointer in key order and could
    // have been reached.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "toldb: " + db + ": key 0 walk (error 1018, a short read or write, or a damaged index block)\n");
    // A partial last record.
    tt::write_file(db, tt::read_file(db) + "a");
    // The added byte starts a sixth record that cannot be read whole. The dump goes in record
    // order here, so the damaged index plays no part in the error.
    r = toldb({"dump", db});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "toldb: " + db + ": record 6 (error 1018, a short read or write, or a damaged index block)\n");
}

TEST(ToldbLoad, ProgressOnlyOnATerminal) {
    tt::TempDir dir;
    std::string db = vf::make_db(dir, "kinds", kKinds);
    std::string lines;
    for (int i = 0; i < 2500; ++i)
        lines += "{\"I\":" + std::to_string(i) + "}\n";
    tt::write_file(dir / "in", lines);
    tt::RunOptions o;
    o.args = {"load", db, dir / "in"};
    o.env = {{"TERM", "xterm"}};
    auto p = tt::run_pty(tt::bin("toldb"), o, {});
    EXPECT_EQ(p.exit_code, 0);
    // The share of the file read; the last line stays with the count.
    EXPECT_NE(p.out.find("\rtoldb: " + db + ": loading 0%, 1 record\033[K"), std::string::npos) << p.out;
    EXPECT_NE(p.out.find("\rtoldb: " + db + ": loading 100%, 2500 records"), std::string::npos) << p.out;
    // The tool ends the line with a newline, and the terminal driver turns that into \r\n on its
    // way out.
    EXPECT_TRUE(p.out.ends_with("\033[K\r\n")) << p.out;
    // -q: nothing at all.
    o.args = {"load", "-q", db, dir / "in"};
    p = tt::run_pty(tt::bin("toldb"), o, {});
    EXPECT_EQ(p.exit_code, 0);
    EXPECT_EQ(p.out, "");

    std::string db2 = vf::make_db(dir, "kinds2", kKinds);
    // The same load without a terminal must leave standard error empty even though -q is not
    // given.
    auto r = toldb({"load", db2, dir / "in"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
}

// Load through the indexes, then dump in each key's order: the order of an
// in-memory model of each key.
TEST(ToldbLoad, DumpByKeyFollowsTheIndexes) {
    tt::TempDir dir;
    std::string db = vf::make_db(dir, "people",
                                 "reclen 24\ndataoff 2\norg indexed\nflags 1\n"
                                 "field NAME type=text length=8\nfield AGE type=int length=2\nfield CITY type=text length=12\n"
                                 "key 0 NAME\nkey 1 AGE\nkey 2 CITY AGE\n");
    // The seed is fixed and mt19937 gives the same sequence on each platform, so a failure can be
    // repeated with the same 400 rows.
    std::mt19937 rng(5);
    const std::vector<std::string> cities = {"ROME", "OSLO", "LIMA", "BERN"};
    struct Row {
        std::string name, city;
        int age;
    };
    std::vector<Row> rows;
    std::string input;
    for (int i = 0; i < 400; ++i) {
        Row row;
        // Names have one to four letters out of A, B and C, which allows 3 + 9 + 27 + 81 = 120
        // different names. With 400 rows there must be equal ones, so the order among equal keys
        // is tested as well.
        int len = 1 + static_cast<int>(rng() % 4);
        for (int j = 0; j < len; ++j)
            row.name += static_cast<char>('A' + rng() % 3);   // many equal names
        // Ages run from -100 to 99, so an index that compared them as unsigned numbers would put
        // the negative ones last and fail.
        row.age = static_cast<int>(rng() % 200) - 100;
        row.city = cities[rng() % cities.size()];
        rows.push_back(row);
        input += "{\"NAME\":\"" + row.name + "\",\"AGE\":" + std::to_string(row.age) + ",\"CITY\":\"" + row.city + "\"}\n";
    }
    auto r = toldb({"load", db}, input);
    ASSERT_EQ(r.exit_code, 0) << r.err;

    // Record n holds rows[n - 1]; entries of equal key values go by record number.
    std::set<std::tuple<std::string, int>> by_name;
    std::set<std::tuple<int, int>> by_age;
    std::set<std::tuple<std::string, int, int>> by_city;
    // A tuple compares its members from left to right, so putting the record number last gives the
    // order of the index: first by the key's fields, then by record number. It also keeps equal
    // key values apart, which a set would otherwise merge.
    for (int n = 1; n <= static_cast<int>(rows.size()); ++n) {
        const Row& row = rows[static_cast<std::size_t>(n - 1)];
        by_name.insert({row.name, n});
        by_age.insert({row.age, n});
        by_city.insert({row.city, row.age, n});
    }
    // Collects the record numbers in the order of the output. The searched text is 10 characters
    // long, so the number starts at at + 10, stoi stops at the comma after it, and adding 10 moves
    // the next search past this match.
    auto recnos = [](const std::string& out) {
        std::vector<int> v;
        for (std::size_t at = 0; (at = out.find("{\"_recno\":", at)) != std::string::npos; at += 10)
            v.push_back(std::stoi(out.substr(at + 10)));
        return v;
    };
    std::vector<int> want;
    for (const auto& t : by_name)
        want.push_back(std::get<1>(t));
    EXPECT_EQ(recnos(toldb({"dump", db, "--key", "0"}).out), want);
    want.clear();
    for (const auto& t : by_age)
        want.push_back(std::get<1>(t));
    EXPECT_EQ(recnos(toldb({"dump", db, "--key", "1"}).out), want);
    want.clear();
    // The record number is the third member here, after city and age, where the other two sets
    // have it second.
    for (const auto& t : by_city)
        want.push_back(std::get<2>(t));
    auto byc = toldb({"dump", db, "--key", "2"});
    EXPECT_EQ(byc.exit_code, 0);
    EXPECT_EQ(recnos(byc.out), want);

    auto c = toldb({"check", db});
    EXPECT_EQ(c.exit_code, 0) << c.out;
    EXPECT_TRUE(c.out.ends_with(db + ": sound\n")) << c.out;
}

}  // namespace
