#include "setup/textfile.h"

#include <fcntl.h>

namespace {

DosTextPtr open_regular(std::string_view path, int flags, bool writing) {
    int fd = dos_open_file(path, flags, 0666);
    if (fd < 0)
        return nullptr;
    auto f = std::make_unique<DosText>();
    f->fd = fd;
    f->writing = writing;
    return f;
}

}   // namespace

DosTextPtr open_text_read(std::string_view path) { return open_regular(path, O_RDONLY, false); }

DosTextPtr create_text_write(std::string_view path, std::span<const std::string> keep) {
    // Emptied only once it is known to be none of the kept files.
    int fd = dos_open(path, O_WRONLY | O_CREAT | O_NONBLOCK, 0666);
    if (fd < 0)
        return nullptr;
    auto f = std::make_unique<DosText>();
    f->fd = fd;
    f->writing = true;
    // Only a file with a second name (a hard link) or one reached through a
    // symbolic link can be a kept file: the usual case looks up nothing.
    DosFileFacts facts;
    DosFileVerdict v = dos_file_check(fd, path, kDosOwnFile, &facts);
    bool ok = v == DosFileVerdict::kOk;
    if (v == DosFileVerdict::kSymlink || v == DosFileVerdict::kSecondName) {
        ok = true;
        for (const std::string& name : keep) {
            DosFileFacts other;
            if (dos_name_check(name, kDosAnyFile, &other) == DosFileVerdict::kOk && other.same_file(facts))
                ok = false;
        }
    }
    if (!ok || (facts.size > 0 && dos_truncate(f->fd, 0) != 0)) {
        // Through the layer: a second handle of the lock file keeps its locks.
        dos_close(f->fd);
        f->fd = -1;
        f->writing = false;
        return nullptr;
    }
    return f;
}
