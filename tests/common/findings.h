// The verifier's findings in test failures: each shown as the line
// `toldb check` prints for it, with its kind's number.
#pragma once

#include <ostream>
#include <string>

#include "db/verify.h"

inline void PrintTo(const DbFinding& f, std::ostream* os) {
    *os << "[kind " << static_cast<int>(f.kind) << "] " << db_finding_text(f, "NAME");
}

// Every finding of a report, one line each (for a failure's message).
inline std::string shown(const DbVerifyReport& r) {
    std::string all;
    for (const DbFinding& f : r.findings)
        all += db_finding_text(f, "NAME") + "\n";
    return all;
}
