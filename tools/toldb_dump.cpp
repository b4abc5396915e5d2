// toldb dump NAME [--key K]: every active record as one JSON object a line.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "db/db.h"
#include "db/scanread.h"
#include "dos/dos.h"
#include "tools/records_json.h"
#include "tools/toldb_access.h"
#include "tools/toldb_records.h"

namespace {

constexpr char kDumpHelp[] =
    "usage: toldb dump NAME [--key K]\n"
    "\n"
    "Prints every active record of database NAME as one JSON object a line:\n"
    "\"_recno\", the record number, then each field of the dictionary by name.\n"
    "Texts are strings (code page 437 shown as UTF-8), integers and reals\n"
    "numbers (null for a real that is not finite), array fields arrays, fields\n"
    "of other types arrays of their byte values. Records come in record order,\n"
    "or with --key K in the order of key K's index.\n"
    "\n"
    "Exit codes: 0 done, 1 a record or the index could not be read, 2 bad\n"
    "command line, a database that cannot be opened or a key it lacks, 3 the\n"
    "output cannot be written.\n";



bool put(const std::string& s) { return std::fwrite(s.data(), 1, s.size(), stdout) == s.size(); }


// Every active record in record order, each line printed as it is read.
// Only the parts of the file that hold data are read: a record lying in a
// hole of a sparse file is empty.
int dump_records(DbFile& db, const std::string& name, std::vector<unsigned char>& user, const recjson::Writer& out) {
    const int base = (db.flags & kDbFlagRec0) != 0 ? 0 : 1;   // record n at (n - base) * reclen
    std::int64_t last;
    if (db.org == kOrgHashed) {
        last = db.nrecs;
    } else {
        std::int64_t size = diosize(db.dshare);   // on a share: the server's
        last = size < 0 ? 0 : (size + db.reclen - 1) / db.reclen - (1 - base);
        if (last > INT32_MAX) {
            std::fprintf(stderr, "toldb: %s: the data file holds %lld records, more than a record number can address\n",
                         name.c_str(), static_cast<long long>(last));
            return 1;
        }
    }
    std::int64_t data_end = -1;   // end of the data region the walk is in
    // The records in pieces of a MiB, each record then taken as dgetrec
    // takes it from the record buffer.
    DbScanReader pieces(db.fd, 1);
    const auto len = static_cast<std::size_t>(db.reclen);
    for (std::int64_t n = 1; n <= last; ++n) {
        const std::int64_t at = (n - base) * db.reclen;
        if (at >= data_end) {
            std::int64_t from = dos_lseek(db.fd, at, SEEK_DATA);
            if (from < 0 && errno == ENXIO)
                break;   // nothing but a hole to the end
            if (from < 0) {
                from = at;   // the file system cannot tell: read everything
                data_end = INT64_MAX;
            } else {
                data_end = dos_lseek(db.fd, from, SEEK_HOLE);
                if (data_end < 0)
                    data_end = INT64_MAX;
            }
            n += (from - at) / db.reclen;
            if (n > last)
                break;
        }
        const auto recno = static_cast<std::int32_t>(n);
        errno = 0;
        db.valid = 0;
        ssize_t got = pieces.read((n - base) * db.reclen, db.recbuf.get(), len);
        if (got != static_cast<ssize_t>(len)) {
            const int err = got < 0 ? errno : 0;
            std::memset(db.recbuf.get(), 0, len);
            if (got == 0)
                dseterr(kOpRecord, kDbRange, nullptr, 0);
            else
                dseterr(kOpRecord, kDbShortIo, db.name.get(), err);
        }
        if (got != static_cast<ssize_t>(len) || dtakerec(&db, user.data(), recno) < 0) {
            // Records that are not active hold nothing to dump; neither
            // do the hashed slots from the first one beyond the end of
            // the file on.
            if (dberr.code == kDbNotActive || dberr.code == kDbRange) {
                const bool past_end = dberr.code == kDbRange;
                derror();
                if (past_end)
                    break;
                continue;
            }
            return engine_failure(name, ("record " + std::to_string(n)).c_str(), 1);
        }
        if (!put(out.line(*db.dict, user.data(), user.size(), recno)))
            return 3;
    }
    return toldb_output_ok() ? 0 : 3;
}

// Fills the caller's record with the smallest value of each part of the
// current key, as the index compares them, so that a find gives the first
// entry.
void smallest_key(const DbFile& db, std::vector<unsigned char>& user) {
    std::fill(user.begin(), user.end(), 0);
    for (int j = 0; j < kDbKeyParts && db.curparts[j].length >= 1; ++j) {
        const DbKeyPart& p = db.curparts[j];
        const int n = p.count > 1 ? p.count : 1;
        const int w = p.count > 1 ? p.elemsize : p.length;
        for (int e = 0; e < n; ++e) {
            const std::size_t at = static_cast<std::size_t>(p.offset) + static_cast<std::size_t>(e) * static_cast<std::size_t>(w);
            if (w < 1 || at + static_cast<std::size_t>(w) > user.size())
                continue;
            unsigned char* v = user.data() + at;
            switch (p.type) {
            case kTypeText:   // characters are signed: 80h orders first
                std::fill(v, v + w, 0x80);
                break;
            case kTypeChar:
                v[0] = 0x80;
                break;
            case kTypeInt:
            case kTypeIntEven:
            case kTypeInt8:
            case kTypeInt9:   // the sign bit of the bytes compared
                v[(w >= 4 ? 4 : w) - 1] = 0x80;
                break;
            case kTypeReal:
            case kTypeRealEven: {   // minus infinity: single at 4 bytes, else a double's high-order bytes
                static constexpr unsigned char kSingle[4] = {0x00, 0x00, 0x80, 0xFF};
                static constexpr unsigned char kDouble[8] = {0, 0, 0, 0, 0, 0, 0xF0, 0xFF};
                if (w == 4)
                    std::copy(kSingle, kSingle + 4, v);
                else if (w >= 8)
                    std::copy(kDouble, kDouble + 8, v);
                else
                    std::copy(kDouble + 8 - w, kDouble + 8, v);
                break;
            }
            default:   // strings and other types: zero bytes order first
                break;
            }
        }
    }
}

// Every record in key K's order, printed as the walk goes; a fault ends the
// walk after the lines before it.
int dump_by_key(DbFile& db, const std::string& name, int key, std::vector<unsigned char>& user,
                const recjson::Writer& out) {
    const std::string what = "key " + std::to_string(key) + " walk";
    smallest_key(db, user);
    errno = 0;
    std::int32_t n = dfindi(user.data(), &db);
    if (n > 0) {
        // Parts that share bytes may keep the smallest value from being
        // built: then step back to the first entry and find it again.
        std::int32_t first = n;
        for (std::int32_t p; (p = dfindpi(user.data(), &db)) > 0;)
            first = p;
        if (dberr.code != kDbNotFound)
            return engine_failure(name, what.c_str(), 1);
        derror();
        if (dgetrec(user.data(), first, &db) < 0 || (n = dfindi(user.data(), &db)) < 0)
            return engine_failure(name, what.c_str(), 1);
    }
    for (; n > 0; n = dfindni(user.data(), &db)) {
        if (!put(out.line(*db.dict, user.data(), user.size(), n)))
            return 3;
        errno = 0;
    }
    if (dberr.code != kDbEmptyIndex && dberr.code != kDbNotFound) {
        std::fflush(stdout);
        return engine_failure(name, what.c_str(), 1);
    }
    derror();
    return toldb_output_ok() ? 0 : 3;
}

}  // namespace

int toldb_dump(const std::vector<std::string>& args) {
    if (args.size() == 1 && args[0] == "--help") {
        return toldb_help(kDumpHelp);
    }
    int key = -1;
    bool usage = args.empty() || args[0].empty() || args[0][0] == '-';
    if (!usage && args.size() == 3 && args[1] == "--key") {
        char* end = nullptr;
        long k = std::strtol(args[2].c_str(), &end, 10);
        usage = args[2].empty() || *end != '\0' || k < 0 || k > kDbMaxKey;
        key = static_cast<int>(k);
    } else if (args.size() != 1) {
        usage = true;
    }
    if (usage) {
        std::fputs("usage: toldb dump NAME [--key K]\n", stderr);
        return 2;
    }
    const std::string& name = args[0];
    if (int rc = toldb_bad_name(name, false); rc != 0)
        return rc;
    if (int rc = refuse_linked_files(name); rc != 0)
        return rc;
    errno = 0;
    ToldbItem item;
    if (!toldb_open(name, "r", kOpenShared, item))
        return 2;
    DbFile* db = item.file->db;
    std::vector<unsigned char> user(static_cast<std::size_t>(db->reclen - db->dataoff));
    const recjson::Writer out(*db->dict);
    if (key < 0)
        return dump_records(*db, name, user, out);
    if (dseti(key, db) < 0)
        return engine_failure(name, ("key " + std::to_string(key)).c_str(), 2);
    return dump_by_key(*db, name, key, user, out);
}
