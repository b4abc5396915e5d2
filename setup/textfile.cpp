#include "setup/textfile.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace {

DosTextPtr open_regular(std::string_view path, int flags, bool writing) {
    // O_NONBLOCK: opening a FIFO returns at once instead of waiting for a
    // peer; it has no effect on a regular file.
    int fd = dos_open(path, flags | O_NONBLOCK, 0666);
    if (fd < 0) return nullptr;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        dos_close(fd);
        return nullptr;
    }
    auto f = std::make_unique<DosText>();
    f->fd = fd;
    f->writing = writing;
    return f;
}

}  // namespace

DosTextPtr open_text_read(std::string_view path) { return open_regular(path, O_RDONLY, false); }

DosTextPtr create_text_write(std::string_view path) {
    // O_TRUNC is ignored for FIFOs and devices, which are then refused.
    return open_regular(path, O_WRONLY | O_CREAT | O_TRUNC, true);
}
