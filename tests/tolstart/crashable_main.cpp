// The crash trial's programs: setup/tolstart.cpp (or tools/toldb.cpp) built
// with its main renamed to CRASHABLE_MAIN, started here with the platform's
// kill-after-write hook armed from the environment variable CRASHABLE_ENV
// (TOLSTART_END_AFTER_WRITE, TOLDB_END_AFTER_WRITE): the process ends by
// SIGKILL right after that many write calls; with CRASHABLE_END_IN_WRITE k,
// in the middle of the k-th (a write of a text file, or a store through a
// mapping).
#undef main

#include <cstdlib>

#include "dos/dos.h"

int CRASHABLE_MAIN(int argc, char** argv);

int main(int argc, char** argv) {
    if (const char* k = std::getenv(CRASHABLE_ENV))
        dos_end_after_write(std::atol(k));
    // In the middle of the k-th instead.
    if (const char* k = std::getenv("CRASHABLE_END_IN_WRITE"))
        dos_end_in_store(std::atol(k));
    return CRASHABLE_MAIN(argc, argv);
}
