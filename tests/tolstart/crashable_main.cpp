// The crash trial's tolstart: setup/tolstart.cpp built with its main
// renamed, started here with the platform's kill-after-write hook armed
// from TOLSTART_END_AFTER_WRITE (the process ends by SIGKILL right after
// that many write calls).
#undef main

#include <cstdlib>

#include "dos/dos.h"

int tolstart_main(int argc, char** argv);

int main(int argc, char** argv) {
    if (const char* k = std::getenv("TOLSTART_END_AFTER_WRITE"))
        dos_end_after_write(std::atol(k));
    return tolstart_main(argc, argv);
}
