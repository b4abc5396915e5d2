#include "setup/users.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "access/dbcall.h"
#include "access/journal.h"
#include "access/lock.h"
#include "db/db.h"
#include "db/verify.h"
#include "dos/dos.h"
#include "dos/le.h"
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
    int journal = -1;   // the add journal's handle
};
UserFiles g_files;

// Closes what is open and frees both files: a file given up gives its open
// count and lock context back first.
void give_up_files() {
    if (g_files.path)
        dbcall_close(*g_files.path);
    if (g_files.name)
        dbcall_close(*g_files.name);
    if (g_files.journal >= 0)
        dos_close(g_files.journal);
    run_set_files(nullptr, nullptr);
    g_files = UserFiles{};
}

// The last user number in key-0 order: true with it, or with
// kFirstUserNumber - 1 for an empty Name file; false (status set) when it
// cannot be read.
bool last_user_number(int& last, int& status) {
    ItemFile& name = *g_files.name;
    name.key = kNameKeyUserNo;
    status = dbcall_select_key(name);
    if (status == 0)
        status = dbcall_find_last(name, kItemNoLock);
    if (status == 0) {
        last = get_le16s(name.record.data() + kNameUserNo);
        return true;
    }
    if (status == kDbEmptyIndex) {
        last = kFirstUserNumber - 1;
        return true;
    }
    return false;
}

bool stored_path_record(int user_number) {
    ItemFile& path = *g_files.path;
    unsigned char* prec = path.record.data();
    std::memset(prec, 0, path.record.size());
    put_le16(prec + kPathUserNo, static_cast<std::uint16_t>(user_number));
    path.key = 0;
    return dbcall_select_key(path) == 0 && dbcall_find_equal(path, kItemNoLock) == 0;
}

int store_path_record(int user_number, const std::string& id) {
    ItemFile& path = *g_files.path;
    unsigned char* prec = path.record.data();
    std::memset(prec, 0, path.record.size());
    put_le16(prec + kPathUserNo, static_cast<std::uint16_t>(user_number));
    prec[kPathKind] = 'P';
    copy_field(prec + kPathDataDir, "TOLDATA\\" + id, kPathDataDirWidth);
    return dbcall_insert(path);
}

// Whether a database whose key 0 is empty has lost its index: its bytes
// an empty index (all zeros, as a file server's crash can leave it) while
// the data file holds records, which no find would reach, and the user
// numbers would start at 100 again. Checked whole, but only when key 0 is
// empty (a new database, or one whose records were all deleted), and under
// the database's write byte, so that no process's change is half made.
bool empty_index_lost(ItemFile& f) {
    const bool held = dbcall_hold_write(f) == 0;
    const bool lost = !db_verify((f.dir + f.name).c_str()).findings.empty();
    if (held)
        dbcall_release_write(f);
    return lost;
}

// True when the Pathway file's key 0 is empty.
bool path_index_empty() {
    ItemFile& path = *g_files.path;
    path.key = 0;
    return dbcall_select_key(path) == 0 && dbcall_find_last(path, kItemNoLock) == kDbEmptyIndex;
}

// The directory of f's database, without its last separator.
std::string directory_of(const ItemFile& f) {
    std::string dir = f.dir;
    if (dir.size() > 1 && (dir.back() == '\\' || dir.back() == '/') && dir[dir.size() - 2] != ':')
        dir.pop_back();
    return dir.empty() ? "." : dir;
}

// What the journal says was stopped, as the repair line names it.
std::string stopped_write(const JournalAdd& add) {
    if (!add.by_tool())
        return "a run was stopped while adding user " + std::to_string(add.user_number) + ", " + add.id;
    const char* sub = add.tool == 'L' ? "load" : add.tool == 'D' ? "delete" : add.tool == 'U' ? "update" : "write";
    return std::string("a toldb ") + sub + " was stopped";
}

// The repair line of one database a stopped add left damaged, in DOS terms
// as the product prints it; and on standard error, at the end of the run,
// the same command as a POSIX shell runs it when pasted: the host path,
// quoted where it needs to be.
// When the open count of f's database holds opens that no live process
// backs (the stopped run's), the reindex would be refused: the repair
// clears them first.
std::string repair_line(const char* what, ItemFile& f, const JournalAdd& add, std::string& shell) {
    const std::string db = f.dir + f.name;
    LockEntryState st;
    const bool stale = lock_entry_state(f, st) && st.counted && st.live >= 0 && st.open_count > st.live;
    const std::string dir = directory_of(f);
    std::string word, dir_word;
    if (dos_shell_path(db, word) && (!stale || dos_shell_path(dir, dir_word)))
        shell +=
            "tolstart: repair from a shell: " +
            (stale ? "toldb lock-clear --no-dos " + dir_word + " && toldb reindex " : std::string("toldb reindex ")) +
            word + "\n";
    return std::string(what) + " file " + db + " needs repair (" + stopped_write(add) + "): " +
           (stale ? "toldb lock-clear --no-dos " + dir + ", then toldb reindex " : std::string("toldb reindex ")) + db +
           " \n";
}

// An open refused (99) because the open count is full says so on standard
// error, at the end of the run: what the count holds, and the way out.
void tell_full_count(const char* what, ItemFile& f) {
    LockEntryState st;
    if (!lock_entry_state(f, st) || !st.counted || st.exclusive_held || st.open_count < kLockOpenCountMax)
        return;
    const std::string dir = directory_of(f);
    std::string word;
    const std::string command = "toldb lock-clear --no-dos " + (dos_shell_path(dir, word) ? word : dir);
    const std::string live =
        st.live < 0 ? "how many of them live cannot be told" : std::to_string(st.live) + " of them live";
    run_tell_at_end("tolstart: the " + std::string(what) + " file " + f.dir + f.name +
                    " cannot be opened: its open count in " + f.dir + kLockFileName + " is at " +
                    std::to_string(kLockOpenCountMax) + ", the most it holds, " + live +
                    " (opens of processes that were killed stay counted); " +
                    (st.live > 0 ? "once its live openers have closed it and" : "once") +
                    " no DOS PC has the databases open, `" + command + "` clears them\n");
}

// A write that a stopped process left under way (an add of a stopped run,
// or a toldb load, delete or update), dealt with by the process that holds
// the Name file's write byte. Both databases are checked whole (only here,
// after a stop: a write in flight may have left a record without its index
// entries, which no find would see, and the last user number would be
// taken again); when sound, the Name record of a stopped add, if it was
// stored, gets its Pathway record if that is missing, and the journal is
// cleared. False with the repair lines in `why` when
// damage was found: the journal stays, so that every process goes on
// refusing until the repair is done.
bool settle_stopped_add(const DomainNames& names, std::string& why) {
    JournalAdd add;
    if (!journal_read(g_files.journal, add))
        return true;
    ItemFile& name = *g_files.name;
    ItemFile& path = *g_files.path;
    // The Pathway file's changes stop too while it is checked.
    const bool path_held = dbcall_hold_write(path) == 0;
    why.clear();
    std::string shell;
    if (!db_verify((name.dir + name.name).c_str()).findings.empty())
        why += repair_line("Name", name, add, shell);
    if (!db_verify((path.dir + path.name).c_str()).findings.empty())
        why += repair_line("Pathway", path, add, shell);
    run_tell_at_end(shell);
    if (why.empty() && add.by_tool()) {
        journal_end(g_files.journal);
    } else if (why.empty()) {
        DomainNames theirs = names;
        copy_field(theirs.workgroup, add.workgroup, kNameWidth);
        unsigned char* rec = name.record.data();
        if (id_in_use(theirs, add.id) && get_le16s(rec + kNameUserNo) == add.user_number &&
            !stored_path_record(add.user_number))
            store_path_record(add.user_number, add.id);
        journal_end(g_files.journal);
    }
    if (path_held)
        dbcall_release_write(path);
    return why.empty();
}

}   // namespace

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

    int status = dbcall_open(name, kOpenShared);
    check_stop();
    if (status != 0) {
        dos_printf("Unable to open Name file %s%s %d \n", prefix.c_str(), names.domain, status);
        if (status == kDbcallInUse)
            tell_full_count("Name", name);
        give_up_files();
        return false;
    }
    status = dbcall_open(path, kOpenShared);
    check_stop();
    if (status != 0) {
        dos_printf("Unable to open Pathway file %s%s %d \n", prefix.c_str(), kPathFileName, status);
        if (status == kDbcallInUse)
            tell_full_count("Pathway", path);
        give_up_files();
        return false;
    }
    g_files.journal = journal_open(prefix, names.domain);
    if (g_files.journal < 0) {
        dos_printf("Unable to open Name file %s%s%s %d \n", prefix.c_str(), names.domain, kJournalSuffix,
                   dos_error_from_errno(errno));
        give_up_files();
        return false;
    }
    // A stopped run's add is settled before anything else is read. An add
    // seen under way without the write byte may be another process's, in
    // flight: only the holder of the byte can tell (no wait at all when
    // nothing is under way).
    JournalAdd seen;
    if (journal_read(g_files.journal, seen)) {
        const bool held = dbcall_hold_write(name) == 0;
        check_stop();
        std::string why;
        const bool settled = !held || settle_stopped_add(names, why);
        if (held)
            dbcall_release_write(name);
        if (!settled) {
            dos_out(why);
            give_up_files();
            end_run(2);
        }
    }
    // The last record in key-0 order holds the highest user number. Only
    // the engine's "empty index" means there is none; any other failure
    // would restart the numbers and repeat some. A find meets another
    // process's change half made now and then (a node split under way):
    // under the write byte it is looked for again before the open fails.
    int last = 0;
    bool found = last_user_number(last, status);
    if (!found && dbcall_hold_write(name) == 0) {
        found = last_user_number(last, status);
        dbcall_release_write(name);
    }
    check_stop();
    if (found && status == kDbEmptyIndex && empty_index_lost(name)) {
        found = false;
        status = kDbIndexLost;
    }
    check_stop();
    if (!found) {
        dos_printf("Unable to open Name file %s%s %d \n", prefix.c_str(), names.domain, status);
        give_up_files();
        return false;
    }
    if (path_index_empty() && empty_index_lost(path)) {
        dos_printf("Unable to open Pathway file %s%s %d \n", prefix.c_str(), kPathFileName, kDbIndexLost);
        give_up_files();
        return false;
    }
    check_stop();
    next_user = last + 1;
    std::memset(name.record.data(), 0, name.record.size());
    return true;
}

std::vector<std::string> user_file_names() {
    std::vector<std::string> names;
    for (const ItemFile* f : {g_files.name.get(), g_files.path.get()}) {
        if (f == nullptr)
            continue;
        for (const char* ext : {"", ".d", ".i", ".TOL", kJournalSuffix})
            names.push_back(f->dir + f->name + ext);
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
    dbcall_select_key(name);
    int status = dbcall_find_from(name, kItemNoLock);
    if (status != 0)
        return false;
    return field_text(rec + kNameDomain, kNameWidth + 1) == names.domain &&
           field_text(rec + kNameWorkgroup, kNameWidth + 1) == names.workgroup &&
           field_text(rec + kNameId, kNameWidth + 1) == id;
}

int add_user(int user_number, std::string_view id, std::string_view user_name, const DomainNames& names,
             bool* path_stored) {
    const std::string id_text(id);
    const std::string name_text(user_name);
    if (path_stored != nullptr)
        *path_stored = false;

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
    int status = dbcall_insert(name);
    if (status != 0) {
        dos_printf("Unable to write %s (%s) \n", name_text.c_str(), id_text.c_str());
        return status;
    }
    if (store_path_record(user_number, id_text) != 0) {
        dos_printf("Unable to write %s (%s) \n", name_text.c_str(), id_text.c_str());
    } else if (path_stored != nullptr) {
        *path_stored = true;
    }
    return 0;
}

StoreResult store_new_user(const DomainNames& names, std::string_view id, std::string_view user_name, int& next_user,
                           std::string& why) {
    ItemFile& name = *g_files.name;
    // Nothing between here and the release ends the run: a stop signal is
    // acted on once the add is whole and the byte given back.
    const bool held = dbcall_hold_write(name) == 0;
    // A wait that a stop signal ended: the run stops before anything is written.
    if (!held)
        check_stop();
    StoreResult result = StoreResult::kStored;
    int number = next_user;
    int last = 0;
    int status = 0;
    if (held && !settle_stopped_add(names, why)) {
        result = StoreResult::kNeedsRepair;
    } else if (id_in_use(names, id)) {
        result = StoreResult::kIdInUse;
    } else {
        // Another process may have stored numbers since this run last did.
        if (last_user_number(last, status) && last + 1 > number)
            number = last + 1;
        if (number > kMaxUserNumber)
            result = StoreResult::kNoNumber;
    }
    if (result == StoreResult::kStored) {
        JournalAdd add{kJournalAdding, 0, number, names.workgroup, std::string(id)};
        journal_begin(g_files.journal, add);
        bool path_stored = false;
        const int name_status = add_user(number, id, user_name, names, &path_stored);
        // A Pathway insert that a stop signal broke off leaves the add under
        // way: the next process to add completes it.
        if (name_status != 0 || path_stored || !stop_pending())
            journal_end(g_files.journal);
        next_user = number + 1;
    }
    // A byte lost while held (the share dropped this PC's locks): what was
    // written under it may have met another PC's writes, and nothing more
    // is.
    if (held && dbcall_release_write(name) != 0)
        end_run_early(2,
                      "the Name file's write lock was lost while it was held (the share dropped this PC's "
                      "locks); check the databases with toldb check");
    check_stop();
    return result;
}
