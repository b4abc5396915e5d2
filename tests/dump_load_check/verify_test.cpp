// The database verifier on hand-made sound and damaged files.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "db/db.h"
#include "db/reindex.h"
#include "db/verify.h"
#include "tests/dump_load_check/files.h"

namespace {

using Lines = std::vector<std::string>;

using vf::Tree;
using vf::kTreeSchema;

struct TreeCase {
    const char* what;
    std::function<void(Tree&)> damage;
    Lines problems;
};

TEST(Verify, IndexTreeDamage) {
    const std::vector<TreeCase> cases = {
        {"sound", [](Tree&) {}, {}},
        {"swapped entries", [](Tree& t) { t.ix.node(2, {t.e(2, "B"), t.e(1, "A")}); },
         {"key 0: entry for record 1 is out of order after the entry for record 2"}},
        {"separator out of order", [](Tree& t) { t.ix.node(4, {t.e(3, "C")}, {3, 2}); },
         {"key 0: entry for record 3 is out of order after the entry for record 5",
          "key 0: entry for record 1 is out of order after the entry for record 3"}},
        {"used beyond the block", [](Tree& t) { t.ix.set_used(3, 5); },
         {"key 0: block 3: used 5 outside 1..4", "key 0: active record 4 has no entry",
          "key 0: active record 5 has no entry"}},
        {"used 0", [](Tree& t) { t.ix.set_used(2, 0); },
         {"key 0: block 2: used 0 outside 1..4", "key 0: active record 1 has no entry",
          "key 0: active record 2 has no entry"}},
        {"underfull node", [](Tree& t) { t.ix.set_used(3, 1); },
         {"key 0: block 3: 1 entries, fewer than 2", "key 0: active record 5 has no entry"}},
        {"cycle in the tree", [](Tree& t) { t.ix.node(4, {t.e(3, "C")}, {2, 4}); },
         {"key 0: block 4 (from block 4 pointer 1) is reached twice, already in key 0",
          "key 0: active record 4 has no entry", "key 0: active record 5 has no entry",
          "index file: block 3 is leaked (no tree or free list reaches it)"}},
        {"pointer beyond the file", [](Tree& t) { t.ix.node(4, {t.e(3, "C")}, {2, 9}); },
         {"key 0: block 4 pointer 1 points to block 9, outside node blocks 2..4",
          "key 0: active record 4 has no entry", "key 0: active record 5 has no entry",
          "index file: block 3 is leaked (no tree or free list reaches it)"}},
        {"pointer to the reserved block", [](Tree& t) { t.ix.slot(0, 1); },
         {"key 0: the root slot points to block 1, outside node blocks 2..4",
          "key 0: active record 1 has no entry", "key 0: active record 2 has no entry",
          "key 0: active record 3 has no entry", "key 0: active record 4 has no entry",
          "key 0: active record 5 has no entry",
          "index file: block 2 is leaked (no tree or free list reaches it)",
          "index file: block 3 is leaked (no tree or free list reaches it)",
          "index file: block 4 is leaked (no tree or free list reaches it)"}},
        {"pointer in a leaf", [](Tree& t) { t.ix.node(2, {t.e(1, "A"), t.e(2, "B")}, {0, 3}); },
         {"key 0: block 2: pointer 1 is set in a leaf", "key 0: active record 1 has no entry",
          "key 0: active record 2 has no entry"}},
        {"free block in the tree", [](Tree& t) { t.ix.free_block(3, 0); },
         {"key 0: block 3: a free block in the tree", "key 0: active record 4 has no entry",
          "key 0: active record 5 has no entry"}},
        {"leaves at two depths",
         [](Tree& t) {
             t.recs.push_back(vf::rec(101, 1, 'a', "F"));
             t.ix.node(3, {t.e(5, "E")}, {5, 6});
             t.ix.node(5, {t.e(4, "D")});
             t.ix.node(6, {t.e(6, "F")});
         },
         {"key 0: block 3: 1 entries, fewer than 2", "key 0: block 5: 1 entries, fewer than 2",
          "key 0: block 5: a leaf at depth 3, others at 2", "key 0: block 6: 1 entries, fewer than 2"}},
        {"leaked block", [](Tree& t) { t.ix.node(5, {}); },
         {"index file: block 5 is leaked (no tree or free list reaches it)"}},
        {"free list", [](Tree& t) { t.ix.slot(127, 6); t.ix.free_block(6, 5); t.ix.free_block(5, 0); }, {}},
        {"cycle in the free list", [](Tree& t) { t.ix.slot(127, 5); t.ix.free_block(5, 5); },
         {"free-block list: block 5 (from block 5) is reached twice, already on the list (a cycle)"}},
        {"free list into a tree", [](Tree& t) { t.ix.slot(127, 3); },
         {"free-block list: block 3 (from slot 127) is reached twice, already in key 0"}},
        {"free-list link beyond the file", [](Tree& t) { t.ix.slot(127, 5); t.ix.free_block(5, 70000); },
         {"free-block list: link 70000 from block 5 lies outside node blocks 2..5"}},
        {"free block not marked", [](Tree& t) { t.ix.slot(127, 5); t.ix.node(5, {}); },
         {"free-block list: block 5 (from slot 127) is not marked free"}},
        {"free block with stale bytes",
         [](Tree& t) { t.ix.slot(127, 5); t.ix.free_block(5, 0); t.ix.bytes[5 * 512 + 100] = 'x'; },
         {"free-block list: block 5 holds stale bytes"}},
        {"slot of a key that does not exist", [](Tree& t) { t.ix.slot(5, 2); },
         {"root table: slot 5 holds 2 but key 5 has no index"}},
        {"missing entry", [](Tree& t) { t.recs.push_back(vf::rec(101, 1, 'a', "F")); },
         {"key 0: active record 6 has no entry"}},
        {"entry of a deleted record", [](Tree& t) { t.recs[4] = vf::rec(101, 1, 'd'); },
         {"key 0: entry for record 5 is not an active record"}},
        {"entry with other values", [](Tree& t) { t.recs[3] = vf::rec(101, 1, 'a', "DD"); },
         {"key 0: active record 4 has no entry", "key 0: entry for record 4 holds other values than the record"}},
        {"entry stored twice",
         [](Tree& t) {
             t.ix.node(2, {t.e(1, "A"), t.e(2, "B"), t.e(2, "B")});
         },
         {"key 0: entry for record 2 is out of order after the entry for record 2",
          "key 0: entry for record 2 is stored twice"}},
        {"bad status byte", [](Tree& t) { t.recs[1][0] = 'x'; },
         {"record 2: status byte 0x78", "key 0: entry for record 2 is not an active record"}},
        {"deleted record with data", [](Tree& t) { t.recs[4][0] = 'd'; },
         {"record 5: deleted but holds data", "key 0: entry for record 5 is not an active record"}},
        {"partial last record", [](Tree& t) { t.recs.push_back("a12"); },
         {"data file: length 508 is not a whole number of 101-byte records"}},
        {"partial last block", [](Tree& t) { t.ix.bytes += "xx"; },
         {"index file: length 2562 is not a whole number of blocks"}},
    };
    for (const TreeCase& c : cases) {
        SCOPED_TRACE(c.what);
        tt::TempDir dir;
        Tree t;
        c.damage(t);
        DbVerifyReport r = db_verify(t.write(dir).c_str());
        EXPECT_TRUE(r.opened);
        EXPECT_EQ(r.problems, c.problems);
    }
}

TEST(Verify, NotesOfASoundTree) {
    tt::TempDir dir;
    DbVerifyReport r = db_verify(Tree().write(dir).c_str());
    EXPECT_EQ(r.notes, (Lines{"data file: 5 active, 0 deleted, 0 empty records",
                              "key 0: 5 entries in 3 blocks, depth 2",
                              "index file: 5 blocks, 0 free, 0 leaked"}));
}

TEST(Verify, ProblemLinesOfOneKindAreCapped) {
    tt::TempDir dir;
    Tree t;
    for (int i = 0; i < 25; ++i)
        t.recs.push_back(vf::rec(101, 1, 'a', "Z" + std::to_string(i)));
    DbVerifyReport r = db_verify(t.write(dir).c_str());
    ASSERT_EQ(r.problems.size(), 21u);
    EXPECT_EQ(r.problems[0], "key 0: active record 6 has no entry");
    EXPECT_EQ(r.problems[20], "key 0 missing: 5 more");
}

TEST(Verify, ShortIndexFile) {
    tt::TempDir dir;
    std::string db = vf::make_db(dir, "short", kTreeSchema);
    tt::write_file(db + ".i", std::string(600, '\0'));
    DbVerifyReport r = db_verify(db.c_str());
    EXPECT_EQ(r.problems, Lines{"index file: length 600, shorter than its two slot blocks"});
    // Slots beyond the end of the file read as empty.
    tt::write_file(db + ".i", std::string(2, '\0'));
    tt::write_file(db, vf::rec(101, 1, 'a', "A"));
    r = db_verify(db.c_str());
    EXPECT_EQ(r.problems, (Lines{"index file: length 2, shorter than its two slot blocks",
                                 "key 0: active record 1 has no entry"}));
}

TEST(Verify, SecondaryKeysOfASequentialFile) {
    // Key 0 of a sequential file has no index; keys 1 and 2 do, with an
    // integer and a two-part key.
    tt::TempDir dir;
    std::string db = vf::make_db(dir, "seq",
                                 "reclen 8\ndataoff 2\norg sequential\n"
                                 "field N type=int length=2\nfield T type=text length=4\n"
                                 "key 1 N\nkey 2 T N\n");
    auto r16 = [](char st, std::int16_t n, const std::string& t) {
        std::string v(2, '\0');
        put_le16(reinterpret_cast<unsigned char*>(v.data()), static_cast<std::uint16_t>(n));
        return vf::rec(8, 2, st, v + t);
    };
    tt::write_file(db, r16('a', -20000, "BB") + r16('a', 20000, "AA") + r16('d', 0, "") + r16('a', -1, "AA"));
    vf::IndexFile k1(6), k2(10);
    auto n16 = [](std::int16_t n) {
        std::string v(2, '\0');
        put_le16(reinterpret_cast<unsigned char*>(v.data()), static_cast<std::uint16_t>(n));
        return v;
    };
    std::string ix(1024, '\0');   // the two keys' blocks in one file
    k1.node(2, {k1.entry(1, n16(-20000)), k1.entry(4, n16(-1)), k1.entry(2, n16(20000))});
    k2.node(3, {k2.entry(4, std::string("AA\0\0", 4) + n16(-1)), k2.entry(2, std::string("AA\0\0", 4) + n16(20000)),
                k2.entry(1, std::string("BB\0\0", 4) + n16(-20000))});
    ix += k1.bytes.substr(1024, 512) + k2.bytes.substr(1536, 512);
    put_le32(reinterpret_cast<unsigned char*>(ix.data()) + 4, 2);
    put_le32(reinterpret_cast<unsigned char*>(ix.data()) + 8, 3);
    tt::write_file(db + ".i", ix);
    DbVerifyReport r = db_verify(db.c_str());
    EXPECT_EQ(r.problems, Lines{});
    EXPECT_EQ(r.notes, (Lines{"data file: 3 active, 1 deleted, 0 empty records",
                              "key 1: 3 entries in 1 blocks, depth 1", "key 2: 3 entries in 1 blocks, depth 1",
                              "index file: 4 blocks, 0 free, 0 leaked"}));

    // The integer order is by value, not by bytes: swapping two entries of
    // key 1 is found.
    k1.node(2, {k1.entry(4, n16(-1)), k1.entry(1, n16(-20000)), k1.entry(2, n16(20000))});
    ix.replace(1024, 512, k1.bytes.substr(1024, 512));
    tt::write_file(db + ".i", ix);
    r = db_verify(db.c_str());
    EXPECT_EQ(r.problems, Lines{"key 1: entry for record 1 is out of order after the entry for record 4"});
}

// A sequential file that keeps a free-record chain in record 0.
struct ChainCase {
    const char* what;
    std::vector<std::string> recs;   // from record 0
    Lines problems;
};

std::string chained(char st, std::int32_t link_or_head, const std::string& data = "") {
    return vf::rec(12, 2, st, link_or_head != 0 ? vf::le32(link_or_head) : data);
}

TEST(Verify, FreeRecordChain) {
    const std::string act = chained('a', 0, "XY");
    const std::vector<ChainCase> cases = {
        {"no records", {}, {}},
        {"empty anchor", {std::string(12, '\0'), act, act}, {}},
        {"two on the chain", {chained('a', 3), chained('d', 0), act, chained('d', 1), act}, {}},
        {"cycle", {chained('a', 3), chained('d', 3), act, chained('d', 1), act},
         {"free-record chain: cycle, record 3 reached again from record 1"}},
        {"link out of range", {chained('a', 9), chained('d', 0), act, chained('d', 1), act},
         {"free-record chain: link 9 from the anchor lies outside records 1..4",
          "record 1: deleted but not on the free-record chain", "record 3: deleted but not on the free-record chain"}},
        {"negative link", {chained('a', 3), chained('d', 0), act, chained('d', -2), act},
         {"free-record chain: link -2 from record 3 lies outside records 1..4",
          "record 1: deleted but not on the free-record chain"}},
        {"active record on the chain", {chained('a', 2), chained('d', 0), act, chained('d', 1), act},
         {"free-record chain: record 2 (from the anchor) is active",
          "record 1: deleted but not on the free-record chain", "record 3: deleted but not on the free-record chain"}},
        {"deleted record off the chain", {chained('a', 3), chained('d', 0), act, chained('d', 1), chained('d', 0)},
         {"record 4: deleted but not on the free-record chain"}},
        {"anchor of another status", {chained('d', 0), act}, {"free-record chain: anchor status byte 0x64"}},
    };
    for (const ChainCase& c : cases) {
        SCOPED_TRACE(c.what);
        tt::TempDir dir;
        std::string db = vf::make_db(dir, "chain", "reclen 12\ndataoff 2\norg sequential\nflags 1\nfield A type=text length=10\n");
        std::string data;
        for (const std::string& r : c.recs)
            data += r;
        tt::write_file(db, data);
        DbVerifyReport r = db_verify(db.c_str());
        EXPECT_TRUE(r.opened);
        EXPECT_EQ(r.problems, c.problems);
    }
}

TEST(Verify, EmptyRecordInASequentialFile) {
    // A scan of key 0 stops at an empty record; at the end of the file one
    // does no harm.
    tt::TempDir dir;
    for (const auto& [data, problems] : std::vector<std::pair<std::string, Lines>>{
             {vf::rec(4, 1, 'a', "x") + vf::rec(4, 1, 0), {}},
             {vf::rec(4, 1, 0) + vf::rec(4, 1, 'd') + vf::rec(4, 1, 'a', "x") + vf::rec(4, 1, 0) + vf::rec(4, 1, 'a'),
              {"record 1: empty, but active records follow (a scan of key 0 stops there)"}},
         }) {
        std::string db = vf::make_db(dir, "seq", "reclen 4\ndataoff 1\norg sequential\nfield A type=text length=3\n");
        tt::write_file(db, data);
        EXPECT_EQ(db_verify(db.c_str()).problems, problems);
    }
}

TEST(Verify, ChainNotes) {
    tt::TempDir dir;
    std::string db = vf::make_db(dir, "chain", "reclen 12\ndataoff 2\norg sequential\nflags 1\nfield A type=text length=10\n");
    tt::write_file(db, chained('a', 1) + chained('d', 0) + chained('a', 0, "X"));
    EXPECT_EQ(db_verify(db.c_str()).notes,
              (Lines{"data file: 1 active, 1 deleted, 0 empty records", "free-record chain: 1 records"}));
}

// A hashed file of 10 slots; key "A" hashes to slot 1.
struct HashCase {
    const char* what;
    const char* probe;
    std::vector<std::string> slots;   // from slot 1: "" empty, "-" deleted, else the key of an active record
    Lines problems;
};

TEST(Verify, HashedSlots) {
    const std::vector<HashCase> cases = {
        {"at home", "linear", {"A"}, {}},
        {"after a deleted slot", "linear", {"-", "A"}, {}},
        {"after an empty slot", "linear", {"", "", "A"},
         {"record 3: the probe sequence from home slot 1 meets empty slot 1 first"}},
        {"within the probe limit", "linear", {"A", "A", "A", "A", "A", "A"}, {}},
        {"beyond the probe limit", "linear", {"A", "A", "A", "A", "A", "A", "A"},
         {"record 7: beyond the probe limit from home slot 1"}},
        // Quadratic from slot 1: 1, 2, 5, 10, 7.
        {"quadratic", "quadratic", {"A", "A", "", "", "A", "", "A", "", "", "A"}, {}},
        {"quadratic past an empty slot", "quadratic", {"A", "", "", "", "A"},
         {"record 5: the probe sequence from home slot 1 meets empty slot 2 first"}},
        {"beyond the slots", "linear", {"A", "", "", "", "", "", "", "", "", "", "A"},
         {"data file: 66 bytes, longer than its 10 slots"}},
    };
    for (const HashCase& c : cases) {
        SCOPED_TRACE(c.what);
        tt::TempDir dir;
        std::string db = vf::make_db(dir, "hash",
                                     std::string("reclen 6\ndataoff 2\norg hashed\nnrecs 10\nprobe ") + c.probe +
                                         "\nfield K type=text length=4\nkey 0 K\n");
        std::string data;
        for (const std::string& s : c.slots)
            data += s.empty() ? vf::rec(6, 2, '\0') : s == "-" ? vf::rec(6, 2, 'd') : vf::rec(6, 2, 'a', s);
        tt::write_file(db, data);
        DbVerifyReport r = db_verify(db.c_str());
        EXPECT_EQ(r.problems, c.problems);
    }
}

TEST(Verify, CannotOpen) {
    tt::TempDir dir;
    std::string db = dir / "none";
    DbVerifyReport r = db_verify(db.c_str());
    EXPECT_FALSE(r.opened);
    EXPECT_EQ(r.problems, Lines{"dictionary " + db + ".d: No such file or directory"});

    db = vf::make_db(dir, "nodata", kTreeSchema);
    ::unlink(db.c_str());
    r = db_verify(db.c_str());
    EXPECT_FALSE(r.opened);
    EXPECT_EQ(r.problems, Lines{"data file " + db + ": No such file or directory"});

    // A dictionary that is there but that the engine cannot use is damage
    // of the dictionary, found by the check (and no index rebuild's).
    auto header = [](int reclen, int dataoff, int org) {
        std::string h(20, '\0');
        h[4] = static_cast<char>(reclen);
        h[6] = static_cast<char>(dataoff);
        h[8] = static_cast<char>(org & 0xff);
        h[9] = static_cast<char>((org >> 8) & 0xff);
        return std::string("\2\0\24\0", 4) + h;
    };
    const std::vector<std::pair<std::string, std::string>> dicts = {
        {std::string("\3\0\2\0\0\0", 6), "version word is not 2"},
        {std::string("\2\0\0\0", 4), "empty header"},
        {std::string("\2\0\24\0\0\0", 6), "header cut short"},
        // reclen 0
        {std::string("\2\0\2\0\0\0", 6), "header values the engine refuses"},
        {header(8, 2, 32767), "org 32767 is none of sequential (1), hashed (3) and indexed (5)"},
        {header(8, 2, 0), "org 0 is none of sequential (1), hashed (3) and indexed (5)"},
        {header(8, 2, 4), "org 4 is none of sequential (1), hashed (3) and indexed (5)"},
        {header(8, 0, 1), "dataoff 0 (byte 0 of a record is its status)"},
    };
    for (const auto& [bytes, why] : dicts) {
        SCOPED_TRACE(why);
        tt::write_file(db + ".d", bytes);
        tt::write_file(db, "");
        r = db_verify(db.c_str());
        EXPECT_TRUE(r.opened);
        EXPECT_TRUE(r.dictionary_damage);
        EXPECT_FALSE(r.index_damage_only);
        EXPECT_EQ(r.problems, Lines{"dictionary " + db + ".d: " + why});
        // The engine refuses each of them too.
        EXPECT_EQ(dopen(db.c_str(), "u"), nullptr);
        EXPECT_NE(derror(), 0);
    }
    tt::write_file(db + ".d", header(8, 2, 1) + std::string("\20\0", 2) + std::string(16, '\0'));   // key 0 of no part
    r = db_verify(db.c_str());
    EXPECT_TRUE(r.problems.empty());
    EXPECT_FALSE(r.dictionary_damage);
}

// The new index file of a rebuild: named as left by a killed one, or as
// being written while a rebuild holds its lock byte.
TEST(Verify, NewIndexFileOfARebuild) {
    tt::TempDir dir;
    std::string db = vf::make_db(dir, "DB", kTreeSchema);
    const std::string fresh = db + ".i.new";
    tt::write_file(fresh, std::string(3000, '\0'));
    DbVerifyReport r = db_verify(db.c_str());
    EXPECT_TRUE(r.problems.empty());
    ASSERT_FALSE(r.notes.empty());
    EXPECT_EQ(r.notes.back(), fresh + ": 3000 bytes left by an interrupted toldb reindex; the next reindex removes it, or remove it");
    int fd = ::open(fresh.c_str(), O_RDWR);
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = kFreshLockByte;
    fl.l_len = 1;
    ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &fl), 0);
    r = db_verify(db.c_str());
    EXPECT_EQ(r.notes.back(), fresh + ": a toldb reindex is rebuilding the index into it now");
    // A rebuild meanwhile leaves the file to the one that holds it.
    DbReindexResult x = db_reindex(db.c_str());
    EXPECT_FALSE(x.ok);
    EXPECT_EQ(x.error, "another toldb reindex is rebuilding the index into " + fresh);
    EXPECT_EQ(tt::read_file(fresh).size(), 3000u);
    ::close(fd);
    // Once it is free, the next rebuild removes it.
    x = db_reindex(db.c_str());
    EXPECT_TRUE(x.ok) << x.error;
    EXPECT_FALSE(tt::exists(fresh));
    r = db_verify(db.c_str());
    EXPECT_TRUE(r.problems.empty());
    EXPECT_EQ(r.notes.back().find(".i.new"), std::string::npos);
}

TEST(Verify, MissingIndex) {
    tt::TempDir dir;
    std::string db = vf::make_db(dir, "noindex", kTreeSchema);
    ::unlink((db + ".i").c_str());
    DbVerifyReport r = db_verify(db.c_str());
    EXPECT_TRUE(r.opened);
    EXPECT_EQ(r.problems, Lines{"index file " + db + ".i is missing"});
}

}  // namespace
