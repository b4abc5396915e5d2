// Process services: the program's own number, waits, and the signals that
// stand for Ctrl-Break. None has a file behind it, so none is counted.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

#include "dos/dos.h"
#include "dos/internal.h"

int dos_process_id() { return static_cast<int>(::getpid()); }

void dos_sleep_us(long us) {
    struct timespec t = {us / 1000000, (us % 1000000) * 1000};
    ::nanosleep(&t, nullptr);   // a signal ends it early, so a stop is seen at once
}

std::int64_t dos_coarse_ns() {
    struct timespec t;
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &t);   // served by the vDSO, never the kernel
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

void dos_catch_signals(std::initializer_list<int> sigs, void (*handler)(int)) {
    for (int sig : sigs) {
        struct sigaction old;
        // A signal the caller ignores (nohup) stays ignored.
        if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = handler;   // no SA_RESTART: a waiting read is interrupted
        sigemptyset(&sa.sa_mask);
        ::sigaction(sig, &sa, nullptr);
    }
}

void dos_stdin_to_null() {
    int fd = ::open("/dev/null", O_RDONLY);
    if (fd >= 0 && fd != STDIN_FILENO) {
        ::dup2(fd, STDIN_FILENO);
        ::close(fd);
    }
}

void dos_end_by_signal(int sig) {
    ::signal(sig, SIG_DFL);
    // Called from the signal's own handler too, where it is blocked.
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, sig);
    ::sigprocmask(SIG_UNBLOCK, &s, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);
}
