#include "setup/textfile.h"

#include <fcntl.h>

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

DosTextPtr create_text_write(std::string_view path) {
    // O_TRUNC is ignored for FIFOs and devices, which are then refused.
    return open_regular(path, O_WRONLY | O_CREAT | O_TRUNC, true);
}
