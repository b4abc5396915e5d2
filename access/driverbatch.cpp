#include "access/driverbatch.h"

#include <fcntl.h>

#include <cerrno>

#include "dos/dos.h"

std::string echo_name(std::string_view name) {
    std::string out;
    for (char ch : name) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (ch == '<' || ch == '>' || ch == '|' || c < 0x20 || c == 0x7F)
            continue;
        if (ch == '%')
            out += '%';
        out += ch;
    }
    return out;
}

std::string driver_batch_text(std::span<const NewUser> users) {
    std::string text = "if not exist TOLDATA\\TOLMAIL\\MAILTOCO md toldata >nul\n";
    for (const NewUser& u : users) {
        text += "echo Creating Data for " + echo_name(u.name) + "\n";
        text += "md TOLDATA\\" + std::string(u.id) + "\n";
        text += "copy live\\*.* TOLDATA\\" + std::string(u.id) + " >nul\n";
    }
    text += "cls\n";
    text += "CD %1:\\\n";
    text += "%1:install3 %1 %2 %3 G\n";
    text += '\x1a';
    return text;
}

namespace {

// Whether the name TOLSTDRV.BAT may be replaced: nothing there, a regular
// file, or a link to a regular file that is none of the kept files. One
// lstat in the usual case; only a link looks up the kept files.
bool replaceable(std::span<const std::string> keep) {
    static constexpr DosFileRule kTheName{.symlink = false, .second_name = false, .follow = false};
    DosFileFacts facts;
    DosFileVerdict v = dos_name_check(kBatchName, kTheName, &facts);
    if (v == DosFileVerdict::kOk || v == DosFileVerdict::kMissing)
        return true;
    if (v == DosFileVerdict::kSymlink && dos_name_check(kBatchName, kDosRegularFile, &facts) != DosFileVerdict::kOk)
        return false;   // a dangling link, or one to something that is no file
    if (v != DosFileVerdict::kSymlink && v != DosFileVerdict::kSecondName)
        return false;
    for (const std::string& name : keep) {
        DosFileFacts other;
        if (dos_name_check(name, kDosAnyFile, &other) == DosFileVerdict::kOk && other.same_file(facts))
            return false;
    }
    return true;
}

}   // namespace

BatchWrite write_driver_batch_file(std::string_view text, std::span<const std::string> keep, bool (*stopped)()) {
    if (!replaceable(keep))
        return BatchWrite::kCannotOpen;
    // What a kill left under the temporary name is only ever that.
    dos_unlink(kBatchTemporary);
    const int fd = dos_open(kBatchTemporary, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd < 0)
        return BatchWrite::kCannotOpen;
    // An earlier run's file goes before the text is written: the users it
    // names have their directories, and a kill must not leave it to be run
    // again for this run's (its copies would replace their data).
    dos_unlink(kBatchName);
    auto f = std::make_unique<DosText>();
    f->fd = fd;
    f->writing = true;
    f->owns_fd = false;
    const int put = dos_tputs(*f, text);
    const int flushed = dos_tclose(f);
    // On the disk before its name is: a power cut after the rename finds
    // the whole file under it.
    // (EINVAL: a file system that has nothing to sync.)
    const int committed = dos_commit(fd) == 0 || errno == EINVAL ? 0 : -1;
    const int closed = dos_close(fd);
    if (put != 0 || flushed != 0 || committed != 0 || closed != 0 || (stopped != nullptr && stopped()) ||
        dos_rename(kBatchTemporary, kBatchName) != 0) {
        dos_unlink(kBatchTemporary);
        return BatchWrite::kCannotWrite;
    }
    return BatchWrite::kWritten;
}
