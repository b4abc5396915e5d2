// Changes written through the files' mappings: the times of every file a
// change wrote are newer afterwards, whichever way it was written; a file
// cut short by another process between an update's reads and its stores
// fails the update, never the program.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/index/engine.h"

namespace {

using e2::kThree;
using e2::three;

struct Times {
    struct timespec m, c;
};
Times times_of(const std::string& path) {
    struct stat st = {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return {st.st_mtim, st.st_ctim};
}
bool later(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

// Records 1..n with names and N values spread over the trees.
void fill(DbFile* db, int n) {
    for (int i = 1; i <= n; ++i) {
        std::string u = three(i, "N" + std::to_string(i * 37 % 101), i % 17);
        ASSERT_EQ(dinsert(u.data(), db), i) << fx::err();
    }
}

TEST(MappedWrites, EveryFileAChangeWroteHasNewerTimes) {
    struct Case {
        const char* what;
        std::function<std::int32_t(DbFile*)> op;
    };
    const std::string grown = three(500, "NEW", 3), renamed = three(7, "RENAMED", 9);
    const std::vector<Case> cases = {
        {"insert", [&](DbFile* db) { return dinsert(grown.data(), db); }},
        {"update of two keys", [&](DbFile* db) { return dsetpos(7, 0, db) == 7 ? dupdate(renamed.data(), db) : -1; }},
        {"delete", [&](DbFile* db) { return dsetpos(9, 0, db) == 9 ? ddelete(db) : -1; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tt::TempDir dir;
        std::string path = fx::make(dir, "t", kThree);
        e2::Db db(path);
        ASSERT_NO_FATAL_FAILURE(fill(db, 300));
        ASSERT_EQ(dseti(1, db), 14);
        std::string u = three(0, "N5", 0);
        ASSERT_GT(dfindi(u.data(), db), 0);   // both files are mapped from here on
        const std::vector<std::string> files = {path, path + ".i"};
        std::vector<std::string> before;
        std::vector<Times> was;
        for (const std::string& f : files) {
            // An old modification time; the change time cannot be set, so
            // the clock moves on past it before the change.
            const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), old, 0), 0);
            before.push_back(tt::read_file(f));
            was.push_back(times_of(f));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_GT(c.op(db), 0) << fx::err();
        for (std::size_t i = 0; i < files.size(); ++i) {
            SCOPED_TRACE(files[i]);
            ASSERT_NE(tt::read_file(files[i]), before[i]);   // each file changed
            Times now = times_of(files[i]);
            EXPECT_TRUE(later(now.m, was[i].m));
            EXPECT_TRUE(later(now.c, was[i].c));
        }
        EXPECT_TRUE(e2::sound(path));
    }
}

struct timespec coarse_now() {
    struct timespec t;
    ::clock_gettime(CLOCK_REALTIME_COARSE, &t);   // the clock files are stamped with
    return t;
}

// Deletes records 1, 2, ... until one stores without setting the times
// (they are due: set shortly before), with both files given an old time
// right before it: that delete's number, or 0 when none came (by call every
// write sets the times itself, and the first delete is taken).
std::int32_t delete_until_due(DbFile* db, const std::vector<std::string>& files) {
    for (std::int32_t r = 1; r <= 100; ++r) {
        for (const std::string& f : files) {
            const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
            if (::utimensat(AT_FDCWD, f.c_str(), old, 0) != 0)
                return 0;
        }
        dos_io_reset_counts();
        if (dsetpos(r, 0, db) != r || ddelete(db) != r)
            return 0;
        if (dos_io_counts().times == 0)
            return r;
    }
    return 0;
}

// Changes in a row set a file's times at most once per few milliseconds;
// the last change's setting, when it was left due, is made when the
// program lets go of the file, by dclose or by ending, so that then the
// modification time is not older than the change. The files lie on tmpfs
// where there is one: there only that setting stamps them (a disk file
// system may stamp a page's first store after a writeback itself).
struct OnTmpfs {
    std::string was;
    bool had = false;
    OnTmpfs() {
        if (const char* t = std::getenv("TMPDIR")) {
            had = true;
            was = t;
        }
        if (tt::exists("/dev/shm"))
            ::setenv("TMPDIR", "/dev/shm", 1);
    }
    ~OnTmpfs() {
        if (had)
            ::setenv("TMPDIR", was.c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }
};

TEST(MappedWrites, TimesAreSetOncePerGapAndWhenTheFileIsLetGo) {
    struct Case {
        const char* what;
        bool by_exit;
    };
    OnTmpfs tmpfs;
    for (const Case c : {Case{"dclose", false}, Case{"exit", true}}) {
        SCOPED_TRACE(c.what);
        tt::TempDir dir;
        std::string path = fx::make(dir, "t", kThree);
        const std::vector<std::string> files = {path, path + ".i"};
        {
            e2::Db db(path);
            dos_io_reset_counts();
            auto start = std::chrono::steady_clock::now();
            ASSERT_NO_FATAL_FAILURE(fill(db, 300));
            auto ns =
                std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
            // Each file at most once per gap (and once more for the tick
            // the fill began in).
            std::uint64_t times = dos_io_counts().times;
            EXPECT_LE(times, 2 * (static_cast<std::uint64_t>(ns / kDioTouchGapNs) + 2)) << ns << " ns";
            if (tt::pread_mode()) {
                EXPECT_EQ(times, 0u);
            }
        }
        const struct timespec start = coarse_now();
        if (!c.by_exit) {
            DbFile* db = dopen(path.c_str(), "u");
            ASSERT_NE(db, nullptr) << fx::err();
            std::int32_t r = delete_until_due(db, files);
            ASSERT_GT(r, 0) << fx::err();
            ASSERT_EQ(dclose(db), 1);
        } else {
            pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                DbFile* db = dopen(path.c_str(), "u");
                std::exit(db != nullptr && delete_until_due(db, files) > 0 ? 0 : 3);   // never closed
            }
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
        for (const std::string& f : files)
            EXPECT_FALSE(later(start, times_of(f).m)) << f;
        EXPECT_TRUE(e2::sound(path));
    }
}

// Another process cuts a file short right before the change's first store
// into it (the blocks and records were read and found sound, then the pages
// went away): the store faults, the change fails with an error, and the
// program goes on.
TEST(MappedWrites, FileCutShortBeforeAStoreFailsTheChange) {
    if (tt::pread_mode())
        GTEST_SKIP() << "by call nothing is stored through a mapping";
    struct Case {
        const char* what;
        const char* suffix;   // the file cut
        std::int64_t keep;    // bytes it keeps
        std::string user;     // the update
    };
    const std::vector<Case> cases = {
        // The index update stores the leaf of key 1 first.
        {"index file", ".i", 1024, three(7, "RENAMED", 7 % 17)},
        // Only N changes in the record (one word): the record is stored
        // last. (Bytes cut off within the file's new last page take a store
        // without a fault, and are gone like any bytes past the end.)
        {"data file", "", 0, three(7, "N" + std::to_string(7 * 37 % 101), 16)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tt::TempDir dir;
        std::string path = fx::make(dir, "t", kThree);
        e2::Db db(path);
        ASSERT_NO_FATAL_FAILURE(fill(db, 300));
        ASSERT_EQ(dsetpos(7, 0, db), 7);
        struct Cut {
            std::string path;
            std::int64_t keep;
            bool done = false;
        } cut{path + c.suffix, c.keep};
        auto by_another = [](void* arg) {
            auto* x = static_cast<Cut*>(arg);
            x->done = ::truncate(x->path.c_str(), static_cast<off_t>(x->keep)) == 0;
        };
        // The data file's store is the last one; the index file's the first.
        long k = c.suffix[0] == '\0' ? 0 : 1;
        if (k == 0) {
            // Count the stores of the same update on a copy first.
            tt::TempDir other;
            std::string p2 = other / "t";
            tt::write_file(p2, tt::read_file(path));
            tt::write_file(p2 + ".d", tt::read_file(path + ".d"));
            tt::write_file(p2 + ".i", tt::read_file(path + ".i"));
            e2::Db db2(p2);
            ASSERT_EQ(dsetpos(7, 0, db2), 7);
            dos_io_reset_counts();
            ASSERT_EQ(dupdate(c.user.data(), db2), 7) << fx::err();
            k = static_cast<long>(dos_io_counts().stored);
            ASSERT_GE(k, 2);
        }
        dos_before_store(k, by_another, &cut);
        EXPECT_EQ(dupdate(c.user.data(), db), -1);
        dos_before_store(0, nullptr, nullptr);
        EXPECT_TRUE(cut.done);
        EXPECT_NE(derror(), 0);
        // The descriptor still answers, and check names what the cut did.
        EXPECT_EQ(dgetrec(e2::user(39).data(), 1, db), c.keep >= 40 ? 1 : -1);
        db.close();
        DbVerifyReport rep = db_verify(path.c_str());
        EXPECT_TRUE(rep.opened);
        EXPECT_FALSE(rep.findings.empty());
    }
}

}   // namespace
