// toldb driver-batch NAME WORKGROUP ID...: TOLSTDRV.BAT again, as tolstart
// writes it, for users a run stored before it was killed.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "access/driverbatch.h"
#include "access/journal.h"
#include "db/db.h"
#include "tools/records_json.h"
#include "tools/toldb_access.h"
#include "tools/toldb_cli.h"
#include "tools/toldb_records.h"

namespace {

constexpr char kUsage[] = "usage: toldb driver-batch NAME WORKGROUP ID...\n";
constexpr char kHelp[] =
    "usage: toldb driver-batch NAME WORKGROUP ID...\n"
    "\n"
    "Writes TOLSTDRV.BAT into the current directory exactly as tolstart writes\n"
    "it at the end of a run that added the users ID... of workgroup WORKGROUP,\n"
    "in the order given: for the users of a run that was stopped after it had\n"
    "stored them. NAME is the domain's Name file (the database named by the\n"
    "domain, which is NAME's file name in upper case); each user's name is read\n"
    "from its record (key 3: DOMAIN WORKGROUP ID). IDs are taken in upper case,\n"
    "as tolstart takes them. The file is there whole or not at all, as\n"
    "tolstart's; an earlier TOLSTDRV.BAT is replaced.\n"
    "\n"
    "Exit codes: 0 written, 1 an ID is not stored (it is named; nothing is\n"
    "written), 2 bad command line or a Name file that cannot be opened or has\n"
    "no such fields, 3 TOLSTDRV.BAT cannot be made or written.\n";

std::string upper(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The text of field `f` of a data area: up to its first zero byte.
std::string field_text(const DbField& f, const std::vector<unsigned char>& data) {
    const std::size_t at = static_cast<std::size_t>(f.offset);
    const std::size_t len = static_cast<std::size_t>(f.length);
    if (at >= data.size())
        return "";
    const char* p = reinterpret_cast<const char*>(data.data() + at);
    return std::string(p, ::strnlen(p, std::min(len, data.size() - at)));
}

}   // namespace

int toldb_driver_batch(const std::vector<std::string>& args) {
    CliArgs a;
    if (!cli_parse("driver-batch", kUsage, args, {}, a))
        return kExitUsage;
    if (a.help)
        return toldb_help(kHelp);
    if (a.operands.size() < 3)
        return cli_usage_error("driver-batch", kUsage,
                               a.operands.empty()       ? "NAME wanted"
                               : a.operands.size() == 1 ? "WORKGROUP wanted"
                                                        : "ID... wanted");
    std::string& name = a.operands[0];
    const std::string& workgroup = a.operands[1];
    std::vector<std::string> ids;
    for (std::size_t i = 2; i < a.operands.size(); ++i) {
        const std::string id = upper(a.operands[i]);
        if (id.empty() || id.size() > sizeof(NewUser::id) - 1 || id.find('\0') != std::string::npos)
            return cli_usage_error("driver-batch", kUsage,
                                   "an ID has 1 to 8 characters, not '" + shown_arg(a.operands[i]) + "'");
        ids.push_back(id);
    }
    ToldbItem item;
    if (int rc = toldb_open_name(name, "r", kOpenShared, item); rc != kExitOk)
        return rc;
    ItemFile& f = *item.file;
    const DbDict& dict = *f.db->dict;
    const recjson::Reader reader(dict);
    const DbField* fields[4] = {};
    const char* wanted[4] = {"DOMAIN", "WORKGROUP", "ID", "NAME"};
    for (int i = 0; i < 4; ++i) {
        auto it = reader.fields.find(wanted[i]);
        if (it == reader.fields.end()) {
            std::fprintf(stderr, "toldb: %s: no field %s: not a Name file\n", name.c_str(), wanted[i]);
            return kExitUsage;
        }
        fields[i] = &dict.fields[it->second];
    }
    const std::string domain = upper(f.name);
    std::vector<unsigned char> rec(static_cast<std::size_t>(f.db->reclen - f.db->dataoff), 0);
    std::vector<NewUser> users;
    for (const std::string& id : ids) {
        std::fill(rec.begin(), rec.end(), 0);
        std::string err;
        const std::string values[3] = {domain, workgroup, id};
        for (int i = 0; i < 3; ++i)
            if (!recjson::field_from_text(*fields[i], values[i], rec.data(), rec.size(), err)) {
                std::fprintf(stderr, "toldb: %s: %s\n", name.c_str(), err.c_str());
                return kExitUsage;
            }
        f.record = rec;
        f.key = 3;
        int st = dbcall_select_key(f);
        if (st == kDbcallDone)
            st = dbcall_find_from(f, kItemNoLock);
        const bool found = st == kDbcallDone && field_text(*fields[0], rec) == domain &&
                           field_text(*fields[1], rec) == workgroup && field_text(*fields[2], rec) == id;
        if (st != kDbcallDone && st != kDbNotFound && st != kDbEmptyIndex) {
            std::fprintf(stderr, "toldb: %s: the find of %s failed (%s); %s not written\n", name.c_str(), id.c_str(),
                         engine_error(name).c_str(), kBatchName);
            return kExitBad;
        }
        if (!found) {
            std::fprintf(stderr, "toldb: %s: no user %s of workgroup %s (domain %s) is stored; %s not written\n",
                         name.c_str(), id.c_str(), workgroup.c_str(), domain.c_str(), kBatchName);
            return kExitBad;
        }
        NewUser u;
        std::memcpy(u.id, id.data(), id.size());
        const std::string user_name = field_text(*fields[3], rec).substr(0, sizeof u.name - 1);
        std::memcpy(u.name, user_name.data(), user_name.size());
        users.push_back(u);
    }
    // The batch file must not replace the Name file's own files.
    std::vector<std::string> keep;
    for (const char* ext : {"", ".d", ".i", kJournalSuffix})
        keep.push_back(name + ext);
    keep.push_back(lock_path(f.dir));
    switch (write_driver_batch_file(driver_batch_text(users), keep)) {
    case BatchWrite::kWritten:
        return kExitOk;
    case BatchWrite::kCannotOpen:
        std::fprintf(stderr,
                     "toldb: %s cannot be made in the current directory (what is there is no file, or is another "
                     "name of a file of %s, or the directory cannot be written)\n",
                     kBatchName, name.c_str());
        return kExitFile;
    case BatchWrite::kCannotWrite:
        break;
    }
    std::fprintf(stderr, "toldb: %s cannot be written (%s); none is left\n", kBatchName, std::strerror(errno));
    return kExitFile;
}
