// Progress lines of the long subcommands (check, reindex, load, backup) on
// standard error, only when it is a terminal and -q was not given: one line
// rewritten in place, a few times a second, with the share of the whole
// where the size is known and the records handled per second. On a
// terminal that cannot erase a line (TERM unset, empty or "dumb": no
// terminfo is read) each line is a line of its own, without escape
// sequences, at most one every 5 seconds.
#pragma once

#include <cstdint>
#include <string>

#include "db/progress.h"

struct ToldbProgress {
    bool on = false;
    std::string label;              // "toldb: NAME: "
    std::string phase;              // the phase shown, "" before the first
    std::int64_t phase_start = 0;   // monotonic ns at the phase's start
    std::int64_t last = -1;         // monotonic ns of the last line, -1 none
    bool shown = false;             // a line stands on the terminal
    bool plain = false;             // lines of their own, no escapes
    std::string pending;            // plain: the latest line not yet printed
    std::string printed;            // plain: the last line printed
    const char* unit = "records";   // what the counts count, in the plural;
                                    // a count of 1 drops its final "s"

    // quiet: -q. On when standard error is a terminal and not quiet.
    ToldbProgress(const std::string& name, bool quiet);
    // Shows "LABEL PHASE 45%, 450000 records, 120000 records/s" (without a
    // share when total is below 1) at the first call of a phase and then at
    // most every 200 ms; plain, at the first call and then at most every
    // 5 s, whatever the phase.
    void update(const char* phase, std::int64_t done, std::int64_t total, std::int64_t records);
    // Ends the line: erased (clear) or kept with a line feed. Plain, clear
    // drops a line not yet printed and keeping prints it.
    void finish(bool clear);
    // The adapter the engine's scans report to.
    DbProgress engine();
};
