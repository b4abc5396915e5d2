// access/ holds the database access layer: dbcall, the single-letter
// commands on an ItemFile, turned into calls of the record database engine
// (db/db.h), and the item locks on the directory's lock file (access/lock.h).
//
// Commands (dbcall's letter):
//   o open (arg 0 shared, else exclusive)   y reopen after z, at the position
//   c close                                 z close the engine's file only
//   p first record with key >= the buffer's r next   b previous   e last
//   f find by key 0    x read the record at the position
//   g position at the record `position` for key `key`    s select key `key`
//   w insert   u update   d delete   (under the database's write byte)
//   l lock the record at the position   n unlock it   k unlock all records
//   t take the next number of the database's counter
// For the finds (p r b e f x g) and l the argument is the item lock request:
// 0 none, 2 up to 21 attempts, anything else one attempt (l: 0 counts as 1).
//
// Field list file DIR NAME ".TOL" (optional): field names, each ended by a
// zero byte, ended by an empty name or the end of the data; the first 511
// bytes and the first 99 names count. The names fix the layout of the
// record buffer (dblist); without the file it is the dictionary's data area.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "db/db.h"

struct LockContext;

// Statuses of dbcall; any other value is the engine's error code.
constexpr int kDbcallDone = 0;
constexpr int kDbcallNotOpen = -1;        // every letter but o, c and t
constexpr int kDbcallNoCurrent = 97;      // x without a current record
constexpr int kDbcallLockUnusable = 98;   // o: the lock file is there but cannot
                                          // be used (access/lock.h): refused
constexpr int kDbcallInUse = 99;          // a lock refused, or not given back

// Arguments.
constexpr int kOpenShared = 0;
constexpr int kOpenExclusive = 1;
constexpr int kItemNoLock = 0;
constexpr int kItemLockOnce = 1;
constexpr int kItemLockRetry = 2;   // up to kItemLockAttempts attempts
constexpr int kItemLockAttempts = 21;

// The application's descriptor of one database used through dbcall. The
// application owns it and its record buffer; dbcall never frees them.
struct ItemFile {
    DbFile* db = nullptr;        // the engine's descriptor; null while closed
    std::string name;            // database name, file name without extension
    std::int16_t reserved = 0;   // not read by the layer
    // The record buffer, with its size: finds copy the found record into it,
    // inserts and updates take it from it. A layout larger than the buffer
    // is cut at its end: bytes beyond it are zero on insert, dropped on read.
    std::span<unsigned char> record;
    std::string mode = "u";        // first letter 'r': read-only; else for dopen
    DbOpenOptions open_options;    // for dopen (the index rebuild's open)
    std::int32_t position = 0;     // result of the last command (see dbcall)
    std::int16_t key = 0;          // key of s, g, o and y
    std::int16_t is_open = 0;      // 1 while open (also while suspended by z)
    LockContext* lock = nullptr;   // lock context the open was recorded with
    std::string dir;               // directory prefix: ends with a separator, or ""
};

// A closed ItemFile with mode "u" for database `name` in directory prefix
// `dir`; null when memory is short.
std::unique_ptr<ItemFile> item_file_new(std::string_view name, std::string_view dir);

// Carries out one command and returns its status (for t: the number taken).
// position afterwards: the record number after a find, insert, update or
// delete; -1 after a failed engine call; -2 after an item lock that was not
// given back; -3 after an open refused for a lock file that cannot be used.
// Any other letter does nothing.
int dbcall(char command, ItemFile& file, int arg);

// The letters by name.
enum class DbCmd : char {
    open = 'o',
    reopen = 'y',
    close = 'c',
    suspend = 'z',
    find_from = 'p',
    find_next = 'r',
    find_previous = 'b',
    find_last = 'e',
    find_equal = 'f',
    read_position = 'x',
    set_position = 'g',
    select_key = 's',
    insert = 'w',
    update = 'u',
    delete_record = 'd',
    lock_record = 'l',
    unlock_record = 'n',
    unlock_records = 'k',
    take_number = 't',
};

inline int dbcall(DbCmd command, ItemFile& file, int arg) { return dbcall(static_cast<char>(command), file, arg); }

// The commands as the kit's own code calls them; `lock` is the item lock
// request of the finds and of l (kItemNoLock, kItemLockOnce, kItemLockRetry).
inline int dbcall_open(ItemFile& f, int how) { return dbcall(DbCmd::open, f, how); }   // kOpenShared, kOpenExclusive
inline int dbcall_reopen(ItemFile& f) { return dbcall(DbCmd::reopen, f, 0); }
inline int dbcall_close(ItemFile& f) { return dbcall(DbCmd::close, f, 0); }
inline int dbcall_suspend(ItemFile& f) { return dbcall(DbCmd::suspend, f, 0); }
// The first record whose key is the buffer's or comes after it.
inline int dbcall_find_from(ItemFile& f, int lock) { return dbcall(DbCmd::find_from, f, lock); }
inline int dbcall_find_next(ItemFile& f, int lock) { return dbcall(DbCmd::find_next, f, lock); }
inline int dbcall_find_previous(ItemFile& f, int lock) { return dbcall(DbCmd::find_previous, f, lock); }
inline int dbcall_find_last(ItemFile& f, int lock) { return dbcall(DbCmd::find_last, f, lock); }
// The record whose key 0 equals the buffer's.
inline int dbcall_find_equal(ItemFile& f, int lock) { return dbcall(DbCmd::find_equal, f, lock); }
inline int dbcall_read_position(ItemFile& f, int lock) { return dbcall(DbCmd::read_position, f, lock); }
inline int dbcall_set_position(ItemFile& f, int lock) { return dbcall(DbCmd::set_position, f, lock); }
inline int dbcall_select_key(ItemFile& f) { return dbcall(DbCmd::select_key, f, 0); }
inline int dbcall_insert(ItemFile& f) { return dbcall(DbCmd::insert, f, 0); }
inline int dbcall_update(ItemFile& f) { return dbcall(DbCmd::update, f, 0); }
inline int dbcall_delete(ItemFile& f) { return dbcall(DbCmd::delete_record, f, 0); }
inline int dbcall_lock_record(ItemFile& f, int lock) { return dbcall(DbCmd::lock_record, f, lock); }
inline int dbcall_unlock_record(ItemFile& f) { return dbcall(DbCmd::unlock_record, f, 0); }
inline int dbcall_unlock_records(ItemFile& f) { return dbcall(DbCmd::unlock_records, f, 0); }
inline int dbcall_take_number(ItemFile& f) { return dbcall(DbCmd::take_number, f, 0); }

// The status the last command returned (0 after t).
int dbcall_last_status();

// The write byte held across commands, so that a find and the insert it
// decides on happen with no other process's change between them: after
// dbcall_hold_write, w, u, d and t on this database find the byte held and
// leave it held; dbcall_release_write gives it back (and so does c). The
// wait is the one w makes. Statuses: 0 done, -1 not open, 99 the wait for
// the byte ended without it (a stop signal, a lock call that failed), or
// the release failed (the byte may have been lost while held).
int dbcall_hold_write(ItemFile& file);
int dbcall_release_write(ItemFile& file);

// Test seam: the k-th (1..12) block of the next open's memory check is not
// granted; 0 turns it off.
void dbcall_fail_memory_check(int k);
