// toldb check NAME: runs the database verifier and prints what it finds.
#include <cstdio>
#include <cstdlib>

#include "db/verify.h"
#include "tools/toldb_access.h"
#include "tools/toldb_cli.h"
#include "tools/toldb_progress.h"
#include "tools/toldb_records.h"

namespace {

constexpr char kCheckUsage[] = "usage: toldb check [-q] [--wait SECONDS] NAME\n";
constexpr char kCheckHelp[] =
    "usage: toldb check [-q] [--wait SECONDS] NAME\n"
    "\n"
    "Checks database NAME without changing it: the data file (length, status\n"
    "bytes, the free-record chain, hashed records on their probe sequences),\n"
    "every index (entry order, fill of every node but the root, all leaves at\n"
    "one depth, pointers, the free-block list, blocks reached twice or never)\n"
    "and that each key's entries are exactly the active records' keys.\n"
    "Prints the facts found, then each damage as a line \"damage: ...\". When all\n"
    "of it is the index's (or deleted records off the free-record chain), the\n"
    "closing line names toldb reindex, which repairs it. A dictionary that the\n"
    "engine cannot use is damage too, which no reindex repairs (nothing else is\n"
    "checked then). A NAME.i.new left by an interrupted reindex is named.\n"
    "Where the directory's lock file TOLVANE.LOK lists the database, the check\n"
    "holds the database's write lock, so no process changes the files under it;\n"
    "when another process holds it, the check waits, says so on standard error\n"
    "after a second, and gives up after SECONDS (default 60).\n"
    "A record whose status byte is neither active nor deleted is named by its\n"
    "number; toldb dump --damaged shows its data. On a terminal, standard error\n"
    "shows the progress (-q, --quiet: not).\n"
    "\n"
    "Exit codes: 0 sound, 1 damage found, 2 bad command line, a database\n"
    "that cannot be opened or a write lock that cannot be had, 3 the report\n"
    "cannot be written.\n";

}  // namespace

int toldb_check(const std::vector<std::string>& args) {
    static constexpr CliOption kOptions[] = {{"wait", 'w', true}, {"quiet", 'q', false}};
    CliArgs a;
    if (!cli_parse("check", kCheckUsage, args, kOptions, a))
        return kExitUsage;
    if (a.help)
        return toldb_help(kCheckHelp);
    long wait = 60;
    if (const std::string* w = a.value('w'); w != nullptr && !cli_number(*w, 0, 86400, wait))
        return cli_usage_error("check", kCheckUsage, "--wait takes seconds from 0 to 86400, not '" + shown_arg(*w) + "'");
    if (a.operands.size() != 1)
        return cli_usage_error("check", kCheckUsage, a.operands.empty() ? "NAME wanted" : "too many operands");
    std::string& name = a.operands[0];
    if (int rc = toldb_bad_name(name, false); rc != 0)
        return rc;
    if (int rc = refuse_linked_files(name); rc != 0)
        return rc;
    ToldbWriteHold hold;
    if (!toldb_hold_write(name, static_cast<int>(wait), hold))
        return kExitUsage;
    ToldbProgress progress(shown_arg(name), a.has('q'));
    const DbProgress shown = progress.engine();
    DbVerifyReport r = db_verify(name.c_str(), &shown);
    progress.finish(true);
    if (!r.opened) {
        for (const DbFinding& f : r.findings)
            std::fprintf(stderr, "toldb: cannot check %s: %s\n", name.c_str(), db_finding_text(f, name).c_str());
        return kExitUsage;
    }
    for (const std::string& n : r.notes)
        std::printf("%s\n", n.c_str());
    for (const DbFinding& f : r.findings)
        std::printf("damage: %s\n", db_finding_text(f, name).c_str());
    // The closing line stays last.
    if (r.damaged_records > 0)
        std::printf("%s: %ld records with a damaged status byte; `toldb dump --damaged %s` shows them\n", name.c_str(),
                    r.damaged_records, shell_path(name).c_str());
    if (r.findings.empty())
        std::printf("%s: sound\n", name.c_str());
    else if (r.dictionary_damage)
        std::printf("%s: the dictionary %s.d is damaged; the engine cannot use it, and toldb reindex cannot repair it "
                    "(put back the database's dictionary)\n",
                    name.c_str(), name.c_str());
    else if (r.index_damage_only)
        std::printf("%s: damage found; `toldb reindex %s` repairs it\n", name.c_str(), shell_path(name).c_str());
    else
        std::printf("%s: damage found\n", name.c_str());
    if (!toldb_output_ok())
        return kExitFile;   // the report is lost: neither sound nor damaged
    return r.findings.empty() ? kExitOk : kExitBad;
}
