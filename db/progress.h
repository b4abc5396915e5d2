// Progress of the long scans (the verifier and the index rebuild), for a
// caller that shows it. The scans report after each piece they read; the
// caller decides how often to show anything.
#pragma once

#include <cstdint>

struct DbProgress {
    // phase: "data file" or "key K"; done of total units (bytes of the data
    // file, or a key's entries of the active records); records: records or
    // entries handled in the phase so far.
    void (*report)(void* ctx, const char* phase, std::int64_t done, std::int64_t total, std::int64_t records) = nullptr;
    void* ctx = nullptr;
    void tick(const char* phase, std::int64_t done, std::int64_t total, std::int64_t records) const {
        if (report != nullptr)
            report(ctx, phase, done, total, records);
    }
};
