// The add journal: a write under way in a domain's Name file, so that a
// process killed in the middle of it (tolstart adding a user, or a toldb
// load, delete or update) is noticed by the next tolstart, which then
// checks the databases before it trusts the last user number.
//
// File DIR NAME ".ADD" beside the Name file NAME; tolstart makes it when
// missing, toldb writes it only when it is there. It is written only
// while the Name file's write byte is held (every writer's change happens
// under that byte; a load in bulk has the database to itself), so a
// process holding the byte that finds a write under way knows its writer
// was stopped in the middle of it.
//
//   offset  size  content
//   0       1     state: 0 nothing under way; 'A' tolstart's add of a user;
//                 'T' a toldb write; anything else an add under way
//   1       1     'A': 0; 'T': the subcommand, 'L' load, 'D' delete,
//                 'U' update
//   2       2     'A': user number of the add (16-bit signed,
//                 little-endian); 'T': 0
//   4       10    'A': workgroup, up to 9 characters, zero-filled; 'T': 0
//   14      10    'A': ID, up to 9 characters, zero-filled; 'T': 0
//   24      8     0
// A shorter file (a new one is empty) means nothing under way. One write
// call puts the whole 32 bytes at offset 0 for each change of state.
//
// A tolstart older than state 'T' takes it for an add of user 0 with an
// empty workgroup and ID: it checks both databases all the same, names the
// repair when they are damaged (as a stopped add of "user 0, "), and when
// they are sound finds no such user and clears the journal.
#pragma once

#include <string>

constexpr int kJournalSize = 32;
constexpr int kJournalState = 0;
constexpr int kJournalTool = 1;
constexpr int kJournalUserNo = 2;
constexpr int kJournalWorkgroup = 4;
constexpr int kJournalId = 14;
constexpr int kJournalFieldWidth = 9;
constexpr char kJournalAdding = 'A';
constexpr char kJournalToolWrite = 'T';
constexpr const char* kJournalSuffix = ".ADD";

struct JournalAdd {
    char state = 0;   // kJournalAdding, kJournalToolWrite or another byte (an add)
    char tool = 0;    // kJournalToolWrite: 'L', 'D' or 'U'
    int user_number = 0;
    std::string workgroup;
    std::string id;
    bool by_tool() const { return state == kJournalToolWrite; }
};

// The journal of the Name file `domain` in directory prefix `dir`, open
// for reading and writing: its handle, or -1 (errno set) when it can be
// neither opened nor made (a FIFO or device in its place is refused, and
// so is a journal that has a second name or is a symbolic link: EACCES).
int journal_open(const std::string& dir, const std::string& domain);
// The same without making it: -1 with errno ENOENT when there is none.
int journal_open_existing(const std::string& dir, const std::string& domain);
// True with the write found under way; false when none is (also when the
// file cannot be read: what cannot be read was never written).
bool journal_read(int fd, JournalAdd& add);
// Records the add of a user as under way; false when the write failed.
bool journal_begin(int fd, const JournalAdd& add);
// Records that nothing is under way; false when the write failed.
bool journal_end(int fd);

// A toldb write's part in the journal, under the write byte: before its
// first change, it reads the journal (one read) and, when nothing is under
// way, marks its write (one write); after its last change it clears what
// it marked (one write). A write found under way is a stopped process's:
// it is left as it is, so that the next tolstart checks, which covers this
// write too. False when the mark could not be written (nothing is to be
// changed then).
struct JournalWrite {
    int fd = -1;   // -1: no journal, nothing to do
    char tool = 0;
    bool marked = false;
};
bool journal_mark_write(JournalWrite& w);
// Clears the mark; with sound false (a change failed part way, and the
// engine may have left damage) the mark stays for tolstart's check.
void journal_clear_write(JournalWrite& w, bool sound = true);
