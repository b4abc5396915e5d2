// Progress lines on a terminal (see toldb_progress.h).
#include "tools/toldb_progress.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

constexpr std::int64_t kEveryNs = 200'000'000;
constexpr std::int64_t kPlainEveryNs = 5'000'000'000;

std::int64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void report(void* ctx, const char* phase, std::int64_t done, std::int64_t total, std::int64_t records) {
    static_cast<ToldbProgress*>(ctx)->update(phase, done, total, records);
}

// A terminal that cannot move back over a line: without terminfo, TERM's
// value is all there is to go by.
bool plain_terminal() {
    const char* term = std::getenv("TERM");
    return term == nullptr || *term == '\0' || std::strcmp(term, "dumb") == 0;
}

}   // namespace

ToldbProgress::ToldbProgress(const std::string& name, bool quiet)
    : on(!quiet && ::isatty(2) == 1), label("toldb: " + name + ": "), plain(on && plain_terminal()) {}

void ToldbProgress::update(const char* phase, std::int64_t done, std::int64_t total, std::int64_t records) {
    if (!on)
        return;
    const std::int64_t t = now_ns();
    const bool new_phase = phase != this->phase;
    if (new_phase) {
        this->phase = phase;
        phase_start = t;
    }
    const bool due = last < 0 || t - last >= (plain ? kPlainEveryNs : kEveryNs);
    if (!plain && !due && !new_phase)
        return;
    std::string line = label + phase;
    if (total > 0) {
        const std::int64_t share = done >= total ? 100 : done * 100 / total;
        line += " " + std::to_string(share) + "%";
    }
    std::string_view counted = unit;
    if (records == 1 && counted.ends_with('s'))
        counted.remove_suffix(1);
    line += ", " + std::to_string(records) + " ";
    line += counted;
    const std::int64_t elapsed = t - phase_start;
    if (elapsed >= kEveryNs)
        line += ", " + std::to_string(records * 1'000'000'000 / elapsed) + " " + unit + "/s";
    if (plain) {
        // The final count forced after a line that said it already is
        // not said twice.
        pending = line == printed ? "" : line + "\n";
        if (!due)
            return;
        std::fputs(pending.c_str(), stderr);
        pending.clear();
        printed = line;
    } else {
        // Back to the line's start, and the rest of a longer line before it erased.
        std::fputs(("\r" + line + "\033[K").c_str(), stderr);
        shown = true;
    }
    last = t;
}

void ToldbProgress::finish(bool clear) {
    if (plain) {
        if (!clear)
            std::fputs(pending.c_str(), stderr);
        pending.clear();
        return;
    }
    if (!shown)
        return;
    std::fputs(clear ? "\r\033[K" : "\n", stderr);
    shown = false;
}

DbProgress ToldbProgress::engine() {
    DbProgress p;
    p.report = report;
    p.ctx = this;
    return p;
}
