// Files by handle. Every call on an open file is counted, and a test can
// make the k-th read or write fail, so error paths above the layer can be
// driven.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dos/dos.h"
#include "dos/internal.h"

namespace {

DosIoCounts g_counts;
long g_read_countdown = 0;
long g_write_countdown = 0;

// True when the injected fault fires for this call.
bool fault_fires(long& countdown) {
    if (countdown <= 0)
        return false;
    if (--countdown != 0)
        return false;
    errno = EIO;
    return true;
}

// Resolves a DOS name; false with errno ENOENT for a drive that does not exist.
bool host_of(std::string_view path, std::string& host) {
    if (!dos_host_path(path, host)) {
        errno = ENOENT;
        return false;
    }
    return true;
}

}   // namespace

DosIoCounts dos_io_counts() { return g_counts; }
DosIoCounts& dos_counters() { return g_counts; }
bool dos_read_fault() { return fault_fires(g_read_countdown); }
bool dos_write_fault() { return fault_fires(g_write_countdown); }
void dos_io_reset_counts() { g_counts = DosIoCounts{}; }
void dos_fail_read_at(long k) { g_read_countdown = k; }
void dos_fail_write_at(long k) { g_write_countdown = k; }

namespace {

int host_open(const std::string& host, int flags, mode_t mode) {
    int fd;
    do {
        fd = ::open(host.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// O_CREAT alone follows a symbolic link whose target is missing and creates
// that target, wherever it points. So an existing file is opened without
// O_CREAT, and a missing one is created with O_EXCL, which never follows a
// link; a name that is neither (EEXIST twice: a dangling link, or a file
// that comes and goes meanwhile) is refused.
int open_creating(const std::string& host, int flags, mode_t mode) {
    if ((flags & O_CREAT) == 0 || (flags & O_EXCL) != 0)
        return host_open(host, flags, mode);
    for (int tries = 0; tries < 2; ++tries) {
        int fd = host_open(host, flags & ~O_CREAT, mode);
        if (fd >= 0 || errno != ENOENT)
            return fd;
        fd = host_open(host, flags | O_EXCL, mode);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = ELOOP;
    return -1;
}

bool passes_everything(const DosFileRule& r) {
    return r.directory && r.device && r.stream && r.symlink && r.second_name;
}

// The verdict of rule on what a stat call saw (a symbolic link only when
// the name itself was looked at).
DosFileVerdict judge(const struct stat& st, const DosFileRule& rule, DosFileFacts* facts) {
    if (facts != nullptr) {
        facts->size = static_cast<std::int64_t>(st.st_size);
        facts->dev = static_cast<std::uint64_t>(st.st_dev);
        facts->ino = static_cast<std::uint64_t>(st.st_ino);
    }
    DosFileVerdict v = DosFileVerdict::kOk;
    if (S_ISLNK(st.st_mode)) {
        if (!rule.symlink)
            v = DosFileVerdict::kSymlink;
    } else if (S_ISDIR(st.st_mode)) {
        if (!rule.directory)
            v = DosFileVerdict::kDirectory;
    } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
        if (!rule.device)
            v = DosFileVerdict::kDevice;
    } else if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
        if (!rule.stream)
            v = S_ISFIFO(st.st_mode) ? DosFileVerdict::kFifo : DosFileVerdict::kSocket;
    } else if (!S_ISREG(st.st_mode)) {
        v = DosFileVerdict::kDevice;   // no other kind exists; refused with the devices
    } else if (!rule.second_name && st.st_nlink > 1) {
        v = DosFileVerdict::kSecondName;
    }
    return v;
}

// The verdict, kept in facts, with the errno it stands for.
DosFileVerdict give(DosFileVerdict v, DosFileFacts* facts) {
    if (facts != nullptr)
        facts->verdict = v;
    switch (v) {
    case DosFileVerdict::kOk:
    case DosFileVerdict::kError:
    case DosFileVerdict::kNotOpened:
        break;
    case DosFileVerdict::kNoDrive:
        errno = ENOENT;
        break;
    case DosFileVerdict::kMissing:
        if (errno != ENOTDIR)
            errno = ENOENT;
        break;
    case DosFileVerdict::kDirectory:
        errno = EISDIR;
        break;
    case DosFileVerdict::kDevice:
    case DosFileVerdict::kFifo:
    case DosFileVerdict::kSocket:
        errno = EINVAL;
        break;
    case DosFileVerdict::kSymlink:
    case DosFileVerdict::kSecondName:
        errno = EACCES;
        break;
    }
    return v;
}

// dos_file_check with the name resolved already (host), or resolved from
// path only when the rule must look at it.
DosFileVerdict check_handle(int fd, const std::string* host, std::string_view path, const DosFileRule& rule,
                            DosFileFacts* facts) {
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return give(DosFileVerdict::kError, facts);
    DosFileVerdict v = judge(st, rule, facts);
    if (v == DosFileVerdict::kOk && !rule.symlink) {
        std::string resolved;
        if (host == nullptr && !dos_host_path(path, resolved))
            return give(DosFileVerdict::kNoDrive, facts);
        struct stat name;
        if (::lstat((host != nullptr ? *host : resolved).c_str(), &name) == 0 && S_ISLNK(name.st_mode))
            v = DosFileVerdict::kSymlink;
    }
    return give(v, facts);
}

// The open under a resolved name, held to rule. A handle the check cannot
// look at (fstat failing) is refused too: its kind is not known.
int open_held(const std::string& host, int flags, mode_t mode, const DosFileRule& rule, DosFileFacts* facts) {
    int fd = open_creating(host, flags | O_NONBLOCK, mode);
    if (fd < 0) {
        give(errno == EISDIR ? DosFileVerdict::kDirectory : DosFileVerdict::kNotOpened, facts);
        return -1;
    }
    if (facts != nullptr || !passes_everything(rule)) {
        DosFileVerdict v = check_handle(fd, &host, {}, rule, facts);
        if (v != DosFileVerdict::kOk) {
            int err = errno;
            ::close(fd);
            errno = err;
            return -1;
        }
    }
    dos_lock_opened(fd);
    return fd;
}

}   // namespace

void dos_startup() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // The lowest free descriptor is fd itself, since those below it are open.
        int got = ::open("/dev/null", O_RDONLY);
        if (got >= 0 && got != fd)
            ::close(got);
    }
    std::signal(SIGXFSZ, SIG_IGN);
}

int dos_open(std::string_view path, int flags, mode_t mode) {
    std::string host;
    if (!host_of(path, host))
        return -1;
    int fd = open_creating(host, flags, mode);
    if (fd < 0)
        return -1;
    // Linux opens a directory for reading; DOS refuses it (access denied).
    // Opened for writing, a directory has failed already.
    if ((flags & O_ACCMODE) == O_RDONLY &&
        check_handle(fd, &host, {}, kDosNotDirectory, nullptr) == DosFileVerdict::kDirectory) {
        ::close(fd);
        errno = EISDIR;
        return -1;
    }
    dos_lock_opened(fd);
    return fd;
}

int dos_open_file(std::string_view path, int flags, mode_t mode) {
    std::string host;
    if (!host_of(path, host))
        return -1;
    return open_held(host, flags, mode, kDosRegularFile, nullptr);
}

int dos_open_file(std::string_view path, int flags, mode_t mode, const DosFileRule& rule, DosFileFacts* facts) {
    std::string host;
    if (!host_of(path, host)) {
        give(DosFileVerdict::kNoDrive, facts);
        return -1;
    }
    return open_held(host, flags, mode, rule, facts);
}

DosFileVerdict dos_file_check(int fd, std::string_view path, const DosFileRule& rule, DosFileFacts* facts) {
    return check_handle(fd, nullptr, path, rule, facts);
}

DosFileVerdict dos_name_check(std::string_view path, const DosFileRule& rule, DosFileFacts* facts) {
    std::string host;
    if (!dos_host_path(path, host))
        return give(DosFileVerdict::kNoDrive, facts);
    struct stat st;
    if ((rule.follow ? ::stat(host.c_str(), &st) : ::lstat(host.c_str(), &st)) != 0)
        return give(errno == ENOENT || errno == ENOTDIR ? DosFileVerdict::kMissing : DosFileVerdict::kError, facts);
    DosFileVerdict v = judge(st, rule, facts);
    if (v == DosFileVerdict::kOk && rule.follow && !rule.symlink) {
        struct stat name;
        if (::lstat(host.c_str(), &name) == 0 && S_ISLNK(name.st_mode))
            v = DosFileVerdict::kSymlink;
    }
    return give(v, facts);
}

int dos_close(int fd) {
    if (dos_lock_closing(fd))
        return 0;
    return ::close(fd);
}

namespace {

// One counted transfer call, retried when a signal interrupts it.
template <class Call>
ssize_t counted(std::uint64_t& counter, long& countdown, Call call) {
    ++counter;
    if (fault_fires(countdown))
        return -1;
    ssize_t r;
    do {
        r = call();
    } while (r < 0 && errno == EINTR);
    return r;
}

// A write that comes back short (a full disk, the file size limit) gives no
// reason. The rest is tried once more: it either completes the write or
// fails with the system's reason in errno. The result is every byte
// written, so a write that stays short is still short, now with its reason.
template <class More>
ssize_t rest_of_write(ssize_t done, size_t n, More more) {
    if (done <= 0 || static_cast<size_t>(done) >= n)
        return done;
    ++g_counts.writes;
    errno = 0;
    ssize_t r;
    do {
        r = more(static_cast<size_t>(done));
    } while (r < 0 && errno == EINTR);
    return r > 0 ? done + r : done;
}

bool valid_offset(std::int64_t off) {
    if (off >= 0)
        return true;
    errno = EINVAL;
    return false;
}

}   // namespace

ssize_t dos_read(int fd, void* buf, size_t n) {
    return counted(g_counts.reads, g_read_countdown, [&] { return ::read(fd, buf, n); });
}

ssize_t dos_write(int fd, const void* buf, size_t n) {
    ssize_t done = counted(g_counts.writes, g_write_countdown, [&] { return ::write(fd, buf, n); });
    done = rest_of_write(done, n, [&](size_t at) { return ::write(fd, static_cast<const char*>(buf) + at, n - at); });
    dos_crash_point();
    return done;
}

namespace {

// A transfer on an O_DIRECT handle (dos_cohere) that the file system
// refuses for its alignment (EINVAL, with a valid offset): the handle goes
// back to transfers through the page cache, and true asks for the call
// again.
bool direct_refused(int fd) {
    if (errno != EINVAL)
        return false;
    int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || (fl & O_DIRECT) == 0)
        return false;
    ++g_counts.sizes;
    if (::fcntl(fd, F_SETFL, fl & ~O_DIRECT) != 0)
        return false;
    errno = EINVAL;
    return true;
}

}   // namespace

namespace {

// Test seam: reads checked against the locks of other handles, as a server
// that enforces locks on reads checks them (an SMB share with strict
// locking, a Windows server). -1: from TOLVANE_STRICT_READS at first use.
int g_strict_reads = -1;

bool read_refused_by_lock(int fd, size_t n, std::int64_t off) {
    if (g_strict_reads < 0) {
        const char* v = std::getenv("TOLVANE_STRICT_READS");
        g_strict_reads = v != nullptr && *v != '\0' && *v != '0' ? 1 : 0;
    }
    if (g_strict_reads == 0 || n == 0 || off < 0)
        return false;
    // The platform's own test lock (counted with the locks: a seam's cost).
    if (dos_lock_test64(fd, static_cast<std::uint64_t>(off), n, nullptr) != kDosErrLockViolation)
        return false;
    errno = EACCES;
    return true;
}

}   // namespace

void dos_set_strict_reads(bool on) { g_strict_reads = on ? 1 : 0; }

ssize_t dos_pread(int fd, void* buf, size_t n, std::int64_t off) {
    if (read_refused_by_lock(fd, n, off))
        return -1;
    auto call = [&]() -> ssize_t { return valid_offset(off) ? ::pread(fd, buf, n, static_cast<off_t>(off)) : -1; };
    ssize_t r = counted(g_counts.reads, g_read_countdown, call);
    if (r < 0 && off >= 0 && direct_refused(fd))
        r = counted(g_counts.reads, g_read_countdown, call);
    return r;
}

ssize_t dos_pwrite(int fd, const void* buf, size_t n, std::int64_t off) {
    // A kill stops a write between two pages of the cache: the crash
    // trial's torn write stores what lies before the first boundary.
    if (dos_crash_tears_next() && off >= 0) {
        const std::size_t first = static_cast<std::size_t>(kDosTearSpan - off % kDosTearSpan);
        if (first < n) {
            ::pwrite(fd, buf, first, static_cast<off_t>(off));
            dos_crash_now();
        }
    }
    auto call = [&]() -> ssize_t { return valid_offset(off) ? ::pwrite(fd, buf, n, static_cast<off_t>(off)) : -1; };
    ssize_t done = counted(g_counts.writes, g_write_countdown, call);
    if (done < 0 && off >= 0 && direct_refused(fd))
        done = counted(g_counts.writes, g_write_countdown, call);
    done = rest_of_write(done, n, [&](size_t at) {
        return ::pwrite(fd, static_cast<const char*>(buf) + at, n - at,
                        static_cast<off_t>(off + static_cast<std::int64_t>(at)));
    });
    dos_crash_point();
    return done;
}

std::int64_t dos_lseek(int fd, std::int64_t off, int whence) {
    ++g_counts.seeks;
    return static_cast<std::int64_t>(::lseek(fd, static_cast<off_t>(off), whence));
}

std::int64_t dos_filesize_server(int fd) {
    struct statx st;
    ++g_counts.sizes;
    if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_SIZE, &st) != 0)
        return -1;
    return static_cast<std::int64_t>(st.stx_size);
}

std::int64_t dos_filesize(int fd) {
    struct stat st;
    ++g_counts.sizes;
    if (::fstat(fd, &st) != 0)
        return -1;
    return static_cast<std::int64_t>(st.st_size);
}

std::int64_t dos_offset_size(int fd) {
    ++g_counts.sizes;
    off_t end = ::lseek(fd, 0, SEEK_END);
    // A file that has no end to seek to (a /proc file, say) has the size
    // fstat gives it, as for any other caller.
    return end >= 0 ? static_cast<std::int64_t>(end) : dos_filesize(fd);
}

int dos_touch(int fd) {
    static const struct timespec kNow[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    ++g_counts.times;
    return ::futimens(fd, kNow);
}

namespace {

std::uint64_t g_cuts = 0;

}   // namespace

std::uint64_t dos_cuts() { return g_cuts; }

int dos_truncate(int fd, std::int64_t size) {
    ++g_cuts;
    int r;
    do {
        r = ::ftruncate(fd, static_cast<off_t>(size));
    } while (r < 0 && errno == EINTR);
    return r;
}

int dos_commit(int fd) {
    int r;
    do {
        r = ::fsync(fd);
    } while (r < 0 && errno == EINTR);
    return r;
}

int dos_unlink(std::string_view path) {
    std::string host;
    return host_of(path, host) ? ::unlink(host.c_str()) : -1;
}

int dos_mkdir(std::string_view path) {
    std::string host;
    return host_of(path, host) ? ::mkdir(host.c_str(), 0777) : -1;
}

int dos_rmdir(std::string_view path) {
    std::string host;
    return host_of(path, host) ? ::rmdir(host.c_str()) : -1;
}

int dos_rename(std::string_view from, std::string_view to) {
    std::string a, b;
    if (!host_of(from, a) || !host_of(to, b))
        return -1;
    return std::rename(a.c_str(), b.c_str());
}

int dos_link(std::string_view from, std::string_view to) {
    std::string a, b;
    if (!host_of(from, a) || !host_of(to, b))
        return -1;
    return ::link(a.c_str(), b.c_str());
}

int dos_dir_names(std::string_view path, std::vector<std::string>& names) {
    std::string host;
    if (!host_of(path, host))
        return -1;
    DIR* d = ::opendir(host.c_str());
    if (d == nullptr)
        return -1;
    names.clear();
    while (struct dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    ::closedir(d);
    return 0;
}

int dos_exists(std::string_view path) {
    std::string host;
    if (!host_of(path, host))
        return -1;
    struct stat st;
    return ::stat(host.c_str(), &st);
}
