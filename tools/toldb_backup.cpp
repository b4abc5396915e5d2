// toldb backup DIR DEST and toldb restore BACKUP DIR: a copy of a
// directory's databases as one moment, with a manifest of SHA-256 sums, and
// that copy put back.
//
// The moment: the write byte of every database copied is held, Name files
// before TOLNPATH (the order tolstart takes them: an add holds the Name
// file's byte and takes the Pathway file's inside it), for as long as the
// copy of the set takes. Writers wait; readers go on.
#include <fcntl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <strings.h>
#include <vector>

#include "access/lock.h"
#include "db/verify.h"
#include "dos/dos.h"
#include "dos/le.h"
#include "tools/toldb_access.h"
#include "tools/toldb_cli.h"
#include "tools/toldb_progress.h"
#include "tools/toldb_records.h"

namespace {

// Shown by cli_usage_error on a bad command line; kBackupHelp opens with the same text, so a
// change to the syntax has to be made in both.
constexpr char kBackupUsage[] = "usage: toldb backup [-q] [--unlocked] [--wait SECONDS] DIR DEST [NAME...]\n";
constexpr char kBackupHelp[] =
    "usage: toldb backup [-q] [--unlocked] [--wait SECONDS] DIR DEST [NAME...]\n"
    "\n"
    "Copies the databases of directory DIR that its lock file TOLVANE.LOK lists\n"
    "(or the databases NAME...) into the new or empty directory DEST: each\n"
    "database's data file, dictionary NAME.d, index NAME.i, field list NAME.TOL\n"
    "and add journal NAME.ADD, where there, and a lock file that lists them\n"
    "(counters as they were, nothing open). The copy is one moment: the write\n"
    "lock of every database is held, the Name files' before TOLNPATH's, as\n"
    "tolstart takes them, while the set is copied (writers wait up to SECONDS,\n"
    "default 60, for the backup; readers go on). Each copied database is then\n"
    "checked as toldb check does; one that is not sound fails the backup. DEST\n"
    "gets a MANIFEST: the time, the databases, and each file's size and SHA-256.\n"
    "Whatever fails (a full disk, a damaged database), the backup removes what\n"
    "it made. A directory without a lock file, or a database it does not list,\n"
    "cannot be copied consistently against other writers: only with --unlocked\n"
    "(without a lock file and NAME..., every database of DIR). toldb restore\n"
    "puts a backup back. On a terminal, standard error shows the progress (-q,\n"
    "--quiet: not).\n"
    "\n"
    "Exit codes: 0 done, 1 a database copied is not sound, 2 bad command line,\n"
    "no lock file (or a database it does not list) without --unlocked, a\n"
    "damaged lock file, or a write lock not had in time, 3 a file cannot be\n"
    "read or written (a full disk) or DEST is not empty.\n";

constexpr char kRestoreUsage[] = "usage: toldb restore [--unlocked] BACKUP DIR\n";
constexpr char kRestoreHelp[] =
    "usage: toldb restore [--unlocked] BACKUP DIR\n"
    "\n"
    "Puts the backup BACKUP (made by toldb backup) into directory DIR, made when\n"
    "missing. Every file is first held to the manifest (its size and SHA-256);\n"
    "a backup that differs is refused and nothing changes. The files are then\n"
    "written under temporary names and renamed into place; a database's\n"
    "NAME.i, NAME.TOL or NAME.ADD that the backup lacks is removed. DIR's own\n"
    "lock file stays (the backup's is put in only where DIR has none), and the\n"
    "restore holds its header locked throughout, so that no process attaches\n"
    "meanwhile; while any process is attached (toldb lock-status DIR), the\n"
    "restore is refused. Where DIR has no lock file and holds files of the\n"
    "backup already, nothing tells whether a process uses them: only with\n"
    "--unlocked.\n"
    "\n"
    "Exit codes: 0 done, 1 the backup does not match its manifest, 2 bad command\n"
    "line, DIR in use or without a lock file (--unlocked), 3 a file cannot be\n"
    "read or written.\n";

// The name of a file in DEST, which is why toldb_backup refuses a database of this name, in any
// case of letters.
constexpr char kManifestName[] = "MANIFEST";
// read_manifest compares the manifest's first line with this as a whole, so changing the text
// makes existing backups unreadable to restore.
constexpr char kManifestFirst[] = "toldb backup 1";
constexpr char kPathFile[] = "TOLNPATH";
// The most that copy_fd reads at once, and so also the step in which the progress moves: 1 MiB.
constexpr std::size_t kChunk = std::size_t{1} << 20;
constexpr std::size_t kMaxManifest = std::size_t{1} << 20;

// Hands back the code it was given, so that a failing step can print and leave in one statement,
// `return complain(...)`.
int complain(int code, const std::string& msg) {
    std::fprintf(stderr, "toldb: %s\n", msg.c_str());
    return code;
}

// Makes a directory argument into something a file name can be appended to: "data" gives "data/",
// while "data/" and "C:" stay as they are. A slash after "C:" would turn the drive's current
// directory into its root. An empty argument stays empty and so means the current directory.
std::string prefix_of(const std::string& dir) {
    if (dir.empty())
        return "";
    const char last = dir.back();
    return dir + (last == '/' || last == '\\' || last == ':' ? "" : "/");
}

// Asks for a regular file and looks for the one refusal that says the path is a directory; a
// missing path therefore gives false too.
bool is_dir(const std::string& path) { return dos_name_check(path, kDosRegularFile) == DosFileVerdict::kDirectory; }

// Two lowercase digits a byte, high half first: 0xA7 gives "a7", and the 32 bytes of a SHA-256
// give the 64 characters that read_manifest insists on. Restore compares the sums as text, so the
// case of the digits matters.
std::string hex(const unsigned char* p, unsigned n) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s;
    for (unsigned i = 0; i < n; ++i) {
        s += kDigits[p[i] >> 4];
        s += kDigits[p[i] & 15];
    }
    return s;
}

// Lets unique_ptr free the digest context on each early return of copy_fd.
struct DigestFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// One file as the manifest has it.
struct FileEntry {
    // Without a directory: the same name is appended to the source prefix and to the destination
    // prefix.
    std::string name;
    std::int64_t size = 0;
    std::string sha256;
};

// Reads all of `from` in large pieces, hashing what it reads and writing it
// to `to` (when to >= 0). False with the message in err.
bool copy_fd(int from, int to, const std::string& from_name, const std::string& to_name, FileEntry& e,
             ToldbProgress& progress, std::int64_t& done, std::int64_t total, std::string& err) {
    // Restore and the lock file's entry use this function with to = -1, so that sums are made and
    // checked by the same code that copies.
    std::unique_ptr<EVP_MD_CTX, DigestFree> md(EVP_MD_CTX_new());
    if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
        err = "SHA-256 cannot be computed (OpenSSL)";
        return false;
    }
    std::vector<unsigned char> buf(kChunk);
    // Serves as the read offset as well as the count, so it has to start at 0 whatever the caller
    // left in e; the descriptor's own position plays no part.
    e.size = 0;
    for (;;) {
        // A short read is no end of file; only 0 is. A file of 2.5 MiB comes as 1 MiB, 1 MiB, 0.5
        // MiB and then 0.
        const ssize_t r = dos_pread(from, buf.data(), buf.size(), e.size);
        if (r < 0) {
            err = "cannot read " + from_name + ": " + std::strerror(errno);
            return false;
        }
        if (r == 0)
            break;
        EVP_DigestUpdate(md.get(), buf.data(), static_cast<std::size_t>(r));
        if (to >= 0) {
            // A write may take less than it was offered; the rest is offered again from where it
            // stopped, so the file matches what was hashed.
            for (ssize_t off = 0; off < r;) {
                // A write that returns 0 need not set errno. Cleared first, a zero left afterwards
                // is told apart from a real error and reported as a full disk, instead of
                // repeating some older error.
                errno = 0;
                const ssize_t w = dos_write(to, buf.data() + off, static_cast<std::size_t>(r - off));
                if (w <= 0) {
                    err = "cannot write " + to_name + ": " + std::strerror(errno != 0 ? errno : ENOSPC);
                    return false;
                }
                off += w;
            }
        }
        // Unlike e.size, done runs on over the whole set of files, which is what the caller's
        // total measures.
        e.size += r;
        done += r;
        // Shifting by 10 turns bytes into KiB, the unit that toldb_backup sets for its progress.
        progress.update(("copying " + e.name).c_str(), done, total, done >> 10);
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(md.get(), digest, &len);
    e.sha256 = hex(digest, len);
    return true;
}

// Creates `to` (never over a file) and copies `from` into it, committed to
// the disk. `made` gets `to` as soon as it exists.
bool copy_file(const std::string& from, const std::string& to, FileEntry& e, std::vector<std::string>& made,
               ToldbProgress& progress, std::int64_t& done, std::int64_t total, std::string& err) {
    const int in = dos_open_file(from, O_RDONLY);
    if (in < 0) {
        err = "cannot read " + from + ": " + std::strerror(errno);
        return false;
    }
    // On a share, past this client's cache, which another PC's writes
    // have made stale: the copy is the file as the server holds it.
    dos_cohere(in);
    const int out = dos_open(to, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (out < 0) {
        err = "cannot create " + to + ": " + std::strerror(errno);
        dos_close(in);
        return false;
    }
    // Noted only after the exclusive create has succeeded: a file that was there already makes the
    // open fail, and so never gets onto the list that Made deletes.
    made.push_back(to);
    bool ok = copy_fd(in, out, from, to, e, progress, done, total, err);
    dos_close(in);
    // A full disk or a lost share may show only when the data is flushed, so the copy does not
    // count as done before the commit succeeds.
    if (ok && dos_commit(out) != 0) {
        err = "cannot write " + to + ": " + std::strerror(errno);
        ok = false;
    }
    // The close is run whatever happened before, but its error is reported only when there is none
    // earlier, so the first cause stays in the message.
    if (dos_close(out) != 0 && ok) {
        err = "cannot write " + to + ": " + std::strerror(errno);
        ok = false;
    }
    return ok;
}

// For contents small enough to be built in memory (the lock file and the manifest). One write has
// to take all the bytes; a short one is a failure, with no second attempt as in copy_fd.
bool write_whole(const std::string& path, const std::string& bytes, std::vector<std::string>& made, std::string& err) {
    const int fd = dos_open(path, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd < 0) {
        err = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    made.push_back(path);
    errno = 0;
    bool ok = dos_write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) && dos_commit(fd) == 0;
    // Kept before the close, which may change errno. Still 0 here after a failure means a short
    // write, told as a full disk.
    const int e = errno != 0 ? errno : ENOSPC;
    // The close stands first in the condition so that it runs also when ok is already false; the
    // other way round the descriptor would leak.
    ok = dos_close(fd) == 0 && ok;
    if (!ok)
        err = "cannot write " + path + ": " + std::strerror(e);
    return ok;
}

// What a backup or a restore made, removed again unless kept.
struct Made {
    // Full paths in the order they were created. In a restore these are the temporary names, not
    // the final ones.
    std::vector<std::string> files;
    // Stays empty when the directory was there before, so that a failed run does not take away a
    // directory it did not make.
    std::string dir;   // a directory made, removed last
    bool keep = false;
    // Runs on each return, so the error paths need no clean-up of their own. The files go first
    // because a directory must be empty to be removed.
    ~Made() {
        if (keep)
            return;
        for (auto it = files.rbegin(); it != files.rend(); ++it)
            dos_unlink(*it);
        if (!dir.empty())
            dos_rmdir(dir);
    }
};

// The write bytes held, given back in the reverse order.
struct Held {
    // Null when the backup runs without a lock file; offsets is then empty, and the unlock loop
    // never touches ctx.
    LockContext* ctx = nullptr;
    std::vector<std::uint32_t> offsets;
    // Called by hand once the copy is complete and again by the destructor. Clearing offsets and
    // ctx keeps a byte from being unlocked twice, and means that lock_release has to accept a null
    // pointer. The bytes go before the context because they are unlocked through its descriptor.
    void release() {
        for (auto it = offsets.rbegin(); it != offsets.rend(); ++it)
            region_unlock(ctx->fd, *it, 1);
        offsets.clear();
        lock_release(ctx);
        ctx = nullptr;
    }
    ~Held() { release(); }
};

// The database files of NAME that are there, data file and dictionary first.
std::vector<std::string> files_of(const std::string& dir, const std::string& name) {
    // The data file and the dictionary are listed without a look, since toldb_backup has already
    // refused a database that lacks either; the other three are optional and listed only when
    // found.
    std::vector<std::string> out;
    out.push_back(name);
    out.push_back(name + ".d");
    for (const char* ext : {".i", ".TOL", ".ADD"})
        if (dos_exists(dir + name + ext) == 0)
            out.push_back(name + ext);
    return out;
}

// UTC, so that a backup reads the same on PCs with different time zones. The text has 20
// characters and fits the buffer with its end mark.
std::string utc_now() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// The entries of the lock file by name: index, or -1.
int entry_of(const LockContext* c, const std::string& name) {
    // Names lie in slots of kLockNameSize bytes and are compared without regard to case. The
    // length test is needed because strncasecmp stops at the slot size: a longer name that merely
    // begins like an entry would otherwise match. Without a context the loop does not run and the
    // answer is -1.
    for (int k = 0; c != nullptr && k < c->n; ++k)
        if (strncasecmp(c->names.get() + k * kLockNameSize, name.c_str(), kLockNameSize) == 0 &&
            name.size() < static_cast<std::size_t>(kLockNameSize))
            return k;
    return -1;
}

// Refuses separators, the drive colon and the two dot names, so that a directory prefix with the
// name appended names an entry of that very directory. It is applied to database names in a backup
// and to the file lines of a manifest.
bool plain_name(const std::string& n) {
    return !n.empty() && n != "." && n != ".." && n.find_first_of("/\\:") == std::string::npos;
}

}   // namespace

// The order of the steps matters: attach, choose and check the databases, prepare DEST, take the
// write bytes, copy, read the counters, give the bytes back, and only then do the slow checking
// and write the manifest. `held` and `made` undo the locks and the files on whichever return is
// taken.
int toldb_backup(const std::vector<std::string>& args) {
    // Above the range of a character, so that it cannot coincide with an option's letter such as
    // 'q' or 'w'.
    constexpr int kUnlocked = 256;
    static constexpr CliOption kOptions[] = {
        {"quiet", 'q', false}, {"unlocked", kUnlocked, false}, {"wait", 'w', true}};
    CliArgs a;
    if (!cli_parse("backup", kBackupUsage, args, kOptions, a))
        return kExitUsage;
    if (a.help)
        return toldb_help(kBackupHelp);
    // At most 86400, one day, which keeps the later cast to int exact.
    long wait = 60;
    if (const std::string* w = a.value('w'); w != nullptr && !cli_number(*w, 0, 86400, wait))
        return cli_usage_error("backup", kBackupUsage,
                               "--wait takes seconds from 0 to 86400, not '" + shown_arg(*w) + "'");
    if (a.operands.size() < 2)
        return cli_usage_error("backup", kBackupUsage, a.operands.empty() ? "DIR and DEST wanted" : "DEST wanted");
    if (drive_unmapped(a.operands[0]) || drive_unmapped(a.operands[1]))
        return kExitUsage;
    const bool unlocked = a.has(kUnlocked);
    const std::string dir = prefix_of(a.operands[0]);
    const std::string dest_arg = a.operands[1];
    const std::string dest = prefix_of(dest_arg);
    if (!is_dir(a.operands[0]))
        return complain(kExitFile, shown_arg(a.operands[0]) + ": not a directory");

    // Null has two meanings, told apart by lock_unusable_reason: a lock file that is damaged ends
    // the backup here, even with --unlocked, whereas none to be had is left to the test of that
    // option below.
    LockContext* ctx = lock_attach(dir);
    if (ctx == nullptr && !lock_unusable_reason().empty()) {
        toldb_say_lock_unusable(shown_arg(a.operands[0]), dir);
        return kExitUsage;
    }
    Held held;
    // Handed over at once, so that each refusal from here on also releases the context.
    held.ctx = ctx;
    if (ctx == nullptr && !unlocked)
        return complain(kExitUsage,
                        "backup: " + lock_path(dir) +
                            " is missing (or locked out, or the host has no byte-range locks): nothing keeps "
                            "other writers out, so the copy cannot be consistent; --unlocked copies all the "
                            "same");

    // The databases, in lock-file order (or, without one, by name).
    std::vector<std::string> names(a.operands.begin() + 2, a.operands.end());
    if (names.empty() && ctx != nullptr)
        for (int k = 0; k < ctx->n; ++k)
            names.emplace_back(ctx->names.get() + k * kLockNameSize);
    // Reached only with --unlocked, since a missing lock file has been refused otherwise.
    if (names.empty() && ctx == nullptr) {
        std::vector<std::string> all;
        if (dos_dir_names(dir.empty() ? "." : dir, all) != 0)
            return complain(kExitFile, "cannot read " + shown_arg(a.operands[0]) + ": " + std::strerror(errno));
        // A database is recognised by a pair: for "AB.d" there must also be "AB". The size test
        // keeps a file called just ".d" from giving an empty name.
        for (const std::string& n : all)
            if (n.size() > 2 && n.compare(n.size() - 2, 2, ".d") == 0 &&
                dos_exists(dir + n.substr(0, n.size() - 2)) == 0)
                names.push_back(n.substr(0, n.size() - 2));
        // A directory lists its names in no dependable order; sorted, the copy and the manifest
        // come out the same each time.
        std::sort(names.begin(), names.end());
    }
    if (names.empty())
        return complain(kExitUsage, "backup: no database to copy in " + shown_arg(a.operands[0]));
    // Runs parallel to names: the database's index in the lock file, or -1 when it is not listed,
    // in which case no byte is taken for it and it gets no entry in the copied lock file.
    std::vector<int> entries;
    for (const std::string& n : names) {
        // The two reserved names would collide in DEST with the manifest and with the lock file
        // written there.
        if (!plain_name(n) || strcasecmp(n.c_str(), kManifestName) == 0 || strcasecmp(n.c_str(), kLockFileName) == 0)
            return cli_usage_error("backup", kBackupUsage, "'" + shown_arg(n) + "' is not a database name of DIR");
        // Checked before DEST is made or a lock taken; files_of relies on both being there.
        for (const std::string& f : {n, n + ".d"})
            if (dos_name_check(dir + f, kDosRegularFile) != DosFileVerdict::kOk)
                return complain(kExitFile, "cannot read " + shown_arg(dir + f) + ": not there or not a regular file");
        const int k = entry_of(ctx, n);
        if (k < 0 && ctx != nullptr && !unlocked)
            return complain(kExitUsage, "backup: " + shown_arg(n) + " is not listed in " + lock_path(dir) +
                                            ": nothing keeps its writers out; --unlocked copies it all the same");
        entries.push_back(k);
    }
    // Taken as tolstart takes them: every other database before TOLNPATH,
    // otherwise in lock-file order.
    std::vector<std::size_t> order(names.size());
    // Indexes are sorted rather than names, so that names and entries stay parallel and the copy
    // keeps its own order while the locks are taken in another.
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    // With TOLNPATH at entry 0, A at 2 and B at 1, the bytes are taken for B, A, TOLNPATH. An add
    // holds a Name file's byte while it asks for the Pathway file's; a backup that took TOLNPATH
    // first could wait for that add while the add waits for the backup. Unlisted databases sort by
    // -1 and are passed over below.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
        const bool px = strcasecmp(names[x].c_str(), kPathFile) == 0, py = strcasecmp(names[y].c_str(), kPathFile) == 0;
        return px != py ? py : entries[x] < entries[y];
    });

    // DEST: new, or an empty directory.
    Made made;
    std::vector<std::string> there;
    // An empty directory that exists is used but not entered in made.dir, so a failed backup
    // leaves it standing.
    if (dos_exists(dest_arg) == 0) {
        if (!is_dir(dest_arg))
            return complain(kExitFile, "backup: " + shown_arg(dest_arg) + " exists and is not a directory");
        if (dos_dir_names(dest_arg, there) != 0)
            return complain(kExitFile, "cannot read " + shown_arg(dest_arg) + ": " + std::strerror(errno));
        if (!there.empty())
            return complain(kExitFile, "backup: " + shown_arg(dest_arg) + " is not empty (" +
                                           std::to_string(there.size()) +
                                           " names); a backup goes into a new or empty directory");
    } else if (dos_mkdir(dest_arg) != 0) {
        return complain(kExitFile, "cannot make " + shown_arg(dest_arg) + ": " + std::strerror(errno));
    } else {
        made.dir = dest_arg;
    }

    // When one byte cannot be had, the return lets `held` give back those already taken.
    for (std::size_t i : order)
        if (entries[i] >= 0) {
            bool got = false;
            const std::uint32_t off = lock_entry_offset(entries[i]) + kLockEntWrite;
            // The limit is given to each wait afresh: with 60 seconds and three listed databases
            // the waiting may add up to 180.
            if (!toldb_wait_byte(shown_arg(dir + names[i]), ctx, off, static_cast<int>(wait), got))
                return kExitUsage;
            // Only a byte that was really taken is noted, so release does not unlock one that was
            // not.
            if (got)
                held.offsets.push_back(off);
        }

    // The copy, under the bytes.
    std::vector<std::vector<std::string>> files;
    // Serves the progress only; the size in the manifest is what copy_fd has counted.
    std::int64_t total = 0;
    for (const std::string& n : names) {
        // Asked under the write bytes, because an index or a journal may come or go until they are
        // held.
        files.push_back(files_of(dir, n));
        for (const std::string& f : files.back()) {
            DosFileFacts facts;
            if (dos_name_check(dir + f, kDosRegularFile, &facts) == DosFileVerdict::kOk)
                total += facts.size;
        }
    }
    ToldbProgress progress("backup", a.has('q'));
    progress.unit = "KiB";
    std::int64_t done = 0;
    std::vector<FileEntry> copied;
    std::string err;
    for (std::size_t i = 0; i < names.size(); ++i)
        for (const std::string& f : files[i]) {
            FileEntry e;
            e.name = f;
            // The message can promise the removal because made.keep is still false: the destructor
            // deletes what is listed, including the file that was cut short.
            if (!copy_file(dir + f, dest + f, e, made.files, progress, done, total, err)) {
                progress.finish(true);
                return complain(kExitFile, "backup: " + err + "; the backup is removed");
            }
            copied.push_back(e);
        }
    // A lock file for the copy: the databases that were locked, with their
    // counters as they stand under the bytes, nothing open or attached.
    std::vector<std::string> listed;
    // Runs parallel to listed, whose order gives the entries of the new lock file. If the old
    // entries 0 and 2 are copied, they become 0 and 1, so the old index is good for reading here
    // but not for writing below.
    std::vector<std::int16_t> counters;
    for (std::size_t i = 0; i < names.size(); ++i)
        if (entries[i] >= 0) {
            // Read from the lock file itself, and before the bytes are given back: a writer let in
            // earlier could move the counter on past the state that was copied.
            unsigned char c[2] = {0, 0};
            if (dos_pread(ctx->fd, c, 2, lock_entry_offset(entries[i]) + kLockEntCounter) != 2)
                return complain(kExitFile, "cannot read " + lock_path(dir) + ": " + std::strerror(errno));
            // Takes the spelling of the lock file, which may differ in case from the one typed.
            listed.emplace_back(ctx->names.get() + entries[i] * kLockNameSize);
            counters.push_back(get_le16s(c));
        }
    // Also taken under the bytes, so that the time in the manifest lies within the moment the copy
    // stands for.
    const std::string when = utc_now();
    // Must not move up: the copies and the counters have to be complete first. The checks further
    // down read only DEST, so writers need not wait for them.
    held.release();   // the moment is over: the writers go on
    progress.finish(true);
    // Without a listed database the backup has no lock file at all, and neither has a new
    // directory restored from it.
    if (!listed.empty()) {
        std::string image;
        if (!lock_file_image(listed, image, err))
            return complain(kExitFile, "backup: " + err);
        // Here k is the entry in the new image. The cast to unsigned keeps the bits, so a counter
        // of -1 is stored as FFFF and reads back as -1.
        for (std::size_t k = 0; k < counters.size(); ++k)
            put_le16(reinterpret_cast<unsigned char*>(image.data()) + lock_entry_offset(static_cast<int>(k)) +
                         kLockEntCounter,
                     static_cast<std::uint16_t>(counters[k]));
        FileEntry e;
        e.name = kLockFileName;
        if (!write_whole(dest + kLockFileName, image, made.files, err))
            return complain(kExitFile, "backup: " + err + "; the backup is removed");
        // The new lock file is read back with nothing written (to = -1), just to get its size and
        // sum for the manifest.
        ToldbProgress none("", true);
        // A count of its own, so that the closing message gives the bytes of the database files
        // alone, although its number of files includes the lock file.
        std::int64_t d = 0;
        const int fd = dos_open_file(dest + kLockFileName, O_RDONLY);
        const bool ok = fd >= 0 && copy_fd(fd, -1, kLockFileName, "", e, none, d, 0, err);
        if (fd >= 0)
            dos_close(fd);
        if (!ok)
            return complain(kExitFile, "backup: " + err + "; the backup is removed");
        copied.push_back(e);
    }

    // Each copy checked as toldb check checks it.
    for (const std::string& n : names) {
        // The copies are checked, not the originals: damage in the source and damage done in
        // copying are both found.
        ToldbProgress shown(shown_arg(dest + n), a.has('q'));
        const DbProgress p = shown.engine();
        const DbVerifyReport r = db_verify((dest + n).c_str(), &p);
        shown.finish(true);
        // A single finding in one database fails the whole set. At most five are printed, under
        // the source's path, since the copies are about to be deleted.
        if (!r.opened || !r.findings.empty()) {
            std::string what;
            for (std::size_t i = 0; i < r.findings.size() && i < 5; ++i)
                what += "\n  damage: " + db_finding_text(r.findings[i], dir + n);
            return complain(kExitBad, "backup: " + shown_arg(dir + n) +
                                          " is not sound, so no backup is made (`toldb check " + shell_path(dir + n) +
                                          "` names the damage; the backup is removed)" + what);
        }
    }

    std::string manifest = std::string(kManifestFirst) + "\ntime " + when + "\nfrom " + a.operands[0] + "\n";
    for (const std::string& n : names)
        manifest += "database " + n + "\n";
    // The name stands last because it may contain spaces; read_manifest splits at the first two
    // blanks after "file" and takes the rest whole.
    for (const FileEntry& e : copied)
        manifest += "file " + std::to_string(e.size) + " " + e.sha256 + " " + e.name + "\n";
    // Written last, when the copies have been checked. A run killed before this leaves a directory
    // that restore turns away for want of a manifest.
    if (!write_whole(dest + kManifestName, manifest, made.files, err))
        return complain(kExitFile, "backup: " + err + "; the backup is removed");
    // From here on nothing is removed; if the summary cannot be printed, the exit code tells so
    // but the backup stays.
    made.keep = true;
    std::printf("%s: %zu database%s, %zu files, %lld bytes, sound, as of %s\n", shown_arg(dest_arg).c_str(),
                names.size(), names.size() == 1 ? "" : "s", copied.size(), static_cast<long long>(done), when.c_str());
    return toldb_output_ok() ? kExitOk : kExitFile;
}

namespace {

// Reads BACKUP's manifest: false with the message (and the exit code).
bool read_manifest(const std::string& backup, std::vector<FileEntry>& files, std::vector<std::string>& dbs,
                   std::string& when, int& code, std::string& err) {
    const std::string path = backup + kManifestName;
    const int fd = dos_open_file(path, O_RDONLY);
    if (fd < 0) {
        err = "cannot read " + path + ": " + std::strerror(errno) + " (not a toldb backup?)";
        code = kExitFile;
        return false;
    }
    std::string text(kMaxManifest + 1, '\0');
    const ssize_t r = dos_pread(fd, text.data(), text.size(), 0);
    dos_close(fd);
    if (r < 0) {
        err = "cannot read " + path + ": " + std::strerror(errno);
        code = kExitFile;
        return false;
    }
    text.resize(static_cast<std::size_t>(r));
    // The file could be read, so whatever fails from here on is the content's fault and gives the
    // code for a bad backup, not the one for a file error.
    code = kExitBad;
    std::size_t at = 0;
    int line_no = 0;
    while (at < text.size()) {
        // A last line without a newline still counts: end becomes the text's size, and at passes
        // it, which ends the loop.
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        ++line_no;
        const std::string where = path + ":" + std::to_string(line_no) + ": ";
        if (line_no == 1) {
            if (line != kManifestFirst) {
                err = where + "not a toldb backup manifest";
                return false;
            }
        } else if (line.rfind("time ", 0) == 0) {
            // Kept as text and only printed again. The "from" line, taken in the next branch, is
            // accepted and not used.
            when = line.substr(5);
        } else if (line.rfind("from ", 0) == 0) {
        } else if (line.rfind("database ", 0) == 0) {
            dbs.push_back(line.substr(9));
        } else if (line.rfind("file ", 0) == 0) {
            FileEntry e;
            // In "file 512 SUM AB.d" with a sum of 64 characters, s1 is 8 and s2 is 73: the size
            // is the 3 characters from 5, the sum the 64 from 9, the name everything from 74.
            const std::size_t s1 = line.find(' ', 5), s2 = s1 == std::string::npos ? s1 : line.find(' ', s1 + 1);
            long size = 0;
            // The test of s2 has to come first: it also covers a missing s1, and the others
            // calculate with both positions. The sum's characters are not looked at, since a wrong
            // one simply fails the comparison in toldb_restore.
            if (s2 == std::string::npos || !cli_number(line.substr(5, s1 - 5), 0, 0x7fffffffffffffffL, size) ||
                s2 - s1 - 1 != 64 || !plain_name(line.substr(s2 + 1))) {
                err = where + "a damaged file line";
                return false;
            }
            e.size = size;
            e.sha256 = line.substr(s1 + 1, 64);
            e.name = line.substr(s2 + 1);
            files.push_back(e);
        } else if (!line.empty()) {
            // Blank lines are passed over, but an unknown kind of line is refused rather than
            // skipped.
            err = where + "a line of no kind the manifest has";
            return false;
        }
    }
    // Catches an empty manifest too: the loop does not run for it, so the test of the first line
    // is never reached.
    if (files.empty()) {
        err = path + ": no files";
        return false;
    }
    return true;
}

}   // namespace

// Works in stages, so that most failures come before DIR's files change: check the whole backup,
// hold DIR's lock file, write all files under temporary names, rename them, and last remove what
// the backup lacks.
int toldb_restore(const std::vector<std::string>& args) {
    constexpr int kUnlocked = 256;
    static constexpr CliOption kOptions[] = {{"unlocked", kUnlocked, false}};
    CliArgs a;
    if (!cli_parse("restore", kRestoreUsage, args, kOptions, a))
        return kExitUsage;
    if (a.help)
        return toldb_help(kRestoreHelp);
    if (a.operands.size() != 2)
        return cli_usage_error("restore", kRestoreUsage,
                               a.operands.size() < 2 ? "BACKUP and DIR wanted" : "too many operands");
    if (drive_unmapped(a.operands[0]) || drive_unmapped(a.operands[1]))
        return kExitUsage;
    const std::string backup = prefix_of(a.operands[0]);
    const std::string dir_arg = a.operands[1];
    const std::string dir = prefix_of(dir_arg);
    std::vector<FileEntry> files;
    std::vector<std::string> dbs;
    std::string when, err;
    int code = 0;
    if (!read_manifest(backup, files, dbs, when, code, err))
        return complain(code, "restore: " + err);
    // Every file as the manifest says, before anything changes.
    ToldbProgress none("", true);
    // A complete pass over the backup that writes nothing (to = -1). One bad file ends the restore
    // before DIR is even created.
    for (const FileEntry& e : files) {
        FileEntry seen;
        seen.name = e.name;
        std::int64_t d = 0;
        const int fd = dos_open_file(backup + e.name, O_RDONLY);
        if (fd < 0)
            return complain(kExitFile, "restore: cannot read " + backup + e.name + ": " + std::strerror(errno));
        const bool ok = copy_fd(fd, -1, backup + e.name, "", seen, none, d, 0, err);
        dos_close(fd);
        if (!ok)
            return complain(kExitFile, "restore: " + err);
        // The size is named first when it differs, as it says more than a sum: it shows a file cut
        // short or grown.
        if (seen.size != e.size || seen.sha256 != e.sha256)
            return complain(kExitBad, "restore: " + backup + e.name + " does not match the manifest (" +
                                          (seen.size != e.size
                                               ? "size " + std::to_string(seen.size) + ", not " + std::to_string(e.size)
                                               : std::string("SHA-256 differs")) +
                                          "): the backup is damaged; nothing is restored");
    }

    Made made;
    if (dos_exists(dir_arg) != 0) {
        if (dos_mkdir(dir_arg) != 0)
            return complain(kExitFile, "restore: cannot make " + dir_arg + ": " + std::strerror(errno));
        made.dir = dir_arg;
    } else if (!is_dir(dir_arg)) {
        return complain(kExitFile, "restore: " + dir_arg + " is not a directory");
    }
    // DIR's lock file, its header held: nobody attaches while the files change.
    const std::string lock = dir + kLockFileName;
    // Stays -1 when DIR has no lock file; the copy loop goes by that to decide whether the
    // backup's own is put in.
    int lfd = -1;
    // Lives to the end of the function, so the header stays locked through the renames and the
    // removals on every way out.
    struct LockHold {
        int fd = -1;
        ~LockHold() {
            if (fd >= 0) {
                region_unlock(fd, 0, kLockHeaderSize);
                dos_close(fd);
            }
        }
    } lock_hold;
    if (dos_exists(lock) == 0) {
        lfd = dos_open_file(lock, O_RDWR);
        lock_hold.fd = lfd;
        unsigned char hdr[kLockHeaderSize];
        // A host without byte-range locks answers kDosErrInvalidFunction; that is let through, and
        // the attach count alone then decides. Any other error refuses the restore.
        const int r = lfd < 0 ? -1 : region_lock(lfd, 0, kLockHeaderSize, true);
        if (lfd < 0 || (r != 0 && r != kDosErrInvalidFunction) || dos_pread(lfd, hdr, sizeof hdr, 0) != kLockHeaderSize)
            return complain(kExitUsage, "restore: " + lock + " cannot be used (toldb lock-status " +
                                            shell_path(dir_arg) + " says why)");
        // Read after the lock is asked for, so that with the header held no process can attach
        // between this look and the renames.
        const int attach = get_le16s(hdr + kLockHdrAttach);
        if (attach > 0) {
            // How many of them live, on this refusal only: a test lock.
            const long live = lock_count_held(lfd, lock_attach_slot(0), kLockAttachSlots);
            const std::string seen =
                std::to_string(attach) + " processes attached to its lock file, " +
                (live < 0 ? "how many of them live the host cannot tell" : std::to_string(live) + " of them live");
            // Even with no live process the count blocks the restore, because a DOS program may
            // have left it or may still be running; the message leads to lock-clear. A negative
            // answer, when the host cannot tell, takes the general refusal below.
            if (live == 0)
                return complain(kExitUsage, "restore: " + dir_arg + " is in use: " + seen +
                                                " (killed processes, or DOS programs, left the count); once no DOS "
                                                "PC has the databases open, `toldb lock-clear --no-dos " +
                                                shell_path(dir_arg) + "` clears it");
            return complain(kExitUsage, "restore: " + dir_arg + " is in use: " + seen + " (toldb lock-status " +
                                            shell_path(dir_arg) +
                                            " shows it); restore when the installation is out of use");
        }
    } else if (!a.has(kUnlocked)) {
        // A new directory, or one that holds none of the manifest's files, passes without
        // --unlocked: there is nothing of the backup's there that a process could be using.
        for (const FileEntry& e : files)
            if (dos_exists(dir + e.name) == 0)
                return complain(kExitUsage,
                                "restore: " + dir_arg + " has no lock file but holds " + e.name +
                                    ": nothing tells whether a process uses it; --unlocked restores all the same");
    }

    // Written under temporary names, then renamed into place.
    const std::string tail = ".~restore" + std::to_string(dos_process_id());
    std::int64_t done = 0;
    // Final names of what was really written; the renames and the count in the closing message go
    // by it.
    std::vector<std::string> placed;
    for (const FileEntry& e : files) {
        // DIR's lock file must not be replaced: the lock is held on the open file, and after a
        // rename newcomers would open another one under that name and find it unlocked.
        if (e.name == kLockFileName && lfd >= 0)
            continue;
        FileEntry seen;
        seen.name = e.name;
        // All copies are made before the first rename, so a full disk at this point leaves DIR's
        // own files as they were and removes the temporary ones.
        if (!copy_file(backup + e.name, dir + e.name + tail, seen, made.files, none, done, 0, err))
            return complain(kExitFile, "restore: " + err + "; nothing is restored");
        placed.push_back(e.name);
    }
    // Source and target lie in the same directory, so no data is copied again. If a rename fails,
    // the earlier ones stand, and Made removes the temporary files not yet renamed.
    for (const std::string& n : placed)
        if (dos_rename(dir + n + tail, dir + n) != 0)
            return complain(kExitFile, "restore: cannot rename " + dir + n + tail + ": " + std::strerror(errno));
    // The temporary names have all been renamed by now, so there is nothing left to undo.
    made.keep = true;
    // A database's files that the backup lacks are of another moment.
    for (const std::string& db : dbs)
        for (const char* ext : {".i", ".TOL", ".ADD"}) {
            // If the backup has AB, AB.d and AB.i, then AB.TOL and AB.ADD are deleted from DIR;
            // left behind, they would be read beside data they do not belong to. Most often there
            // is no such file, so the result of the unlink is not looked at.
            const std::string n = db + ext;
            if (std::none_of(files.begin(), files.end(), [&](const FileEntry& e) { return e.name == n; }))
                dos_unlink(dir + n);
        }
    // The number of files leaves out a lock file that was passed over, so it can be one less than
    // the manifest lists.
    std::printf("%s: %zu database%s restored (%zu files) as of %s\n", dir_arg.c_str(), dbs.size(),
                dbs.size() == 1 ? "" : "s", placed.size(), when.c_str());
    return toldb_output_ok() ? kExitOk : kExitFile;
}
