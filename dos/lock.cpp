// Byte-range locks (5Ch) with DOS semantics.
//
// Why not plain POSIX record locks: a classic fcntl lock belongs to the
// process, not to the handle. Two handles of one file in one process never
// conflict, and closing ANY descriptor of the file drops every lock the
// process holds on it. DOS locks belong to the handle: a second handle of
// the same program is refused, and closing another handle leaves the lock
// alone. Linux open-file-description locks (F_OFD_SETLK) belong to the open
// file and behave like DOS, so they are the primitive; classic locks are
// the fallback where a file system has no OFD locks.
//
// Two DOS rules have no host counterpart and are kept in a small table of
// the ranges each handle holds: a range that overlaps one this process
// already holds on the file is refused (classic locks would grant it), and
// an unlock must name exactly a range the handle holds. Linux reports
// success for any unlock, and a caller that unlocks after a refused lock and
// tries again would then spin for ever. Under classic locks the table also
// keeps a closed handle open while other handles hold locks on its file,
// since its close would drop theirs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "dos/dos.h"
#include "dos/internal.h"

namespace {

struct HeldRange {
    int fd;
    dev_t dev;
    ino_t ino;
    std::uint64_t off;
    std::uint64_t len;
    bool ofd;   // taken with an OFD lock (else a classic one)
};

std::vector<HeldRange> g_held;
int g_sharing = 1;
const volatile std::sig_atomic_t* g_wait_break = nullptr;
bool g_try_ofd = true;

// Handles that dos_close left open: under classic locks, closing any handle
// of a file drops every lock the process holds on it, so a handle is closed
// only once no other handle holds a classic lock on that file.
struct ParkedHandle {
    int fd;
    dev_t dev;
    ino_t ino;
};
std::vector<ParkedHandle> g_parked;

// The file each locking handle names, asked of the host (fstat) at its
// first lock call and forgotten when the handle is closed or a new open
// hands out its number: a lock call on a known handle costs one host call,
// the lock itself.
struct HandleFile {
    int fd;
    dev_t dev;
    ino_t ino;
};
std::vector<HandleFile> g_files;

const HandleFile* file_of(int fd) {
    for (const auto& f : g_files)
        if (f.fd == fd)
            return &f;
    struct stat st;
    ++dos_counters().sizes;
    if (::fstat(fd, &st) != 0)
        return nullptr;
    g_files.push_back(HandleFile{fd, st.st_dev, st.st_ino});
    return &g_files.back();
}

void forget_file(int fd) {
    for (auto it = g_files.begin(); it != g_files.end(); ++it)
        if (it->fd == fd) {
            g_files.erase(it);
            return;
        }
}

bool classic_held(dev_t dev, ino_t ino) {
    for (const auto& h : g_held)
        if (!h.ofd && h.dev == dev && h.ino == ino)
            return true;
    return false;
}

bool classic_held_any() {
    for (const auto& h : g_held)
        if (!h.ofd)
            return true;
    return false;
}

void close_parked(dev_t dev, ino_t ino) {
    if (classic_held(dev, ino))
        return;
    for (auto it = g_parked.begin(); it != g_parked.end();) {
        if (it->dev == dev && it->ino == ino) {
            ::close(it->fd);
            it = g_parked.erase(it);
        } else {
            ++it;
        }
    }
}

bool sharing_loaded() {
    if (g_sharing == 0)
        return false;
    const char* v = std::getenv("TOLVANE_NO_SHARE");
    return !(v != nullptr && *v != '\0' && *v != '0');
}

bool overlaps(std::uint64_t a_off, std::uint64_t a_len, std::uint64_t b_off, std::uint64_t b_len) {
    return a_off < b_off + b_len && b_off < a_off + a_len;
}

bool no_lock_support(int err) { return err == EINVAL || err == ENOLCK || err == EOPNOTSUPP || err == ENOSYS; }

// One host lock call; returns 0 or an errno value.
int host_lock(int fd, short type, std::uint64_t off, std::uint64_t len, bool wait, bool ofd) {
    struct flock fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(off);
    fl.l_len = static_cast<off_t>(len);
    fl.l_pid = 0;
    int cmd = ofd ? (wait ? F_OFD_SETLKW : F_OFD_SETLK) : (wait ? F_SETLKW : F_SETLK);
    for (;;) {
        if (wait && g_wait_break != nullptr && *g_wait_break != 0)
            return EINTR;
        ++dos_counters().locks;
        if (::fcntl(fd, cmd, &fl) == 0)
            return 0;
        if (errno != EINTR)
            return errno;
    }
}

int dos_error_of_lock(int err) {
    if (err == EAGAIN || err == EACCES || err == EDEADLK)
        return kDosErrLockViolation;
    if (no_lock_support(err))
        return kDosErrInvalidFunction;
    return dos_error_from_errno(err);
}

int lock_range(int fd, std::uint64_t off, std::uint64_t len, bool wait) {
    if (!sharing_loaded())
        return kDosErrInvalidFunction;
    const HandleFile* file = file_of(fd);
    if (file == nullptr)
        return kDosErrInvalidHandle;
    const dev_t dev = file->dev;
    const ino_t ino = file->ino;
    if (len == 0)
        return 0;
    // Any overlap with a range this process holds on the file is refused at
    // once: the same handle (DOS refuses it too), or another handle, which
    // a blocking wait would otherwise wait for for ever.
    for (const auto& h : g_held)
        if (h.dev == dev && h.ino == ino && overlaps(h.off, h.len, off, len))
            return kDosErrLockViolation;
    bool ofd = g_try_ofd;
    int err = ofd ? host_lock(fd, F_WRLCK, off, len, wait, true) : EINVAL;
    if (err == EINVAL) {
        ofd = false;
        err = host_lock(fd, F_WRLCK, off, len, wait, false);
    }
    if (err != 0)
        return dos_error_of_lock(err);
    g_held.push_back(HeldRange{fd, dev, ino, off, len, ofd});
    return 0;
}

}   // namespace

void dos_set_wait_break(const volatile std::sig_atomic_t* flag) { g_wait_break = flag; }

void dos_set_sharing(bool loaded) { g_sharing = loaded ? 1 : 0; }

void dos_set_ofd_locks(bool use) { g_try_ofd = use; }

int dos_lock(int fd, std::uint32_t off, std::uint32_t len) { return lock_range(fd, off, len, false); }

int dos_lock_wait(int fd, std::uint32_t off, std::uint32_t len) { return lock_range(fd, off, len, true); }

int dos_lock64(int fd, std::uint64_t off, std::uint64_t len) { return lock_range(fd, off, len, false); }

int dos_unlock(int fd, std::uint32_t off, std::uint32_t len) { return dos_unlock64(fd, off, len); }

int dos_unlock64(int fd, std::uint64_t off, std::uint64_t len) {
    if (!sharing_loaded())
        return kDosErrInvalidFunction;
    if (len == 0)
        return 0;
    for (auto it = g_held.begin(); it != g_held.end(); ++it) {
        if (it->fd != fd || it->off != off || it->len != len)
            continue;
        int err = host_lock(fd, F_UNLCK, off, len, false, it->ofd);
        if (err != 0)
            return dos_error_of_lock(err);
        dev_t dev = it->dev;
        ino_t ino = it->ino;
        g_held.erase(it);
        close_parked(dev, ino);
        return 0;
    }
    return kDosErrLockViolation;
}

int dos_lock_test(int fd, std::uint32_t off, std::uint32_t len) { return dos_lock_test64(fd, off, len, nullptr); }

int dos_lock_test64(int fd, std::uint64_t off, std::uint64_t len, DosLockHolder* holder) {
    // As the locks themselves: the open file's lock first, the classic one
    // where the file system has none.
    for (bool ofd : {true, false}) {
        if (ofd && !g_try_ofd)
            continue;
        struct flock fl = {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = static_cast<off_t>(off);
        fl.l_len = static_cast<off_t>(len);
        ++dos_counters().locks;
        if (::fcntl(fd, ofd ? F_OFD_GETLK : F_GETLK, &fl) == 0) {
            if (fl.l_type == F_UNLCK)
                return 0;
            if (holder != nullptr) {
                // l_len 0: to the end of any file.
                holder->off = static_cast<std::uint64_t>(fl.l_start);
                holder->len = fl.l_len == 0 ? UINT64_MAX - holder->off : static_cast<std::uint64_t>(fl.l_len);
            }
            return kDosErrLockViolation;
        }
        if (!ofd || errno != EINVAL)
            return dos_error_of_lock(errno);
    }
    return kDosErrInvalidFunction;
}

int dos_lock_signal_safe(int fd, std::uint64_t off, std::uint64_t len, bool lock) {
    // Neither the table of held ranges nor the counters: the caller is a
    // signal handler, which must not allocate, and which never interrupted
    // a change of the range it locks. A lock is polled, and given up after
    // about two seconds: a hold that lasts (one of this very process, on
    // another handle) must not keep the process from ending.
    constexpr int kTries = 2000;
    for (bool ofd : {true, false}) {
        if (ofd && !g_try_ofd)
            continue;
        struct flock fl = {};
        fl.l_type = lock ? F_WRLCK : F_UNLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = static_cast<off_t>(off);
        fl.l_len = static_cast<off_t>(len);
        for (int i = 0;; ++i) {
            if (::fcntl(fd, ofd ? F_OFD_SETLK : F_SETLK, &fl) == 0)
                return 0;
            const int err = errno;
            if (err == EINTR)
                continue;
            if ((err == EAGAIN || err == EACCES) && i < kTries) {
                struct timespec t = {0, 1000000};
                ::nanosleep(&t, nullptr);
                continue;
            }
            if (ofd && err == EINVAL)
                break;   // no OFD locks here: the classic ones
            return dos_error_of_lock(err);
        }
    }
    return kDosErrInvalidFunction;
}

void dos_lock_opened(int fd) { forget_file(fd); }

bool dos_lock_closing(int fd) {
    // The file a handle named is known until the handle is closed, and
    // asked again if the number comes back.
    const HandleFile* known = nullptr;
    for (const auto& f : g_files)
        if (f.fd == fd)
            known = &f;
    struct stat st = {};
    bool have = known != nullptr;
    if (have) {
        st.st_dev = known->dev;
        st.st_ino = known->ino;
        forget_file(fd);
    }
    // The usual close: nothing held, nothing parked, no host call.
    if (g_held.empty() && g_parked.empty())
        return false;
    for (auto it = g_held.begin(); it != g_held.end();) {
        if (it->fd != fd) {
            ++it;
            continue;
        }
        // Given back here, not by the close: the close may have to wait.
        host_lock(fd, F_UNLCK, it->off, it->len, false, it->ofd);
        it = g_held.erase(it);
    }
    // A handle that never locked, while no classic lock is held and none
    // is parked: its close can drop no lock, so its file is not asked.
    if (!have && g_parked.empty() && !classic_held_any())
        return false;
    if (!have) {
        ++dos_counters().sizes;
        if (::fstat(fd, &st) != 0)
            return false;
    }
    if (classic_held(st.st_dev, st.st_ino)) {
        g_parked.push_back(ParkedHandle{fd, st.st_dev, st.st_ino});
        return true;
    }
    close_parked(st.st_dev, st.st_ino);
    return false;
}
