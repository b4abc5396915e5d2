// Damaged index and data files, short reads and failing reads: a search
// fails with 1018 and an update with 1028, nothing is written, and no
// garbage is followed or reused.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/dump_load_check/files.h"
#include "tests/index/engine.h"

namespace {

using vf::Tree;

struct Files {
    std::string data, index;
    bool operator==(const Files&) const = default;
};
Files files(const std::string& db) { return {tt::read_file(db), tt::read_file(db + ".i")}; }

std::string key(const std::string& k) { return e2::user(100, k); }

TEST(Damage, BlocksAreCheckedBeforeUse) {
    struct Case {
        const char* what;
        std::function<void(Tree&)> damage;
        std::int32_t block;   // the block reported
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"used 0", [](Tree& t) { t.ix.set_used(3, 0); }, 3},
        {"used beyond the block", [](Tree& t) { t.ix.set_used(3, 5); }, 3},
        {"a free block in the tree", [](Tree& t) { t.ix.free_block(3, 0); }, 3},
        {"a pointer in a leaf", [](Tree& t) { t.ix.node(3, {t.e(4, "D"), t.e(5, "E")}, {0, 2, 0}); }, 3},
        {"a zero pointer in an inner node", [](Tree& t) { t.ix.node(4, {t.e(3, "C")}, {2, 0}); }, 4},
        {"a pointer beyond the file", [](Tree& t) { t.ix.node(4, {t.e(3, "C")}, {2, 99}); }, 4},
        {"a pointer into the slot blocks", [](Tree& t) { t.ix.node(4, {t.e(3, "C")}, {2, 1}); }, 4},
        {"a root beyond the file", [](Tree& t) { t.ix.slot(0, 1 << 30); }, 1 << 30},
        {"a cycle", [](Tree& t) { t.ix.node(4, {t.e(3, "C")}, {2, 4}); }, 4},
        {"a short file", [](Tree& t) { t.ix.bytes.resize(4 * 512 + 100); }, 4},
    };
    // clang-format on
    for (const Case& c : cases) {
        tt::TempDir dir;
        Tree t;
        c.damage(t);
        std::string path = t.write(dir);
        Files before = files(path);
        e2::Db db(path);
        std::string u = key("E");
        EXPECT_EQ(dfindi(u.data(), db), -1) << c.what;
        EXPECT_EQ(fx::err(), "1018/6") << c.what;
        EXPECT_EQ(dberr.value, c.block) << c.what;
        EXPECT_EQ(db->current, -1);
        u = key("F");
        EXPECT_EQ(dinsert(u.data(), db), -1) << c.what;
        EXPECT_EQ(fx::err(), "1028/29") << c.what;
        ASSERT_EQ(dgetrec(u.data(), 5, db), 5);
        EXPECT_EQ(ddelete(db), -1) << c.what;
        EXPECT_EQ(fx::err(), "1028/28") << c.what;
        EXPECT_EQ(files(path), before) << c.what;
        EXPECT_EQ(dxlockcount(db), 0);
    }
}

TEST(Damage, DisorderedEntriesCannotMakeAWalkGoRound) {
    tt::TempDir dir;
    Tree t;
    t.ix.node(2, {t.e(2, "B"), t.e(1, "A")});   // swapped in their leaf
    std::string path = t.write(dir);
    e2::Db db(path);
    std::string u = key("A");
    ASSERT_EQ(dfindi(u.data(), db), 2);
    EXPECT_EQ(dfindni(u.data(), db), -1);
    EXPECT_EQ(fx::err(), "1018/9");
}

TEST(Damage, FreeListGarbageIsNeverReused) {
    constexpr int kKeylen = 104;
    struct Case {
        const char* what;
        std::function<void(vf::IndexFile&)> damage;
        const char* shape;   // after inserting A
    };
    const std::vector<Case> cases = {
        {"head beyond the file", [](vf::IndexFile& ix) { ix.slot(127, 99); }, "slot=2 free=0 len=1536; 2=[A1]"},
        {"head in the slot blocks", [](vf::IndexFile& ix) { ix.slot(127, 1); }, "slot=2 free=0 len=1536; 2=[A1]"},
        {"head on a block in use",
         [](vf::IndexFile& ix) {
             ix.node(2, {ix.entry(7, "Q")});
             ix.slot(127, 2);
         },
         "slot=3 free=0 len=2048; 2=[Q7] 3=[A1]"},
        {"a link beyond the file",
         [](vf::IndexFile& ix) {
             ix.free_block(2, 40);
             ix.slot(127, 2);
         },
         "slot=3 free=0 len=2048; 2=free>40 3=[A1]"},
        {"a block linked to itself",
         [](vf::IndexFile& ix) {
             ix.free_block(2, 2);
             ix.slot(127, 2);
         },
         "slot=3 free=0 len=2048; 2=free>2 3=[A1]"},
        {"head on a partial last block",
         [](vf::IndexFile& ix) {
             ix.free_block(2, 0);
             ix.slot(127, 2);
             ix.bytes.resize(2 * 512 + 100);
         },
         "slot=3 free=0 len=2048; 2=free>0 3=[A1]"},   // the partial block is left as it is
        {"a sound list",
         [](vf::IndexFile& ix) {
             ix.free_block(2, 0);
             ix.slot(127, 2);
         },
         "slot=2 free=0 len=1536; 2=[A1]"},
    };
    for (const Case& c : cases) {
        tt::TempDir dir;
        std::string path = vf::make_db(dir, "t", vf::kTreeSchema);
        vf::IndexFile ix(kKeylen);
        c.damage(ix);
        tt::write_file(path + ".i", ix.bytes);
        e2::Db db(path);
        std::string u = key("A");
        EXPECT_EQ(dinsert(u.data(), db), 1) << c.what << " " << fx::err();
        EXPECT_EQ(e2::shape(path + ".i", kKeylen), c.shape) << c.what;
    }
}

TEST(Damage, ShortIndexFileKeepsItsSlotBlocks) {
    for (std::size_t len : {0u, 10u, 600u}) {
        tt::TempDir dir;
        std::string path = vf::make_db(dir, "t", vf::kTreeSchema);
        tt::write_file(path + ".i", std::string(len, '\0'));
        e2::Db db(path);
        std::string u = key("A");
        EXPECT_EQ(dinsert(u.data(), db), 1) << len;
        EXPECT_EQ(e2::shape(path + ".i", 104), "slot=2 free=0 len=1536; 2=[A1]") << len;
        EXPECT_EQ(dfindi(u.data(), db), 1);
    }
}

TEST(Damage, ReadsThatFail) {
    tt::TempDir dir;
    Tree t;
    std::string path = t.write(dir);
    Files before = files(path);
    e2::Db db(path);
    std::string u = key("D");
    // The root slot: not an empty index, which would orphan the tree.
    dos_fail_read_at(1);
    EXPECT_EQ(dinsert(u.data(), db), -1);
    EXPECT_EQ(fx::err(), "1028/29");
    dos_fail_read_at(1);
    EXPECT_EQ(dfindi(u.data(), db), -1);
    EXPECT_EQ(fx::err(), "1018/6");
    EXPECT_EQ(dberr.value, 0);
    // A block on the way down: never "not found".
    dos_fail_read_at(3);
    EXPECT_EQ(dfindi(u.data(), db), -1);
    EXPECT_EQ(fx::err(), "1018/6");
    EXPECT_EQ(dberr.value, 3);
    dos_fail_read_at(0);
    EXPECT_EQ(files(path), before);
    EXPECT_EQ(dfindi(u.data(), db), 4);
}

TEST(Damage, BlockTransfer) {
    tt::TempDir dir;
    Tree t;
    std::string path = t.write(dir);
    e2::Db db(path);
    unsigned char buf[512];
    std::fill(buf, buf + 512, 0xAA);
    EXPECT_EQ(dxread(db, buf, 9), 0);   // beyond the end: nothing stale stays
    EXPECT_EQ(std::count(buf, buf + 512, 0), 512);
    EXPECT_EQ(dxread(db, buf, -1), 0);
    EXPECT_EQ(dxread(db, buf, 2), 1);
    EXPECT_EQ(dxused(buf), 2);
    // Nodes are never written over the slot blocks or at a negative block.
    Files before = files(path);
    for (std::int32_t b : {-1, 0, 1})
        EXPECT_EQ(dxwrite(db, buf, b), 0);
    EXPECT_EQ(files(path), before);
    std::int32_t v = 7;
    EXPECT_EQ(dxslot(db, 0, v), 1);
    EXPECT_EQ(v, 4);
}

TEST(Damage, HashedSlotThatCannotBeRead) {
    tt::TempDir dir;
    std::string path = fx::make(dir, "h",
                                "reclen 4\ndataoff 1\norg hashed\nnrecs 10\nhashfn 0\nprobe linear\n"
                                "field K type=text length=3\nkey 0 K\n");
    e2::Db db(path);
    std::string u = e2::user(3, "c");
    ASSERT_GT(dinsert(u.data(), db), 0);
    std::string before = tt::read_file(path);
    // Only a slot past the end of the file is free; a failed read is not.
    dos_fail_read_at(1);
    EXPECT_EQ(dinsert(u.data(), db), -1);
    EXPECT_EQ(fx::err(), "1018/4");
    EXPECT_EQ(tt::read_file(path), before);
    dos_fail_read_at(1);
    EXPECT_EQ(dfindk(u.data(), db), -1);
    EXPECT_EQ(fx::err(), "1018/4");
}

}   // namespace

namespace {

// A failed record write, and for an insert a failed index write after its
// record was written, leave the data file and every index as they were.
TEST(Damage, RecordWriteFailureUndoesTheIndexes) {
    constexpr char kTwo[] =
        "reclen 20\ndataoff 1\norg indexed\nfield ID type=int length=4\nfield NAME type=text length=8\n"
        "key 0 ID\nkey 1 NAME\n";
    enum Which { kFirst, kLast };
    struct Case {
        const char* what;
        std::function<std::int32_t(DbFile*)> op;
        Which fail;        // the write that fails
        const char* err;   // the first failure, not the undo's
    };
    const std::string fresh = e2::user(19, std::string("\x09\0\0\0NEW", 7));
    const std::string renamed = e2::user(19, std::string("\x02\0\0\0ZED", 7));
    auto insert = [&](DbFile* db) { return dinsert(fresh.data(), db); };
    auto update = [&](DbFile* db) { return dsetpos(2, 0, db) == 2 ? dupdate(renamed.data(), db) : -2; };
    auto remove = [&](DbFile* db) { return dsetpos(2, 0, db) == 2 ? ddelete(db) : -2; };
    const std::vector<Case> cases = {
        // An insert writes its record first, then its entries.
        {"insert, record write", insert, kFirst, "1018/22"},
        {"insert, last index write", insert, kLast, "1028/29"},
        // Update and delete change the indexes first, the record last.
        {"update", update, kLast, "1018/22"},
        {"delete", remove, kLast, "1018/22"},
    };
    for (const Case& c : cases) {
        tt::TempDir dir;
        std::string path = fx::make(dir, "two", kTwo);
        Files before;
        {
            e2::Db db(path);
            for (int i = 1; i <= 3; ++i) {
                std::string u =
                    e2::user(19, std::string(1, static_cast<char>(i)) + std::string(3, '\0') + "N" + std::to_string(i));
                ASSERT_EQ(dinsert(u.data(), db), i);
            }
            before = files(path);
            dos_io_reset_counts();
            ASSERT_GT(c.op(db), 0) << c.what;
        }
        long last = static_cast<long>(dos_io_counts().writes + dos_io_counts().stored);   // calls and stores
        tt::write_file(path, before.data);
        tt::write_file(path + ".i", before.index);
        e2::Db db(path);
        dos_fail_write_at(c.fail == kFirst ? 1 : last);
        EXPECT_EQ(c.op(db), -1) << c.what;
        dos_fail_write_at(0);
        EXPECT_EQ(fx::err(), c.err) << c.what;
        // The record as it was, and (the verifier's cross-check) every index
        // holding exactly its entries again; stale bytes past `used` may differ.
        EXPECT_EQ(tt::read_file(path), before.data) << c.what;
        EXPECT_TRUE(e2::sound(path)) << c.what;
    }
}

// An insert whose last index write fails leaves the data file byte for
// byte as it was, wherever the record went: a hashed slot beyond the end of
// the file or inside it, a deleted record taken off the free-record chain.
TEST(Damage, FailedInsertPutsTheRecordBack) {
    const std::string fields =
        "dataoff 1\nfield ID type=int length=4\nfield NAME type=text length=8\nkey 0 ID\nkey 1 NAME\n";
    struct Case {
        const char* what;
        std::string schema;
        std::vector<int> ids;   // inserted first
        int deleted;            // then this one deleted (0: none)
        int id;                 // the insert that fails
    };
    const std::vector<Case> cases = {
        {"hashed, slot beyond the end", "reclen 20\norg hashed\nnrecs 50\n" + fields, {1}, 0, 40},
        {"hashed, empty slot inside the file", "reclen 20\norg hashed\nnrecs 50\n" + fields, {1, 45}, 0, 9},
        {"hashed, deleted slot reused", "reclen 20\norg hashed\nnrecs 50\nflags 1\n" + fields, {7, 8}, 7, 7},
        {"sequential, record off the chain", "reclen 20\norg sequential\nflags 1\n" + fields, {1, 2, 3}, 2, 9},
        {"indexed, append", "reclen 20\norg indexed\n" + fields, {1, 2}, 0, 9},
    };
    auto rec = [](int id) {
        return e2::user(19, std::string(1, static_cast<char>(id)) + std::string(3, '\0') + "N" + std::to_string(id));
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tt::TempDir dir;
        std::string path = fx::make(dir, "db", c.schema);
        e2::Db db(path);
        for (int id : c.ids)
            ASSERT_GT(dinsert(rec(id).data(), db), 0) << fx::err();
        if (c.deleted != 0) {
            std::string u = rec(c.deleted);
            ASSERT_GT(dfindk(u.data(), db), 0) << fx::err();
            ASSERT_GT(ddelete(db), 0) << fx::err();
        }
        Files before = files(path);
        std::string u = rec(c.id);
        dos_io_reset_counts();
        std::int32_t r = dinsert(u.data(), db);
        ASSERT_GT(r, 0) << fx::err();
        long last = static_cast<long>(dos_io_counts().writes + dos_io_counts().stored);   // calls and stores
        ASSERT_EQ(dsetpos(r, 1, db), r);
        ASSERT_EQ(ddelete(db), r);
        tt::write_file(path, before.data);
        tt::write_file(path + ".i", before.index);
        dos_fail_write_at(last);
        EXPECT_EQ(dinsert(u.data(), db), -1);
        dos_fail_write_at(0);
        EXPECT_EQ(fx::err(), "1028/29");
        EXPECT_EQ(tt::read_file(path), before.data);
        EXPECT_TRUE(e2::sound(path));
    }
}

}   // namespace
