// Read and write accounting, and injected faults.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>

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
