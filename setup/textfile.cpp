#include "setup/textfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

DosTextPtr open_regular(std::string_view path, int flags, bool writing) {
    int fd = dos_open_file(path, flags, 0666);
    if (fd < 0) return nullptr;
    auto f = std::make_unique<DosText>();
    f->fd = fd;
    f->writing = writing;
    return f;
}

}  // namespace

DosTextPtr open_text_read(std::string_view path) { return open_regular(path, O_RDONLY, false); }

DosTextPtr create_text_write(std::string_view path, std::span<const std::string> keep) {
    // Emptied only once it is known to be none of the kept files.
    DosTextPtr f = open_regular(path, O_WRONLY | O_CREAT, true);
    if (!f) return nullptr;
    struct stat st;
    bool ok = ::fstat(f->fd, &st) == 0;
    // Only a file with a second name (a hard link) or one reached through a
    // symbolic link can be a kept file: the usual case looks up nothing.
    std::string host;
    struct stat link;
    if (ok && (st.st_nlink > 1 || (dos_host_path(path, host) && ::lstat(host.c_str(), &link) == 0 &&
                                   S_ISLNK(link.st_mode)))) {
        for (const std::string& name : keep) {
            struct stat other;
            if (dos_host_path(name, host) && ::stat(host.c_str(), &other) == 0 && other.st_dev == st.st_dev &&
                other.st_ino == st.st_ino)
                ok = false;
        }
    }
    if (!ok || (st.st_size > 0 && ::ftruncate(f->fd, 0) != 0)) {
        // Through the layer: a second handle of the lock file keeps its locks.
        dos_close(f->fd);
        f->fd = -1;
        f->writing = false;
        return nullptr;
    }
    return f;
}
