// What the record subcommands of toldb share: engine failures, names and
// linked files.
#include "tools/toldb_records.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "dos/dos.h"
#include "tools/toldb_cli.h"

std::string engine_error(const std::string& name) {
    const int sys = errno;
    const int code = dberr.code;
    const int value = dberr.value;
    const int opno = dberr.opno;
    const std::string object(dberr.object, strnlen(dberr.object, sizeof dberr.object));
    derror();
    // The system's reason: carried as the value by the open and dictionary
    // errors, left in errno by a failed transfer.
    int reason = 0;
    if (code == kDbNoFile || code == kDbNoCreate || code == kDbIndexInit || code == kDbDictRead)
        reason = value > 0 ? value : 0;
    else if (code == kDbShortIo || code == kDbIndexUpdate)
        reason = sys;
    std::string text = "error " + std::to_string(code);
    if (code == kDbBadDict)
        return text + ": the dictionary " + name + ".d is damaged; toldb check " + shell_path(name) + " says how";
    if (const char* words = dberrwords(code); words != nullptr)
        text += std::string(", ") + words;
    if (reason == 0)
        return text;
    // Which file, when it is not the data file: the dictionary loader's
    // errors name the database, the index file's its path (cut to the
    // error record's 40 bytes).
    std::string file = object;
    if (opno == kOpDtOpen)
        file = name + ".d";
    else if (object.size() > name.size() && (name + ".i").compare(0, object.size(), object) == 0)
        file = name + ".i";
    if (!file.empty() && file != name)
        text += ": " + file;
    // The engine's open refuses what is not a regular file with EINVAL.
    return text + ": " + (code == kDbNoFile && reason == EINVAL ? "not a regular file" : std::strerror(reason));
}

int engine_failure(const std::string& name, const char* what, int status) {
    const std::string text = engine_error(name);
    std::fprintf(stderr, "toldb: %s: %s (%s)\n", name.c_str(), what, text.c_str());
    return status;
}

int refuse_linked_files(const std::string& name) {
    const char *a, *b;
    if (!dsamefiles(name.c_str(), a, b))
        return kExitOk;
    std::fprintf(stderr, "toldb: %s: %s%s and %s%s are one file; a database needs three\n", name.c_str(), name.c_str(),
                 a, name.c_str(), b);
    return kExitUsage;
}

bool toldb_output_ok() { return std::fflush(stdout) == 0 && std::ferror(stdout) == 0; }

int toldb_help(const char* text) {
    std::fputs(text, stdout);
    return toldb_output_ok() ? kExitOk : kExitFile;
}

int toldb_bad_name(std::string& name, bool creating) {
    if (name.empty() || name[0] == '-' || name.back() == '/' || name.back() == '\\' ||
        (name.size() == 2 && name[1] == ':')) {
        std::fprintf(stderr, "toldb: '%s' is no database name\n", name.c_str());
        return kExitUsage;
    }
    if (drive_unmapped(name))
        return kExitUsage;
    // One of the database's files named for it (HARBOR.d, HARBOR.i, as a
    // shell completes them) stands for the database, unless it is itself
    // one (HARBOR.d.d is there).
    const std::size_t n = name.size();
    if (!creating && n > 2 && name[n - 2] == '.' && std::strchr("dDiI", name[n - 1]) != nullptr &&
        std::strchr("/\\:", name[n - 3]) == nullptr && dos_exists(name + ".d") != 0 &&
        dos_exists(name.substr(0, n - 2) + ".d") == 0)
        name.resize(n - 2);
    unsigned attr = 0;
    if (creating && dos_get_attributes(name, attr) == 0 && (attr & kDosAttrDirectory) != 0) {
        std::fprintf(stderr, "toldb: %s is a directory\n", name.c_str());
        return kExitFile;
    }
    return kExitOk;
}

std::string shown_arg(const std::string& arg, bool escape_backslash) {
    std::string out;
    for (unsigned char ch : arg) {
        if (ch >= 0x20 && ch < 0x7f && !(escape_backslash && ch == '\\')) {
            out += static_cast<char>(ch);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", ch);
            out += hex;
        }
    }
    return out;
}

std::string key_numbers(const DbDict& d) {
    const int first = d.org == kOrgIndexed ? 0 : 1;
    if (d.nkeys < first)
        return "it has no keys";
    return d.nkeys == first ? "its key: " + std::to_string(first)
                            : "its keys: " + std::to_string(first) + " to " + std::to_string(d.nkeys);
}
