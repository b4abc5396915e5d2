// toldb load NAME [FILE|-]: inserts records from JSON lines.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "db/db.h"
#include "dos/dos.h"
#include "tools/records_json.h"
#include "tools/toldb_access.h"
#include "tools/toldb_records.h"

namespace {

constexpr char kLoadHelp[] =
    "usage: toldb load [--exclusive] NAME [FILE|-]\n"
    "\n"
    "Inserts into database NAME one record for each line of FILE (standard\n"
    "input when FILE is - or missing): a JSON object of fields by name, in the\n"
    "form toldb dump prints. Fields left out are zero; \"_recno\" is ignored,\n"
    "the insert chooses the record number; blank lines are skipped. Every\n"
    "index is kept in step. A line that does not fit the dictionary (bad JSON,\n"
    "an unknown field, a text too long, a number out of range) stops the load\n"
    "with its line number; the records before it stay stored. Progress goes to\n"
    "standard error when that is a terminal.\n"
    "\n"
    "Exit codes: 0 done, 1 a line refused or an insert failed, 2 bad command\n"
    "line or a database that cannot be opened, 3 FILE cannot be read.\n";

constexpr long kProgressEvery = 1000;

// No line of a record is this long; a longer one (an input that never ends
// a line, a device say) is refused instead of filling memory.
constexpr std::size_t kMaxLine = std::size_t{64} << 20;

// The input, read line by line through a buffer. A line holding a NUL byte
// is bad whatever follows, so it is handed over as soon as the NUL byte
// arrives, and so is a line that grows past kMaxLine (too_long set): an
// endless input stops at once.
struct Input {
    int fd;
    std::string buf;
    std::size_t at = 0;        // start of the next line in buf
    std::size_t scanned = 0;   // buf from at up to here holds no line end
    bool eof = false;
    bool too_long = false;
    // False at the end; -1 in err on a read error.
    bool next(std::string& line, int& err) {
        for (;;) {
            std::size_t nl = buf.find('\n', scanned);
            if (nl != std::string::npos) {
                line.assign(buf, at, nl - at);
                at = scanned = nl + 1;
                return true;
            }
            // Searched only where no search has been, so each byte is looked at once.
            const bool nul = buf.find('\0', scanned) != std::string::npos;
            scanned = buf.size();
            too_long = buf.size() - at > kMaxLine;
            if (eof || nul || too_long) {
                if (at >= buf.size())
                    return false;
                line.assign(buf, at, std::string::npos);
                at = scanned = buf.size();
                return true;
            }
            buf.erase(0, at);
            scanned -= at;
            at = 0;
            char chunk[65536];
            ssize_t r = dos_read(fd, chunk, sizeof chunk);
            if (r < 0) {
                err = errno;
                return false;
            }
            if (r == 0)
                eof = true;
            buf.append(chunk, static_cast<std::size_t>(r));
        }
    }
};

}  // namespace

int toldb_load(const std::vector<std::string>& args) {
    if (args.size() == 1 && args[0] == "--help") {
        return toldb_help(kLoadHelp);
    }
    const bool exclusive = !args.empty() && args[0] == "--exclusive";
    const std::vector<std::string> rest(args.begin() + (exclusive ? 1 : 0), args.end());
    if (rest.empty() || rest.size() > 2 || rest[0].empty() || rest[0][0] == '-' ||
        (rest.size() == 2 && rest[1] != "-" && (rest[1].empty() || rest[1][0] == '-'))) {
        std::fputs("usage: toldb load [--exclusive] NAME [FILE|-]\n", stderr);
        return 2;
    }
    const std::string& name = rest[0];
    if (int rc = toldb_bad_name(name, false); rc != 0)
        return rc;
    const std::string source = rest.size() == 2 ? rest[1] : "-";
    const std::string label = source == "-" ? "standard input" : source;
    int fd = 0;
    if (source != "-" && (fd = dos_open(source, O_RDONLY)) < 0) {
        std::fprintf(stderr, "toldb: cannot read %s: %s\n", source.c_str(), std::strerror(errno));
        return 3;
    }
    struct FdCloser {
        int fd;
        ~FdCloser() {
            if (fd > 0)
                dos_close(fd);
        }
    } fd_closer{fd};

    if (int rc = refuse_linked_files(name); rc != 0)
        return rc;
    errno = 0;
    ToldbItem item;
    if (!toldb_open(name, "u", exclusive ? kOpenExclusive : kOpenShared, item))
        return 2;
    ItemFile& f = *item.file;
    DbFile* db = f.db;
    const std::size_t size = static_cast<std::size_t>(db->reclen - db->dataoff);
    std::vector<unsigned char> user(size);
    f.record = user;
    const bool progress = ::isatty(2) == 1;
    const recjson::Reader reader(*db->dict);

    Input in{fd, {}};
    std::string line;
    long lineno = 0, loaded = 0;
    int rc = 0, err = 0;
    while (in.next(line, err)) {
        ++lineno;
        if (!in.too_long && line.find_first_not_of(" \t\r") == std::string::npos)
            continue;
        std::string why;
        std::fill(user.begin(), user.end(), 0);
        // The JSON reader takes a NUL byte for the end of its input, so it
        // would accept "{}" followed by a NUL and anything at all.
        if (line.find('\0') != std::string::npos) {
            why = "a NUL byte in the line";
        } else if (in.too_long) {
            why = "a line longer than " + std::to_string(kMaxLine >> 20) + " MiB";
        } else {
            reader.fill(*db->dict, line, user.data(), size, why);
        }
        errno = 0;
        if (why.empty()) {
            int st = dbcall('w', f, 0);
            if (st == kDbcallInUse)
                why = "insert failed (the write lock cannot be had)";
            else if (st != 0)
                why = "insert failed (" + engine_error(name) + ")";
        }
        if (!why.empty()) {
            std::fprintf(stderr, "%stoldb: %s:%ld: %s\n", progress ? "\n" : "", label.c_str(), lineno, why.c_str());
            rc = 1;
            break;
        }
        ++loaded;
        if (progress && loaded % kProgressEvery == 0)
            std::fprintf(stderr, "\rtoldb: %ld records loaded", loaded);
    }
    if (err != 0) {
        std::fprintf(stderr, "%stoldb: cannot read %s: %s\n", progress ? "\n" : "", label.c_str(), std::strerror(err));
        rc = 3;
    }
    if (progress)
        std::fprintf(stderr, "\rtoldb: %ld records loaded\n", loaded);
    return rc;
}
