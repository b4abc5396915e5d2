// toldb dump NAME: every active record as one JSON object a line, or as
// the rows of a table.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "db/db.h"
#include "db/scanread.h"
#include "dos/dos.h"
#include "tools/records_json.h"
#include "tools/toldb_access.h"
#include "tools/toldb_cli.h"
#include "tools/toldb_records.h"

namespace {

constexpr char kDumpUsage[] =
    "usage: toldb dump [--key K] [--schema] [--damaged] [--table|--csv [--fields F,...]] NAME\n";
constexpr char kDumpHelp[] =
    "usage: toldb dump [--key K] [--schema] [--damaged] [--table|--csv [--fields F,...]] NAME\n"
    "\n"
    "Prints every active record of database NAME as one JSON object a line:\n"
    "\"_recno\", the record number, then each field of the dictionary by name.\n"
    "Texts are strings (code page 437 shown as UTF-8), integers and reals\n"
    "numbers (null for a real that is not finite), array fields arrays, fields\n"
    "of other types arrays of their byte values. Records come in record order,\n"
    "or with --key K in the order of key K's index.\n"
    "\n"
    "  --key K       in key K's order\n"
    "  --schema      a first line {\"_schema\": \"...\"} carries the dictionary (as\n"
    "                toldb info prints it): toldb load --create makes the\n"
    "                database again from such a dump\n"
    "  --damaged     also the records whose status byte is neither active nor\n"
    "                deleted, each marked \"_damaged\":\"0xNN\" after \"_recno\"\n"
    "                (record order only); load takes such lines back as active\n"
    "                records. Without it they are left out, and counted on\n"
    "                standard error.\n"
    "  --table       a table, as a database shell shows one: a header, then a\n"
    "                row a record; the columns are the fields some key names, in\n"
    "                dictionary order (every field when no key names one), but\n"
    "                array fields and fields of no text or number type; each\n"
    "                column is as wide as its field can be\n"
    "  --csv         the table's columns as CSV (RFC 4180): a header line of the\n"
    "                field names, CRLF line ends, a field quoted when it holds a\n"
    "                comma, a quote, CR or LF, quotes doubled; texts as the JSON\n"
    "                lines give them, numbers as the table shows them\n"
    "  --fields F,.. the table's columns, by field name (implies --table\n"
    "                without --csv)\n"
    "\n"
    "Exit codes: 0 done, 1 a record or the index could not be read, 2 bad\n"
    "command line, a database that cannot be opened or a key it lacks, 3 the\n"
    "output cannot be written.\n";

// Standard output for the dump: lines gathered in chunks of a MiB, each
// chunk one write (stdout's own buffer is off, so nothing is copied
// twice); to a terminal a line at a time, as they come. A fault flushes
// the lines before it ahead of its message.
class Output {
  public:
    explicit Output(std::size_t most_line)
        : buf_(kChunk + most_line), each_line_(::isatty(STDOUT_FILENO) == 1) {
        std::setvbuf(stdout, nullptr, _IONBF, 0);
    }
    // Where the next line goes: room for most_line bytes.
    char* room() { return buf_.data() + fill_; }
    // The line written at room(), up to end.
    bool commit(const char* end) {
        fill_ = static_cast<std::size_t>(end - buf_.data());
        return (fill_ < kChunk && !each_line_) || flush();
    }
    bool add(std::string_view text) {
        if (fill_ + text.size() > buf_.size() && !flush())
            return false;
        if (text.size() > buf_.size())
            return std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
        return commit(std::copy(text.begin(), text.end(), room()));
    }
    bool flush() {
        const std::size_t n = fill_;
        fill_ = 0;
        return std::fwrite(buf_.data(), 1, n, stdout) == n;
    }

  private:
    static constexpr std::size_t kChunk = std::size_t{1} << 20;
    std::vector<char> buf_;
    std::size_t fill_ = 0;
    bool each_line_;
};

// Columns of a UTF-8 text: one for each character.
std::size_t columns(const std::string& s) {
    return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// The rows of dump --table: a header and a rule first, then one row a
// record, columns two blanks apart, numbers to the right. With csv the
// same columns as CSV lines: a header of the names, then a line a record.
struct Table {
    std::vector<int> fields;   // dictionary index of each column
    std::vector<std::size_t> widths;
    bool csv = false;

    // The header and rule; the columns from `names` (empty: the fields some
    // key names, or all) or false with the message in err.
    bool start(const DbDict& dict, const std::vector<std::string>& names, std::string& head, std::string& err) {
        auto name_of = [&](int i) {
            const DbField& f = dict.fields[i];
            return dos_cp437_to_utf8(std::string(f.name, strnlen(f.name, sizeof f.name)));
        };
        if (!names.empty()) {
            for (const std::string& n : names) {
                int found = -1;
                for (int i = 0; i < dict.nfields && found < 0; ++i)
                    if (name_of(i) == n)
                        found = i;
                if (found < 0) {
                    std::string there;
                    for (int i = 0; i < dict.nfields; ++i)
                        if (recjson::table_field(dict.fields[i]))
                            there += (there.empty() ? "" : ", ") + name_of(i);
                    err = "no field '" + shown_arg(n) + "' in the dictionary (a table can show " +
                          (there.empty() ? "none" : there) + ")";
                    return false;
                }
                if (!recjson::table_field(dict.fields[found])) {
                    err = "field '" + shown_arg(n) + "' holds no single text or number for a table";
                    return false;
                }
                fields.push_back(found);
            }
        } else {
            std::vector<bool> keyed(static_cast<std::size_t>(dict.nfields), false);
            bool any = false;
            for (int k = 0; k <= dict.nkeys; ++k)
                for (int j = 0; j < kDbKeyParts; ++j) {
                    const int n = dict.keys[static_cast<std::size_t>(kDbKeyParts * k + j)];
                    if (n < 1)
                        break;
                    if (n <= dict.nfields)
                        keyed[static_cast<std::size_t>(n - 1)] = any = true;
                }
            for (int i = 0; i < dict.nfields; ++i)
                if ((!any || keyed[static_cast<std::size_t>(i)]) && recjson::table_field(dict.fields[i]))
                    fields.push_back(i);
        }
        if (csv) {
            std::vector<std::string> names_out;
            for (int i : fields)
                names_out.push_back(name_of(i));
            head = csv_line(names_out);
            return true;
        }
        std::string rule;
        for (std::size_t c = 0; c < fields.size(); ++c) {
            const std::string title = name_of(fields[c]);
            widths.push_back(
                std::max<std::size_t>(columns(title), static_cast<std::size_t>(recjson::cell_width(dict.fields[fields[c]]))));
            add(head, c, title, widths.back(), false);
            add(rule, c, std::string(widths.back(), '-'), widths.back(), false);
        }
        head = trimmed(head) + trimmed(rule);
        return true;
    }
    std::string row(const DbDict& dict, const unsigned char* data, std::size_t size) const {
        if (csv) {
            std::vector<std::string> cells;
            for (int i : fields)
                cells.push_back(recjson::cell(dict.fields[i], data, size, true));
            return csv_line(cells);
        }
        std::string out;
        for (std::size_t c = 0; c < fields.size(); ++c) {
            const DbField& f = dict.fields[fields[c]];
            add(out, c, recjson::cell(f, data, size), widths[c], recjson::numeric_field(f));
        }
        return trimmed(out);
    }
    // Column c of a line.
    static void add(std::string& line, std::size_t c, const std::string& text, std::size_t width, bool right) {
        if (c > 0)
            line += "  ";
        const std::size_t pad = width > columns(text) ? width - columns(text) : 0;
        if (right)
            line.append(pad, ' ');
        line += text;
        if (!right)
            line.append(pad, ' ');
    }
    // One CSV line of RFC 4180: a field quoted when it holds a comma, a
    // quote, CR or LF, its quotes doubled; CRLF at the end.
    static std::string csv_line(const std::vector<std::string>& cells) {
        std::string line;
        for (std::size_t c = 0; c < cells.size(); ++c) {
            if (c > 0)
                line += ',';
            const std::string& v = cells[c];
            if (v.find_first_of(",\"\r\n") == std::string::npos) {
                line += v;
                continue;
            }
            line += '"';
            for (char ch : v) {
                if (ch == '"')
                    line += '"';
                line += ch;
            }
            line += '"';
        }
        return line + "\r\n";
    }
    static std::string trimmed(std::string line) {
        line.erase(line.find_last_not_of(' ') + 1);
        return line + "\n";
    }
};

// Where the records go: JSON lines, or the rows of a table.
struct Out {
    Output& to;
    const recjson::Writer& json;
    const Table* table;
    bool line(const DbDict& dict, const unsigned char* data, std::size_t size, std::int32_t recno,
              int damaged = -1) const {
        if (table != nullptr)
            return to.add(table->row(dict, data, size));
        return to.commit(json.put(to.room(), data, recno, damaged));
    }
    // The lines before it, then an engine failure's message.
    int failure(const std::string& name, const char* what, int status) const {
        to.flush();
        return engine_failure(name, what, status);
    }
};


// Every active record in record order, each line printed as it is read.
// Only the parts of the file that hold data are read: a record lying in a
// hole of a sparse file is empty.
// With `damaged`, records whose status byte is damaged are dumped too,
// marked; without, they are counted on standard error.
int dump_records(DbFile& db, const std::string& name, std::vector<unsigned char>& user, const Out& out,
                 bool damaged) {
    const int base = (db.flags & kDbFlagRec0) != 0 ? 0 : 1;   // record n at (n - base) * reclen
    std::int64_t last;
    if (db.org == kOrgHashed) {
        last = db.nrecs;
    } else {
        std::int64_t size = diosize(db.dshare);   // on a share: the server's
        last = size < 0 ? 0 : (size + db.reclen - 1) / db.reclen - (1 - base);
        if (last > INT32_MAX) {
            out.to.flush();
            std::fprintf(stderr, "toldb: %s: the data file holds %lld records, more than a record number can address\n",
                         name.c_str(), static_cast<long long>(last));
            return kExitBad;
        }
    }
    std::int64_t data_end = -1;   // end of the data region the walk is in
    long left_out = 0;            // records with a damaged status byte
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
                // The record read is at hand: a status byte that is not
                // deleted or empty is damage, its data worth a look.
                const unsigned char st = db.recbuf[0];
                if (st == 'd' || st == 0)
                    continue;
                ++left_out;
                if (damaged && !out.line(*db.dict, db.recbuf.get() + db.dataoff, user.size(), recno, st))
                    return kExitFile;
                continue;
            }
            return out.failure(name, ("record " + std::to_string(n)).c_str(), kExitBad);
        }
        if (!out.line(*db.dict, user.data(), user.size(), recno))
            return kExitFile;
    }
    const bool written = out.to.flush();
    if (!damaged && left_out > 0)
        std::fprintf(stderr, "toldb: %s: %ld records with a damaged status byte left out (dump --damaged shows them)\n",
                     name.c_str(), left_out);
    return written && toldb_output_ok() ? kExitOk : kExitFile;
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
int dump_by_key(DbFile& db, const std::string& name, int key, std::vector<unsigned char>& user, const Out& out) {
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
            return out.failure(name, what.c_str(), kExitBad);
        derror();
        if (dgetrec(user.data(), first, &db) < 0 || (n = dfindi(user.data(), &db)) < 0)
            return out.failure(name, what.c_str(), kExitBad);
    }
    for (; n > 0; n = dfindni(user.data(), &db)) {
        if (!out.line(*db.dict, user.data(), user.size(), n))
            return kExitFile;
        errno = 0;
    }
    if (dberr.code != kDbEmptyIndex && dberr.code != kDbNotFound) {
        return out.failure(name, what.c_str(), kExitBad);
    }
    derror();
    return out.to.flush() && toldb_output_ok() ? kExitOk : kExitFile;
}

}  // namespace

int toldb_dump(const std::vector<std::string>& args) {
    enum { kKey = 256, kSchema, kDamaged, kTable, kFields, kCsv };
    static constexpr CliOption kOptions[] = {{"key", kKey, true},
                                             {"schema", kSchema, false},
                                             {"damaged", kDamaged, false},
                                             {"table", kTable, false},
                                             {"fields", kFields, true},
                                             {"csv", kCsv, false}};
    CliArgs a;
    if (!cli_parse("dump", kDumpUsage, args, kOptions, a))
        return kExitUsage;
    if (a.help)
        return toldb_help(kDumpHelp);
    long key = -1;
    // Told once the dictionary says which keys there are.
    const std::string* key_text = a.value(kKey);
    const bool bad_key = key_text != nullptr && !cli_number(*key_text, 0, kDbMaxKey, key);
    const bool csv = a.has(kCsv);
    if (csv && a.has(kTable))
        return cli_usage_error("dump", kDumpUsage, "--table and --csv are two forms of the rows; choose one");
    const bool table = a.has(kTable) || a.has(kFields) || csv;
    const bool damaged = a.has(kDamaged);
    const bool with_schema = a.has(kSchema);
    if (table && with_schema)
        return cli_usage_error("dump", kDumpUsage, "--schema makes a dump to load; a table is none");
    if (damaged && (key >= 0 || table))
        return cli_usage_error("dump", kDumpUsage, "--damaged goes with JSON lines in record order only");
    std::vector<std::string> names;
    if (const std::string* f = a.value(kFields); f != nullptr) {
        for (std::size_t from = 0;;) {
            const std::size_t comma = f->find(',', from);
            names.push_back(f->substr(from, comma - from));
            if (comma == std::string::npos)
                break;
            from = comma + 1;
        }
    }
    if (a.operands.size() != 1)
        return cli_usage_error("dump", kDumpUsage, a.operands.empty() ? "NAME wanted" : "too many operands");
    std::string& name = a.operands[0];
    if (int rc = toldb_bad_name(name, false); rc != 0)
        return rc;
    if (int rc = refuse_linked_files(name); rc != 0)
        return rc;
    errno = 0;
    ToldbItem item;
    if (!toldb_open(name, "r", kOpenShared, item))
        return kExitUsage;
    DbFile* db = item.file->db;
    if (bad_key)
        return cli_usage_error("dump", kDumpUsage, "--key takes a key number of this database (" + key_numbers(*db->dict) +
                                                       "), not '" + shown_arg(*key_text) + "'");
    std::vector<unsigned char> user(static_cast<std::size_t>(db->reclen - db->dataoff));
    const recjson::Writer json(*db->dict, user.size());
    Output output(json.most());
    Table rows;
    rows.csv = csv;
    if (table) {
        std::string head, err;
        if (!rows.start(*db->dict, names, head, err)) {
            std::fprintf(stderr, "toldb: %s: %s\n", name.c_str(), err.c_str());
            return kExitUsage;
        }
        if (!output.add(head))
            return kExitFile;
    }
    if (with_schema) {
        schema::Dict d;
        if (int rc = toldb_load_dict(name, d); rc != 0)
            return rc == kExitFile ? kExitUsage : kExitBad;
        if (!output.add("{\"_schema\":" + recjson::Json(schema::format(d)).dump() + "}\n"))
            return kExitFile;
    }
    const Out out{output, json, table ? &rows : nullptr};
    if (key < 0)
        return dump_records(*db, name, user, out, damaged);
    if (dseti(static_cast<int>(key), db) < 0)
        return out.failure(name, ("key " + std::to_string(key)).c_str(), kExitUsage);
    return dump_by_key(*db, name, static_cast<int>(key), user, out);
}
