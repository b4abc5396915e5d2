#include "setup/journal.h"

#include <fcntl.h>

#include <cstring>

#include "dos/dos.h"
#include "dos/le.h"
#include "setup/setuptext.h"

namespace {

std::string text_at(const unsigned char* p) {
    const char* s = reinterpret_cast<const char*>(p);
    return std::string(s, ::strnlen(s, kJournalFieldWidth));
}

bool put(int fd, const unsigned char (&block)[kJournalSize]) {
    return dos_pwrite(fd, block, sizeof block, 0) == static_cast<ssize_t>(sizeof block);
}

}   // namespace

int journal_open(const std::string& dir, const std::string& domain) {
    const std::string path = dir + domain + kJournalSuffix;
    // The journal is the program's own file, made by the first run: one
    // with a second name, or reached through a symbolic link, is another
    // file's name too (a database's, MAIL.BOX), whose bytes its writes
    // would replace (refused with EACCES).
    return dos_open_file(path, O_RDWR | O_CREAT, 0666, kDosOwnFile, nullptr);
}

bool journal_read(int fd, JournalAdd& add) {
    unsigned char block[kJournalSize];
    if (dos_pread(fd, block, sizeof block, 0) != static_cast<ssize_t>(sizeof block) || block[kJournalState] == 0)
        return false;
    add.user_number = get_le16s(block + kJournalUserNo);
    add.workgroup = text_at(block + kJournalWorkgroup);
    add.id = text_at(block + kJournalId);
    return true;
}

bool journal_begin(int fd, const JournalAdd& add) {
    unsigned char block[kJournalSize] = {};
    block[kJournalState] = static_cast<unsigned char>(kJournalAdding);
    put_le16(block + kJournalUserNo, static_cast<std::uint16_t>(add.user_number));
    copy_field(block + kJournalWorkgroup, add.workgroup, kJournalFieldWidth);
    copy_field(block + kJournalId, add.id, kJournalFieldWidth);
    return put(fd, block);
}

bool journal_end(int fd) {
    const unsigned char block[kJournalSize] = {};
    return put(fd, block);
}
