/*
 * Wraps the read-only descriptor that dos_open_file returns in a heap-allocated DosText.
 */
#include "setup/textfile.h"

#include <fcntl.h>

DosTextPtr open_text_read(std::string_view path) {
    int fd = dos_open_file(path, O_RDONLY, 0666);
    if (fd < 0)
        return nullptr;
    auto f = std::make_unique<DosText>();
    f->fd = fd;
    return f;
}
