// toldb reindex NAME: rebuilds every index of a database from its data
// file's active records.
#include <cstdio>

#include "db/reindex.h"
#include "tools/toldb_access.h"
#include "tools/toldb_cli.h"
#include "tools/toldb_progress.h"
#include "tools/toldb_records.h"

namespace {

constexpr char kReindexUsage[] = "usage: toldb reindex [-q] NAME\n";
constexpr char kReindexHelp[] =
    "usage: toldb reindex [-q] NAME\n"
    "\n"
    "Rebuilds every index of database NAME from the active records of its data\n"
    "file, into a new index file NAME.i.new that then replaces NAME.i (the old\n"
    "index stays until the new one is complete). Deleted records missing from\n"
    "the free-record chain are linked onto it; nothing else in the data file\n"
    "changes. Repairs what toldb check reports as the index's damage, for\n"
    "example after a program was killed in the middle of a change, or an index\n"
    "file that is missing or cut short. A dictionary that the engine cannot use\n"
    "is refused before anything is written. Where the directory's lock file\n"
    "TOLVANE.LOK lists the database, reindex has it open exclusively meanwhile,\n"
    "and refuses it while another process has it open. While it runs it holds\n"
    "byte 0 of NAME.i.new locked: a reindex that finds that byte held fails and\n"
    "leaves the file alone; one that finds it free (left by a reindex that was\n"
    "killed) removes the file first.\n"
    "On a terminal, standard error shows the progress (-q, --quiet: not).\n"
    "\n"
    "Exit codes: 0 done, 1 the rebuild failed (NAME.i is as it was), 2 bad\n"
    "command line, a database that cannot be opened or is in use, 3 the\n"
    "report cannot be written (the index is rebuilt).\n";

}   // namespace

int toldb_reindex(const std::vector<std::string>& args) {
    static constexpr CliOption kOptions[] = {{"quiet", 'q', false}};
    CliArgs a;
    if (!cli_parse("reindex", kReindexUsage, args, kOptions, a))
        return kExitUsage;
    if (a.help)
        return toldb_help(kReindexHelp);
    if (a.operands.size() != 1)
        return cli_usage_error("reindex", kReindexUsage, a.operands.empty() ? "NAME wanted" : "too many operands");
    std::string& name = a.operands[0];
    if (int rc = toldb_bad_name(name, false); rc != 0)
        return rc;
    if (int rc = refuse_linked_files(name); rc != 0)
        return rc;
    // Nobody else may have the database open while its index is replaced.
    // An index file that is missing or cut short is what the rebuild mends:
    // the open lets it be (and makes none).
    ToldbItem item;
    const bool opened = toldb_open(name, "u", kOpenExclusive, item, DbOpenOptions{.keep_lost_index = true});
    derror();   // the key the open could not select without an index
    if (!opened)
        return kExitUsage;
    ToldbProgress progress(shown_arg(name), a.has('q'));
    const DbProgress shown = progress.engine();
    DbReindexResult r = db_reindex(name.c_str(), &shown);
    progress.finish(true);
    if (!r.ok) {
        std::fprintf(stderr, "toldb: cannot reindex %s: %s\n", name.c_str(), r.error.c_str());
        return r.opened ? kExitBad : kExitUsage;
    }
    std::printf("%s: %ld active records, %ld index entries\n", name.c_str(), r.records, r.entries);
    if (r.cleared > 0)
        std::printf("%s: %ld deleted or empty records cleared of leftover data\n", name.c_str(), r.cleared);
    if (r.relinked > 0)
        std::printf("%s: %ld deleted records linked onto the free-record chain\n", name.c_str(), r.relinked);
    if (r.chain_damaged)
        std::printf("%s: the free-record chain is damaged and was left as it is (see toldb check)\n", name.c_str());
    // The index is rebuilt: a report that cannot be written is no failed rebuild.
    return toldb_output_ok() ? kExitOk : kExitFile;
}
