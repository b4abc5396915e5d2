// toldb delete and update: the records whose key K holds a value, deleted
// or changed through the access layer, so that they are safe beside the
// programs that use the database (tolstart, toldb load): the write byte is
// held from the find to the last change, and each record's item lock while
// it is changed.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "access/lock.h"
#include "db/db.h"
#include "db/dx.h"
#include "tools/records_json.h"
#include "tools/toldb_access.h"
#include "tools/toldb_cli.h"
#include "tools/toldb_journal.h"
#include "tools/toldb_records.h"

namespace {

constexpr char kDeleteUsage[] = "usage: toldb delete [--all] [--unlocked] NAME --key K VALUE...\n";
constexpr char kUpdateUsage[] = "usage: toldb update [--all] [--unlocked] NAME --key K VALUE... FIELD=VALUE...\n";

constexpr char kDeleteIntro[] =
    "usage: toldb delete [--all] [--unlocked] NAME --key K VALUE...\n"
    "\n"
    "Deletes the record of database NAME whose key K holds VALUE...\n"
    "\n";

constexpr char kUpdateIntro[] =
    "usage: toldb update [--all] [--unlocked] NAME --key K VALUE... FIELD=VALUE...\n"
    "\n"
    "Sets each FIELD to its VALUE in the record of database NAME whose key K\n"
    "holds VALUE...; the other fields keep theirs. A changed key's index entries\n"
    "move with it. Key 0 stays what it is for the record's life: an update that\n"
    "would change it is refused (delete the record and load it anew). A FIELD\n"
    "is set whole: an array field to the elements given, zeros after them.\n"
    "\n";

// The rest of both helps.
constexpr char kEditHelp[] =
    "The key's VALUE...: one for each field of the key, in the key's order (key 3\n"
    "of the Name file: DOMAIN WORKGROUP ID), compared as the index compares them.\n"
    "A value is typed as load reads a field: a text as it stands, a number as a\n"
    "number, an array field as a JSON array ([1,0,1]); one that begins with -\n"
    "follows -- (--key 0 -- -5). Every index is kept in step, and each record\n"
    "changed is named on standard output.\n"
    "\n"
    "No record with the value is an error; several change nothing unless --all is\n"
    "given (the message says how many). The database's write byte is held from\n"
    "the find to the last change (a change under way in another process is\n"
    "waited for, and the wait is told after a second), and each record's item\n"
    "lock while it is changed. A database that its directory's lock file does\n"
    "not list, or that has no lock file beside it, is refused unless --unlocked\n"
    "is given: nothing would keep the change apart from other programs' changes.\n"
    "\n"
    "  --key K     the key, by number (0 to the dictionary's last key)\n"
    "  --all       every record with the value, when there are several\n"
    "  --unlocked  change a database that no lock file guards\n"
    "\n"
    "Exit codes: 0 done, 1 no record with the value, several without --all, a\n"
    "change of key 0 or a failed change, 2 bad command line (an unknown field, a\n"
    "value that does not fit its field) or a database that cannot be opened, is\n"
    "in use or that no lock file guards, 3 the report cannot be written (the\n"
    "change is made).\n";

struct Edit {
    const char* sub;   // "delete" or "update"
    const char* usage;
    const char* intro;   // the help's first part
    const char* done;    // "deleted" or "updated"
    bool update;
};

// The fields of key k, as indexes into the dictionary's fields.
std::vector<int> key_fields(const DbDict& dict, int k) {
    std::vector<int> out;
    for (int j = 0; j < kDbKeyParts; ++j) {
        const int n = dict.keys[static_cast<std::size_t>(kDbKeyParts * k + j)];
        if (n < 1 || n > dict.nfields)
            break;
        out.push_back(n - 1);
    }
    return out;
}

// Key k's index entry of a data area, record number 0, zeros after it.
struct Entry {
    unsigned char bytes[kDbBlockSize] = {};
    Entry(const DbFile& db, int k, const std::vector<unsigned char>& data) {
        std::vector<unsigned char> image(static_cast<std::size_t>(db.reclen), 0);
        std::copy(data.begin(), data.end(), image.begin() + db.dataoff);
        dxmakeentry(&db, k, image.data(), 0, bytes);
    }
};

struct Assignment {
    int field;
    std::string text;
};

// Sets each assigned field in data: false with the message.
bool assign(const DbDict& dict, const std::vector<Assignment>& set, std::vector<unsigned char>& data,
            std::string& err) {
    for (const Assignment& a : set)
        if (!recjson::field_from_text(dict.fields[a.field], a.text, data.data(), data.size(), err))
            return false;
    return true;
}

// "records 3, 7 and 9" (the first few of many).
std::string numbers(const std::vector<std::int32_t>& recs) {
    std::string s;
    const std::size_t shown = recs.size() > 8 ? 8 : recs.size();
    for (std::size_t i = 0; i < shown; ++i)
        s += (i == 0 ? "" : i + 1 == recs.size() ? " and " : ", ") + std::to_string(recs[i]);
    return (recs.size() == 1 ? "record " : "records ") + s + (shown < recs.size() ? ", ..." : "");
}

// What the command line asks for, read against the dictionary.
struct Request {
    int key = 0;
    std::vector<unsigned char> value;   // the key's value, in a data area
    std::vector<Assignment> set;        // update: the fields to set
    std::string which;                  // "key 0, USERNO=101"
};

// The key's values and the assignments after NAME: kExitOk, or the exit
// code after the message.
int read_request(const Edit& e, const std::vector<std::string>& ops, const DbFile& db, const std::string& name,
                 Request& r) {
    const DbDict& dict = *db.dict;
    const std::vector<int> parts = key_fields(dict, r.key);
    const std::size_t np = parts.size();
    std::string fields;   // "DOMAIN WORKGROUP ID"
    r.which = "key " + std::to_string(r.key) + ",";
    for (std::size_t j = 0; j < np; ++j) {
        fields += (j ? " " : "") + recjson::field_name(dict.fields[parts[j]]);
        if (j + 1 < ops.size())
            r.which += " " + recjson::field_name(dict.fields[parts[j]]) + "=" + shown_arg(ops[j + 1]);
    }
    const recjson::Reader reader(dict);
    // For update, an operand among the key's values that sets a field is a
    // value left out.
    std::size_t given = ops.size() - 1;
    for (std::size_t j = 1; e.update && j <= np && j < ops.size(); ++j) {
        const std::size_t eq = ops[j].find('=');
        if (eq != std::string::npos && reader.fields.count(ops[j].substr(0, eq)) != 0) {
            given = j - 1;
            break;
        }
    }
    if (np == 0) {
        std::fprintf(stderr, "toldb: %s: key %d names no field\n", name.c_str(), r.key);
        return kExitUsage;
    }
    if (e.update ? given < np : given != np) {
        std::fprintf(stderr, "toldb: %s: key %d has %zu field%s (%s): %zu value%s wanted%s, %zu given\n%s",
                     name.c_str(), r.key, np, np == 1 ? "" : "s", fields.c_str(), np, np == 1 ? "" : "s",
                     e.update ? " before FIELD=VALUE..." : "", given, e.usage);
        return kExitUsage;
    }
    if (e.update && ops.size() == np + 1)
        return cli_usage_error(e.sub, e.usage, "FIELD=VALUE... wanted after the key's values");
    const std::size_t size = static_cast<std::size_t>(db.reclen - db.dataoff);
    r.value.assign(size, 0);
    std::string err;
    for (std::size_t j = 0; j < np; ++j)
        if (!recjson::field_from_text(dict.fields[parts[j]], ops[j + 1], r.value.data(), size, err)) {
            std::fprintf(stderr, "toldb: %s: key %d: %s\n", name.c_str(), r.key, err.c_str());
            return kExitUsage;
        }
    for (std::size_t j = np + 1; j < ops.size(); ++j) {
        const std::size_t eq = ops[j].find('=');
        if (eq == std::string::npos)
            return cli_usage_error(e.sub, e.usage, "'" + shown_arg(ops[j]) + "' is no FIELD=VALUE");
        auto it = reader.fields.find(ops[j].substr(0, eq));
        if (it == reader.fields.end()) {
            std::fprintf(stderr, "toldb: %s: unknown field \"%s\"\n", name.c_str(),
                         shown_arg(ops[j].substr(0, eq)).c_str());
            return kExitUsage;
        }
        r.set.push_back({it->second, ops[j].substr(eq + 1)});
    }
    std::vector<unsigned char> scratch(size, 0);
    if (!assign(dict, r.set, scratch, err)) {
        std::fprintf(stderr, "toldb: %s: %s\n", name.c_str(), err.c_str());
        return kExitUsage;
    }
    return kExitOk;
}

// The records with the key's value, in the key's order, into `found`; for
// update, refused when it would change key 0 of one. The caller holds the
// write byte. kExitOk, or the exit code after the message.
int find_records(const Edit& e, ItemFile& f, const Request& r, bool all, const std::string& name,
                 std::vector<std::int32_t>& found) {
    DbFile& db = *f.db;
    const DbDict& dict = *db.dict;
    std::vector<unsigned char> rec = r.value;
    f.record = rec;
    f.key = static_cast<std::int16_t>(r.key);
    if (dbcall_select_key(f) != kDbcallDone)
        return engine_failure(name, ("key " + std::to_string(r.key)).c_str(), kExitUsage);
    const Entry want(db, r.key, r.value);
    std::int32_t moves_key0 = 0;   // the first record whose key 0 the update would change
    std::string err;
    int st = dbcall_find_from(f, kItemNoLock);
    for (; st == kDbcallDone && dxcmp(&db, Entry(db, r.key, rec).bytes, want.bytes, 0) == 0;
         st = dbcall_find_next(f, kItemNoLock)) {
        found.push_back(f.position);
        std::vector<unsigned char> changed = rec;
        if (e.update && moves_key0 == 0 && assign(dict, r.set, changed, err) &&
            std::memcmp(Entry(db, 0, rec).bytes, Entry(db, 0, changed).bytes, kDbBlockSize) != 0)
            moves_key0 = f.position;
    }
    if (st != kDbcallDone && st != kDbNotFound && st != kDbEmptyIndex)
        return engine_failure(name, ("key " + std::to_string(r.key) + " walk").c_str(), kExitBad);
    if (found.empty()) {
        std::fprintf(stderr, "toldb: %s: no record with %s; nothing %s\n", name.c_str(), r.which.c_str(), e.done);
        return kExitBad;
    }
    if (found.size() > 1 && !all) {
        std::fprintf(stderr, "toldb: %s: %zu records with %s (%s); nothing %s: --all %s every one\n", name.c_str(),
                     found.size(), r.which.c_str(), numbers(found).c_str(), e.done, e.update ? "updates" : "deletes");
        return kExitBad;
    }
    if (moves_key0 != 0) {
        std::string key0;
        for (int fld : key_fields(dict, 0))
            key0 += (key0.empty() ? "" : " ") + recjson::field_name(dict.fields[fld]);
        std::fprintf(stderr,
                     "toldb: %s: record %d: the update would change key 0 (%s), which a record keeps for its life; "
                     "nothing updated (delete the record and load it anew)\n",
                     name.c_str(), moves_key0, key0.c_str());
        return kExitBad;
    }
    return kExitOk;
}

// Deletes or updates the records found, each under its item lock while it
// is changed, naming each on standard output; stops at the first that
// fails. The caller holds the write byte.
int change_records(const Edit& e, ItemFile& f, const Request& r, const std::vector<std::int32_t>& found,
                   const std::string& name) {
    std::vector<unsigned char> rec(r.value.size(), 0);
    f.record = rec;
    std::string err;
    std::size_t changed = 0;
    for (std::int32_t n : found) {
        std::string why;
        int rc = kExitOk;
        f.position = n;
        errno = 0;
        int st = dbcall_read_position(f, kItemLockRetry);
        if (st == kDbcallInUse) {
            why = "in use (another process holds its item lock)";
            rc = kExitUsage;
        } else if (st != kDbcallDone) {
            why = "cannot be read (" + engine_error(name) + ")";
            rc = kExitBad;
        } else if (e.update) {
            assign(*f.db->dict, r.set, rec, err);   // the values were checked before
            st = dbcall_update(f);
        } else {
            st = dbcall_delete(f);
        }
        if (rc == kExitOk && st == kDbcallInUse) {
            why = std::string(e.done) + ", but its item lock could not be given back";
            rc = kExitUsage;
            ++changed;
        } else if (rc == kExitOk && st != kDbcallDone) {
            why = std::string(e.sub) + " failed (" + engine_error(name) + ")";
            rc = kExitBad;
        }
        if (rc != kExitOk) {
            std::fprintf(stderr, "toldb: %s: record %d: %s; %zu of the %zu records %s\n", name.c_str(), n, why.c_str(),
                         changed, found.size(), e.done);
            return rc;
        }
        ++changed;
        std::printf("%s: record %d %s\n", name.c_str(), n, e.done);
    }
    return kExitOk;
}

int run(const Edit& e, const std::vector<std::string>& args) {
    enum { kKey = 256, kAll, kUnlocked };
    static constexpr CliOption kOptions[] = {{"key", kKey, true}, {"all", kAll, false}, {"unlocked", kUnlocked, false}};
    CliArgs a;
    if (!cli_parse(e.sub, e.usage, args, kOptions, a))
        return kExitUsage;
    if (a.help)
        return toldb_help((std::string(e.intro) + kEditHelp).c_str());
    long key = -1;
    const std::string* k = a.value(kKey);
    if (k == nullptr)
        return cli_usage_error(e.sub, e.usage, "--key K wanted: the key whose value chooses the records");
    if (!cli_number(*k, 0, kDbMaxKey, key))
        return cli_usage_error(e.sub, e.usage, "--key takes a key number from 0 to 126, not '" + shown_arg(*k) + "'");
    if (a.operands.size() < 2)
        return cli_usage_error(e.sub, e.usage, a.operands.empty() ? "NAME wanted" : "the key's VALUE... wanted");
    std::string& name = a.operands[0];
    ToldbItem item;
    if (int rc = toldb_open_name(name, "u", kOpenShared, item); rc != kExitOk)
        return rc;
    ItemFile& f = *item.file;
    if (!a.has(kUnlocked))
        if (int rc = toldb_refuse_unlocked(f, name, e.done); rc != kExitOk)
            return rc;
    if (key > f.db->nkeys) {
        std::fprintf(stderr, "toldb: %s: no key %ld: the dictionary's keys are 0 to %d\n", name.c_str(), key,
                     f.db->nkeys);
        return kExitUsage;
    }
    Request r;
    r.key = static_cast<int>(key);
    if (int rc = read_request(e, a.operands, *f.db, name, r); rc != kExitOk)
        return rc;
    ToldbJournal journal;
    if (!toldb_open_journal(name, e.update ? 'U' : 'D', journal))
        return kExitUsage;
    // Under the write byte from the find to the last change: what is found
    // is what is changed. The changes are marked in the add journal, when
    // there is one, as a load's batch is.
    toldb_tell_write_waits();
    if (dbcall_hold_write(f) != kDbcallDone) {
        std::fprintf(stderr, "toldb: %s: the write lock cannot be had; nothing %s\n", name.c_str(), e.done);
        return kExitUsage;
    }
    std::vector<std::int32_t> found;
    int rc = find_records(e, f, r, a.has(kAll), name, found);
    if (rc == kExitOk && !found.empty() && !journal_mark_write(journal.w)) {
        std::fprintf(stderr, "toldb: %s: the add journal %s cannot be written (%s); nothing %s\n", name.c_str(),
                     toldb_journal_name(name).c_str(), std::strerror(errno), e.done);
        rc = kExitBad;
    }
    if (rc == kExitOk)
        rc = change_records(e, f, r, found, name);
    // A change that failed in the engine may have left damage: the mark
    // stays for the check.
    journal_clear_write(journal.w, rc != kExitBad && lock_write_kept(f));
    if (dbcall_release_write(f) != kDbcallDone) {
        std::fprintf(stderr, "toldb: %s: %s\n", name.c_str(), kToldbWriteLockLost);
        rc = rc == kExitOk ? kExitBad : rc;
    }
    if (!toldb_output_ok()) {
        std::fprintf(stderr, "toldb: cannot write the report: %s\n", std::strerror(errno));
        return rc == kExitOk ? kExitFile : rc;
    }
    return rc;
}

}   // namespace

int toldb_delete(const std::vector<std::string>& args) {
    return run({"delete", kDeleteUsage, kDeleteIntro, "deleted", false}, args);
}

int toldb_update(const std::vector<std::string>& args) {
    return run({"update", kUpdateUsage, kUpdateIntro, "updated", true}, args);
}
