// Reads and writes per operation: every block an operation needs is read
// once, and only the blocks it changes are written; and the host calls
// that makes in each I/O mode.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/index/engine.h"

namespace {

constexpr char kLetters[] = "reclen 101\ndataoff 1\norg indexed\nfield NAME type=text length=100\nkey 0 NAME\n";

struct Case {
    const char* what;
    std::string setup;   // letters inserted (upper case) or deleted (lower case) first
    char op;             // '+' insert or '-' delete of `letter`
    char letter;
    e2::Io io;
    int slots;      // root table reads among the reads
    int rewrites;   // records rewritten inside the data file
};

// The reads the format needs (`io` of a case), as each I/O mode makes
// them: by call, the root table is read once an operation; through a
// mapping, a record rewritten in place is first compared with what it was
// (what changes decides whether a store can take it).
e2::Io in_this_mode(e2::Io io, int slots, int rewrites) {
    if (tt::pread_mode())
        io.reads -= static_cast<std::uint64_t>(slots > 1 ? slots - 1 : 0);
    else
        io.reads += static_cast<std::uint64_t>(rewrites);
    return io;
}

TEST(Io, TreeChangesTouchOnlyWhatTheyChange) {
    // One read of the record deleted, one write of the record; the rest is
    // the index: its root slot, one block per level, the neighbours looked
    // at, the free-list head when a block is taken or given back.
    const std::vector<Case> cases = {
        {"first entry", "", '+', 'A', {2, 3}, 2, 0},                           // slot, free head; block, slot, record
        {"leaf with room", "ABC", '+', 'D', {2, 2}, 1, 0},                     // slot, root; leaf, record
        {"root split", "ABCD", '+', 'E', {3, 5}, 2, 0},                        // + free head; 2 halves, new root, slot
        {"shift left", "ABCDEFG", '+', 'H', {4, 4}, 1, 0},                     // slot, root, leaf, left; 3 blocks
        {"split", "ABCDEFGHI", '+', 'J', {5, 4}, 2, 0},                        // + left full, free head; 3 blocks
        {"split from the free list", "ABCDEFGHIJg", '+', 'K', {6, 5}, 2, 0},   // + the free block; + head
        {"leaf delete", "ABCDEF", '-', 'F', {4, 2}, 1, 1},                     // record, slot, root, leaf
        {"inner delete", "ABCDEFGHIJ", '-', 'E', {4, 3}, 1, 1},                // the predecessor's leaf; leaf, root
        {"borrow", "ABCDEFGHIJgab", '-', 'C', {5, 4}, 1, 1},                   // + right neighbour; 3 blocks
        {"merge", "ABCDEFGHIJ", '-', 'G', {6, 5}, 2, 1},      // + neighbour, free head; 2 blocks, free block, head
        {"root collapse", "ABCDE", '-', 'E', {6, 6}, 2, 1},   // 2 freed blocks, root slot, head
    };
    for (const Case& c : cases) {
        tt::TempDir dir;
        std::string path = fx::make(dir, "ab", kLetters);
        e2::Db db(path);
        std::string u = e2::user(100);
        for (char s : c.setup) {
            if (s >= 'A' && s <= 'Z') {
                u = e2::user(100, std::string(1, s));
                ASSERT_GT(dinsert(u.data(), db), 0) << c.what;
            } else {
                ASSERT_GT(e2::delete_record(db, s - 'a' + 1), 0) << c.what;
            }
        }
        std::int32_t r;
        if (c.op == '+') {
            u = e2::user(100, std::string(1, c.letter));
            dos_io_reset_counts();
            r = dinsert(u.data(), db);
        } else {
            ASSERT_GT(dsetpos(c.letter - 'A' + 1, 0, db), 0) << c.what;
            dos_io_reset_counts();
            r = ddelete(db);
        }
        EXPECT_GT(r, 0) << c.what << " " << fx::err();
        EXPECT_EQ(e2::io_since_reset(), in_this_mode(c.io, c.slots, c.rewrites)) << c.what;
        EXPECT_TRUE(e2::sound(path)) << c.what;
    }
}

// Three keys, as an application's records have them.
using e2::kThree;
using e2::three;

// Levels of key k's tree, counted down its first pointers.
int depth(const std::string& index, int k) {
    std::string f = tt::read_file(index);
    auto at = [&](std::size_t off) { return reinterpret_cast<const unsigned char*>(f.data()) + off; };
    int levels = 0;
    for (std::int32_t b = get_le32s(at(4 * static_cast<std::size_t>(k))); b != 0;
         b = get_le32s(at(512 * static_cast<std::size_t>(b) + 2)))
        ++levels;
    return levels;
}

TEST(Io, FindsInsertsUpdatesAndDeletesPerKey) {
    tt::TempDir dir;
    std::string path = fx::make(dir, "three", kThree);
    e2::Db db(path);
    const int n = 400;
    for (int i = 1; i <= n; ++i) {
        std::string u = three(2 * i, "N" + std::to_string(i * 7919 % 1000), i % 50);
        ASSERT_EQ(dinsert(u.data(), db), i);
    }
    const std::string index = path + ".i";
    const int d0 = depth(index, 0), d1 = depth(index, 1), d2 = depth(index, 2);
    ASSERT_GE(d0, 2);
    ASSERT_GE(d1, 2);
    std::string u = three(0, "N500", 0);

    // A find: the root slot, one block per level, the record.
    ASSERT_EQ(dseti(1, db), 14);
    dos_io_reset_counts();
    ASSERT_GT(dfindi(u.data(), db), 0);
    EXPECT_EQ(e2::io_since_reset(), (e2::Io{static_cast<std::uint64_t>(1 + d1 + 1), 0}));

    // A step within a leaf: the leaf again (it may have changed), the record.
    dos_io_reset_counts();
    ASSERT_GT(dfindni(u.data(), db), 0);
    EXPECT_EQ(e2::io_since_reset(), (e2::Io{2, 0}));

    // The last record: the path down the right edge, the record.
    dos_io_reset_counts();
    ASSERT_GT(dfindli(u.data(), db), 0);
    EXPECT_EQ(e2::io_since_reset(), (e2::Io{static_cast<std::uint64_t>(1 + d1 + 1), 0}));

    // dfindk through key 0's index.
    u = three(2 * 77, "", 0);
    dos_io_reset_counts();
    ASSERT_EQ(dfindk(u.data(), db), 77);
    EXPECT_EQ(e2::io_since_reset(), (e2::Io{static_cast<std::uint64_t>(1 + d0 + 1), 0}));

    // An insert into leaves with room, at the right edge of every tree.
    u = three(1000000, "ZZZZ", 30000);
    dos_io_reset_counts();
    ASSERT_EQ(dinsert(u.data(), db), n + 1);
    EXPECT_EQ(e2::io_since_reset(), in_this_mode(e2::Io{static_cast<std::uint64_t>(3 + d0 + d1 + d2), 4}, 3, 0));

    // An update of key 2 alone: its entry out of the leaf and back in with
    // the new value; key 0 and key 1 cost nothing.
    u = three(1000000, "ZZZZ", 30001);
    ASSERT_EQ(dsetpos(n + 1, 1, db), n + 1);
    dos_io_reset_counts();
    ASSERT_EQ(dupdate(u.data(), db), n + 1);
    EXPECT_EQ(e2::io_since_reset(), in_this_mode(e2::Io{static_cast<std::uint64_t>(1 + 2 * (1 + d2)), 3}, 2, 1));
    EXPECT_EQ(db->keyno, 1);   // the key selected before stays selected
    EXPECT_TRUE(e2::sound(path));

    // Its delete.
    dos_io_reset_counts();
    ASSERT_EQ(ddelete(db), n + 1);
    EXPECT_EQ(e2::io_since_reset(), in_this_mode(e2::Io{static_cast<std::uint64_t>(1 + 3 + d0 + d1 + d2), 4}, 3, 1));
    EXPECT_TRUE(e2::sound(path));
}

// Host calls per operation in each I/O mode: the reads above reach the
// host only in pread mode; nothing positions a handle or asks twice.
struct ThreeKeys {
    tt::TempDir dir;
    std::string path = fx::make(dir, "three", kThree);
    e2::Db db{path};
    static constexpr int n = 400;
    ThreeKeys() {
        for (int i = 1; i <= n; ++i) {
            std::string u = three(2 * i, "N" + std::to_string(i * 7919 % 1000), i % 50);
            EXPECT_EQ(dinsert(u.data(), db), i);
        }
    }
};

TEST(HostCalls, PerOperationInEachMode) {
    ThreeKeys t;
    const std::string index = t.path + ".i";
    const int d0 = depth(index, 0), d1 = depth(index, 1);
    ASSERT_GE(d1, 2);
    std::string u = three(0, "N500", 0);
    ASSERT_EQ(dseti(1, t.db), 14);
    ASSERT_GT(dfindi(u.data(), t.db), 0);   // the files' mode and sizes are known from here on
    const bool pread = tt::pread_mode();

    struct Case {
        const char* what;
        std::function<std::int32_t()> op;
        int transfers;   // reads the format needs
        int writes;      // by call; through a mapping, the index blocks are stored
        int sizes;       // size queries
    };
    // Through a mapping the writes inside the files are stores: an insert
    // appends its record, a delete rewrites it (more than one word changes),
    // and one call sets the index file's times after the stores (a change
    // made past the gap since the last setting: each case waits for it).
    const int calls = pread ? 4 : 1, times = pread ? 0 : 1;
    std::string found = u;
    std::string added = three(1000000, "ZZZZ", 30000);
    const std::vector<Case> cases = {
        // the root slot, one block per level, the record
        {"find", [&] { return dfindi(found.data(), t.db); }, 1 + d1 + 1, 0, 0},
        // the leaf again, the record
        {"step", [&] { return dfindni(found.data(), t.db); }, 2, 0, 0},
        {"find by key 0",
         [&] {
             found = three(2 * 77, "", 0);
             return dfindk(found.data(), t.db);
         },
         1 + d0 + 1, 0, 0},
        // dnrec asks for the data file's size; nothing else is asked twice
        {"insert", [&] { return dinsert(added.data(), t.db); }, -1, calls, 1},
        {"delete", [&] { return ddelete(t.db); }, -1, calls, 0},
    };
    for (const Case& c : cases) {
        std::this_thread::sleep_for(std::chrono::nanoseconds(2 * kDioTouchGapNs + 1000000));
        dos_io_reset_counts();
        EXPECT_GT(c.op(), 0) << c.what << " " << fx::err();
        DosIoCounts io = dos_io_counts();
        EXPECT_EQ(io.seeks, 0u) << c.what;
        EXPECT_EQ(io.locks, 0u) << c.what;
        EXPECT_EQ(io.maps + io.unmaps, 0u) << c.what;
        EXPECT_EQ(io.sizes, static_cast<std::uint64_t>(c.sizes)) << c.what;
        EXPECT_EQ(io.writes, static_cast<std::uint64_t>(c.writes)) << c.what;
        if (c.transfers >= 0) {
            EXPECT_EQ(io.reads + io.mapped, static_cast<std::uint64_t>(c.transfers)) << c.what;
        }
        // Through a mapping no read reaches the host; by pread each is one call.
        EXPECT_EQ(io.reads, pread ? io.reads + io.mapped : 0u) << c.what;
        EXPECT_EQ(io.times, static_cast<std::uint64_t>(c.writes > 0 ? times : 0)) << c.what;
        EXPECT_EQ(io.host(), io.reads + io.writes + io.sizes + io.times) << c.what;
    }
}

// Whatever an insert or delete does to the trees (splits, shifts, merges,
// blocks from the free list or appended), it asks for each file's size at
// most once and never positions a handle.
TEST(HostCalls, EachSizeAtMostOncePerChange) {
    tt::TempDir dir;
    std::string path = fx::make(dir, "three", kThree);
    e2::Db db(path);
    for (int i = 1; i <= 600; ++i) {
        std::string u = three(i * 7919 % 10007, "N" + std::to_string(i * 31 % 97), i % 13);
        dos_io_reset_counts();
        ASSERT_EQ(dinsert(u.data(), db), i);
        // (the first also asks each file's kind, once per open file)
        EXPECT_LE(dos_io_counts().sizes, i == 1 ? 4u : 2u) << i;
        EXPECT_EQ(dos_io_counts().seeks, 0u) << i;
    }
    for (int i = 1; i <= 600; i += 2) {
        ASSERT_EQ(dsetpos(i, 0, db), i);
        dos_io_reset_counts();
        ASSERT_EQ(ddelete(db), i);
        EXPECT_LE(dos_io_counts().sizes, 1u) << i;
        EXPECT_EQ(dos_io_counts().seeks, 0u) << i;
    }
    EXPECT_TRUE(e2::sound(path));
}

}   // namespace
