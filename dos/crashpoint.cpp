// The crash trial's hook: a test arms it so that the process dies right
// after its k-th write call, the way a kill or a power cut would stop it
// between two writes. Kept apart from the I/O accounting on purpose.
#include <csignal>

#include "dos/dos.h"
#include "dos/internal.h"

namespace {

long g_end_countdown = 0;

}  // namespace

void dos_end_after_write(long k) { g_end_countdown = k; }

void dos_crash_point() {
    if (g_end_countdown <= 0 || --g_end_countdown != 0)
        return;
    // SIGKILL: no handler, no exit routines, no buffers flushed.
    std::raise(SIGKILL);
}
