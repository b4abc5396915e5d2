// Host calls per operation in each I/O mode, and the reads through shared
// mappings: another process's growth seen at once, a file cut short after
// it was mapped failing like a short read, network mounts read by pread.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/index/engine.h"

namespace {

constexpr char kThree[] =
    "reclen 40\ndataoff 1\norg indexed\nfield ID type=int length=4\nfield NAME type=text length=10\n"
    "field N type=int length=2\nkey 0 ID\nkey 1 NAME\nkey 2 N\n";

std::string three(int id, const std::string& name, int n) {
    std::string u = e2::user(39);
    put_le32(reinterpret_cast<unsigned char*>(u.data()), static_cast<std::uint32_t>(id));
    u.replace(4, name.size(), name);
    put_le16(reinterpret_cast<unsigned char*>(u.data()) + 14, static_cast<std::uint16_t>(n));
    return u;
}

// Levels of key k's tree, counted down its first pointers.
int depth(const std::string& index, int k) {
    std::string f = tt::read_file(index);
    auto at = [&](std::size_t off) { return reinterpret_cast<const unsigned char*>(f.data()) + off; };
    int levels = 0;
    for (std::int32_t b = get_le32s(at(4 * static_cast<std::size_t>(k))); b != 0; b = get_le32s(at(512 * static_cast<std::size_t>(b) + 2)))
        ++levels;
    return levels;
}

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
        int writes;
        int sizes;       // size queries
    };
    std::string found = u;
    std::string added = three(1000000, "ZZZZ", 30000);
    const std::vector<Case> cases = {
        // the root slot, one block per level, the record
        {"find", [&] { return dfindi(found.data(), t.db); }, 1 + d1 + 1, 0, 0},
        // the leaf again, the record
        {"step", [&] { return dfindni(found.data(), t.db); }, 2, 0, 0},
        {"find by key 0", [&] { found = three(2 * 77, "", 0); return dfindk(found.data(), t.db); }, 1 + d0 + 1, 0, 0},
        // dnrec asks for the data file's size; nothing else is asked twice
        {"insert", [&] { return dinsert(added.data(), t.db); }, -1, 4, 1},
        {"delete", [&] { return ddelete(t.db); }, -1, 4, 0},
    };
    for (const Case& c : cases) {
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
        EXPECT_EQ(io.host(), io.reads + io.writes + io.sizes) << c.what;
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

// Records large enough that the other process's inserts take the files
// past the first mapping's reach.
constexpr char kBig[] =
    "reclen 1101\ndataoff 1\norg indexed\nfield ID type=int length=4\nfield PAD type=text length=1000\n"
    "key 0 ID\n";

std::string big(int id) {
    std::string u = e2::user(1100, std::string(1000, 'p'));
    u.insert(0, 4, '\0');
    u.resize(1100);
    put_le32(reinterpret_cast<unsigned char*>(u.data()), static_cast<std::uint32_t>(id));
    return u;
}

// Runs body in a child process with an engine session of its own; the
// child's exit status.
template <class F>
int in_other_process(F body) {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(SharedFiles, AnotherProcessesWritesAreSeenAtOnce) {
    tt::TempDir dir;
    std::string path = fx::make(dir, "big", kBig);
    e2::Db db(path);
    for (int i = 1; i <= 20; ++i)
        ASSERT_EQ(dinsert(big(i).data(), db), i);
    std::string u = big(7);
    ASSERT_EQ(dfindk(u.data(), db), 7);   // mapped (or read) from here on

    const int more = 3000;   // 3.3 MB of records, far past the first mapping
    int status = in_other_process([&] {
        dclose(db.db);   // the parent's session, inherited; a fresh open below
        DbFile* other = dopen(path.c_str(), "u");
        if (other == nullptr)
            return 1;
        for (int i = 21; i <= 20 + more; ++i)
            if (dinsert(big(i).data(), other) != i)
                return 2;
        std::string v = big(7);
        v[4] = 'Q';
        if (dsetpos(7, 0, other) != 7 || dupdate(v.data(), other) != 7)
            return 3;
        return dclose(other) == 1 ? 0 : 4;
    });
    ASSERT_EQ(status, 0);

    // Every record the other process added, and its change to record 7.
    dos_io_reset_counts();
    for (int i = 1; i <= 20 + more; i += 97) {
        u = big(i);
        ASSERT_EQ(dfindk(u.data(), db), i) << fx::err();
    }
    u = big(7);
    ASSERT_EQ(dfindk(u.data(), db), 7);
    EXPECT_EQ(u[4], 'Q');
    EXPECT_EQ(dnrec(db), 20 + more);
    if (!tt::pread_mode()) {
        EXPECT_GE(dos_io_counts().maps, 1u);   // mapped again, further
    }
    EXPECT_TRUE(e2::sound(path));
}

// The same read fails the same way in both modes, also when the file was
// mapped before it was cut short (the pages past its new end then fault).
TEST(SharedFiles, AFileCutShortFailsLikeAShortRead) {
    tt::TempDir dir;
    std::string path = fx::make(dir, "big", kBig);
    e2::Db db(path);
    const int n = 200;   // 220 KB of records, 54 pages
    for (int i = 1; i <= n; ++i)
        ASSERT_EQ(dinsert(big(i).data(), db), i);
    std::string u(1100, '\0');
    ASSERT_EQ(dgetrec(u.data(), n, db), n);   // everything mapped

    // Cut at a page boundary by another process: record 150 lies wholly past
    // the end, record 149 is cut in two.
    const long cut = 40L * 4096;
    ASSERT_GT(cut, 148L * 1101);
    ASSERT_LT(cut, 149L * 1101);
    ASSERT_EQ(in_other_process([&] { return ::truncate(path.c_str(), cut) == 0 ? 0 : 1; }), 0);

    EXPECT_EQ(dgetrec(u.data(), 160, db), -1);
    EXPECT_EQ(fx::err(), "1017/4");   // nothing there: out of range
    EXPECT_EQ(dgetrec(u.data(), 149, db), -1);
    EXPECT_EQ(fx::err(), "1018/4");   // short
    EXPECT_EQ(dgetrec(u.data(), 148, db), 148);
    EXPECT_EQ(dnrec(db), 149);

    // The index cut after its root slots: a find fails, never crashes.
    ASSERT_EQ(dseti(0, db), 8);
    u = big(5);
    ASSERT_EQ(dfindi(u.data(), db), 5);
    ASSERT_EQ(in_other_process([&] { return ::truncate((path + ".i").c_str(), 512) == 0 ? 0 : 1; }), 0);
    u = big(5);
    EXPECT_EQ(dfindi(u.data(), db), -1);
    EXPECT_EQ(fx::err(), "1018/6");
}

TEST(SharedFiles, NetworkMountsAreReadByPread) {
    tt::TempDir dir;
    std::string path = fx::make(dir, "three", kThree);
    dos_pretend_network(true);
    {
        e2::Db db(path);
        std::string u = three(5, "FIVE", 5);
        ASSERT_EQ(dinsert(u.data(), db), 1);
        dos_io_reset_counts();
        ASSERT_EQ(dfindk(u.data(), db), 1);
        DosIoCounts io = dos_io_counts();
        EXPECT_EQ(io.mapped, 0u);
        EXPECT_EQ(io.maps, 0u);
        EXPECT_EQ(io.reads, 3u);   // root slot, root leaf, record
    }
    dos_pretend_network(false);
}

}  // namespace
