// Helpers for end-to-end tests: temporary directories, files as bytes, and
// running a built program of the kit with arguments, environment and input,
// either on pipes or with a pseudo-terminal as its console.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tt {

// Path of a built program (build/bin/NAME).
std::string bin(const std::string& name);

// A fresh directory, removed with its contents at the end of the scope.
struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);   // "" when missing
bool exists(const std::string& path);
void make_dir(const std::string& path);
// The names in a directory but "." and "..", sorted; empty when unreadable.
std::vector<std::string> names_in(const std::string& dir);

// The engine reads by call (TOLVANE_IO=pread, or coherent), not through
// mappings: the suite runs its engine tests in all three modes.
bool pread_mode();
// TOLVANE_IO=coherent: by call, the file system looked at once per file
// when its mode is chosen, sizes asked of the server.
bool coherent_mode();

struct RunOptions {
    std::vector<std::string> args;                          // without argv[0]
    std::vector<std::pair<std::string, std::string>> env;   // added or replaced
    std::string cwd;                                        // "" = current
    std::string input;                                      // standard input bytes
    bool no_stdin = false;                                  // standard input /dev/null
    long fsize_limit = -1;                                  // RLIMIT_FSIZE in bytes (SIGXFSZ ignored)
    bool fsize_signal = false;                              // with fsize_limit: SIGXFSZ left at its default
    std::vector<int> closed_fds;                            // standard descriptors the program starts without
    int timeout_sec = 20;                                   // killed after this
};

struct RunResult {
    std::string out;      // standard output bytes (on a pty: everything the terminal received)
    std::string err;      // standard error bytes (pipe runs only)
    int exit_code = -1;   // exit status, or 128 + signal number
    bool timed_out = false;
    long max_rss_kb = 0;   // peak resident memory of the program (pipe runs only)
};

// Runs program with pipes for standard input, output and error. The child's
// environment is the test's, less every TOLVANE_* variable but TOLVANE_IO
// (the suite's I/O mode), plus opts.env.
RunResult run(const std::string& program, const RunOptions& opts);

// Runs program with a pseudo-terminal as standard input, output and error.
// opts.input is typed into the terminal after the program has started
// (each chunk of `keys` is sent after waiting for `wait_for` to appear in the
// output when it is not empty). The terminal's mode after the run is
// reported in pty_echo_after (true when ECHO and ICANON are both set again).
struct PtyStep {
    std::string wait_for;   // output text to wait for ("" = send at once)
    std::string keys;       // bytes to type
};
struct PtyResult : RunResult {
    bool modes_restored = false;
};
PtyResult run_pty(const std::string& program, const RunOptions& opts, const std::vector<PtyStep>& steps);

}   // namespace tt
