// Progress lines of the long subcommands (check, reindex, load) on
// standard error, only when it is a terminal and -q was not given: one line
// rewritten in place, a few times a second, with the share of the whole
// where the size is known and the records handled per second.
#pragma once

#include <cstdint>
#include <string>

#include "db/progress.h"

struct ToldbProgress {
    bool on = false;
    std::string label;           // "toldb: NAME: "
    std::string phase;           // the phase shown, "" before the first
    std::int64_t phase_start = 0;   // monotonic ns at the phase's start
    std::int64_t last = -1;         // monotonic ns of the last line, -1 none
    bool shown = false;             // a line stands on the terminal
    const char* unit = "records";   // what the counts count

    // quiet: -q. On when standard error is a terminal and not quiet.
    ToldbProgress(const std::string& name, bool quiet);
    // Shows "LABEL PHASE: 45%, 120000 records/s" (without a share when
    // total is below 1) at the first call of a phase and then at most every
    // 200 ms.
    void update(const char* phase, std::int64_t done, std::int64_t total, std::int64_t records);
    // Ends the line: erased (clear) or kept with a line feed.
    void finish(bool clear);
    // The adapter the engine's scans report to.
    DbProgress engine();
};
