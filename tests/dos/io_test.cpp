// Call accounting, injected faults, and reads through mappings.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

#include "dos/dos.h"
#include "tests/common/testutil.h"

TEST(FileIo, CountsEveryReadAndWriteCall) {
    tt::TempDir t;
    int fd = dos_open(t / "f", O_RDWR | O_CREAT | O_TRUNC);
    ASSERT_GE(fd, 0);
    dos_io_reset_counts();
    char buf[8] = "abcdefg";
    EXPECT_EQ(dos_write(fd, buf, 4), 4);
    EXPECT_EQ(dos_pwrite(fd, buf, 8, 100), 8);
    EXPECT_EQ(dos_pread(fd, buf, 4, 0), 4);
    EXPECT_EQ(dos_read(fd, buf, 4), 4);  // from offset 4: zeros of the hole
    EXPECT_EQ(dos_io_counts().reads, 2u);
    EXPECT_EQ(dos_io_counts().writes, 2u);
    EXPECT_EQ(dos_filesize(fd), 108);
    dos_close(fd);
}

TEST(FileIo, InjectedFaultFailsTheKthCallOnce) {
    tt::TempDir t;
    int fd = dos_open(t / "f", O_RDWR | O_CREAT | O_TRUNC);
    ASSERT_GE(fd, 0);
    char buf[4] = {1, 2, 3, 4};
    dos_fail_write_at(2);
    EXPECT_EQ(dos_pwrite(fd, buf, 4, 0), 4);
    errno = 0;
    EXPECT_EQ(dos_pwrite(fd, buf, 4, 4), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(dos_pwrite(fd, buf, 4, 4), 4);
    dos_fail_read_at(1);
    EXPECT_EQ(dos_pread(fd, buf, 4, 0), -1);
    EXPECT_EQ(dos_pread(fd, buf, 4, 0), 4);
    EXPECT_EQ(dos_pread(fd, buf, 4, -1), -1);  // never a negative position
    dos_close(fd);
}

TEST(FileIo, HostErrorsMapToDosNumbers) {
    struct { int err; int dos; } cases[] = {
        {0, 0}, {ENOENT, 2}, {ENOTDIR, 3}, {EMFILE, 4}, {EACCES, 5}, {EBADF, 6},
        {ENOMEM, 8}, {EAGAIN, 0x21}, {ENOSPC, 0x27}, {EEXIST, 0x50}, {EIO, 31},
    };
    for (const auto& c : cases) EXPECT_EQ(dos_error_from_errno(c.err), c.dos) << c.err;
}

TEST(FileIo, CountsSeeksAndSizeQueries) {
    tt::TempDir t;
    int fd = dos_open(t / "f", O_RDWR | O_CREAT | O_TRUNC);
    ASSERT_GE(fd, 0);
    dos_io_reset_counts();
    EXPECT_EQ(dos_lseek(fd, 0, SEEK_END), 0);
    EXPECT_EQ(dos_filesize(fd), 0);
    EXPECT_FALSE(dos_on_network(fd));   // a local temporary directory
    DosIoCounts c = dos_io_counts();
    EXPECT_EQ(c.seeks, 1u);
    EXPECT_EQ(c.sizes, 2u);
    EXPECT_EQ(c.host(), 3u);
    dos_pretend_network(true);
    EXPECT_TRUE(dos_on_network(fd));
    dos_pretend_network(false);
    dos_close(fd);
}

TEST(MappedReads, AreReadsAtTheSeamThatReachNoHost) {
    tt::TempDir t;
    int fd = dos_open(t / "f", O_RDWR | O_CREAT | O_TRUNC);
    ASSERT_GE(fd, 0);
    std::string page(8192, 'x');
    ASSERT_EQ(dos_pwrite(fd, page.data(), page.size(), 0), 8192);
    const std::size_t len = 1 << 16;   // past the end of the file
    const unsigned char* m = dos_map(fd, len);
    ASSERT_NE(m, nullptr);
    dos_io_reset_counts();
    char buf[16] = {};
    EXPECT_EQ(dos_map_read(buf, m + 4090, 10), 10);
    EXPECT_EQ(std::string(buf, 10), std::string(10, 'x'));
    // A write is seen through the mapping at once.
    ASSERT_EQ(dos_pwrite(fd, "abc", 3, 100), 3);
    EXPECT_EQ(dos_map_read(buf, m + 100, 3), 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
    // The injected read fault fires on mapped reads too.
    dos_fail_read_at(1);
    errno = 0;
    EXPECT_EQ(dos_map_read(buf, m, 4), -1);
    EXPECT_EQ(errno, EIO);
    DosIoCounts c = dos_io_counts();
    EXPECT_EQ(c.mapped, 3u);
    EXPECT_EQ(c.reads, 0u);
    EXPECT_EQ(c.host(), 1u);   // the write
    // Cut short after mapping: the page past the new end faults, and the
    // fault is an error, not the end of the program.
    ASSERT_EQ(::ftruncate(fd, 4096), 0);
    errno = 0;
    EXPECT_EQ(dos_map_read(buf, m + 4096, 8), -1);
    EXPECT_EQ(errno, EFAULT);
    EXPECT_EQ(dos_map_read(buf, m + 4088, 8), 8);
    const unsigned char* grown = dos_remap(m, len, 2 * len);
    ASSERT_NE(grown, nullptr);
    dos_unmap(grown, 2 * len);
    dos_close(fd);
}

// A write cut short by a full disk or the file size limit returns what was
// written, and errno says why (the rest is tried once more, which fails
// with the reason), so callers can name it.
TEST(FileIo, ShortWriteLeavesTheReason) {
    tt::TempDir t;
    for (bool positioned : {false, true}) {
        SCOPED_TRACE(positioned ? "dos_pwrite" : "dos_write");
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::signal(SIGXFSZ, SIG_IGN);
            struct rlimit lim = {10, 10};
            int fd = dos_open(t / (positioned ? "p" : "w"), O_RDWR | O_CREAT | O_TRUNC);
            if (fd < 0 || ::setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(10);
            char buf[20] = {};
            dos_io_reset_counts();
            errno = 0;
            ssize_t n = positioned ? dos_pwrite(fd, buf, sizeof buf, 0) : dos_write(fd, buf, sizeof buf);
            if (n != 10) _exit(11);
            if (errno != EFBIG) _exit(12);
            if (dos_io_counts().writes != 2) _exit(13);   // the second try reached the host too
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

// The fault guard works whatever SIGBUS disposition or mask the program was
// started with, and a fault that is no guarded read still ends the program
// (it is never made again without end).
TEST(MappedReads, GuardHoldsUnderTheDispositionTheProgramInherited) {
    struct Case {
        const char* start;   // SIGBUS "ignored" or "blocked"
        const char* how;     // "read" (guarded) or "touch"
        bool caught;         // the read fails (exit 0); else the fault ends the
                             // program (by SIGBUS, or the sanitizer's report)
    };
    const Case cases[] = {
        {"ignored", "read", true},
        {"ignored", "touch", false},
        {"blocked", "read", true},
        {"blocked", "touch", false},
    };
    for (const Case& c : cases) {
        tt::TempDir t;
        tt::RunOptions o;
        o.args = {"mapcut", t / "f", c.start, c.how};
        o.timeout_sec = 5;
        tt::RunResult r = tt::run(tt::bin("dos_probe"), o);
        EXPECT_FALSE(r.timed_out) << c.start << " " << c.how;
        if (c.caught) {
            EXPECT_EQ(r.exit_code, 0) << c.start << " " << c.how << ": " << r.err;
        } else {
            EXPECT_TRUE(r.exit_code == 128 + SIGBUS || r.err.find("AddressSanitizer: BUS") != std::string::npos)
                << c.start << " " << c.how << ": " << r.exit_code << " " << r.err;
        }
    }
}

// A local file system shares one page cache between all processes: the
// coherent mode leaves its handles alone, and the size "from the server"
// is the file's size.
TEST(CoherentIo, LocalHandlesStayAsTheyAre) {
    tt::TempDir t;
    int fd = dos_open(t / "f", O_RDWR | O_CREAT | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(dos_pwrite(fd, "abc", 3, 97), 3);
    dos_io_reset_counts();
    EXPECT_FALSE(dos_cohere(fd));
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_DIRECT, 0);
    EXPECT_EQ(dos_filesize_server(fd), 100);
    EXPECT_EQ(dos_io_counts().sizes, 2u);   // fstatfs, statx
    EXPECT_EQ(dos_filesize_server(-1), -1);
    dos_close(fd);
}

// A handle that a file system refuses an unaligned direct transfer on (ext4,
// xfs) goes back to the page cache and the transfer is done: a share whose
// client wants alignment still works, by call.
TEST(CoherentIo, UnalignedDirectTransferFallsBackToTheCache) {
    tt::TempDir t;
    int fd = dos_open(t / "f", O_RDWR | O_CREAT | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(dos_pwrite(fd, "0123456789", 10, 0), 10);
    int fl = ::fcntl(fd, F_GETFL);
    char buf[4] = {};
    if (::fcntl(fd, F_SETFL, fl | O_DIRECT) != 0 || ::pread(fd, buf, 3, 1) >= 0 || errno != EINVAL) {
        dos_close(fd);
        GTEST_SKIP() << "this file system takes unaligned direct transfers";
    }
    struct Case {
        bool write;
        std::int64_t off;
    };
    for (const Case c : {Case{false, 1}, Case{true, 5}}) {
        ASSERT_EQ(::fcntl(fd, F_SETFL, fl | O_DIRECT), 0);
        dos_io_reset_counts();
        if (c.write) {
            EXPECT_EQ(dos_pwrite(fd, "xyz", 3, c.off), 3);
            EXPECT_EQ(dos_io_counts().writes, 2u);
        } else {
            EXPECT_EQ(dos_pread(fd, buf, 3, c.off), 3);
            EXPECT_EQ(std::string(buf, 3), "123");
            EXPECT_EQ(dos_io_counts().reads, 2u);
        }
        EXPECT_EQ(::fcntl(fd, F_GETFL) & O_DIRECT, 0) << c.write;
    }
    EXPECT_EQ(tt::read_file(t / "f"), "01234xyz89");
    // A bad offset is the caller's error, not the alignment's.
    ASSERT_EQ(::fcntl(fd, F_SETFL, fl | O_DIRECT), 0);
    EXPECT_EQ(dos_pread(fd, buf, 3, -1), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_NE(::fcntl(fd, F_GETFL) & O_DIRECT, 0);
    dos_close(fd);
}
