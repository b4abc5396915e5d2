// toldb: creates a database from a schema and prints a database's
// dictionary as a schema.
#include <fcntl.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>
#include <unistd.h>

#include "access/lock.h"
#include "dos/dos.h"
#include "tools/schema.h"
#include "tools/toldb_access.h"
#include "tools/toldb_cli.h"
#include "tools/toldb_records.h"

namespace {

constexpr char kUsage[] =
    "usage: toldb create [-f] NAME SCHEMA   make database NAME from a schema file (- for standard input)\n"
    "       toldb info NAME                 print the dictionary of database NAME as a schema\n"
    "       toldb stat [--json] NAME        what the files' headers and sizes tell, at once\n"
    "       toldb dump [--key K] [--schema] [--damaged] [--table|--csv [--fields F,...]] NAME\n"
    "                                       print the records as JSON lines (or a table)\n"
    "       toldb load [-q] [--exclusive] [--create] [--unique K,...] [--dry-run] NAME [FILE|-]\n"
    "                                       insert records from JSON lines\n"
    "       toldb check [-q] [--wait S] NAME  verify the database's files\n"
    "       toldb reindex [-q] NAME         rebuild the indexes from the data file\n"
    "       toldb delete [--all] [--unlocked] NAME --key K VALUE...\n"
    "                                       delete the record whose key K holds VALUE\n"
    "       toldb update [--all] [--unlocked] NAME --key K VALUE... FIELD=VALUE...\n"
    "                                       set fields of the record whose key K holds VALUE\n"
    "       toldb lock-init DIR NAME...     write the lock file of directory DIR\n"
    "       toldb lock-status DIR           show the lock file of directory DIR\n"
    "       toldb lock-clear [--no-dos] DIR clear the counts that no live process backs\n"
    "       toldb backup [-q] [--unlocked] [--wait S] DIR DEST [NAME...]\n"
    "                                       copy DIR's databases as one moment\n"
    "       toldb restore [--unlocked] BACKUP DIR  put a backup back\n"
    "       toldb SUBCOMMAND --help         one subcommand in full\n"
    "       toldb --help | --version\n";

// The one-line form, passed to cli_parse and cli_usage_error for a bad command line; kInfoHelp is
// what --help prints.
constexpr char kInfoUsage[] = "usage: toldb info NAME\n";
constexpr char kInfoHelp[] =
    "usage: toldb info NAME\n"
    "\n"
    "Prints the dictionary NAME.d of database NAME in the schema format that\n"
    "toldb create reads (see toldb create --help); creating a database from it\n"
    "gives a byte-identical dictionary. The output ends with a comment when the\n"
    "engine would refuse the dictionary.\n"
    "\n"
    "Exit codes: 0 done, 1 damaged dictionary, 2 bad command line,\n"
    "3 the dictionary cannot be read.\n";

constexpr char kCreateUsage[] = "usage: toldb create [-f] NAME SCHEMA\n";

// The schema's items and what create makes, in create's help and the
// overview alike.
constexpr char kSchemaHelp[] =
    "Schema: one item per line, # starts a comment.\n"
    "  reclen N            record length (required)\n"
    "  dataoff N           offset of the caller's data in a record (1 or more; 2)\n"
    "  org W               sequential, hashed, indexed or a number\n"
    "  nrecs N             number of slots of a hashed file\n"
    "  hashfn N            hash function of a hashed file\n"
    "  probe W             linear, quadratic or a number\n"
    "  flags N             bit 0: record 0 reserved\n"
    "  nkeys N             largest key number (default: the last key line)\n"
    "  header-length N     stored header length (default 20 + extra bytes)\n"
    "  header-extra HH...  header bytes after the first 20, in hex\n"
    "  version N           dictionary version (default 2)\n"
    "  field NAME type=T length=N [offset=N] [count=N] [elemsize=N]\n"
    "        [flags=N] [info1=N] [info2=N] [unused=N]\n"
    "                      T: text, int, real, char, string or a number\n"
    "  key K PART...       key K's fields, by name or number\n";

// Shared by create's own help and the general help, so a change here shows in both. It carries no
// blank line at its end: the callers put one after it before kSchemaHelp.
constexpr char kCreateText[] =
    "create writes the dictionary NAME.d, an empty data file NAME and, when the\n"
    "database has an index (org indexed, or keys above 0), the empty index NAME.i.\n"
    "It does not replace an existing database unless -f is given.\n";

constexpr char kCreateHead[] =
    "usage: toldb create [-f] NAME SCHEMA\n"
    "\n"
    "Makes database NAME from the schema file SCHEMA (- for standard input).\n";
// These codes follow the order of work in cmd_create and toldb_create_text: 3 for an unreadable
// SCHEMA, 1 for text that is too long or fails parse or check, then 3 again for a file that exists
// or cannot be made.
constexpr char kCreateExit[] =
    "Exit codes: 0 done, 1 bad schema, 2 bad command line, 3 SCHEMA cannot be\n"
    "read, or a file cannot be written or exists already.\n";

// Begins with an empty line because main joins it straight onto kUsage. kCreateText follows with
// no break, so the last lines here and the first there read as one paragraph.
constexpr char kHelp[] =
    "\n"
    "Options may stand anywhere after the subcommand, long ones as --key 1 or\n"
    "--key=1; -- ends the options. -q keeps check, reindex, load and backup from\n"
    "showing their progress on standard error (shown only when it is a terminal).\n"
    "\n"
    "Messages give the engine's error codes with their meaning (\"error 1026,\n"
    "no such key\"); the access layer's statuses are -1 (not open), 97 (no\n"
    "current record), 98 (a damaged lock file) and 99 (in use).\n"
    "\n"
    "dump --table prints a table as a database shell would: the fields that\n"
    "some key names (for the Name file USERNO, DOMAIN, WORKGROUP, ID, MAILID,\n"
    "NAME), or without keys every field, in dictionary order, leaving out\n"
    "array fields and fields of no text or number type; --fields chooses the\n"
    "columns. Each column is as wide as its field can be. dump --csv gives the\n"
    "same columns as CSV (RFC 4180), the form a spreadsheet opens.\n"
    "\n"
    "info ends with a comment when the engine would refuse the dictionary.\n";
constexpr char kExitHelp[] =
    "Exit codes (toldb SUBCOMMAND --help tells each subcommand's in full):\n"
    "  0  done; check: the database is sound\n"
    "  1  bad data or failed work: a bad schema (create), a damaged dictionary\n"
    "     (create, info, stat) or index header (stat), a record or the index\n"
    "     unreadable (dump), a line refused or an insert failed (load), damage\n"
    "     found (check), the rebuild failed (reindex), a damaged lock file\n"
    "     (lock-status, lock-clear), a copy not sound (backup), a backup\n"
    "     unlike its manifest (restore), no record or several without --all,\n"
    "     or a change the engine refused (delete, update)\n"
    "  2  a bad command line, everywhere (an unknown subcommand or option too);\n"
    "     dump, load, check, reindex, delete, update, backup, restore: a\n"
    "     database that cannot be opened or is in use, a damaged lock file, a\n"
    "     write byte not had in time, a key the database lacks (dump), a value\n"
    "     refused (delete, update), no lock file without --unlocked (delete,\n"
    "     update, backup, restore); lock-clear: a live opener or a held byte,\n"
    "     or counts to clear without --no-dos\n"
    "  3  a file, or standard output, cannot be read or written, or a file to\n"
    "     be made exists already (create, load --create, lock-init; backup: a\n"
    "     DEST that is not empty)\n";

// Prints one prefixed line to standard error and hands back the code it was given, so a caller can
// report a failure and return its exit code in one statement.
int complain(int code, const std::string& msg) {
    std::fprintf(stderr, "toldb: %s\n", msg.c_str());
    return code;
}

// Reads to the end with plain reads, so a pipe or FIFO named as the
// schema works as well as a file.
bool read_all(int fd, std::string& out, std::size_t limit = SIZE_MAX) {
    char buf[8192];
    // The size is tested before a read, not after, so an input over the limit leaves out between 1
    // and 8192 bytes longer than limit. An input of exactly limit bytes gets one more read, which
    // finds its end. With the default SIZE_MAX the test never stops the loop.
    while (out.size() <= limit) {
        ssize_t r = dos_read(fd, buf, sizeof buf);
        // Returns at once so that errno is still that of the failed read when the caller words its
        // message. What was read before the failure stays in out.
        if (r < 0)
            return false;
        // Only a read of 0 bytes is the end. A pipe may give fewer bytes than asked for while more
        // are still to come, so a short read just goes round again.
        if (r == 0)
            return true;
        out.append(buf, static_cast<std::size_t>(r));
    }
    // Stopping at the limit is a success too. The callers tell it from a complete read by
    // comparing out.size() with the limit they passed, and must do so before using the bytes.
    return true;
}

// Far more than the schema of the largest dictionary (32767 fields of a
// line each); an input that never ends (a device) stops here.
constexpr std::size_t kMaxSchemaBytes = std::size_t{64} << 20;

// Reads a whole file, or standard input for "-", into out. True does not mean the text is of an
// acceptable length: cmd_create tests that itself.
bool read_file(const std::string& path, std::string& out, std::string& err) {
    int fd = path == "-" ? 0 : dos_open(path, O_RDONLY);
    if (fd < 0 || !read_all(fd, out, kMaxSchemaBytes)) {
        // The message is built before the close below, since closing may change errno.
        err = "cannot read " + path + ": " + std::strerror(errno);
        // Above 0 leaves out both a failed open (-1) and standard input (0), which was not opened
        // here and is not closed here.
        if (fd > 0)
            dos_close(fd);
        return false;
    }
    if (fd > 0)
        dos_close(fd);
    return true;
}

int cmd_create(std::string name, const std::string& schema_path, bool force) {
    // The name is tested before the schema is read, so a bad name is reported without first
    // waiting for standard input. A result other than 0 is already the exit code.
    if (int rc = toldb_bad_name(name, true); rc != 0)
        return rc;
    std::string text, err;
    if (!read_file(schema_path, text, err))
        return complain(kExitFile, err);
    // Catches the input that read_all cut off, which would otherwise be parsed as if it were
    // whole. Exactly 64 MiB still passes; the shift by 20 turns the byte count back into the 64 of
    // the message.
    if (text.size() > kMaxSchemaBytes)
        return complain(kExitBad, schema_path + ": longer than any schema (" + std::to_string(kMaxSchemaBytes >> 20) +
                                      " MiB at most)");
    return toldb_create_text(name, text, schema_path, force, true);
}

}   // namespace

int toldb_create_text(const std::string& name, const std::string& text, const std::string& label, bool force,
                      bool hint_force) {
    std::string err;
    schema::Dict d;
    // check runs only on a Dict that parse filled completely; whichever of the two fails has left
    // its message in err.
    if (!schema::parse(text, d, err) || !schema::check(d, err))
        return complain(kExitBad, label + ": " + err);
    if (!force) {
        // For STAFF this tests STAFF, STAFF.d and STAFF.i, and the first one found is reported.
        // The index name counts even when this schema makes no index, so a leftover STAFF.i also
        // stops the work.
        for (const std::string& p : {name, name + ".d", name + ".i"})
            if (dos_exists(p) == 0)
                return complain(kExitFile, p + " already exists" + (hint_force ? " (-f replaces it)" : ""));
    }
    if (!schema::create_files(name, d, err))
        return complain(kExitFile, err);
    return kExitOk;
}

// A dictionary is a regular file (a FIFO or device would block or never
// end), and no longer than the longest the format describes: reading stops
// one byte past it.
bool toldb_read_dict(const std::string& path, std::string& out, std::string& err) {
    int fd = dos_open_file(path, O_RDONLY);
    // The descriptor is tested first, so a failed open is never read from. True may also mean a
    // file over the limit, which toldb_load_dict sorts out by size.
    bool ok = fd >= 0 && read_all(fd, out, schema::kMaxDictBytes);
    // EINVAL is worded as "not a regular file" only when the open failed; the same errno from a
    // read keeps its ordinary text. The message is made before the close below can change errno.
    if (!ok)
        err = "cannot read " + path + ": " + (fd < 0 && errno == EINVAL ? "not a regular file" : std::strerror(errno));
    // Unlike in read_file, descriptor 0 is closed as well, because the descriptor here always
    // comes from this function's own open.
    if (fd >= 0)
        dos_close(fd);
    return ok;
}

// Reads and decodes NAME.d into d, reporting any failure itself, so a caller only passes the code
// on. An unreadable file gives kExitFile; one that is too long or damaged gives kExitBad.
int toldb_load_dict(const std::string& name, schema::Dict& d) {
    std::string bytes, err;
    if (!toldb_read_dict(name + ".d", bytes, err))
        return complain(kExitFile, err);
    // Must come before decode, since read_all reports success for a file it stopped reading. The
    // limit works out as 4 + 65535 + 32767 * 34 + 32768 * 18 = 1769441 bytes, and a file of
    // exactly that length passes.
    if (bytes.size() > schema::kMaxDictBytes)
        return complain(kExitBad, name + ".d: longer than any dictionary (" + std::to_string(schema::kMaxDictBytes) +
                                      " bytes at most)");
    if (!schema::decode(bytes, d, err))
        return complain(kExitBad, name + ".d: " + err);
    return kExitOk;
}

namespace {

// A dictionary that cannot be decoded ends here with nothing on standard output. One that decodes
// but fails check is still printed, and the exit code stays kExitOk.
int cmd_info(const std::string& name) {
    schema::Dict d;
    if (int rc = toldb_load_dict(name, d); rc != kExitOk)
        return rc;
    std::string err;
    std::string out = schema::format(d);
    // The remark starts with "#", so the schema reader skips it and the output remains valid
    // schema text.
    if (!schema::check(d, err))
        out += "# the engine refuses this dictionary: " + err + "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    // The exit code rests on the state of standard output, not on fwrite's count.
    return toldb_output_ok() ? kExitOk : kExitFile;
}

int toldb_create(const std::vector<std::string>& args) {
    static constexpr CliOption kOptions[] = {{"force", 'f', false}};
    CliArgs a;
    if (!cli_parse("create", kCreateUsage, args, kOptions, a))
        return kExitUsage;
    // Help is answered before the operands are counted, so "toldb create --help" works without
    // NAME and SCHEMA.
    if (a.help)
        return toldb_help((std::string(kCreateHead) + kCreateText + '\n' + kSchemaHelp + '\n' + kCreateExit).c_str());
    if (a.operands.size() != 2)
        return cli_usage_error("create", kCreateUsage,
                               a.operands.size() < 2 ? "NAME and SCHEMA wanted" : "too many operands");
    // The letter must be the one given in kOptions above.
    return cmd_create(a.operands[0], a.operands[1], a.has('f'));
}

int toldb_info(const std::vector<std::string>& args) {
    CliArgs a;
    if (!cli_parse("info", kInfoUsage, args, {}, a))
        return kExitUsage;
    if (a.help)
        return toldb_help(kInfoHelp);
    if (a.operands.size() != 1)
        return cli_usage_error("info", kInfoUsage, a.operands.empty() ? "NAME wanted" : "too many operands");
    // A refused name ends the command before any file is opened; the result is the exit code.
    if (int rc = toldb_bad_name(a.operands[0], false); rc != 0)
        return rc;
    return cmd_info(a.operands[0]);
}

// Ties a subcommand's spelling to its handler. run gets the words after the subcommand, without
// the subcommand itself, and its result becomes the exit code of the process.
struct Subcommand {
    const char* name;
    int (*run)(const std::vector<std::string>& args);
};

// main searches this table both to run a subcommand and to suggest one, so a new row serves both.
// The help texts are separate and need their own line.
constexpr Subcommand kSubcommands[] = {
    {"create", toldb_create},
    {"info", toldb_info},
    {"stat", toldb_stat},
    {"dump", toldb_dump},
    {"load", toldb_load},
    {"check", toldb_check},
    {"reindex", toldb_reindex},
    {"lock-init", toldb_lock_init},
    {"lock-status", toldb_lock_status},
    {"lock-clear", toldb_lock_clear},
    {"delete", toldb_delete},
    {"update", toldb_update},
    {"backup", toldb_backup},
    {"restore", toldb_restore},
};

}   // namespace

int main(int argc, char** argv) {
    // Startup and the signal setup come before the arguments are looked at, so both are in place
    // before a handler can open a database.
    dos_startup();
    // A stop gives back the counts this process recorded in lock files, as
    // tolstart's does; it ends by the signal all the same. SIGPIPE too:
    // `toldb dump | head` must not leave its open counted.
    lock_give_back_on_signals({SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE});
    std::vector<std::string> args(argv + 1, argv + argc);
    // Without arguments the usage goes to standard error with the code for a bad command line; a
    // request for help is handled below by toldb_help instead.
    if (args.empty()) {
        std::fputs(kUsage, stderr);
        return kExitUsage;
    }
    const std::string& first = args[0];
    // Only the first word is looked at here. In "toldb info --help" the first word is info, so
    // that handler prints its own help.
    if (first == "--help" || first == "-h")
        return toldb_help((std::string(kUsage) + kHelp + kCreateText + '\n' + kSchemaHelp + '\n' + kExitHelp).c_str());
    // The version is joined to the text around it by the compiler, so TOLVANE_VERSION must be a
    // string literal.
    if (first == "--version" || first == "-V")
        return toldb_help("toldb (TOLVANE installation kit) " TOLVANE_VERSION "\n");
    // Has to follow the help and version tests, which it would otherwise refuse. A lone "-" ends
    // here too, while an empty first argument goes on and is reported as an unknown subcommand.
    if (!first.empty() && first[0] == '-') {
        std::fprintf(stderr, "toldb: unknown option '%s'; options follow the subcommand (toldb --help lists them)\n",
                     shown_arg(first).c_str());
        return kExitUsage;
    }
    // The match is exact, case included: "toldb info STAFF" calls toldb_info with the single word
    // STAFF.
    for (const Subcommand& sub : kSubcommands)
        if (first == sub.name)
            return sub.run({args.begin() + 1, args.end()});
    // A subcommand typed in another case is named as it is spelt.
    std::string hint;
    // Reached only when no name matched exactly. "INFO" yields the hint "; did you mean 'info'?"
    // but runs nothing; without a match hint stays empty and adds nothing to the message.
    for (const Subcommand& sub : kSubcommands)
        if (strcasecmp(first.c_str(), sub.name) == 0)
            hint = std::string("; did you mean '") + sub.name + "'?";
    std::fprintf(stderr, "toldb: unknown subcommand '%s'%s (toldb --help lists them)\n", shown_arg(first).c_str(),
                 hint.c_str());
    return kExitUsage;
}
