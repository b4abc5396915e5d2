// The add journal: what tolstart has under way in a domain's Name file, so
// that a run that was killed in the middle of adding a user is noticed by
// the next process that adds one.
//
// File DIR DOMAIN ".ADD" beside the Name file, made when missing; it is
// written only while the Name file's write byte is held (an add of any
// process happens under that byte), so a process holding the byte that
// finds an add under way knows its writer was stopped in the middle of it.
//
//   offset  size  content
//   0       1     state: 0 no add under way; anything else an add under way
//   1       1     0
//   2       2     user number of the add (16-bit signed, little-endian)
//   4       10    workgroup, up to 9 characters, zero-filled
//   14      10    ID, up to 9 characters, zero-filled
//   24      8     0
// A shorter file (a new one is empty) means no add under way. One write
// call puts the whole 32 bytes at offset 0 for each change of state.
#pragma once

#include <string>

constexpr int kJournalSize = 32;
constexpr int kJournalState = 0;
constexpr int kJournalUserNo = 2;
constexpr int kJournalWorkgroup = 4;
constexpr int kJournalId = 14;
constexpr int kJournalFieldWidth = 9;
constexpr char kJournalAdding = 'A';
constexpr const char* kJournalSuffix = ".ADD";

struct JournalAdd {
    int user_number = 0;
    std::string workgroup;
    std::string id;
};

// The journal of the Name file `domain` in directory prefix `dir`, open
// for reading and writing: its handle, or -1 (errno set) when it can be
// neither opened nor made (a FIFO or device in its place is refused, and
// so is a journal that has a second name or is a symbolic link: EACCES).
int journal_open(const std::string& dir, const std::string& domain);
// True with the add found under way; false when none is (also when the
// file cannot be read: what cannot be read was never written).
bool journal_read(int fd, JournalAdd& add);
// Records the add of a user as under way; false when the write failed.
bool journal_begin(int fd, const JournalAdd& add);
// Records that no add is under way; false when the write failed.
bool journal_end(int fd);
