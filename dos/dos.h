// The DOS services layer.
//
// The kit's programs were written against MS-DOS (interrupt 21h) and the PC
// BIOS (interrupt 10h). On Linux this library provides those services, the
// way a C library would; every service the programs call is declared here,
// as plain functions with one POSIX implementation.
//
// Drives. Drive X is the host directory named by TOLVANE_DRIVE_X (A..Z).
// Drive C without a mapping stands for the host root "/". Every other
// unmapped letter does not exist: paths on it fail like a missing file.
//
// Paths. "X:\DIR\FILE" resolves under drive X's directory, "X:NAME" against
// drive X's current directory. A path without a drive letter is a plain host
// path (relative to the working directory, or absolute). "\" and "/" are
// both separators; the drive letter's case is ignored. On a drive, "." and
// ".." are resolved inside the drive (".." at its root stays at the root).
// Each component that does not exist with the exact case is looked up
// without regard to case; the exact name wins, and among several case
// variants the one first in byte order is taken. Components that exist in
// no case keep the spelling the program wrote, so new files get that name.
//
// Current directory of a drive: its root, unless the working directory lies
// under the drive's directory; then it is that place. For unmapped C it is
// the working directory. The current drive is the mapped drive whose
// directory holds the working directory (the deepest one), else C.
#pragma once

#include <csignal>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

// ---------------------------------------------------------------------------
// DOS error numbers that the services return.
constexpr int kDosErrInvalidFunction = 1;   // also: no file sharing loaded
constexpr int kDosErrFileNotFound = 2;
constexpr int kDosErrPathNotFound = 3;
constexpr int kDosErrTooManyOpen = 4;
constexpr int kDosErrAccessDenied = 5;
constexpr int kDosErrInvalidHandle = 6;
constexpr int kDosErrNoMemory = 8;
constexpr int kDosErrInvalidDrive = 15;
constexpr int kDosErrNoMoreFiles = 18;
constexpr int kDosErrWriteProtect = 19;
constexpr int kDosErrGeneralFailure = 31;
constexpr int kDosErrSharingViolation = 0x20;
constexpr int kDosErrLockViolation = 0x21;
constexpr int kDosErrDiskFull = 0x27;
constexpr int kDosErrFileExists = 0x50;

// Host errno -> DOS error number (0 stays 0).
int dos_error_from_errno(int err);

// ---------------------------------------------------------------------------
// Drives and paths. Drive numbers: 1 = A ... 26 = Z.

// Host directory of drive d (1..26): the mapping, "/" for unmapped C, ""
// when the drive does not exist.
std::string dos_drive_dir(int drive);

// 19h get current drive: 0 = A.
int dos_get_current_drive();

// 47h get current directory. drive: 0 = default, 1 = A. dir receives the
// directory without drive and leading backslash ("" for the root), its
// components separated by "\" and spelt as on disk. Returns 0, or
// kDosErrInvalidDrive for a drive that does not exist.
int dos_get_current_dir(int drive, std::string& dir);

// 0Eh select disk: selecting the current drive changes nothing here; the
// result is the number of logical drives (LASTDRIVE): the highest mapped
// letter, but at least E (5).
int dos_select_disk(int drive);

// Host path of a DOS path, with case-insensitive lookup as above. Returns
// false (and leaves host empty) for a drive that does not exist.
bool dos_host_path(std::string_view path, std::string& host);

// The host's working directory ("/" when it cannot be told), and a host
// path with every symbolic link, "." and ".." settled (false when it
// cannot be resolved): what tells two names of one file apart on the host,
// which DOS names alone cannot.
std::string dos_host_cwd();
bool dos_real_path(const std::string& host, std::string& real);

// Paths in commands for a POSIX shell, in messages that name a command to
// run (a repair): a word as the shell reads it back, unchanged when every
// character is one no shell treats specially, else in single quotes with
// each ' written '\'' ("" gives ''); and the absolute host path of a DOS
// path as such a word (false, word empty, for a drive that does not exist
// or a host path that holds a backslash, which the kit's programs read as a
// separator).
std::string dos_shell_word(std::string_view word);
bool dos_shell_path(std::string_view path, std::string& word);

// 4300h get file attributes: 0 with attr set, or kDosErrFileNotFound /
// kDosErrPathNotFound.
constexpr unsigned kDosAttrDirectory = 0x10;
constexpr unsigned kDosAttrArchive = 0x20;
int dos_get_attributes(std::string_view path, unsigned& attr);

// ---------------------------------------------------------------------------
// 5F02h network redirection list. Entries, in drive-letter order: every
// drive X with TOLVANE_NET_X=\\SERVER\SHARE, and every mapped drive whose
// directory is the root of a network mount (cifs, smb3, nfs, nfs4 in
// /proc/self/mountinfo), named by the mount's source in \\SERVER\SHARE form.
struct DosRedirection {
    std::string local;     // "X:"
    std::string network;   // "\\SERVER\SHARE"
    unsigned user_value = 0;
};
// Returns 0 with the entry, or kDosErrNoMoreFiles past the last entry.
int dos_get_redirection(int index, DosRedirection& out);

// Test seam: read the mount table from this file instead of
// /proc/self/mountinfo ("" restores the default).
void dos_set_mountinfo_path(std::string path);
// The \\SERVER\SHARE form of a network mount's source, "" when the type is
// not a network file system.
std::string dos_network_name(std::string_view fstype, std::string_view source);

// ---------------------------------------------------------------------------
// Console (BIOS video, page 0 of an 80 x 25 screen, and DOS keyboard input).
// On a terminal the BIOS calls become ANSI sequences:
//   set cursor (02h)          ESC [ row+1 ; col+1 H
//   scroll window, clear (06h, lines 0 or >= window height)
//                             whole screen: ESC [ 0 m ESC [ 2 J
//                             a part: ESC 7, ESC [ 0 m, per row ESC [ r ; c H and
//                             blanks, ESC 8
//   scroll window up n lines  full-width window: ESC 7, ESC [ t ; b r, ESC [ n S,
//                             ESC [ r, ESC 8 (the cursor stays where it was);
//                             a window narrower than the screen is cleared
// When standard output is not a terminal they write nothing at all.
void dos_set_cursor(int row, int col);
void dos_scroll_window(int lines, int attr, int top, int left, int bottom, int right);
// 08h read character and attribute at the cursor: the screen is not kept,
// so the answer is a blank with attribute 7.
void dos_read_char_attr(int& ch, int& attr);

// 21h/08h key without echo: one byte (0..255), or -1 when input has ended
// (which callers take as a key press). On a terminal: raw mode for the one
// read (no echo, no line buffering, Ctrl-C still interrupts); the mode is
// restored right after, at exit and on fatal signals.
int dos_key_no_echo();

// Standard output is a terminal.
bool dos_stdout_is_terminal();
// The operator's terminal mode, kept at the start of a run (when standard
// input is a terminal) and put back when the run stops on a signal, though
// standard input may be the null device by then. dos_restore_terminal_mode
// is false when no mode was kept.
void dos_keep_terminal_mode();
bool dos_restore_terminal_mode();

// Standard output through the layer. Bytes from 80h up are code page 437;
// on a terminal with a UTF-8 locale they are written as UTF-8, otherwise as
// they are. Output goes through stdio's stdout, so it mixes with printf.
void dos_out(std::string_view bytes);
int dos_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int dos_vprintf(const char* fmt, va_list ap);
std::string dos_cp437_to_utf8(std::string_view bytes);
// Whether dos_out translates (stdout a terminal, UTF-8 locale); tests may
// force it: -1 automatic, 0 never, 1 always.
bool dos_stdout_translates();
void dos_force_translation(int mode);

// ---------------------------------------------------------------------------
// Process start: every program of the kit calls this first, before it opens
// anything. A standard stream the caller left closed is opened on /dev/null
// (standard input for reading; output and error read-only, so a write there
// still fails as on a closed stream), so that no file the program opens
// later gets descriptor 0, 1 or 2 and receives its messages. SIGXFSZ is
// ignored: a write beyond the file size limit then fails with EFBIG and the
// program's own error path (undo, message, exit code) runs instead of the
// process dying mid-write.
void dos_startup();

// ---------------------------------------------------------------------------
// Process services (none has a file behind it, so none is counted).

// 62h get PSP: the program's own number (the host's process id), for names
// of its own temporary files.
int dos_process_id();
// BIOS 15h/86h wait: us microseconds, or less when a signal comes.
void dos_sleep_us(long us);
// A monotonic clock in nanoseconds that moves once per tick of the host's
// timer (the coarse clock files are stamped with; 4 ms here), read without
// a host call.
std::int64_t dos_coarse_ns();
// 25h set the Ctrl-Break vector (23h): handler runs on each of sigs, a
// signal the caller ignores (nohup) stays ignored, and a read waiting for
// input is interrupted (no restart).
void dos_catch_signals(std::initializer_list<int> sigs, void (*handler)(int));
// Standard input becomes the null device, so that no later read waits.
// Safe in a signal handler.
void dos_stdin_to_null();
// Ends the process as the signal sig does by default (128 + sig where the
// signal does not end it).
[[noreturn]] void dos_end_by_signal(int sig);

// ---------------------------------------------------------------------------
// Files by handle, C library style: -1 with errno on failure. Names go
// through dos_host_path; a drive that does not exist gives ENOENT, and a
// directory cannot be opened as a file (EISDIR, DOS access denied). With
// O_CREAT (without O_EXCL) no file is created through a symbolic link whose
// target is missing: that open fails with ELOOP.
int dos_open(std::string_view path, int flags, mode_t mode = 0666);
// dos_open for the files that must be regular files (database files): it
// never waits (a FIFO or device is opened without blocking) and refuses
// anything that is not a regular file (EISDIR for a directory, EINVAL for
// the rest), or whose kind the host cannot tell: the rule kDosRegularFile
// below. The handle keeps O_NONBLOCK, which a regular file ignores.
int dos_open_file(std::string_view path, int flags, mode_t mode = 0666);

// What kind of file a name or a handle is, held to a rule: one service for
// every place that must not read, write or wait on the wrong kind of file.
// The callers word their own messages from the verdict.
enum class DosFileVerdict : unsigned char {
    kOk,
    kNoDrive,      // by name: the drive does not exist (errno ENOENT)
    kNotOpened,    // the open itself failed (errno says why)
    kMissing,      // by name: nothing there (errno ENOENT or ENOTDIR)
    kDirectory,    // errno EISDIR
    kDevice,       // a character or block device (errno EINVAL)
    kFifo,         // (errno EINVAL)
    kSocket,       // (errno EINVAL)
    kSymlink,      // the name is a symbolic link (errno EACCES)
    kSecondName,   // the file has another hard link (errno EACCES)
    kError,        // the host could not tell (errno from stat)
};

// The file is of a kind the rule refuses (not a name or a host error).
constexpr bool dos_kind_refused(DosFileVerdict v) {
    return v == DosFileVerdict::kDirectory || v == DosFileVerdict::kDevice || v == DosFileVerdict::kFifo ||
           v == DosFileVerdict::kSocket;
}

// What passes. A regular file always does (when a name is allowed).
struct DosFileRule {
    bool directory = false;    // a directory
    bool device = false;       // a character or block device
    bool stream = false;       // a FIFO or a socket
    bool symlink = true;       // the name may be a symbolic link (false: one lstat of the name)
    bool second_name = true;   // the file may have other hard links
    bool follow = true;        // by name: the file the name leads to (stat), else the name itself (lstat)
};

// A file the kit reads, or writes in place, under whatever name the
// directory gives it (database files, dictionary, lock file, field list,
// screens): a regular file. A symbolic link to one is that file, on
// purpose: a lock file reached through a link into a shared mount is
// locked by every process that reaches it.
inline constexpr DosFileRule kDosRegularFile{};
// A file the kit made for itself and rewrites in place (the journal; a
// text file it writes checks its other names against the files it keeps):
// a symbolic link or a second name would make its writes land in another
// file (a database's, MAIL.BOX). Stricter than kDosRegularFile because the
// kit owns the name, where the files above are the directory's to share.
inline constexpr DosFileRule kDosOwnFile{.symlink = false, .second_name = false};
// What DOS opens as a file (dos_open): anything but a directory.
inline constexpr DosFileRule kDosNotDirectory{.device = true, .stream = true};
// A part written out whole by ovlsplit: a device takes it as it is (the
// null device), but a stream would wait for a reader or take bytes nobody
// keeps.
inline constexpr DosFileRule kDosWrittenPart{.device = true};
// A name a rename replaces (a new database's files): the name itself is
// looked at, and a symbolic link there passes, since the rename replaces
// the link and never writes through it.
inline constexpr DosFileRule kDosReplacedName{.follow = false};
// Any file: for its identity and size (the database's three names).
inline constexpr DosFileRule kDosAnyFile{.directory = true, .device = true, .stream = true};
// Any name, not followed: whether it is a symbolic link (kSymlink), and the
// size of what is there.
inline constexpr DosFileRule kDosAnyName{
    .directory = true, .device = true, .stream = true, .symlink = false, .follow = false};

// What the check saw.
struct DosFileFacts {
    DosFileVerdict verdict = DosFileVerdict::kOk;
    std::int64_t size = 0;
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    // Two names or handles of one file.
    bool same_file(const DosFileFacts& o) const { return dev == o.dev && ino == o.ino; }
};

// On an open handle: one fstat, then (when the rule refuses a symbolic
// link and the file has one name) one lstat of path, the DOS name the
// handle was opened by. Neither is counted in DosIoCounts: like the open
// they go with, they are no transfer on the file. The handle stays open.
DosFileVerdict dos_file_check(int fd, std::string_view path, const DosFileRule& rule, DosFileFacts* facts = nullptr);
// By name: one stat (rule.follow) or lstat, and an lstat as well where it
// follows but refuses a symbolic link; uncounted.
DosFileVerdict dos_name_check(std::string_view path, const DosFileRule& rule, DosFileFacts* facts = nullptr);
// dos_open_file held to rule: the name is resolved once for the open and
// the check, the open never waits, the handle is checked with
// dos_file_check and closed when refused (-1, errno as the verdict says).
// A rule that passes every kind and name, with no facts asked, asks the
// host nothing more than the open.
int dos_open_file(std::string_view path, int flags, mode_t mode, const DosFileRule& rule, DosFileFacts* facts);
int dos_close(int fd);
ssize_t dos_read(int fd, void* buf, size_t n);
ssize_t dos_write(int fd, const void* buf, size_t n);
ssize_t dos_pread(int fd, void* buf, size_t n, std::int64_t off);
ssize_t dos_pwrite(int fd, const void* buf, size_t n, std::int64_t off);
std::int64_t dos_lseek(int fd, std::int64_t off, int whence);
// Size of an open file (fstat), or -1.
std::int64_t dos_filesize(int fd);
// The same for a handle that transfers only by offset (pread, pwrite): one
// lseek to the end, which costs the host less than fstat (on tmpfs about
// 0.65 against 1.1 us); the handle's position is left there. Where the
// host cannot seek to the end (a /proc file), fstat answers.
std::int64_t dos_offset_size(int fd);
int dos_unlink(std::string_view path);
int dos_mkdir(std::string_view path);
int dos_rmdir(std::string_view path);
int dos_rename(std::string_view from, std::string_view to);
// A second name for a file (no DOS service has one): to must not exist,
// so a file is put in place whole and never over another. 0, or -1 with
// errno (EPERM, EOPNOTSUPP or ENOSYS where the file system has no links).
int dos_link(std::string_view from, std::string_view to);
// 0 when the path exists (any kind), -1 with errno otherwise.
int dos_exists(std::string_view path);
// The names in directory path but "." and "..", in the directory's order;
// 0, or -1 with errno.
int dos_dir_names(std::string_view path, std::vector<std::string>& names);
// Cuts or extends an open file to size bytes; 0, or -1 with errno.
int dos_truncate(int fd, std::int64_t size);
// dos_truncate calls made so far in this process: a file size seen before
// the count moved may be past the file's end now.
std::uint64_t dos_cuts();
// Commits an open file's data to the disk (DOS 68h); 0, or -1 with errno.
int dos_commit(int fd);

// I/O accounting: every call on an open file that reaches the host is
// counted by kind, so tests and benchmarks can assert the calls per
// operation. `mapped` counts the reads served from a mapping and `stored`
// the writes stored through one (neither a host call).
struct DosIoCounts {
    std::uint64_t reads = 0;    // read, pread
    std::uint64_t writes = 0;   // write, pwrite
    std::uint64_t seeks = 0;    // lseek
    std::uint64_t sizes = 0;    // fstat, fstatfs of an open file
    std::uint64_t locks = 0;    // fcntl lock and unlock
    std::uint64_t maps = 0;     // mmap, mremap, and the one-off SIGBUS guard set-up
    std::uint64_t unmaps = 0;   // munmap
    std::uint64_t mapped = 0;   // reads from a mapping
    std::uint64_t stored = 0;   // writes stored through a mapping
    std::uint64_t times = 0;    // futimens
    // Every call that reached the host.
    std::uint64_t host() const { return reads + writes + seeks + sizes + locks + maps + unmaps + times; }
};
DosIoCounts dos_io_counts();
void dos_io_reset_counts();

// Fault injection (tests): the k-th read (or write) call from now fails with
// EIO; 0 turns the fault off. A fault fires once. Reads from and stores
// through a mapping count as read and write calls here.
void dos_fail_read_at(long k);
void dos_fail_write_at(long k);

// Crash trial (tests): the process ends by SIGKILL right after its k-th
// write call or store through a mapping from now has reached the file; 0
// turns it off. dos_end_in_store ends it in the middle of the k-th instead
// when that is a store (after half its bytes), as a kill can: a store is
// many instructions, where a pwrite within one page is all or nothing.
void dos_end_after_write(long k);
void dos_end_in_store(long k);
// Test seam: fn(arg) runs right before the k-th store through a mapping
// from now (once; null turns it off), as another process would act then.
void dos_before_store(long k, void (*fn)(void*), void* arg);

// Sets the modification and change times of an open file to now (one
// futimens call): stores through a mapping leave them as they were.
int dos_touch(int fd);

// ---------------------------------------------------------------------------
// Shared mappings of open files, for reads (and on a handle opened for
// writing, stores) without a host call. A MAP_SHARED mapping sees every
// write to the file on this host at once, and its stores are the file's.

// Maps len bytes of fd from offset 0 (len may reach past the end of the
// file), writable when asked (fd must then be open for writing): the
// address, or null with errno.
unsigned char* dos_map(int fd, std::size_t len, bool writable = false);
// Grows or shrinks a mapping (it may move), keeping its protection: the
// new address, or null with errno and the old mapping gone.
unsigned char* dos_remap(const unsigned char* base, std::size_t oldlen, std::size_t len);
void dos_unmap(const unsigned char* base, std::size_t len);
// Copies n bytes at src, inside a mapping, to dst: a read at the platform
// seam, so the injected read faults fire here too (-1, errno EIO). A page
// past the end of the file (cut short after it was mapped) raises SIGBUS,
// which is caught here: -1 with errno EFAULT. Otherwise n.
ssize_t dos_map_read(void* dst, const unsigned char* src, std::size_t n);
// Stores n bytes from src at dst, inside a writable mapping: a write at the
// platform seam (injected write faults, the crash trial's count). A page
// past the end of the file faults: -1 with errno EFAULT, some of the bytes
// before it perhaps stored. Otherwise n.
ssize_t dos_map_store(unsigned char* dst, const void* src, std::size_t n);
// Stores one 8-byte word at dst (8-byte aligned, inside a writable
// mapping) with a single instruction, which no kill can tear: 8, or -1 as
// dos_map_store.
ssize_t dos_map_store_word(unsigned char* dst, std::uint64_t word);
// Copies n bytes of a mapping that this operation has read already (a
// block searched in place becoming a position): guarded, but no read of
// its own, so neither counted nor an injected fault. False (errno EFAULT)
// when the pages went away meanwhile.
bool dos_map_copy(void* dst, const unsigned char* src, std::size_t n);
// Runs fn(arg), which reads only [lo, lo + n) of a mapping, so that a page
// past the end of the file ends it early instead of the program: false
// with errno EFAULT then (or EIO, an injected read fault), else true. fn
// must own nothing that needs destroying: a fault leaves it by a jump.
bool dos_map_guarded(const unsigned char* lo, std::size_t n, void (*fn)(void*), void* arg);
// The file lies on a network file system (cifs, smb3, nfs, nfs4), whose
// mappings are not coherent between hosts. One fstatfs call.
bool dos_on_network(int fd);
// Test seam: every file counts as on a network file system (false ends it).
void dos_pretend_network(bool on);

// Coherent reads and writes of a file that clients on other hosts share.
// A network file system's client caches file data and sizes per host and
// revalidates them only when that file itself is opened, locked or
// unlocked, so a read through the cache may miss a change another client
// completed, and a write may still sit in this client when the writer
// gives its lock back. dos_cohere readies a handle against both: on a
// network file system (as dos_on_network) it switches the handle to
// O_DIRECT, so every read comes from the server and every write is on the
// server when the call returns (the Linux NFS client takes any offset and
// length there; if a transfer is refused for its alignment all the same,
// dos_pread and dos_pwrite drop O_DIRECT and do it by call). True when the
// file is on a network file system (a pretended one is not switched).
// Why not a lock and unlock of each file around each operation, which also
// makes the NFS client flush and drop its cache of that file: two more round
// trips per file and operation, and whole pages read again after each; on
// NFS it found records half as fast and walked five times slower, for
// inserts no faster. O_DIRECT alone is not enough: the size that decides
// where an append goes comes from the client's attribute cache
// (dos_filesize_server asks the server).
// Elsewhere the host's page cache is the one every process reads, and the
// handle is left alone. One fstatfs call, and two fcntl calls on a network.
bool dos_cohere(int fd);
// Size of an open file as its server gives it now, past any client's
// attribute cache (statx with AT_STATX_FORCE_SYNC: a round trip on a
// network file system, a plain stat elsewhere), or -1.
std::int64_t dos_filesize_server(int fd);

// ---------------------------------------------------------------------------
// 5Ch byte-range locks, tied to the handle as under DOS.
// Returns 0, kDosErrLockViolation (range held by another handle, or the
// range overlaps one this handle already holds), kDosErrInvalidFunction (no
// lock support: no file sharing), or another DOS error.
int dos_lock(int fd, std::uint32_t off, std::uint32_t len);
// Unlocks exactly a range this handle holds; anything else is refused with
// kDosErrLockViolation, as DOS does.
int dos_unlock(int fd, std::uint32_t off, std::uint32_t len);
// Waits until the lock is granted (where a caller would retry without
// limit); ends with the error on anything but a conflict.
int dos_lock_wait(int fd, std::uint32_t off, std::uint32_t len);
// Whether another handle holds a lock on a range, taking nothing (a test
// lock: one host call, counted with the locks): 0 when it is free,
// kDosErrLockViolation when it is held, another DOS error when the host
// cannot tell.
int dos_lock_test(int fd, std::uint32_t off, std::uint32_t len);
// A program that stops on a signal names the flag its handler sets: a wait
// then ends with DOS error 31 (host EINTR) once the flag is set, so another
// process's lock never keeps the program from stopping. Null: waits go on.
void dos_set_wait_break(const volatile std::sig_atomic_t* flag);
// "File sharing not loaded": every lock call answers kDosErrInvalidFunction.
// Also set by the environment variable TOLVANE_NO_SHARE=1.
void dos_set_sharing(bool loaded);
// Test seam: take classic record locks, as on a file system without
// open-file-description locks (true restores the default).
void dos_set_ofd_locks(bool use);

// ---------------------------------------------------------------------------
// Text files, in DOS text mode: writing "\n" gives CR LF; reading turns
// CR LF into "\n" and ends at a 1Ah byte. Used for the files the programs
// open as text (screens, batch file, path file, parameter files) and for
// lines from standard input.
struct DosText {
    int fd = -1;
    bool writing = false;
    bool owns_fd = true;
    bool at_end = false;   // end of file or 1Ah seen
    bool failed = false;   // a read or write failed
    std::string buf;       // read: bytes not yet delivered; write: pending
    std::size_t pos = 0;
    ~DosText();
};
using DosTextPtr = std::unique_ptr<DosText>;

// mode "r", "w" (create or truncate) or "a" (append, create). Null with
// errno on failure.
DosTextPtr dos_topen(std::string_view path, const char* mode);
// dos_topen for a text file that must be a regular file (as dos_open_file):
// never waits on a FIFO, refuses a FIFO, device or directory.
DosTextPtr dos_topen_file(std::string_view path, const char* mode);
// Reads one line like fgets with a buffer of `size` bytes: at most size - 1
// characters, up to and including "\n". False at end of input (nothing read)
// or on error.
bool dos_tgets(DosText& f, std::string& line, std::size_t size);
// fgets form: null at end of input.
char* dos_tgets(DosText& f, char* buf, int size);
int dos_tputs(DosText& f, std::string_view text);   // 0, or -1 on error
int dos_tprintf(DosText& f, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Flushes and closes; 0, or -1 when a write or the close failed.
int dos_tclose(DosTextPtr& f);
// Standard input as a text stream (shared with dos_key_no_echo when standard
// input is not a terminal, so no byte is lost between the two).
DosText& dos_tstdin();
