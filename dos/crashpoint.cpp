// The crash trial's hook: a test arms it so that the process dies right
// after its k-th write call or store through a mapping, the way a kill or
// a power cut would stop it between two writes, or in the middle of that
// store, as a kill can stop a copy. Kept apart from the I/O accounting on
// purpose.
#include <csignal>

#include "dos/dos.h"
#include "dos/internal.h"

namespace {

long g_end_countdown = 0;
bool g_tear = false;

}   // namespace

void dos_end_after_write(long k) {
    g_end_countdown = k;
    g_tear = false;
}

void dos_end_in_store(long k) {
    g_end_countdown = k;
    g_tear = k > 0;
}

namespace {

long g_seam_countdown = 0;
void (*g_seam_fn)(void*) = nullptr;
void* g_seam_arg = nullptr;

}   // namespace

void dos_before_store(long k, void (*fn)(void*), void* arg) {
    g_seam_countdown = fn != nullptr ? k : 0;
    g_seam_fn = fn;
    g_seam_arg = arg;
}

void dos_store_seam() {
    if (g_seam_countdown <= 0 || --g_seam_countdown != 0)
        return;
    g_seam_fn(g_seam_arg);
}

bool dos_crash_tears_next() { return g_tear && g_end_countdown == 1; }

void dos_crash_now() {
    std::raise(SIGKILL);
    for (;;) {}
}

void dos_crash_point() {
    if (g_end_countdown <= 0 || --g_end_countdown != 0)
        return;
    // SIGKILL: no handler, no exit routines, no buffers flushed.
    dos_crash_now();
}
