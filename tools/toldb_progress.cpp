// Progress lines on a terminal (see toldb_progress.h).
#include "tools/toldb_progress.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>

namespace {

constexpr std::int64_t kEveryNs = 200'000'000;

std::int64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void report(void* ctx, const char* phase, std::int64_t done, std::int64_t total, std::int64_t records) {
    static_cast<ToldbProgress*>(ctx)->update(phase, done, total, records);
}

}  // namespace

ToldbProgress::ToldbProgress(const std::string& name, bool quiet)
    : on(!quiet && ::isatty(2) == 1), label("toldb: " + name + ": ") {}

void ToldbProgress::update(const char* phase, std::int64_t done, std::int64_t total, std::int64_t records) {
    if (!on)
        return;
    const std::int64_t t = now_ns();
    if (phase != this->phase) {
        this->phase = phase;
        phase_start = t;
    } else if (last >= 0 && t - last < kEveryNs) {
        return;
    }
    last = t;
    std::string line = "\r" + label + phase;
    if (total > 0) {
        const std::int64_t share = done >= total ? 100 : done * 100 / total;
        line += " " + std::to_string(share) + "%";
    }
    line += ", " + std::to_string(records) + " " + unit;
    const std::int64_t elapsed = t - phase_start;
    if (elapsed >= kEveryNs)
        line += ", " + std::to_string(records * 1'000'000'000 / elapsed) + " " + unit + "/s";
    line += "\033[K";   // the rest of a longer line before it
    std::fputs(line.c_str(), stderr);
    shown = true;
}

void ToldbProgress::finish(bool clear) {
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
