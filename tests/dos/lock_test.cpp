// Byte-range locks between handles and between processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "dos/dos.h"
#include "tests/common/testutil.h"

namespace {

class LockTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::unsetenv("TOLVANE_NO_SHARE");
        dos_set_sharing(true);
        path_ = tmp_ / "TOLVANE.LOK";
        tt::write_file(path_, std::string(64, '\0'));
    }
    void TearDown() override {
        dos_set_sharing(true);
        dos_set_ofd_locks(true);
    }

    // What another process gets when it tries to lock the range: a program
    // of its own, so that only the host's locks can refuse it.
    int other_process_lock(std::uint32_t off, std::uint32_t len) {
        tt::RunOptions o;
        o.args = {"trylock", path_, std::to_string(off), std::to_string(len)};
        o.no_stdin = true;
        return tt::run(tt::bin("dos_probe"), o).exit_code;
    }
    int open_rw() { return dos_open(path_, O_RDWR); }

    tt::TempDir tmp_;
    std::string path_;
};

class LockKinds : public LockTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        LockTest::SetUp();
        dos_set_ofd_locks(GetParam());
    }
};

// The same rules with open-file-description locks and with the classic
// record locks of file systems that lack them.
INSTANTIATE_TEST_SUITE_P(OfdAndClassic, LockKinds, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Ofd" : "Classic"; });

TEST_P(LockKinds, RefusedToOthersUntilUnlocked) {
    int fd = open_rw();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(dos_lock(fd, 10, 1), 0);
    EXPECT_EQ(other_process_lock(10, 1), kDosErrLockViolation);
    EXPECT_EQ(other_process_lock(9, 2), kDosErrLockViolation);
    EXPECT_EQ(other_process_lock(11, 1), 0);
    ASSERT_EQ(dos_unlock(fd, 10, 1), 0);
    EXPECT_EQ(other_process_lock(10, 1), 0);
    dos_close(fd);
}

TEST_P(LockKinds, BelongsToTheHandle) {
    int h1 = open_rw();
    int h2 = open_rw();
    ASSERT_GE(h1, 0);
    ASSERT_GE(h2, 0);
    ASSERT_EQ(dos_lock(h1, 5, 1), 0);
    EXPECT_EQ(dos_lock(h2, 5, 1), kDosErrLockViolation);   // a second handle of this process
    EXPECT_EQ(dos_lock(h1, 5, 1), kDosErrLockViolation);   // the same range again
    EXPECT_EQ(dos_unlock(h2, 5, 1), kDosErrLockViolation);
    ASSERT_EQ(dos_lock(h2, 7, 1), 0);
    // Closing another handle of the file gives back that handle's locks and
    // leaves the others in place.
    dos_close(h2);
    int h3 = open_rw();
    dos_close(h3);
    EXPECT_EQ(other_process_lock(5, 1), kDosErrLockViolation);
    EXPECT_EQ(other_process_lock(7, 1), 0);
    // Closing the owner releases it, and no handle is left open.
    dos_close(h1);
    EXPECT_EQ(other_process_lock(5, 1), 0);
    EXPECT_EQ(fcntl(h2, F_GETFD), -1);
    EXPECT_EQ(fcntl(h1, F_GETFD), -1);
}

TEST_P(LockKinds, UnlockMustNameAHeldRangeExactly) {
    int fd = open_rw();
    ASSERT_EQ(dos_lock(fd, 20, 4), 0);
    EXPECT_EQ(dos_unlock(fd, 20, 1), kDosErrLockViolation);
    EXPECT_EQ(dos_unlock(fd, 21, 4), kDosErrLockViolation);
    EXPECT_EQ(dos_unlock(fd, 30, 1), kDosErrLockViolation);
    EXPECT_EQ(other_process_lock(23, 1), kDosErrLockViolation);   // still held
    EXPECT_EQ(dos_unlock(fd, 20, 4), 0);
    EXPECT_EQ(dos_unlock(fd, 20, 4), kDosErrLockViolation);
    dos_close(fd);
}

TEST_F(LockTest, WithoutFileSharingEveryCallIsAnInvalidFunction) {
    int fd = open_rw();
    dos_set_sharing(false);
    EXPECT_EQ(dos_lock(fd, 1, 1), kDosErrInvalidFunction);
    EXPECT_EQ(dos_unlock(fd, 1, 1), kDosErrInvalidFunction);
    dos_set_sharing(true);
    ::setenv("TOLVANE_NO_SHARE", "1", 1);
    EXPECT_EQ(dos_lock(fd, 1, 1), kDosErrInvalidFunction);
    ::unsetenv("TOLVANE_NO_SHARE");
    EXPECT_EQ(dos_lock(fd, 1, 1), 0);
    dos_close(fd);
    EXPECT_EQ(dos_lock(fd, 1, 1), kDosErrInvalidHandle);
}

TEST_F(LockTest, WaitIsGrantedWhenTheHolderLetsGo) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    if (pid == 0) {
        int fd = dos_open(path_, O_RDWR);
        int r = dos_lock(fd, 3, 1);
        char c = r == 0 ? 'y' : 'n';
        if (write(ready[1], &c, 1) != 1)
            _exit(1);
        usleep(300000);
        _exit(0);   // the exit releases the lock
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    int fd = open_rw();
    EXPECT_EQ(dos_lock(fd, 3, 1), kDosErrLockViolation);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(dos_lock_wait(fd, 3, 1), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    waitpid(pid, nullptr, 0);
    // A wait on a range this process holds itself would never end: refused.
    int h2 = open_rw();
    EXPECT_EQ(dos_lock_wait(h2, 3, 1), kDosErrLockViolation);
    dos_close(h2);
    dos_close(fd);
    close(ready[0]);
    close(ready[1]);
}

}   // namespace

namespace {

// A test lock (what toldb lock-status and the check report) sees a range
// another process holds, under either kind of lock, and takes nothing: the
// classic fallback is the one the lock calls use, so the two agree where a
// file system has no open-file-description locks.
TEST_P(LockKinds, ATestLockSeesAnotherProcessHoldAndTakesNothing) {
    int ready[2];
    int done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t pid = fork();
    if (pid == 0) {
        int fd = dos_open(path_, O_RDWR);
        char c = dos_lock(fd, 5, 1) == 0 ? 'y' : 'n';
        if (write(ready[1], &c, 1) != 1)
            _exit(1);
        if (read(done[0], &c, 1) < 0)
            _exit(1);
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    int fd = open_rw();
    EXPECT_EQ(dos_lock_test(fd, 5, 1), kDosErrLockViolation);
    EXPECT_EQ(dos_lock_test(fd, 4, 3), kDosErrLockViolation);
    EXPECT_EQ(dos_lock_test(fd, 6, 1), 0);
    EXPECT_EQ(other_process_lock(6, 1), 0);   // the test took nothing
    ASSERT_EQ(write(done[1], "x", 1), 1);
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(dos_lock_test(fd, 5, 1), 0);
    dos_close(fd);
    for (int p : {ready[0], ready[1], done[0], done[1]})
        close(p);
}

}   // namespace

namespace {

// A handle that never locked is closed without a question to the host,
// even while another handle holds an open-file-description lock (the
// verifier's handles while the check holds the write lock): only a classic
// lock can be dropped by a close.
TEST_F(LockTest, ClosingAHandleThatNeverLockedAsksNothing) {
    int holder = open_rw();
    ASSERT_GE(holder, 0);
    ASSERT_EQ(dos_lock(holder, 1, 1), 0);
    int other = open_rw();
    ASSERT_GE(other, 0);
    dos_io_reset_counts();
    EXPECT_EQ(dos_close(other), 0);
    EXPECT_EQ(dos_io_counts().host(), 0u);
    EXPECT_EQ(dos_unlock(holder, 1, 1), 0);
    dos_close(holder);
}

}   // namespace
