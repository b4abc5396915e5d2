// Call accounting, injected faults, and reads through mappings.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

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
    EXPECT_EQ(dos_read(fd, buf, 4), 4);   // from offset 4: zeros of the hole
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
    EXPECT_EQ(dos_pread(fd, buf, 4, -1), -1);   // never a negative position
    dos_close(fd);
}

TEST(FileIo, HostErrorsMapToDosNumbers) {
    struct {
        int err;
        int dos;
    } cases[] = {
        {0, 0},      {ENOENT, 2},    {ENOTDIR, 3},   {EMFILE, 4},    {EACCES, 5}, {EBADF, 6},
        {ENOMEM, 8}, {EAGAIN, 0x21}, {ENOSPC, 0x27}, {EEXIST, 0x50}, {EIO, 31},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dos_error_from_errno(c.err), c.dos) << c.err;
}

// The size by seeking to the end is the size fstat gives: for a regular
// file one call; where there is no end to seek to, fstat's answer.
TEST(FileIo, SizeByOffsetIsTheSizeFstatGives) {
    tt::TempDir t;
    int fd = dos_open(t / "f", O_RDWR | O_CREAT | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(dos_pwrite(fd, "abcdefg", 7, 1000), 7);
    dos_io_reset_counts();
    EXPECT_EQ(dos_offset_size(fd), 1007);
    EXPECT_EQ(dos_io_counts().host(), 1u);
    EXPECT_EQ(dos_filesize(fd), 1007);
    dos_close(fd);
    int mem = ::open("/proc/self/mem", O_RDONLY);
    if (mem >= 0) {
        EXPECT_EQ(dos_offset_size(mem), dos_filesize(mem));
        ::close(mem);
    }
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

// Stores through a writable mapping are writes at the seam: they land in
// the file (a pwrite reads them back), count as stores and reach no host,
// take the injected write fault, and fault as an error, not the end of the
// program, on a page the file no longer has.
TEST(MappedStores, AreWritesAtTheSeamThatReachNoHost) {
    tt::TempDir t;
    int fd = dos_open(t / "f", O_RDWR | O_CREAT | O_TRUNC);
    ASSERT_GE(fd, 0);
    std::string pages(8192, 'x');
    ASSERT_EQ(dos_pwrite(fd, pages.data(), pages.size(), 0), 8192);
    const std::size_t len = 1 << 16;
    unsigned char* m = dos_map(fd, len, true);
    ASSERT_NE(m, nullptr);
    dos_io_reset_counts();
    EXPECT_EQ(dos_map_store(m + 4094, "abcd", 4), 4);   // across a page boundary
    std::uint64_t word;
    std::memcpy(&word, "12345678", 8);
    EXPECT_EQ(dos_map_store_word(m + 16, word), 8);
    dos_fail_write_at(1);
    errno = 0;
    EXPECT_EQ(dos_map_store(m, "zz", 2), -1);
    EXPECT_EQ(errno, EIO);
    DosIoCounts c = dos_io_counts();
    EXPECT_EQ(c.stored, 3u);
    EXPECT_EQ(c.host(), 0u);
    char buf[8] = {};
    ASSERT_EQ(dos_pread(fd, buf, 4, 4094), 4);
    EXPECT_EQ(std::string(buf, 4), "abcd");
    ASSERT_EQ(dos_pread(fd, buf, 8, 16), 8);
    EXPECT_EQ(std::string(buf, 8), "12345678");
    ASSERT_EQ(dos_pread(fd, buf, 2, 0), 2);
    EXPECT_EQ(std::string(buf, 2), "xx");
    // Cut short by another handle: a store on the page past the new end
    // fails with EFAULT, one before it goes on working.
    ASSERT_EQ(::ftruncate(fd, 4096), 0);
    errno = 0;
    EXPECT_EQ(dos_map_store(m + 4096, "q", 1), -1);
    EXPECT_EQ(errno, EFAULT);
    EXPECT_EQ(dos_map_store_word(m + 4096, word), -1);
    EXPECT_EQ(dos_map_store(m + 10, "q", 1), 1);
    dos_unmap(m, len);
    dos_close(fd);
}

// The crash trial's hook counts stores with the write calls: after the
// k-th of them the process is gone, and in the middle of a store it has
// stored the first half only.
TEST(MappedStores, CrashHookEndsAfterOrInTheMiddleOfAStore) {
    struct Case {
        const char* what;
        bool torn;
        long k;
        std::string want;   // the 16 bytes at offset 0 afterwards
    };
    const std::vector<Case> cases = {
        {"after the pwrite", false, 1, "AAAAAAAAAAAAAAAA"},
        {"after the store", false, 2, "BBBBBBBBBBBBBBBB"},
        {"in the middle of the store", true, 2, "BBBBBBBBAAAAAAAA"},
        {"in the middle of the pwrite: after it", true, 1, "AAAAAAAAAAAAAAAA"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tt::TempDir t;
        const std::string path = t / "f";
        int fd = dos_open(path, O_RDWR | O_CREAT | O_TRUNC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(dos_pwrite(fd, std::string(4096, '.').data(), 4096, 0), 4096);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            unsigned char* m = dos_map(fd, 4096, true);
            if (m == nullptr)
                _exit(2);
            if (c.torn)
                dos_end_in_store(c.k);
            else
                dos_end_after_write(c.k);
            dos_pwrite(fd, std::string(16, 'A').data(), 16, 0);
            dos_map_store(m, std::string(16, 'B').data(), 16);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        char buf[16] = {};
        ASSERT_EQ(dos_pread(fd, buf, 16, 0), 16);
        EXPECT_EQ(std::string(buf, 16), c.want);
        dos_close(fd);
    }
}

// dos_touch sets the modification and change times to now, one call.
TEST(FileIo, TouchSetsTheTimesToNow) {
    tt::TempDir t;
    int fd = dos_open(t / "f", O_RDWR | O_CREAT | O_TRUNC);
    ASSERT_GE(fd, 0);
    const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::futimens(fd, old), 0);
    dos_io_reset_counts();
    EXPECT_EQ(dos_touch(fd), 0);
    EXPECT_EQ(dos_io_counts().times, 1u);
    EXPECT_EQ(dos_io_counts().host(), 1u);
    struct stat st;
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_GT(st.st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(st.st_atim.tv_sec, 1000000000);   // the access time is left alone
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
            if (fd < 0 || ::setrlimit(RLIMIT_FSIZE, &lim) != 0)
                _exit(10);
            char buf[20] = {};
            dos_io_reset_counts();
            errno = 0;
            ssize_t n = positioned ? dos_pwrite(fd, buf, sizeof buf, 0) : dos_write(fd, buf, sizeof buf);
            if (n != 10)
                _exit(11);
            if (errno != EFBIG)
                _exit(12);
            if (dos_io_counts().writes != 2)
                _exit(13);   // the second try reached the host too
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
