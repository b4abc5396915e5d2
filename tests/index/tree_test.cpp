// The B-tree of one key through inserts and deletes: splits, shifts into a
// neighbour, predecessors, borrows, merges, root growth and collapse, and
// the reuse of free blocks, checked block by block.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/index/engine.h"

namespace {

// One text part of 100 bytes: entries of 104 bytes, four to a block.
constexpr char kSchema[] = "reclen 101\ndataoff 1\norg indexed\nfield NAME type=text length=100\nkey 0 NAME\n";
constexpr int kKeylen = 104;

struct Letters {
    tt::TempDir dir;
    std::string path = fx::make(dir, "ab", kSchema);
    e2::Db db{path};

    std::string shape() const { return e2::shape(path + ".i", kKeylen); }
    std::int32_t insert(const std::string& key) {
        std::string u = e2::user(100, key);
        return dinsert(u.data(), db);
    }
    std::int32_t insert(char c) { return insert(std::string(1, c)); }
    // Deletes the record holding letter c (record c - 'A' + 1 unless said).
    void remove(char c, std::int32_t n = 0) {
        if (n == 0)
            n = c - 'A' + 1;
        ASSERT_EQ(e2::delete_record(db, n), n) << c << " " << fx::err();
    }
    void insert_all(const std::string& letters) {
        for (char c : letters)
            ASSERT_GT(insert(c), 0) << c << " " << fx::err();
    }
    void insert_keys(const std::vector<std::string>& keys) {
        for (const std::string& k : keys)
            ASSERT_GT(insert(k), 0) << k << " " << fx::err();
    }
};

struct Step {
    char op;             // '+' insert, '-' delete
    std::string key;     // deleted: one letter
    const char* shape;   // "" not looked at
};

void run(Letters& t, const std::vector<Step>& steps) {
    for (const Step& s : steps) {
        if (s.op == '+')
            ASSERT_GT(t.insert(s.key), 0) << s.key << " " << fx::err();
        else
            t.remove(s.key[0]);
        if (*s.shape != '\0') {
            EXPECT_EQ(t.shape(), s.shape) << s.op << s.key;
        }
        EXPECT_EQ(dxlockcount(t.db), 0);
        EXPECT_TRUE(e2::sound(t.path)) << s.op << s.key;
    }
}

TEST(Tree, InsertsAToJThenMergeAndReuse) {
    Letters t;
    run(t, {
               {'+', "A", "slot=2 free=0 len=1536; 2=[A1]"},
               {'+', "B", "slot=2 free=0 len=1536; 2=[A1,B2]"},
               {'+', "C", "slot=2 free=0 len=1536; 2=[A1,B2,C3]"},
               {'+', "D", "slot=2 free=0 len=1536; 2=[A1,B2,C3,D4]"},
               // The full root leaf splits: the lower half stays, the median goes up.
               {'+', "E", "slot=4 free=0 len=2560; 2=[A1,B2] 3=[D4,E5] 4=[C3](2,3)"},
               {'+', "F", "slot=4 free=0 len=2560; 2=[A1,B2] 3=[D4,E5,F6] 4=[C3](2,3)"},
               {'+', "G", "slot=4 free=0 len=2560; 2=[A1,B2] 3=[D4,E5,F6,G7] 4=[C3](2,3)"},
               // Block 3 is full and its left neighbour has room: one entry moves
               // through the parent instead of a split.
               {'+', "H", "slot=4 free=0 len=2560; 2=[A1,B2,C3] 3=[E5,F6,G7,H8] 4=[D4](2,3)"},
               {'+', "I", "slot=4 free=0 len=2560; 2=[A1,B2,C3,D4] 3=[F6,G7,H8,I9] 4=[E5](2,3)"},
               // Both full, no right neighbour: block 3 splits, H goes up.
               {'+', "J", "slot=4 free=0 len=3072; 2=[A1,B2,C3,D4] 3=[F6,G7] 4=[E5,H8](2,3,5) 5=[I9,J10]"},
               // Block 3 underflows; its right neighbour holds exactly two: merge.
               {'-', "G", "slot=4 free=5 len=3072; 2=[A1,B2,C3,D4] 3=[F6,H8,I9,J10] 4=[E5](2,3) 5=free>0"},
               // The next split takes block 5 back from the free list.
               {'+', "K", "slot=4 free=0 len=3072; 2=[A1,B2,C3,D4] 3=[F6,H8] 4=[E5,I9](2,3,5) 5=[J10,K11]"},
           });
}

TEST(Tree, UnderflowBorrowsFromTheRightNeighbour) {
    Letters t;
    t.insert_all("ABCDEFGHIJ");
    t.remove('G');
    run(t, {
               {'-', "A", "slot=4 free=5 len=3072; 2=[B2,C3,D4] 3=[F6,H8,I9,J10] 4=[E5](2,3) 5=free>0"},
               {'-', "B", "slot=4 free=5 len=3072; 2=[C3,D4] 3=[F6,H8,I9,J10] 4=[E5](2,3) 5=free>0"},
               {'-', "C", "slot=4 free=5 len=3072; 2=[D4,E5] 3=[H8,I9,J10] 4=[F6](2,3) 5=free>0"},
           });
}

TEST(Tree, LastChildBorrowsFromTheLeftNeighbour) {
    Letters t;
    t.insert_all("ABCDEFGHI");
    t.remove('I');
    t.remove('H');
    run(t, {
               {'-', "G", "slot=4 free=0 len=2560; 2=[A1,B2,C3] 3=[E5,F6] 4=[D4](2,3)"},
           });
}

TEST(Tree, MergingTheLastTwoLeavesCollapsesTheRoot) {
    Letters t;
    t.insert_all("ABCDE");
    // The merged leaf becomes the root; the emptied leaf and the old root go
    // onto the free list, the root last.
    run(t, {
               {'-', "E", "slot=2 free=4 len=2560; 2=[A1,B2,C3,D4] 3=free>0 4=free>3"},
               // The next split takes the old root back first.
               {'+', "E", "slot=3 free=0 len=2560; 2=[A1,B2] 3=[C3](2,4) 4=[D4,E6]"},
           });
}

TEST(Tree, InnerEntryIsReplacedByItsPredecessor) {
    Letters t;
    t.insert_all("ABCDEFGHIJ");
    // E sits in the root; the greatest entry below it, D, takes its place.
    run(t, {
               {'-', "E", "slot=4 free=0 len=3072; 2=[A1,B2,C3] 3=[F6,G7] 4=[D4,H8](2,3,5) 5=[I9,J10]"},
               // G replaces H; block 3 underflows and merges with its right neighbour.
               {'-', "H", "slot=4 free=5 len=3072; 2=[A1,B2,C3] 3=[F6,G7,I9,J10] 4=[D4](2,3) 5=free>0"},
           });
}

TEST(Tree, EmptiedIndexReusesItsBlocks) {
    Letters t;
    t.insert_all("ABCDE");
    for (char c : std::string("ABCDE"))
        t.remove(c);
    EXPECT_EQ(t.shape(), "slot=0 free=2 len=2560; 2=free>4 3=free>0 4=free>3");
    EXPECT_TRUE(e2::sound(t.path));
    // The free-record chain is not kept (no reserved record 0): record 6.
    ASSERT_EQ(t.insert('Z'), 6);
    EXPECT_EQ(t.shape(), "slot=2 free=4 len=2560; 2=[Z6] 3=free>0 4=free>3");
}

TEST(Tree, ShiftsThroughTheParent) {
    // From root E, H over A..D, F, G and I, J with F, FA, FB, G full.
    const char* full = "slot=4 free=0 len=3072; 2=[A1,B2,C3,D4] 3=[F6,F11,F12,G7] 4=[E5,H8](2,3,5) 5=[I9,J10]";
    {
        Letters t;
        t.insert_all("ABCDEFGHIJ");
        run(t,
            {{'+', "FA", ""},
             {'+', "FB", full},
             // Left full: the right neighbour takes H; G goes up.
             {'+', "FC", "slot=4 free=0 len=3072; 2=[A1,B2,C3,D4] 3=[F6,F11,F12,F13] 4=[E5,G7](2,3,5) 5=[H8,I9,J10]"}});
    }
    {
        Letters t;
        t.insert_all("ABCDEFGHIJ");
        t.insert_keys({"FA", "FB"});
        // Greater than all of the full block: the new entry itself goes up.
        run(t,
            {{'+', "GA", "slot=4 free=0 len=3072; 2=[A1,B2,C3,D4] 3=[F6,F11,F12,G7] 4=[E5,G13](2,3,5) 5=[H8,I9,J10]"}});
    }
    {
        Letters t;
        t.insert_all("ABCDEFGH");
        // Smaller than all of the full block: it becomes the separator and
        // the old separator moves to the left neighbour.
        run(t, {{'+', "DA", "slot=4 free=0 len=2560; 2=[A1,B2,C3,D4] 3=[E5,F6,G7,H8] 4=[D9](2,3)"}});
    }
}

TEST(Tree, DuplicateAndAbsentEntriesChangeNothing) {
    Letters t;
    t.insert_all("ABCDE");
    std::string before = tt::read_file(t.path + ".i");
    dselkey(t.db, 0);
    unsigned char e[kKeylen] = {};
    put_le32(e, 3);
    e[4] = 'C';
    EXPECT_EQ(dxinsert(t.db, e), -1);
    put_le32(e, 9);
    EXPECT_EQ(dxdelete(t.db, e), -2);
    EXPECT_EQ(tt::read_file(t.path + ".i"), before);
    EXPECT_EQ(dxlockcount(t.db), 0);
    // At the record level both are failures of the index update.
    EXPECT_EQ(dxaddkey(t.db, e, 0), 1);
    EXPECT_EQ(dxaddkey(t.db, e, 0), 0);
    EXPECT_EQ(dberr.code, kDbIndexUpdate);
    EXPECT_EQ(dberr.opno, kOpAddKey);
    EXPECT_EQ(fx::err_object(), t.path);
    EXPECT_EQ(dxdelkey(t.db, e, 0), 1);
    EXPECT_EQ(dxdelkey(t.db, e, 0), 0);
    EXPECT_EQ(fx::err(), "1028/28");
}

TEST(Tree, LockList) {
    DbFile* none = nullptr;
    tt::TempDir dir;
    std::string path = fx::make(dir, "ab", kSchema);
    e2::Db db(path);
    e2::Db other(path);
    for (int i = 0; i < 36; ++i)
        dxremember(db, i + 2);
    EXPECT_EQ(dxlockcount(db), kDxMaxLocks);   // the 36th is not kept
    EXPECT_EQ(dxlockcount(other), 0);          // each descriptor has its own list
    dxrelease(db);
    EXPECT_EQ(dxlockcount(db), 0);
    EXPECT_EQ(dlockrange(none, 1, 0), 0);
}

}   // namespace
