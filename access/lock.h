// Item locks: processes that share a database directory coordinate through
// byte-range locks (DOS function 5Ch) on the directory's lock file
// TOLVANE.LOK. A database that the lock file does not list, or a directory
// without a lock file, is used without locking.
//
// ---------------------------------------------------------------------------
// Lock file TOLVANE.LOK (16-bit little-endian numbers):
//
//   offset        size   content
//   0             2      N, number of lock entries (signed; below 0: unusable)
//   2             2      attach count: processes attached; -1 locks everybody
//                        out (the directory is then used without locks)
//   4 + 18*k      18     lock entry k, k = 0 .. N-1
//
// Lock entry:
//   0    13   database name, zero-terminated, compared without regard to case
//   13   1    open count: shared opens of the database (unsigned)
//   14   1    exclusive byte: locked while a process has the database open
//             exclusively, and briefly by every opener
//   15   1    write byte: locked around each insert, update, delete and
//             counter step
//   16   2    counter (signed): the next number that `t` hands out
//
// Item lock bytes, beyond the end of the file: record p of entry k is the
// byte at 4 + 18*N + ((p << s) | k), 32-bit, where s is the number of
// binary digits of N, so the low s bits hold k and no two records or
// databases share a byte. Bytes 0..3 are locked while a process reads and
// rewrites the header. Only the header, the open counts and the counters are
// ever written; the exclusive, write and item bytes are only locked.
//
// Live slots, at offsets from 2^32 up (64-bit), beyond every item lock
// byte and every byte a DOS program can lock (32-bit offsets); like those,
// only locked, never written:
//
//   offset                      slot
//   2^32 + i                    attach slot i, i = 0 .. 65535
//   2^32 + 65536 + 256*k + i    open slot i of entry k, i = 0 .. 255
//
// Each attach of this kit holds one attach slot until its release, and
// each open it records (shared or exclusive) holds one open slot of the
// entry until its close: the slot is taken before the count goes up and
// given back after it came down. A lock dies with its process (and with a
// network client's lease or session), so the slots held are the live
// openers and attachers, and a count beyond them is a stale one (of a
// killed process) or a DOS program's (which holds no slot).
//
// The layer never creates, grows or rebuilds a lock file (toldb lock-init
// writes one).
//
// Used without locking, on purpose: a directory without TOLVANE.LOK, a
// platform without lock support (DOS error 1), a lock file locked out
// (attach count -1), a database the file does not list. A lock file that is
// there but cannot be read as one is no such case: the installation counts
// on it. Its databases' opens are refused (dbcall status 98) until it is
// made again, when it is not a regular file (or a link to a missing file), cannot be opened or read, its
// header is cut short, N is 0 or below, the file ends before entry N - 1
// does, or a name is damaged (empty, not ended within its 13 bytes, holding
// a control byte or one of / \ :, or naming a database twice). An attach
// count below -1 is no damage: the releases bring it back to 0.
//
// Waits: where a lock is to be tried again without limit, the retry is one
// blocking wait of the platform layer (a conflict with another process
// resolves when it lets go, or dies). Anything else that wait returns is an
// error that no retry would mend, so it ends the wait.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "access/dbcall.h"
#include "dos/dos.h"

constexpr int kLockHeaderSize = 4;
constexpr int kLockHdrCount = 0;   // N
constexpr int kLockHdrAttach = 2;
constexpr int kLockEntrySize = 18;
constexpr int kLockEntName = 0;
constexpr int kLockNameSize = 13;   // 12 characters and the zero
constexpr int kLockEntOpenCount = kLockEntName + kLockNameSize;
constexpr int kLockEntExclusive = kLockEntOpenCount + 1;
constexpr int kLockEntWrite = kLockEntExclusive + 1;
constexpr int kLockEntCounter = kLockEntWrite + 1;
static_assert(kLockEntCounter + 2 == kLockEntrySize);
constexpr int kLockOpenCountMax = 255;   // one byte
constexpr std::int16_t kLockLockedOut = -1;
constexpr char kLockFileName[] = "TOLVANE.LOK";
constexpr std::uint64_t kLockLiveBase = std::uint64_t{1} << 32;
constexpr int kLockAttachSlots = 65536;
constexpr int kLockOpenSlots = 256;
constexpr std::uint64_t lock_attach_slot(int i) { return kLockLiveBase + static_cast<std::uint64_t>(i); }
constexpr std::uint64_t lock_open_slot(int k, int i) {
    return kLockLiveBase + kLockAttachSlots + std::uint64_t{kLockOpenSlots} * static_cast<std::uint64_t>(k) +
           static_cast<std::uint64_t>(i);
}
// The end of the live slots of a file of n entries.
constexpr std::uint64_t lock_live_end(int n) { return lock_open_slot(n, 0); }

constexpr std::uint32_t lock_entry_offset(int k) {
    return static_cast<std::uint32_t>(kLockHeaderSize + kLockEntrySize * k);
}
// Number of binary digits of n (10 gives 4, 16 gives 5).
constexpr int lock_shift(int n) {
    int s = 0;
    while (n > 0) {
        ++s;
        n >>= 1;
    }
    return s;
}
constexpr std::uint32_t lock_item_offset(int n, int shift, int k, std::int32_t p) {
    return lock_entry_offset(n) + ((static_cast<std::uint32_t>(p) << shift) | static_cast<std::uint32_t>(k));
}

// The state of one attached lock file; one per directory, in a list in the
// order of attaching.
struct LockContext {
    std::unique_ptr<char[]> names;                 // N names of 13 bytes, then an empty one
    int held_count = 0;                            // item locks held in this file
    std::unique_ptr<std::uint32_t[]> held;         // their offsets, room for 3*N
    int fd = -1;                                   // the lock file, read-write
    int use_count = 0;                             // open ItemFiles recorded here
    std::string dir;                               // directory prefix
    int n = 0;                                     // N
    int shift = 0;                                 // s
    std::vector<int> write_holds;                  // entries whose write byte lock_write_hold keeps
    bool network = false;                          // the lock file lies on a network file system
    std::vector<std::pair<int, int>> guards;       // (entry, database file handle) whose guard byte is held
    int attach_slot = -1;                          // the attach slot held, or -1
    std::vector<std::pair<int, int>> open_slots;   // (entry, slot) of each open slot held
};

// 5Ch lock (AL 0): 0, or the DOS error. A refusal of a range this handle
// holds itself is met by unlocking it and trying again. wait: a conflict
// with another process is waited out (the retry without limit).
int region_lock(int fd, std::uint32_t off, std::uint32_t len, bool wait);
// 5Ch unlock (AL 1): 0, or the DOS error (21h for a range not held).
int region_unlock(int fd, std::uint32_t off, std::uint32_t len);

// Why a lock file that is a symbolic link to a missing file is refused.
constexpr char kDanglingLock[] = "a symbolic link to a missing file";
// True when the DOS path names a symbolic link whose target is missing.
bool dangling_link(const std::string& path);
// Why a lock file of the kind an open with kDosRegularFile refused is no
// lock file ("a FIFO, not a lock file"); null for a verdict that is no kind.
const char* lock_file_kind(DosFileVerdict verdict);

// An ItemFile's database in the attached lock files: the context of its
// directory and its entry there. k is the entry index, or -1 (no context:
// no lock file, or it does not list the database), or kLockUnusable (no
// context: the lock file is there but cannot be used).
constexpr int kLockUnusable = -2;
struct LockEntry {
    LockContext* ctx = nullptr;
    int k = -1;
    bool listed() const { return k >= 0; }
};

// Attaches DIR's lock file: the new context, last in the list, or null (the
// directory is then used without locking). With a database name, the
// attach slot is taken only when the file lists it (a look that gives the
// file up again costs no slot).
LockContext* lock_attach(const std::string& dir, std::string_view name = {});
// The context attached for the directory prefix DIR, or null; attaches
// nothing.
LockContext* lock_attached(std::string_view dir);
// Gives the context up when no open ItemFile uses it (use count 0 or less):
// its item locks, its attach in the lock file, the handle.
void lock_release(LockContext* ctx);
// The ItemFile's lock entry: looked for in f.lock (the context its open was
// recorded with), else in the context attached for f.dir, else in f.dir's
// lock file, attached now. Not listed: a context that no open ItemFile
// uses is given up, and the next call looks again (a lock file made
// meanwhile then serves it). kLockUnusable: lock_unusable_reason says why.
LockEntry lock_find_entry(ItemFile& f);
// Why the last attach found the lock file unusable; "" when it did not.
const std::string& lock_unusable_reason();
// Records an open: 0 accepted, kLockUnusable (the lock file cannot be
// used), other values refused. A shared open waits up to about a second for
// the exclusive byte (every opener holds it for a moment while it changes
// the open count); an exclusive open tries it once.
int lock_open_file(ItemFile& f, bool exclusive);
// Undoes lock_open_file. For an open that was not recorded (no lock entry
// then) only the item locks taken since are given back: no count.
void lock_close_file(ItemFile& f);
// The write byte: 0 granted (waited for), else the error that ended the wait
// (kLockUnusable: the lock file cannot be used). While lock_write_hold
// keeps it, both only report 0: the byte stays held. The forms with an
// entry take the one lock_find_entry(f) gave, and look for nothing.
int lock_write(ItemFile& f);
int lock_write(const ItemFile& f, const LockEntry& e);
int unlock_write(ItemFile& f);
int unlock_write(const LockEntry& e);
// Takes the write byte as lock_write does and keeps it across any number of
// commands (a find and an insert, say) until lock_write_release; 0 granted
// (kLockUnusable as lock_write). A database without a lock entry gives 0
// and nothing is held.
int lock_write_hold(ItemFile& f);
int lock_write_release(ItemFile& f);
// Whether this process still holds the write byte it took: on a network
// file system a client that lost its lease (a PC cut off the network long
// enough) has lost its locks at the server while its programs go on, and
// every read of the lock file through it then fails (EIO). One read of the
// lock file on a network file system, none elsewhere. unlock_write and
// lock_write_release ask it before they give the byte back, and report
// kLockLost (the byte given back all the same) when it was gone: what was
// written under it may have met another PC's writes.
bool lock_write_kept(ItemFile& f);
constexpr int kLockLost = -3;
// On a network file system the holder of the write byte also locks this
// byte of the database's data and index files (beyond any record or block,
// and any offset a DOS program locks), through the handles it writes with:
// a client that lost its locks at the server then fails the writes it
// still had under way (EIO) instead of storing them over what another PC
// wrote meanwhile. Two lock calls and two unlocks more a hold, on a network
// file system only.
constexpr std::uint64_t kLockGuardByte = std::uint64_t{1} << 62;
// What a wait for a lock byte of another process tells, for a program with
// an operator: notice(file, what) once a wait has lasted about a second
// (what: "write lock"), and stop() to end the first second's waiting early
// (a stop signal). Null: the write byte is waited for silently in one
// blocking wait.
void lock_set_wait_notice(void (*notice)(const ItemFile& f, const char* what), bool (*stop)());
// Item lock of record p: 0 granted, -1 held table full or the lock file
// unusable, else the DOS error.
int lock_item(ItemFile& f, std::int32_t p);
// 0, or the DOS error of the unlock.
int unlock_item(ItemFile& f, std::int32_t p);
int unlock_item(const LockEntry& e, std::int32_t p);
// Gives back this database's item locks: its entry index, or -1 for none.
int unlock_all_items(ItemFile& f);
// The next number of the database's counter (the process counter for a
// database without a lock entry). The caller holds the write byte.
std::int16_t next_ticket(ItemFile& f);

// Live openers and attachers: how many slots of [off, off + len) are held
// by other handles (each holder's range clipped to it), asked with test
// locks: one host call when none is, about two more per holder. -1 when
// the host cannot tell.
long lock_count_held(int fd, std::uint64_t off, std::uint64_t len);
// The live openers of entry k: other handles' slots and this context's.
long lock_live_openers(const LockContext& c, int k);

// What the lock file shows of f's database now, for the message of a
// refused open: false when no lock entry lists it.
struct LockEntryState {
    int open_count = 0;
    long live = -1;   // live openers; -1 when the host cannot tell
    bool exclusive_held = false;
    bool counted = false;   // the open count could be read
};
bool lock_entry_state(ItemFile& f, LockEntryState& out);

// Stop signals: the open counts and attach counts this process recorded
// are given back by the handler itself (the slots and bytes die with the
// process), and the process ends by the signal. A signal that comes while
// a count is being changed is handled once the change is done.
void lock_give_back_on_signals(std::initializer_list<int> sigs);

// The process counter of databases without a lock entry.
std::uint16_t& lock_process_counter();

// ---------------------------------------------------------------------------
// Whole lock files, for the tools that make and show them.

struct LockEntryView {
    std::string name;
    int open_count = 0;
    std::int16_t counter = 0;
};
struct LockFileView {
    std::int16_t n = 0;
    std::int16_t attach = 0;
    std::vector<LockEntryView> entries;   // the entries present in the file
};
// A lock file for these databases: N entries, all counts and counters 0.
// False (why in err) when a name is empty, too long, holds a control
// character or one of / \ :, or is given twice, or N is too large.
bool lock_file_image(const std::vector<std::string>& names, std::string& bytes, std::string& err);
// Decodes a lock file's bytes as far as they go, for showing them; false
// (why in err) for a short header or a negative N. Entries missing at the
// end of the file are left out.
bool lock_file_decode(std::string_view bytes, LockFileView& out, std::string& err);
// Reads [off, off + n) of a lock file of `entries` entries, as pread does;
// where the server refuses a read over a byte another process holds (an
// SMB share with strict locking, a Windows server: EACCES), it reads around
// the entries' lock bytes, which then read as 0.
ssize_t lock_pread(int fd, void* buf, std::size_t n, std::uint32_t off, int entries);
// What makes a lock file's bytes (its header and entries at least) one the
// layer refuses (see above), or "" for a usable one.
std::string lock_file_damage(std::string_view bytes);
