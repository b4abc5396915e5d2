// Reads through shared mappings: another process's writes seen at once, a
// file cut short after it was mapped failing like a short read, network
// mounts read by pread. Each case runs in both I/O modes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "tests/index/engine.h"

namespace {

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
    std::string path = fx::make(dir, "big", kBig);
    dos_pretend_network(true);
    {
        e2::Db db(path);
        std::string u = big(5);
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

// A database of one record, read once (so mapped, in that mode).
struct OneRecord {
    tt::TempDir dir;
    std::string path = fx::make(dir, "big", kBig);
    e2::Db db{path};
    std::string u = std::string(1100, '\0');
    OneRecord() {
        EXPECT_EQ(dinsert(big(1).data(), db), 1);
        EXPECT_EQ(dgetrec(u.data(), 1, db), 1);
    }
};

// An insert undone (its index write failed) cuts its record off the data
// file again; the record read afterwards is out of range in both modes, not
// the zeros the mapping shows in the last page.
TEST(SharedFiles, ARecordCutOffByAnUndoneInsertIsOutOfRange) {
    OneRecord t;
    auto& [dir, path, db, u] = t;
    dos_fail_write_at(2);   // the record lands, its index entry does not
    EXPECT_EQ(dinsert(big(2).data(), db), -1);
    dos_fail_write_at(0);
    EXPECT_EQ(dgetrec(u.data(), 2, db), -1);
    EXPECT_EQ(fx::err(), "1017/4");
    EXPECT_EQ(dnrec(db), 1);
    EXPECT_EQ(dinsert(big(2).data(), db), 2);
    EXPECT_EQ(dgetrec(u.data(), 2, db), 2);
    EXPECT_TRUE(e2::sound(path));
}

// How many of this process's mappings are of files under dir.
int mappings_under(const std::string& dir) {
    std::string maps = tt::read_file("/proc/self/maps");
    int n = 0;
    for (std::size_t at = maps.find(dir); at != std::string::npos; at = maps.find(dir, at + 1))
        ++n;
    return n;
}

// Every close gives its mappings back: two descriptors of one database,
// opened and closed again and again, leave none behind.
TEST(SharedFiles, EveryCloseUnmaps) {
    tt::TempDir dir;
    std::string path = fx::make(dir, "big", kBig);
    {
        e2::Db db(path);
        ASSERT_EQ(dinsert(big(1).data(), db), 1);
    }
    for (int i = 0; i < 100; ++i) {
        e2::Db db(path);
        e2::Db again(path, "r");
        std::string u = big(1);
        ASSERT_EQ(dfindk(u.data(), db), 1);
        ASSERT_EQ(dfindk(u.data(), again), 1);
        if (i == 0) {
            EXPECT_EQ(mappings_under(dir.path), tt::pread_mode() ? 0 : 2);
        }
    }
    EXPECT_EQ(mappings_under(dir.path), 0);
}

// Records past 2 GiB and 4 GiB of a sparse data file read the same in both
// modes, and so does the record after them, beyond the end.
TEST(SharedFiles, RecordsPastTwoAndFourGiB) {
    OneRecord t;
    auto& [dir, path, db, u] = t;
    for (std::int32_t n : {1950500, 1950505, 3901000}) {
        const std::int64_t pos = static_cast<std::int64_t>(n - 1) * 1101;
        std::string rec(1101, 'z');
        rec[0] = 'a';
        int fd = ::open(path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, rec.data(), rec.size(), pos), 1101);
        ::close(fd);
        EXPECT_EQ(dgetrec(u.data(), n, db), n) << n << " " << fx::err();
        EXPECT_EQ(u, std::string(1100, 'z')) << n;
        EXPECT_EQ(dgetrec(u.data(), n + 1, db), -1) << n;
        EXPECT_EQ(fx::err(), "1017/4") << n;
        EXPECT_EQ(dnrec(db), n);
    }
}

// A file that cannot be mapped (the address space is used up) is read by
// pread from then on, with the same results.
TEST(SharedFiles, AFileThatCannotBeMappedIsReadByPread) {
    tt::TempDir dir;
    std::string path = fx::make(dir, "big", kBig);
    {
        e2::Db db(path);
        for (int i = 1; i <= 50; ++i)
            ASSERT_EQ(dinsert(big(i).data(), db), i);
    }
    int status = in_other_process([&] {
        DbFile* db = dopen(path.c_str(), "r");
        if (db == nullptr)
            return 1;
        // Room for no mapping of the first reach (1 MiB).
        long pages = std::stol(tt::read_file("/proc/self/statm"));
        struct rlimit rl = {};
        rl.rlim_cur = rl.rlim_max = static_cast<rlim_t>(pages) * 4096 + (256 << 10);
        if (::setrlimit(RLIMIT_AS, &rl) != 0)
            return 2;
        dos_io_reset_counts();
        for (int i = 1; i <= 50; ++i) {
            std::string u = big(i);
            if (dfindk(u.data(), db) != i || u != big(i))
                return 3;
        }
        DosIoCounts io = dos_io_counts();
        if (io.mapped != 0 || (!tt::pread_mode() && io.maps == 0))
            return 4;
        return dclose(db) == 1 ? 0 : 5;
    });
    EXPECT_EQ(status, 0);
}

}   // namespace
