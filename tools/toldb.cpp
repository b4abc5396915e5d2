// toldb: creates a database from a schema and prints a database's
// dictionary as a schema.
#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "dos/dos.h"
#include "tools/schema.h"
#include "tools/toldb_access.h"
#include "tools/toldb_records.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitBad = 1;     // bad schema or damaged dictionary
constexpr int kExitUsage = 2;
constexpr int kExitFile = 3;    // a file cannot be read or written

constexpr char kUsage[] =
    "usage: toldb create [-f] NAME SCHEMA   make database NAME from a schema file (- for standard input)\n"
    "       toldb info NAME                 print the dictionary of database NAME as a schema\n"
    "       toldb dump NAME [--key K]       print the records as JSON lines\n"
    "       toldb load [--exclusive] NAME [FILE|-]  insert records from JSON lines\n"
    "       toldb check [--wait S] NAME     verify the database's files\n"
    "       toldb reindex NAME              rebuild the indexes from the data file\n"
    "       toldb lock-init DIR NAME...     write the lock file of directory DIR\n"
    "       toldb lock-status DIR           show the lock file of directory DIR\n"
    "       toldb create|info|dump|load|check|reindex|lock-init|lock-status --help\n"
    "       toldb --help\n";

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

constexpr char kHelp[] =
    "\n"
    "create writes the dictionary NAME.d, an empty data file NAME and, when the\n"
    "database has an index (org indexed, or keys above 0), the empty index NAME.i.\n"
    "It does not replace an existing database unless -f is given.\n"
    "info ends with a comment when the engine would refuse the dictionary.\n"
    "\n"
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
    "  key K PART...       key K's fields, by name or number\n"
    "\n"
    "Exit codes: 0 done, 1 bad schema or dictionary, 2 bad command line,\n"
    "3 a file cannot be read or written.\n";

int complain(int code, const std::string& msg) {
    std::fprintf(stderr, "toldb: %s\n", msg.c_str());
    return code;
}

// Reads to the end with plain reads, so a pipe or FIFO named as the
// schema works as well as a file.
bool read_all(int fd, std::string& out, std::size_t limit = SIZE_MAX) {
    char buf[8192];
    while (out.size() <= limit) {
        ssize_t r = dos_read(fd, buf, sizeof buf);
        if (r < 0)
            return false;
        if (r == 0)
            return true;
        out.append(buf, static_cast<std::size_t>(r));
    }
    return true;
}

// Far more than the schema of the largest dictionary (32767 fields of a
// line each); an input that never ends (a device) stops here.
constexpr std::size_t kMaxSchemaBytes = std::size_t{64} << 20;

bool read_file(const std::string& path, std::string& out, std::string& err) {
    int fd = path == "-" ? 0 : dos_open(path, O_RDONLY);
    if (fd < 0 || !read_all(fd, out, kMaxSchemaBytes)) {
        err = "cannot read " + path + ": " + std::strerror(errno);
        if (fd > 0)
            dos_close(fd);
        return false;
    }
    if (fd > 0)
        dos_close(fd);
    return true;
}

int cmd_create(const std::string& name, const std::string& schema_path, bool force) {
    if (int rc = toldb_bad_name(name, true); rc != 0)
        return rc;
    std::string text, err;
    if (!read_file(schema_path, text, err))
        return complain(kExitFile, err);
    if (text.size() > kMaxSchemaBytes)
        return complain(kExitBad, schema_path + ": longer than any schema (" +
                                      std::to_string(kMaxSchemaBytes >> 20) + " MiB at most)");
    schema::Dict d;
    if (!schema::parse(text, d, err) || !schema::check(d, err))
        return complain(kExitBad, schema_path + ": " + err);
    if (!force) {
        for (const std::string& p : {name, name + ".d", name + ".i"})
            if (dos_exists(p) == 0)
                return complain(kExitFile, p + " already exists (-f replaces it)");
    }
    if (!schema::create_files(name, d, err))
        return complain(kExitFile, err);
    return kExitOk;
}

// A dictionary is a regular file (a FIFO or device would block or never
// end), and no longer than the longest the format describes: reading stops
// one byte past it.
bool read_dict(const std::string& path, std::string& out, std::string& err) {
    int fd = dos_open_file(path, O_RDONLY);
    bool ok = fd >= 0 && read_all(fd, out, schema::kMaxDictBytes);
    if (!ok)
        err = "cannot read " + path + ": " + (fd < 0 && errno == EINVAL ? "not a regular file" : std::strerror(errno));
    if (fd >= 0)
        dos_close(fd);
    return ok;
}

int cmd_info(const std::string& name) {
    std::string bytes, err;
    if (!read_dict(name + ".d", bytes, err))
        return complain(kExitFile, err);
    if (bytes.size() > schema::kMaxDictBytes)
        return complain(kExitBad, name + ".d: longer than any dictionary (" + std::to_string(schema::kMaxDictBytes) +
                                      " bytes at most)");
    schema::Dict d;
    if (!schema::decode(bytes, d, err))
        return complain(kExitBad, name + ".d: " + err);
    std::string out = schema::format(d);
    if (!schema::check(d, err))
        out += "# the engine refuses this dictionary: " + err + "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    return toldb_output_ok() ? kExitOk : kExitFile;
}

}  // namespace

int main(int argc, char** argv) {
    dos_startup();
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        return toldb_help((std::string(kUsage) + kHelp).c_str());
    }
    if (!args.empty() && args[0] == "dump")
        return toldb_dump({args.begin() + 1, args.end()});
    if (!args.empty() && args[0] == "load")
        return toldb_load({args.begin() + 1, args.end()});
    if (!args.empty() && args[0] == "check")
        return toldb_check({args.begin() + 1, args.end()});
    if (!args.empty() && args[0] == "reindex")
        return toldb_reindex({args.begin() + 1, args.end()});
    if (!args.empty() && args[0] == "lock-init")
        return toldb_lock_init({args.begin() + 1, args.end()});
    if (!args.empty() && args[0] == "lock-status")
        return toldb_lock_status({args.begin() + 1, args.end()});
    if (args.size() == 2 && args[1] == "--help" && (args[0] == "create" || args[0] == "info")) {
        return toldb_help(args[0] == "info" ? kInfoHelp : (std::string(kCreateUsage) + kHelp).c_str());
    }
    if (!args.empty() && args[0] == "create") {
        bool force = args.size() > 1 && args[1] == "-f";
        if (args.size() == (force ? 4u : 3u))
            return cmd_create(args[force ? 2 : 1], args[force ? 3 : 2], force);
    } else if (args.size() == 2 && args[0] == "info") {
        if (int rc = toldb_bad_name(args[1], false); rc != 0)
            return rc;
        return cmd_info(args[1]);
    }
    std::fputs(kUsage, stderr);
    return kExitUsage;
}
