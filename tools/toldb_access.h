// toldb's use of the database access layer: databases opened through
// dbcall, so that toldb and the setup program coordinate through the
// directory's lock file; and the lock-init and lock-status subcommands.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "access/dbcall.h"

// An ItemFile for the database path NAME (directory prefix and name split
// at the last separator); closed through dbcall at the end of the scope.
struct ToldbItem {
    std::unique_ptr<ItemFile> file;
    ~ToldbItem();
};

// Opens NAME through dbcall in `mode` ("u" or "r"), shared or exclusive,
// with the dictionary's data area as the record layout and the engine's
// open options. False with the message printed (toldb: NAME: ...).
bool toldb_open(const std::string& name, const char* mode, int arg, ToldbItem& item, const DbOpenOptions& options = {});

// The same for a NAME from the command line, checked first as a database
// name (toldb_bad_name, which may cut NAME.d to NAME) with its three files
// apart (refuse_linked_files):
// kExitOk, or the exit code after the message.
int toldb_open_name(std::string& name, const char* mode, int arg, ToldbItem& item);

// Opens as toldb_open does, saying nothing: the dbcall status (-1 when
// memory is short). item.file->db is set when the database is open, also
// with a status (only the key could not be selected).
int toldb_open_quietly(const std::string& name, const char* mode, int arg, ToldbItem& item,
                       const DbOpenOptions& options = {});

// Splits a database path into its directory prefix and its name.
void toldb_split_path(const std::string& path, std::string& dir, std::string& name);

// Holds the database's write byte (when its directory's lock file lists
// it), so that no process changes the files meanwhile. Waits for it, saying
// on standard error what it waits for once the wait passes a second, and
// gives up after wait_limit seconds. False with the message printed.
struct ToldbWriteHold {
    std::unique_ptr<ItemFile> file;
    LockContext* lock = nullptr;   // the lock file's context, while the database is listed
    std::uint32_t offset = 0;
    bool held = false;
    ~ToldbWriteHold();
};
bool toldb_hold_write(const std::string& name, int wait_limit, ToldbWriteHold& hold);

// Waits for the byte at offset of c's lock file as toldb_hold_write does
// (held: whether it was taken; false with the message printed).
bool toldb_wait_byte(const std::string& name, LockContext* c, std::uint32_t offset, int wait_limit, bool& held);
// The lock file's path in directory DIR (a prefix, or a directory name).
std::string lock_path(const std::string& dir);
// A lock file that cannot be used: what is wrong, and how it is made again.
void toldb_say_lock_unusable(const std::string& name, const std::string& dir);
// Has the access layer say on standard error, once a wait for a write byte
// has lasted a second, what it waits for (as toldb_hold_write does).
void toldb_tell_write_waits();
// What a command says when the write byte was lost while it held it (a
// share that dropped this client's locks: the PC was cut off the network
// longer than the server's lease), or its release failed: what it wrote
// under the byte may have met another PC's writes.
constexpr const char* kToldbWriteLockLost =
    "the write lock was lost while it was held (the share dropped this PC's locks); nothing more is written: "
    "check the database";
// A change of database NAME, open through f, that the lock file cannot
// guard (no lock file, the database not listed, or no locks to be had):
// refused with a message naming toldb lock-init and --unlocked, and
// kExitUsage; kExitOk when the open was recorded in a lock file. `what` is
// the change as done ("deleted").
int toldb_refuse_unlocked(const ItemFile& f, const std::string& name, const char* what);

int toldb_lock_init(const std::vector<std::string>& args);
int toldb_lock_status(const std::vector<std::string>& args);
int toldb_lock_clear(const std::vector<std::string>& args);
