#include "setup/run.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "access/dbcall.h"
#include "dos/dos.h"

namespace {

ItemFile* g_name_file = nullptr;
ItemFile* g_path_file = nullptr;

volatile sig_atomic_t g_stop_signal = 0;

int g_users_added = 0;
std::string g_tell_at_end;

void on_stop_signal(int sig) {
    if (g_stop_signal == 0)
        g_stop_signal = sig;
    // A read waiting for the operator returns (EINTR, then end of input),
    // and no later read waits: the run reaches its next stop point at once.
    dos_stdin_to_null();
}

void close_files() {
    // The closes wait for the lock file's header as usual (held only for a
    // moment): their counts must come back even after a signal.
    dos_set_wait_break(nullptr);
    if (g_path_file != nullptr)
        dbcall_close(*g_path_file);
    if (g_name_file != nullptr)
        dbcall_close(*g_name_file);
    g_path_file = nullptr;
    g_name_file = nullptr;
}

}   // namespace

void run_start() {
    // Descriptors 0, 1 and 2 open, SIGXFSZ ignored.
    dos_startup();
    // A wait for another process's lock ends on these signals too.
    dos_set_wait_break(&g_stop_signal);
    dos_keep_terminal_mode();
    // SIGPIPE too: output that can no longer be shown ends the run as it
    // would, but with the databases closed; SIGQUIT (Ctrl-\) as Ctrl-C.
    dos_catch_signals({SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}, on_stop_signal);
}

void run_set_files(ItemFile* name_file, ItemFile* path_file) {
    g_name_file = name_file;
    g_path_file = path_file;
}

void end_run(int code) {
    close_files();
    std::fflush(stdout);
    std::fputs(g_tell_at_end.c_str(), stderr);
    std::exit(code);
}

void run_tell_at_end(std::string text) { g_tell_at_end = std::move(text); }

void run_set_users_added(int count) { g_users_added = count; }

void end_run_early(int code, const std::string& why) {
    std::string line = "tolstart: " + why + ": ";
    if (g_users_added == 0) {
        line += "no user was added";
    } else if (g_users_added == 1) {
        line += "1 user added so far stays stored";
    } else {
        line += std::to_string(g_users_added) + " users added so far stay stored";
    }
    line += "; no TOLSTDRV.BAT was written\n";
    g_tell_at_end += line;
    end_run(code);
}

void check_stop() {
    int sig = g_stop_signal;
    if (sig == 0)
        return;
    close_files();
    if (dos_restore_terminal_mode() && dos_stdout_is_terminal())
        dos_out("\n");   // off the entry line
    std::fflush(stdout);
    dos_end_by_signal(sig);
}

bool stop_pending() { return g_stop_signal != 0; }
