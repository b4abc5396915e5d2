#include "access/journal.h"

#include <fcntl.h>

#include <cstring>
#include <string_view>

#include "dos/dos.h"
#include "dos/le.h"

namespace {

std::string text_at(const unsigned char* p) {
    const char* s = reinterpret_cast<const char*>(p);
    return std::string(s, ::strnlen(s, kJournalFieldWidth));
}

void put_text(unsigned char* p, std::string_view s) {
    for (std::size_t i = 0; i < s.size() && i < static_cast<std::size_t>(kJournalFieldWidth) && s[i] != '\0'; ++i)
        p[i] = static_cast<unsigned char>(s[i]);
}

bool put(int fd, const unsigned char (&block)[kJournalSize]) {
    return dos_pwrite(fd, block, sizeof block, 0) == static_cast<ssize_t>(sizeof block);
}

int open_journal(const std::string& dir, const std::string& domain, int flags) {
    const std::string path = dir + domain + kJournalSuffix;
    // The journal is the program's own file, made by the first run: one
    // with a second name, or reached through a symbolic link, is another
    // file's name too (a database's, MAIL.BOX), whose bytes its writes
    // would replace (refused with EACCES).
    const int fd = dos_open_file(path, flags, 0666, kDosOwnFile, nullptr);
    // On a share the journal is read and written past this client's cache:
    // a process that keeps it open would otherwise read another PC's mark
    // from a stale page, and a mark written under the write byte could
    // still sit in this client when the byte is given back. (A PC that
    // missed a stopped add's mark took its user number again.)
    if (fd >= 0)
        dos_cohere(fd);
    return fd;
}

}   // namespace

int journal_open(const std::string& dir, const std::string& domain) {
    return open_journal(dir, domain, O_RDWR | O_CREAT);
}

int journal_open_existing(const std::string& dir, const std::string& domain) {
    return open_journal(dir, domain, O_RDWR);
}

bool journal_read(int fd, JournalAdd& add) {
    unsigned char block[kJournalSize];
    if (dos_pread(fd, block, sizeof block, 0) != static_cast<ssize_t>(sizeof block) || block[kJournalState] == 0)
        return false;
    add.state = static_cast<char>(block[kJournalState]);
    add.tool = add.by_tool() ? static_cast<char>(block[kJournalTool]) : 0;
    add.user_number = get_le16s(block + kJournalUserNo);
    add.workgroup = text_at(block + kJournalWorkgroup);
    add.id = text_at(block + kJournalId);
    return true;
}

bool journal_begin(int fd, const JournalAdd& add) {
    unsigned char block[kJournalSize] = {};
    block[kJournalState] = static_cast<unsigned char>(kJournalAdding);
    put_le16(block + kJournalUserNo, static_cast<std::uint16_t>(add.user_number));
    put_text(block + kJournalWorkgroup, add.workgroup);
    put_text(block + kJournalId, add.id);
    return put(fd, block);
}

bool journal_end(int fd) {
    const unsigned char block[kJournalSize] = {};
    return put(fd, block);
}

bool journal_mark_write(JournalWrite& w) {
    w.marked = false;
    if (w.fd < 0)
        return true;
    JournalAdd under_way;
    if (journal_read(w.fd, under_way))
        return true;
    unsigned char block[kJournalSize] = {};
    block[kJournalState] = static_cast<unsigned char>(kJournalToolWrite);
    block[kJournalTool] = static_cast<unsigned char>(w.tool);
    w.marked = put(w.fd, block);
    return w.marked;
}

void journal_clear_write(JournalWrite& w, bool sound) {
    if (w.marked && sound)
        journal_end(w.fd);
    w.marked = false;
}
