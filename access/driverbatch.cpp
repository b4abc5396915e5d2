#include "access/driverbatch.h"

#include <fcntl.h>

#include <cerrno>
#include <string>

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

// The temporary's names in the order they are tried: TOLSTDRV.TMP, then
// TOLSTDRV.T00 to TOLSTDRV.TZZ starting from one this process's number
// points to.
std::string temporary_name(int i) {
    if (i == 0)
        return kBatchTemporary;
    static constexpr char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    const int n = (dos_process_id() + i - 1) % (36 * 36);
    return std::string("TOLSTDRV.T") + kDigits[n / 36] + kDigits[n % 36];
}

// Makes a temporary of this process's own and locks its byte 0 while it is
// written: a temporary whose byte is free was left by a write that a kill
// stopped, and is taken over (truncated); one whose byte is held is
// another run's (two runs at once in one directory, two PCs say), and the
// next name is tried. A link in the temporary's place is removed, never
// followed. The handle, or -1.
int make_temporary(std::string& name) {
    constexpr int kNames = 1 + 36 * 36;
    for (int i = 0; i < kNames; ++i) {
        name = temporary_name(i);
        int fd = dos_open(name, O_WRONLY | O_CREAT | O_EXCL, 0666);
        if (fd < 0 && errno == EEXIST) {
            DosFileFacts facts;
            if (dos_name_check(name, kDosAnyName, &facts) == DosFileVerdict::kSymlink) {
                dos_unlink(name);
                fd = dos_open(name, O_WRONLY | O_CREAT | O_EXCL, 0666);
            } else {
                fd = dos_open_file(name, O_WRONLY, 0, kDosOwnFile, nullptr);
            }
        }
        if (fd < 0)
            continue;
        // Made now, or left by a killed write: ours once its byte is.
        if (dos_lock(fd, 0, 1) == 0 && dos_truncate(fd, 0) == 0)
            return fd;
        dos_close(fd);
    }
    return -1;
}

}   // namespace

BatchWrite write_driver_batch_file(std::string_view text, std::span<const std::string> keep, bool (*stopped)()) {
    if (!replaceable(keep))
        return BatchWrite::kCannotOpen;
    std::string temporary;
    const int fd = make_temporary(temporary);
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
    // Renamed while its byte is still held: no other run takes it over
    // before it has its name.
    const bool written = put == 0 && flushed == 0 && committed == 0 && !(stopped != nullptr && stopped()) &&
                         dos_rename(temporary, kBatchName) == 0;
    if (!written)
        dos_unlink(temporary);
    const int closed = dos_close(fd);
    return written && closed == 0 ? BatchWrite::kWritten : BatchWrite::kCannotWrite;
}
