// toldb load NAME [FILE|-]: inserts records from JSON lines.
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "access/lock.h"
#include "db/db.h"
#include "db/dx.h"
#include "db/reindex.h"
#include "dos/dos.h"
#include "tools/records_json.h"
#include "tools/toldb_access.h"
#include "tools/toldb_cli.h"
#include "tools/toldb_journal.h"
#include "tools/toldb_progress.h"
#include "tools/toldb_records.h"

namespace {

constexpr char kLoadUsage[] =
    "usage: toldb load [-q] [--exclusive] [--create] [--unique K,...] [--dry-run] NAME [FILE|-]\n";
constexpr char kLoadHelp[] =
    "usage: toldb load [-q] [--exclusive] [--create] [--unique K,...] [--dry-run] NAME [FILE|-]\n"
    "\n"
    "Inserts into database NAME one record for each line of FILE (standard\n"
    "input when FILE is - or missing): a JSON object of fields by name, in the\n"
    "form toldb dump prints. Fields left out are zero; \"_recno\" and\n"
    "\"_damaged\" are ignored, the insert chooses the record number; blank lines\n"
    "are skipped. Every index is kept in step. A line that does not fit the\n"
    "dictionary (bad JSON, an unknown field, a text too long, a number out of\n"
    "range) stops the load with its line number; the records before it stay\n"
    "stored.\n"
    "\n"
    "A first line {\"_schema\": ...}, as toldb dump --schema writes it, carries\n"
    "the dictionary: with --create, load makes database NAME from it (NAME must\n"
    "not exist) and then loads the records; without, the line is skipped when it\n"
    "matches NAME's dictionary and refused when it does not.\n"
    "\n"
    "  --exclusive  open the database exclusively (refused while others have it open)\n"
    "  --create     make NAME from the dictionary line first\n"
    "  --unique K,...  refuse a line whose value of key K is stored already or\n"
    "               came on an earlier line (nothing of it is stored; the message\n"
    "               says how many records were stored and how to go on)\n"
    "  --dry-run    check every line (JSON, fields, --unique) and store nothing;\n"
    "               each refused line is named, exit code 0 when all would load\n"
    "  -q, --quiet  no progress on standard error\n"
    "Progress (the share of FILE read, records a second) goes to standard\n"
    "error when that is a terminal.\n"
    "\n"
    "Exit codes: 0 done, 1 a line refused or an insert failed, 2 bad command\n"
    "line or a database that cannot be opened, 3 FILE cannot be read (or, with\n"
    "--create, NAME exists or cannot be made).\n";

// No line of a record is this long; a longer one (an input that never ends
// a line, a device say) is refused instead of filling memory.
constexpr std::size_t kMaxLine = std::size_t{64} << 20;

// The input, read line by line through a buffer. A line holding a NUL byte
// is bad whatever follows, so it is handed over as soon as the NUL byte
// arrives, and so is a line that grows past kMaxLine (too_long set): an
// endless input stops at once.
struct Input {
    static constexpr std::size_t kChunk = std::size_t{1} << 20;   // a read: thousands of lines of a file
    int fd;
    std::string buf;
    std::size_t at = 0;        // start of the next line in buf
    std::size_t scanned = 0;   // buf from at up to here holds no line end
    bool eof = false;
    bool too_long = false;
    bool starved = false;     // next(.., false) found no whole line without reading
    std::int64_t taken = 0;   // bytes of the lines handed over, with their line ends
    // False at the end; -1 in err on a read error. With read false, also
    // false (starved) where a line would have to be read first: the lines
    // in hand are stored before the input is waited for.
    bool next(std::string& line, int& err, bool read = true) {
        starved = false;
        for (;;) {
            std::size_t nl = buf.find('\n', scanned);
            if (nl != std::string::npos) {
                line.assign(buf, at, nl - at);
                taken += static_cast<std::int64_t>(nl + 1 - at);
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
                taken += static_cast<std::int64_t>(buf.size() - at);
                at = scanned = buf.size();
                return true;
            }
            if (!read) {
                starved = true;
                return false;
            }
            buf.erase(0, at);
            scanned -= at;
            at = 0;
            const std::size_t had = buf.size();
            buf.resize(had + kChunk);
            ssize_t r = dos_read(fd, buf.data() + had, kChunk);
            buf.resize(had + (r > 0 ? static_cast<std::size_t>(r) : 0));
            if (r < 0) {
                err = errno;
                return false;
            }
            if (r == 0)
                eof = true;
        }
    }
};

// The records of one batch, read and not yet stored, with their lines.
constexpr auto kHoldTarget = std::chrono::milliseconds(20);
constexpr int kBatchMost = 16384;
struct Batch {
    std::size_t size;   // bytes of a record's data area
    int limit = 1;      // records in the next batch: grows from one
    int count = 0;
    std::vector<unsigned char> users;   // kBatchMost records' room, grown as limit grows
    std::vector<long> lines;
    explicit Batch(std::size_t record) : size(record) { room(); }
    unsigned char* at(int i) { return users.data() + static_cast<std::size_t>(i) * size; }
    void room() {
        users.resize(static_cast<std::size_t>(limit) * (size > 0 ? size : 1));
        lines.resize(static_cast<std::size_t>(limit));
    }
    // The next batch's size from how long this one held the byte.
    void resize(std::chrono::steady_clock::duration held) {
        if (held < kHoldTarget / 2 && count == limit && limit < kBatchMost) {
            limit *= 2;
            room();
        } else if (held > kHoldTarget && limit > 1) {
            limit /= 2;
        }
    }
};

// The dictionary line of a dump made with --schema: its schema text, or
// false when the line is none.
bool schema_line(const std::string& line, std::string& text) {
    if (line.find("\"_schema\"") == std::string::npos)
        return false;
    const recjson::Value v = recjson::Value::parse(line, nullptr, false);
    if (!v.is_object() || v.size() != 1 || !v.contains("_schema") || !v["_schema"].is_string())
        return false;
    text = v["_schema"].get<std::string>();
    return true;
}

// Whether schema text gives the dictionary NAME.d holds, byte for byte.
bool same_dictionary(const std::string& name, const std::string& text) {
    schema::Dict d;
    std::string err, bytes;
    return schema::parse(text, d, err) && toldb_read_dict(name + ".d", bytes, err) && schema::encode(d) == bytes;
}

// --unique K,...: no record whose value of a key K is stored already or
// came on an earlier line. The input's own lines are held to each other
// through the entries seen (compared as the index compares them: texts
// blank-padded, numbers by value); the stored records through the engine's
// find, under the write byte the batch is then stored under, so that no
// other process's insert comes between the look and the store.
struct UniqueKeys {
    // Entries of one key, as the index orders them, record numbers aside.
    struct Less {
        const DbKeyPart* parts;
        bool operator()(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b) const {
            int c = 0;
            for (int j = 0, off = 4; j < kDbKeyParts && parts[j].length >= 1 && c == 0; off += parts[j++].length) {
                const DbKeyPart& p = parts[j];
                for (int e = 0, at = off; e < (p.count > 1 ? p.count : 1) && c == 0; ++e, at += p.elemsize)
                    c = dxcmpf(p.type, a.data() + at, b.data() + at, p.count > 1 ? p.elemsize : p.length);
            }
            return c < 0;
        }
    };
    DbFile* db = nullptr;
    std::vector<int> keys;
    std::vector<std::map<std::vector<unsigned char>, long, Less>> seen;   // each key's entries, with their line
    std::vector<unsigned char> rec, found;                                // scratch records

    bool on() const { return !keys.empty(); }

    // Takes the keys of the --unique values ("0,3"); false with the message.
    bool start(DbFile* file, const std::vector<std::string>& lists, std::string& err) {
        db = file;
        const int last = db->dict->nkeys;
        for (const std::string& list : lists)
            for (std::size_t from = 0; from <= list.size();) {
                const std::size_t comma = std::min(list.find(',', from), list.size());
                const std::string k = list.substr(from, comma - from);
                long n = 0;
                if (!cli_number(k, 0, last, n) || dseti(static_cast<int>(n), db) < 0) {
                    derror();
                    err = "--unique takes key numbers of this database (" + key_numbers(*db->dict) + "), not '" +
                          shown_arg(k) + "'";
                    return false;
                }
                if (std::find(keys.begin(), keys.end(), n) == keys.end())
                    keys.push_back(static_cast<int>(n));
                from = comma + 1;
            }
        for (int k : keys)
            seen.emplace_back(Less{&db->keyparts[static_cast<std::size_t>(kDbKeyParts * k)]});
        rec.resize(static_cast<std::size_t>(db->reclen));
        found.resize(static_cast<std::size_t>(db->reclen - db->dataoff));
        return true;
    }

    // Key k's entry for a record's data area.
    std::vector<unsigned char> entry(int k, const unsigned char* user) {
        std::fill(rec.begin(), rec.end(), 0);
        std::copy(user, user + found.size(), rec.begin() + db->dataoff);
        std::vector<unsigned char> e(kDbBlockSize);
        dxmakeentry(db, k, rec.data(), 0, e.data());
        // Kept for every line: only the entry's own bytes, the record number and the parts.
        std::size_t len = 4;
        for (const DbKeyPart* p = &db->keyparts[static_cast<std::size_t>(kDbKeyParts * k)];
             p < &db->keyparts[static_cast<std::size_t>(kDbKeyParts * (k + 1))] && p->length >= 1; ++p)
            len += static_cast<std::size_t>(p->length);
        e.resize(std::min(len, e.size()));
        return e;
    }

    // "key 0 (USERNO)"
    std::string named(int k) const {
        std::string fields;
        for (int j = 0; j < kDbKeyParts; ++j) {
            const int n = db->dict->keys[static_cast<std::size_t>(kDbKeyParts * k + j)];
            if (n < 1 || n > db->dict->nfields)
                break;
            const DbField& f = db->dict->fields[static_cast<std::size_t>(n - 1)];
            fields +=
                (fields.empty() ? "" : " ") + dos_cp437_to_utf8(std::string(f.name, strnlen(f.name, sizeof f.name)));
        }
        return "key " + std::to_string(k) + " (" + fields + ")";
    }

    // Whether line `line`'s record repeats an earlier line's value of a
    // key (why says which); when not, its values are remembered.
    bool repeats(const unsigned char* user, long line, std::string& why) {
        std::vector<std::vector<unsigned char>> entries;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            entries.push_back(entry(keys[i], user));
            if (auto it = seen[i].find(entries.back()); it != seen[i].end()) {
                why = named(keys[i]) + " holds the value of line " + std::to_string(it->second) +
                      " (--unique); nothing of the line is stored";
                return true;
            }
        }
        for (std::size_t i = 0; i < keys.size(); ++i)
            seen[i].emplace(std::move(entries[i]), line);
        return false;
    }

    // Whether a stored record has the record's value of a key: 0 none, 1
    // one has (why says which), -1 the find failed (why says how).
    int stored(const unsigned char* user, const std::string& name, std::string& why) {
        for (int k : keys) {
            const std::vector<unsigned char> e = entry(k, user);
            std::copy(user, user + found.size(), found.begin());
            errno = 0;
            std::int32_t n = dseti(k, db) < 0 ? -1 : dfindi(found.data(), db);
            if (n < 0 && (dberr.code == kDbNotFound || dberr.code == kDbEmptyIndex)) {
                derror();
                continue;
            }
            if (n < 0) {
                why = "--unique: the find of " + named(k) + " failed (" + engine_error(name) + ")";
                return -1;
            }
            const std::vector<unsigned char> there = entry(k, found.data());
            const Less less{&db->keyparts[static_cast<std::size_t>(kDbKeyParts * k)]};
            if (!less(e, there) && !less(there, e)) {
                why = named(k) + " holds the value stored in record " + std::to_string(n) +
                      " (--unique); nothing of the line is stored";
                return 1;
            }
        }
        return 0;
    }
};

// After a --unique load stopped at line `at`: what is stored, and the
// command that loads the rest once the line is mended, as pasted into a
// shell.
void say_how_to_go_on(const std::string& name, const std::string& source, const std::vector<int>& keys, long at,
                      long stored) {
    std::string list;
    for (int k : keys)
        list += (list.empty() ? "" : ",") + std::to_string(k);
    const std::string load = "toldb load --unique " + list + " " + shell_path(name);
    const std::string rest = "line " + std::to_string(at);
    std::fprintf(stderr, "toldb: %ld %s stored, of the lines before %s; mend or remove %s, then load from it on: %s\n",
                 stored, stored == 1 ? "record" : "records", rest.c_str(), rest.c_str(),
                 (source == "-" ? "the input's lines from there, into " + load
                                : "tail -n +" + std::to_string(at) + " " + shell_path(source) + " | " + load)
                     .c_str());
}

// Where the batches go. Into an empty database (db_empty) that the load
// has to itself, the records go in without index entries (dappendn), and
// every index is built from them at the end (db_build_indexes), also when
// a bad line or a failed write ends the load early: "bulk". The load has
// the database to itself when the lock file records its open as exclusive
// (load tries one when it was not asked for: refused at once while another
// process has the database open, and the load then goes the batched way),
// so that no process opens it before the indexes are whole; or when no
// lock file lists the database, which is then used without locking, one
// process at a time. A lock file made meanwhile is looked for before each
// batch, as the batched way does: once it lists the database, the records
// stored so far get their entries under the write byte, one by one, and
// the load goes on the batched way. Otherwise each batch goes in with its
// entries under one hold of the write byte. --unique looks up the stored
// values only then: in bulk the database was empty and no other process
// stores, so the earlier lines, held as they are read, are all it can
// repeat (and the records stored without entries could not be found).
//
// A database with an add journal beside it (the Name file) has each batch
// marked there under the write byte that stores it (a kill between the
// records and their entries leaves the mark, and the next tolstart checks
// before it takes a user number); in bulk, the whole load from the first
// record to the last index entry, since nobody else has it open.
struct Store {
    const std::string& name;
    ItemFile& f;
    DbFile* db;
    UniqueKeys& unique;
    JournalWrite& journal;
    bool bulk = false;
    bool recorded = false;                            // bulk under an exclusive open recorded in a lock file
    bool bulk_marked = false;                         // the journal was seen to (marked, or left) for the bulk
    std::vector<std::pair<std::int32_t, int>> runs;   // stored without entries while no lock file lists it
    std::vector<long> lines;                          // the line of each record stored in bulk

    // Stores the batch: the number stored; below its count, failed says why.
    int put(Batch& b, std::string& failed) {
        if (bulk && !recorded && lock_find_entry(f).listed() && !leave_bulk(failed))
            return 0;
        if (bulk && !bulk_marked) {
            if (!journal_mark_write(journal)) {
                failed = journal_failed();
                return 0;
            }
            bulk_marked = true;
        }
        if (bulk) {
            std::int32_t first = 0;
            const int stored = dappendn(b.users.data(), b.size, b.count, db, &first);
            if (!recorded && stored > 0)
                runs.emplace_back(first, stored);
            lines.insert(lines.end(), b.lines.begin(), b.lines.begin() + stored);
            if (stored < b.count)
                failed = "insert failed (" + engine_error(name) + ")";
            return stored;
        }
        errno = 0;
        if (dbcall_hold_write(f) != 0) {
            failed = "insert failed (the write lock cannot be had)";
            return 0;
        }
        // --unique: the batch's lines up to the first whose key is stored
        // go in, looked up under the hold that stores them.
        int fit = 0;
        while (fit < b.count && (!unique.on() || unique.stored(b.at(fit), name, failed) == 0))
            ++fit;
        if (fit > 0 && !journal_mark_write(journal)) {
            failed = journal_failed();
            fit = 0;
        }
        const int stored = fit > 0 ? dinsertn(b.users.data(), b.size, fit, db) : 0;
        if (stored < fit && failed.empty())
            failed = "insert failed (" + engine_error(name) + ")";
        // An insert that failed part way may have left damage: the mark
        // stays for the check.
        journal_clear_write(journal, stored == fit && lock_write_kept(f));
        if (dbcall_release_write(f) != kDbcallDone && failed.empty())
            failed = kToldbWriteLockLost;
        return stored;
    }

    // Gives the records stored in bulk their index entries: false with
    // failed set, and at the line of the first record that could not have
    // them (it and those after it are not stored then: loaded the records
    // kept).
    bool finish(std::string& failed, long& at, long& loaded) {
        if (!bulk)
            return true;
        if (!recorded && lock_find_entry(f).listed()) {
            const long first = lines.empty() ? at : lines.front();
            if (leave_bulk(failed))
                return true;
            at = first;
            return false;
        }
        bulk = false;
        const DbIndexLoaded r = db_index_appended(db);
        journal_clear_write(journal, r.ok);
        if (r.ok)
            return true;
        failed = "insert failed (" + engine_error(name) + ")";
        at = static_cast<std::size_t>(r.kept) < lines.size() ? lines[static_cast<std::size_t>(r.kept)] : 0;
        loaded = r.kept;
        return false;
    }

private:
    std::string journal_failed() const {
        return "insert failed (the add journal " + toldb_journal_name(name) +
               " cannot be written: " + std::strerror(errno) + ")";
    }

    // A lock file lists the database now: the records stored without
    // entries get them under the write byte.
    bool leave_bulk(std::string& failed) {
        bulk = false;
        errno = 0;
        if (dbcall_hold_write(f) != 0) {
            failed = "insert failed (the write lock cannot be had)";
            return false;
        }
        for (const auto& [first, count] : runs)
            if (dindexn(first, count, db) < count) {
                failed = "cannot add the index entries of the records loaded (" + engine_error(name) +
                         "); `toldb reindex " + shell_path(name) + "` adds them";
                break;
            }
        runs.clear();
        journal_clear_write(journal, failed.empty() && lock_write_kept(f));
        if (dbcall_release_write(f) != kDbcallDone && failed.empty())
            failed = kToldbWriteLockLost;
        return failed.empty();
    }
};

// Opens NAME for the load (exclusively when asked, else shared) and tells
// the store whether it goes in bulk. Not asked to open exclusively, load
// first tries it once, quietly, and keeps that open only for a database
// that is empty. False with the message printed.
bool open_for_load(const std::string& name, bool exclusive, ToldbItem& item, bool& bulk, bool& recorded) {
    bulk = recorded = false;
    if (!exclusive) {
        ToldbItem trial;
        toldb_open_quietly(name, "u", kOpenExclusive, trial);
        // Only where no lock file records the open: an exclusive open that
        // a lock file records refuses every other opener meanwhile (four
        // loads started at once into one new database would all but one
        // fail), so there the bulk path is --exclusive's.
        if (trial.file && trial.file->db != nullptr && trial.file->lock == nullptr && db_empty(trial.file->db)) {
            bulk = true;
            item.file = std::move(trial.file);
            return true;
        }
        derror();   // the shared open says why, when it fails too
    }
    if (!toldb_open(name, "u", exclusive ? kOpenExclusive : kOpenShared, item))
        return false;
    // Shared: others have it open, or the database holds records.
    bulk = exclusive && db_empty(item.file->db);
    recorded = bulk && item.file->lock != nullptr;
    return true;
}

}   // namespace

int toldb_load(const std::vector<std::string>& args) {
    enum { kExclusive = 256, kCreate, kUnique, kDryRun };
    static constexpr CliOption kOptions[] = {{"exclusive", kExclusive, false},
                                             {"create", kCreate, false},
                                             {"quiet", 'q', false},
                                             {"unique", kUnique, true},
                                             {"dry-run", kDryRun, false}};
    CliArgs a;
    if (!cli_parse("load", kLoadUsage, args, kOptions, a))
        return kExitUsage;
    if (a.help)
        return toldb_help(kLoadHelp);
    if (a.operands.empty() || a.operands.size() > 2)
        return cli_usage_error("load", kLoadUsage, a.operands.empty() ? "NAME wanted" : "too many operands");
    const bool exclusive = a.has(kExclusive);
    const bool create = a.has(kCreate);
    const bool dry_run = a.has(kDryRun);
    if (dry_run && create)
        return cli_usage_error("load", kLoadUsage,
                               "--dry-run checks the lines against a database there is; not with --create");
    std::vector<std::string> unique_lists;
    for (const auto& [id, value] : a.options)
        if (id == kUnique)
            unique_lists.push_back(value);
    std::string& name = a.operands[0];
    if (int rc = toldb_bad_name(name, create); rc != 0)
        return rc;
    const std::string source = a.operands.size() == 2 ? a.operands[1] : "-";
    const std::string label = source == "-" ? "standard input" : source;
    int fd = 0;
    if (source != "-" && (fd = dos_open(source, O_RDONLY)) < 0) {
        std::fprintf(stderr, "toldb: cannot read %s: %s\n", source.c_str(), std::strerror(errno));
        return kExitFile;
    }
    struct FdCloser {
        int fd;
        ~FdCloser() {
            if (fd > 0)
                dos_close(fd);
        }
    } fd_closer{fd};
    // Where progress is shown, the share read can be told of a regular
    // file: its size from where the reading starts.
    ToldbProgress progress(shown_arg(name), a.has('q'));
    std::int64_t whole = -1;
    if (DosFileFacts st; progress.on && dos_file_check(fd, {}, kDosRegularFile, &st) == DosFileVerdict::kOk) {
        const std::int64_t from = fd == 0 ? dos_lseek(fd, 0, SEEK_CUR) : 0;
        whole = st.size - (from > 0 ? from : 0);
    }

    Input in{fd, {}};
    std::string line;
    long lineno = 0;
    int err = 0;
    // The first line that is not blank, when it carries the dictionary.
    bool held = false;   // `line` is read and not yet loaded
    bool has_schema = false;
    std::string schema_text;
    while (in.next(line, err)) {
        ++lineno;
        if (!in.too_long && line.find_first_not_of(" \t\r") == std::string::npos)
            continue;
        has_schema = schema_line(line, schema_text);
        held = !has_schema;
        break;
    }
    if (err != 0) {
        std::fprintf(stderr, "toldb: cannot read %s: %s\n", label.c_str(), std::strerror(err));
        return kExitFile;
    }
    if (create) {
        if (!has_schema) {
            const std::string where = lineno > 0 ? label + ":" + std::to_string(lineno) : label;
            std::fprintf(stderr, "toldb: %s: no dictionary line; --create needs a dump made with --schema\n",
                         where.c_str());
            return kExitBad;
        }
        if (int rc = toldb_create_text(name, schema_text, label + ":" + std::to_string(lineno), false, false); rc != 0)
            return rc == kExitBad ? kExitBad : kExitFile;
    } else if (has_schema && !same_dictionary(name, schema_text)) {
        std::fprintf(stderr, "toldb: %s:%ld: the dump's dictionary is not that of %s (toldb info shows it)\n",
                     label.c_str(), lineno, name.c_str());
        return kExitBad;
    }

    if (int rc = refuse_linked_files(name); rc != 0)
        return rc;
    errno = 0;
    ToldbItem item;
    bool bulk = false, recorded = false;
    // A dry run reads only, and never in bulk.
    if (dry_run ? !toldb_open(name, "r", exclusive ? kOpenExclusive : kOpenShared, item)
                : !open_for_load(name, exclusive, item, bulk, recorded))
        return kExitUsage;
    ItemFile& f = *item.file;
    DbFile* db = f.db;
    const std::size_t size = static_cast<std::size_t>(db->reclen - db->dataoff);
    const recjson::Reader reader(*db->dict);
    UniqueKeys unique;
    if (std::string e; !unique.start(db, unique_lists, e))
        return cli_usage_error("load", kLoadUsage, e);
    ToldbJournal journal;
    if (!dry_run && !toldb_open_journal(name, 'L', journal))
        return kExitUsage;
    Store store{name, f, db, unique, journal.w, bulk, recorded, false, {}, {}};
    long refused = 0;   // --dry-run: the lines that would not load
    // --dry-run: each refusal said as it comes; the check goes on.
    auto refuse = [&](long at, const std::string& what) {
        progress.finish(false);
        std::fprintf(stderr, "toldb: %s:%ld: %s\n", label.c_str(), at, what.c_str());
        ++refused;
    };
    // --unique, as a line is read: against the earlier lines; in a dry run,
    // which stores nothing meanwhile, against the stored values first.
    auto check_unique = [&](const unsigned char* user, long at, std::string& why) {
        if (!dry_run || unique.stored(user, name, why) == 0)
            unique.repeats(user, at, why);
    };

    // Records go in batches under one hold of the write byte: one write of
    // the records, one setting of the times, one lock and unlock. The lines
    // are read before the byte is taken, and a batch is sized so that its
    // inserts hold the byte about kHoldTarget: another writer waits no
    // longer than that.
    Batch batch(size);
    long loaded = 0;
    int rc = kExitOk;
    std::string why;   // what stops the load at line why_at
    long why_at = 0;
    for (bool more = true; more && why.empty();) {
        batch.count = 0;
        while (batch.count < batch.limit) {
            if (!held && !in.next(line, err, batch.count == 0)) {
                more = in.starved;
                break;
            }
            if (!held)
                ++lineno;
            held = false;
            if (!in.too_long && line.find_first_not_of(" \t\r") == std::string::npos)
                continue;
            unsigned char* user = batch.at(batch.count);
            std::fill(user, user + size, 0);
            // The JSON reader takes a NUL byte for the end of its input, so it
            // would accept "{}" followed by a NUL and anything at all.
            if (line.find('\0') != std::string::npos)
                why = "a NUL byte in the line";
            else if (in.too_long)
                why = "a line longer than " + std::to_string(kMaxLine >> 20) + " MiB";
            else if (reader.fill(*db->dict, line, user, size, why) && unique.on())
                check_unique(user, lineno, why);
            if (!why.empty() && dry_run) {
                refuse(lineno, why);
                why.clear();
                continue;
            }
            if (!why.empty()) {
                why_at = lineno;
                break;
            }
            batch.lines[static_cast<std::size_t>(batch.count++)] = lineno;
        }
        if (batch.count == 0)
            continue;
        if (dry_run) {
            loaded += batch.count;
            progress.update("checking", in.taken, whole, loaded);
            continue;
        }
        const auto start = std::chrono::steady_clock::now();
        std::string failed;
        const int stored = store.put(batch, failed);
        batch.resize(std::chrono::steady_clock::now() - start);
        loaded += stored;
        if (!failed.empty()) {
            why = failed;
            why_at = batch.lines[static_cast<std::size_t>(stored)];
            break;
        }
        progress.update("loading", in.taken, whole, loaded);
    }
    // The records before a bad line stay stored, and indexed. Those that
    // cannot be indexed stop the load as a failed insert does.
    if (std::string failed; !store.finish(failed, why_at, loaded)) {
        why = failed;
        err = 0;
    }
    if (!why.empty()) {
        progress.finish(false);
        std::fprintf(stderr, "toldb: %s:%ld: %s\n", label.c_str(), why_at, why.c_str());
        if (unique.on())
            say_how_to_go_on(name, source, unique.keys, why_at, loaded);
        rc = kExitBad;
    }
    if (dry_run && err == 0) {
        progress.finish(false);
        std::fprintf(stderr, "toldb: %s: %ld %s would load, %ld refused (--dry-run: nothing stored)\n", label.c_str(),
                     loaded, loaded == 1 ? "record" : "records", refused);
        rc = refused > 0 ? kExitBad : kExitOk;
    }
    if (err != 0) {
        progress.finish(false);
        std::fprintf(stderr, "toldb: cannot read %s: %s\n", label.c_str(), std::strerror(err));
        rc = kExitFile;
    }
    if (progress.on) {
        progress.last = -1;   // the final count, whenever the last line was
        progress.update(dry_run ? "checking" : "loading", in.taken, whole, loaded);
        progress.finish(false);
    }
    return rc;
}
