#include "setup/run.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dos/dos.h"
#include "access/dbcall.h"

namespace {

ItemFile* g_name_file = nullptr;
ItemFile* g_path_file = nullptr;

volatile sig_atomic_t g_stop_signal = 0;

// The operator's terminal as it was at the start (a duplicate of standard
// input, which the signal handler replaces), or -1.
int g_tty = -1;
struct termios g_tty_mode;

void on_stop_signal(int sig) {
    if (g_stop_signal == 0) g_stop_signal = sig;
    // A read waiting for the operator returns (EINTR, then end of input),
    // and no later read waits: the run reaches its next stop point at once.
    int fd = ::open("/dev/null", O_RDONLY);
    if (fd >= 0 && fd != STDIN_FILENO) {
        ::dup2(fd, STDIN_FILENO);
        ::close(fd);
    }
}

void close_files() {
    // The closes wait for the lock file's header as usual (held only for a
    // moment): their counts must come back even after a signal.
    dos_set_wait_break(nullptr);
    if (g_path_file != nullptr) dbcall_close(*g_path_file);
    if (g_name_file != nullptr) dbcall_close(*g_name_file);
    g_path_file = nullptr;
    g_name_file = nullptr;
}

}  // namespace

void run_start() {
    // Descriptors 0, 1 and 2 open, SIGXFSZ ignored.
    dos_startup();
    // A wait for another process's lock ends on these signals too.
    dos_set_wait_break(&g_stop_signal);
    if (::tcgetattr(STDIN_FILENO, &g_tty_mode) == 0) g_tty = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
    // SIGPIPE too: output that can no longer be shown ends the run as it
    // would, but with the databases closed.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        struct sigaction old;
        // A signal the caller ignores (nohup) stays ignored.
        if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = on_stop_signal;   // no SA_RESTART: a waiting read is interrupted
        sigemptyset(&sa.sa_mask);
        ::sigaction(sig, &sa, nullptr);
    }
}

void run_set_files(ItemFile* name_file, ItemFile* path_file) {
    g_name_file = name_file;
    g_path_file = path_file;
}

void end_run(int code) {
    close_files();
    std::fflush(stdout);
    std::exit(code);
}

void check_stop() {
    int sig = g_stop_signal;
    if (sig == 0) return;
    close_files();
    if (g_tty >= 0) {
        ::tcsetattr(g_tty, TCSANOW, &g_tty_mode);
        if (::isatty(STDOUT_FILENO) == 1) dos_out("\n");   // off the entry line
    }
    std::fflush(stdout);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    ::_exit(128 + sig);
}

bool stop_pending() { return g_stop_signal != 0; }
