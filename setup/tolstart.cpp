// tolstart, the user setup program: adds users to an installed mail system.
//
//   tolstart SOURCE SYSTEM      e.g. tolstart A: C:
//
// SOURCE holds the operator screens, SYSTEM holds MAIL.BOX, which names the
// directory of the domain's user databases. For each new user (ID, then
// name) a Name-file and a Pathway-file record are stored; after the last one
// TOLSTDRV.BAT is written into the current directory.
//
// Exit codes: 0 TOLSTDRV.BAT written; 1 no user added, a screen missing or
// no memory; 2 the databases cannot be opened (or need repair), or standard
// input ended; 9 bad arguments, no workgroup in MAIL.BOX, TOLSTDRV.BAT not
// written.
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "access/dbcall.h"
#include "access/lock.h"
#include "dos/dos.h"
#include "setup/batch.h"
#include "setup/mailbox.h"
#include "setup/newusers.h"
#include "setup/run.h"
#include "setup/screens.h"
#include "setup/setuptext.h"
#include "setup/users.h"

namespace {

constexpr int kMaxNewUsers = 501;

// Why the input ended, when not at an empty ID.
constexpr const char* kTablesFull =
    "501 users have been added, the most one run adds: run the setup again for more. \n";
constexpr const char* kNumbersUsed =
    "User number 32767, the highest there is, has been given: no more users can be added. \n";

// The new-user tables: the IDs and names added in this run, in order.
NewUser g_new_users[kMaxNewUsers];

// Reads IDs until one may be added: false when the operator gives an empty
// one. Refused IDs are asked again with the screen that says why. The first
// question is `first` (TOLSTRIU.TXT when the ID typed before was stored by
// another process meanwhile).
bool read_new_id(const std::string& source, const DomainNames& names, std::string& id, const char* first) {
    id = read_entry(screen_path(first, source), kIdWidth);
    for (;;) {
        if (id.empty())
            return false;
        upcase(id);
        if (id_refused(id)) {
            id = read_entry(screen_path("TOLSTRIX.TXT", source), kIdWidth);
        } else if (id_in_use(names, id)) {
            id = read_entry(screen_path("TOLSTRIU.TXT", source), kIdWidth);
        } else {
            return true;
        }
    }
}

// A domain names the Name file: a name that a DOS file name cannot be, or
// the Pathway file's, would make the two databases one, or a path.
bool domain_refused(const DomainNames& names) {
    std::string domain = names.domain;
    upcase(domain);
    return id_refused(domain) || domain == "TOLNPATH";
}

void tell_wait(const ItemFile& f, const char* what) {
    std::fprintf(stderr, "tolstart: waiting for the %s of %s%s in %s%s (another process is changing it)\n", what,
                 f.dir.c_str(), f.name.c_str(), f.dir.c_str(), kLockFileName);
    std::fflush(stderr);
}

}   // namespace

int main(int argc, char** argv) {
    run_start();
    lock_set_wait_notice(tell_wait, stop_pending);
    if (argc < 3) {
        dos_out("Usage: tolstart [source floppy] [TOLVANE system portion drive] \n");
        dos_out("                with colons (:). \n");
        end_run(9);
    }
    const std::string source = argv[1];
    const std::string system = argv[2];

    std::string mail_path;
    std::string alt_path;
    DomainNames names;
    if (!read_mail_box(system, mail_path, alt_path, names)) {
        dos_out("Unable to determine Mail Box path \n");
        end_run(9);
    }
    dir_prefix(alt_path);
    dir_prefix(mail_path);

    int next_user = 0;
    if (domain_refused(names) ||
        (!open_user_files(names, mail_path, next_user) && !open_user_files(names, alt_path, next_user))) {
        dos_printf("Unable to open Domain file: %s \n", names.domain);
        end_run(2);
    }
    load_banner(screen_path("TOLHEAD.TXT", source));

    // The loop also ends, as after an empty ID, when the tables are full or
    // the next user number would not fit in 16 bits, saying why; nothing
    // entered before is lost.
    int count = 0;
    std::string id;
    std::string note;
    const char* first_screen = "TOLSTRID.TXT";
    for (;;) {
        if (count >= kMaxNewUsers) {
            note = kTablesFull;
            break;
        }
        if (next_user > kMaxUserNumber) {
            note = kNumbersUsed;
            break;
        }
        if (!read_new_id(source, names, id, first_screen))
            break;
        first_screen = "TOLSTRID.TXT";
        NewUser& user = g_new_users[count];
        copy_field(user.id, id, kIdWidth);
        std::string name;
        do {
            name = read_entry(screen_path("TOLSTRNM.TXT", source), kUserNameWidth);
        } while (name.find('^') != std::string::npos);
        copy_field(user.name, name, kUserNameWidth);
        // A record that cannot be stored has been reported; the user stays
        // in the tables and the number stays used. An ID that another
        // process stored since it was typed is asked again, and the name
        // after it.
        StoreResult r = store_new_user(names, user.id, user.name, next_user, note);
        if (r == StoreResult::kIdInUse) {
            first_screen = "TOLSTRIU.TXT";
            continue;
        }
        if (r == StoreResult::kNoNumber)
            note = kNumbersUsed;
        if (r != StoreResult::kStored)
            break;
        run_set_users_added(++count);
    }
    if (count == 0) {
        // Nobody added: the reason (if any) is the last word.
        dos_out(note);
        end_run(note.empty() || note == kNumbersUsed ? 1 : 2);
    }
    // The batch file must not replace a file the run reads.
    std::vector<std::string> keep = user_file_names();
    keep.push_back(system + "MAIL.BOX");
    for (const char* screen :
         {"TOLHEAD.TXT", "TOLSTRID.TXT", "TOLSTRIX.TXT", "TOLSTRIU.TXT", "TOLSTRNM.TXT", "TOLSTWRK.TXT"})
        keep.push_back(screen_path(screen, source));
    write_driver_batch(source, std::span<const NewUser>(g_new_users, static_cast<std::size_t>(count)), keep, note);
}
