// toldb dump NAME [--key K]: every active record as one JSON object a line.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "db/db.h"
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

int engine_failure(const std::string& name, const char* what, int status) {
    int code = dberr.code;
    derror();
    std::fprintf(stderr, "toldb: %s: %s (error %d)\n", name.c_str(), what, code);
    return status;
}

std::string line_of(const DbFile& db, const std::vector<unsigned char>& user, std::int32_t n) {
    recjson::Json obj;
    obj["_recno"] = n;
    recjson::to_json(*db.dict, user.data(), user.size(), obj);
    return obj.dump() + "\n";
}

bool put(const std::string& s) { return std::fwrite(s.data(), 1, s.size(), stdout) == s.size(); }

}  // namespace

int toldb_dump(const std::vector<std::string>& args) {
    if (args.size() == 1 && args[0] == "--help") {
        std::fputs(kDumpHelp, stdout);
        return 0;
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
    ToldbItem item;
    if (!toldb_open(name, "r", kOpenShared, item))
        return 2;
    DbFile* db = item.file->db;
    std::vector<unsigned char> user(static_cast<std::size_t>(db->reclen - db->dataoff));

    if (key < 0) {
        std::int32_t last = db->org == kOrgHashed ? db->nrecs : dnrec(db);
        for (std::int32_t n = 1; n <= last; ++n) {
            if (dgetrec(user.data(), n, db) < 0) {
                // Records that are not active hold nothing to dump; neither
                // do the hashed slots from the first one beyond the end of
                // the file on (a large table may lie mostly beyond it).
                if (dberr.code == kDbNotActive || dberr.code == kDbRange) {
                    const bool past_end = dberr.code == kDbRange;
                    derror();
                    if (past_end)
                        break;
                    continue;
                }
                return engine_failure(name, ("record " + std::to_string(n)).c_str(), 1);
            }
            if (!put(line_of(*db, user, n)))
                return 3;
        }
        return std::fflush(stdout) == 0 ? 0 : 3;
    }

    if (dseti(key, db) < 0)
        return engine_failure(name, ("key " + std::to_string(key)).c_str(), 2);
    // Walked from the last entry back, then printed forward: a find of the
    // first entry would need a key value below every other.
    std::vector<std::string> lines;
    for (std::int32_t n = dfindli(user.data(), db); n > 0; n = dfindpi(user.data(), db))
        lines.push_back(line_of(*db, user, n));
    if (dberr.code != kDbEmptyIndex && dberr.code != kDbNotFound)
        return engine_failure(name, ("key " + std::to_string(key) + " walk").c_str(), 1);
    derror();
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
        if (!put(*it))
            return 3;
    return std::fflush(stdout) == 0 ? 0 : 3;
}
