#include "setup/users.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "db/db.h"
#include "dos/dos.h"
#include "dos/le.h"
#include "setup/dbcall.h"
#include "setup/run.h"
#include "setup/setuptext.h"

namespace {

constexpr const char* kPathFileName = "TOLNPATH";

// The two databases and their record buffers, for the rest of the run.
struct UserFiles {
    std::unique_ptr<ItemFile> name;
    std::unique_ptr<ItemFile> path;
    std::unique_ptr<unsigned char[]> name_record;
    std::unique_ptr<unsigned char[]> path_record;
};
UserFiles g_files;

// Closes what is open and frees both files: a file given up gives its open
// count and lock context back first.
void give_up_files() {
    if (g_files.path) dbcall('c', *g_files.path, 0);
    if (g_files.name) dbcall('c', *g_files.name, 0);
    run_set_files(nullptr, nullptr);
    g_files = UserFiles{};
}

}  // namespace

bool open_user_files(const DomainNames& names, std::string_view dir, int& next_user) {
    g_files.name = item_file_new(names.domain, dir);
    g_files.path = item_file_new(kPathFileName, dir);
    g_files.name_record.reset(new (std::nothrow) unsigned char[kNameRecordSize]());
    g_files.path_record.reset(new (std::nothrow) unsigned char[kPathRecordSize]());
    if (!g_files.name || !g_files.path || !g_files.name_record || !g_files.path_record) {
        g_files = UserFiles{};
        dos_out("Unable to find space for record\n");
        end_run(1);
    }
    ItemFile& name = *g_files.name;
    ItemFile& path = *g_files.path;
    name.record = {g_files.name_record.get(), kNameRecordSize};
    path.record = {g_files.path_record.get(), kPathRecordSize};
    run_set_files(&name, &path);
    const std::string prefix(dir);

    int status = dbcall('o', name, kOpenShared);
    check_stop();
    if (status != 0) {
        dos_printf("Unable to open Name file %s%s %d \n", prefix.c_str(), names.domain, status);
        give_up_files();
        return false;
    }
    status = dbcall('o', path, kOpenShared);
    check_stop();
    if (status != 0) {
        dos_printf("Unable to open Pathway file %s%s %d \n", prefix.c_str(), kPathFileName, status);
        give_up_files();
        return false;
    }
    // The last record in key-0 order holds the highest user number. Only
    // the engine's "empty index" means there is none; any other failure
    // would restart the numbers and repeat some.
    status = dbcall('e', name, kItemNoLock);
    check_stop();
    if (status == 0) {
        next_user = get_le16s(name.record.data() + kNameUserNo) + 1;
    } else if (status == kDbEmptyIndex) {
        next_user = kFirstUserNumber;
    } else {
        dos_printf("Unable to open Name file %s%s %d \n", prefix.c_str(), names.domain, status);
        give_up_files();
        return false;
    }
    std::memset(name.record.data(), 0, name.record.size());
    return true;
}

std::vector<std::string> user_file_names() {
    std::vector<std::string> names;
    for (const ItemFile* f : {g_files.name.get(), g_files.path.get()}) {
        if (f == nullptr) continue;
        for (const char* ext : {"", ".d", ".i", ".TOL"}) names.push_back(f->dir + f->name + ext);
        names.push_back(f->dir + "TOLVANE.LOK");
    }
    return names;
}

bool id_in_use(const DomainNames& names, std::string_view id) {
    ItemFile& name = *g_files.name;
    unsigned char* rec = name.record.data();
    copy_field(rec + kNameDomain, names.domain, kNameWidth);
    copy_field(rec + kNameWorkgroup, names.workgroup, kNameWidth);
    copy_field(rec + kNameId, id, kNameWidth);
    name.key = kNameKeyDomainId;
    dbcall('s', name, 0);
    check_stop();
    int status = dbcall('p', name, kItemNoLock);
    check_stop();
    if (status != 0) return false;
    return field_text(rec + kNameDomain, kNameWidth + 1) == names.domain &&
           field_text(rec + kNameWorkgroup, kNameWidth + 1) == names.workgroup &&
           field_text(rec + kNameId, kNameWidth + 1) == id;
}

int add_user(int user_number, std::string_view id, std::string_view user_name, const DomainNames& names) {
    const std::string id_text(id);
    const std::string name_text(user_name);

    // The whole buffer: after id_in_use it still holds the record found.
    ItemFile& name = *g_files.name;
    unsigned char* rec = name.record.data();
    std::memset(rec, 0, name.record.size());
    put_le16(rec + kNameUserNo, static_cast<std::uint16_t>(user_number));
    rec[kNameKind] = 'U';
    rec[kNameState] = 'z';
    copy_field(rec + kNameDomain, names.domain, kNameWidth);
    copy_field(rec + kNameWorkgroup, names.workgroup, kNameWidth);
    copy_field(rec + kNameId, id, kNameWidth);
    copy_field(rec + kNameMailId, id, kNameMailIdWidth);
    copy_field(rec + kNameUserName, user_name, kNameUserNameWidth);
    std::memset(rec + kNameRights, 1, kNameRightsCount);
    rec[kNameFlag88] = 1;
    rec[kNameFlag96] = 1;
    int status = dbcall('w', name, 0);
    check_stop();
    if (status != 0) {
        dos_printf("Unable to write %s (%s) \n", name_text.c_str(), id_text.c_str());
        return status;
    }

    ItemFile& path = *g_files.path;
    unsigned char* prec = path.record.data();
    std::memset(prec, 0, path.record.size());
    put_le16(prec + kPathUserNo, static_cast<std::uint16_t>(user_number));
    prec[kPathKind] = 'P';
    copy_field(prec + kPathDataDir, "TOLDATA\\" + id_text, kPathDataDirWidth);
    if (dbcall('w', path, 0) != 0) dos_printf("Unable to write %s (%s) \n", name_text.c_str(), id_text.c_str());
    check_stop();
    return 0;
}
