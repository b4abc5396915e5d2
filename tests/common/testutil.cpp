/*
 * Gives tests their files, directories and child processes. run and run_pty share one path:
 * child_env builds the environment, a fork follows, the child wires its descriptors and ends in
 * exec_child, and the parent moves bytes under a deadline until it can reap the child and turn its
 * status into a number with decode_status. run works over three pipes and sends its input as the
 * child takes it; run_pty uses a pseudo-terminal and types its steps in order as the awaited
 * output appears.
 */
#include "tests/common/testutil.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

extern char** environ;

namespace tt {

std::string bin(const std::string& name) { return std::string(TOL_BIN_DIR) + "/" + name; }

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tolvane-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so it needs the string's own writable
    // buffer.
    char* p = mkdtemp(tmpl.data());
    if (p == nullptr)
        std::abort();
    path = p;
}

TempDir::~TempDir() {
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Also true for "coherent", so a test that must tell the two apart has to ask coherent_mode as
// well.
bool pread_mode() {
    const char* v = std::getenv("TOLVANE_IO");
    return v != nullptr && (std::string(v) == "pread" || std::string(v) == "coherent");
}

bool coherent_mode() {
    const char* v = std::getenv("TOLVANE_IO");
    return v != nullptr && std::string(v) == "coherent";
}

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

bool exists(const std::string& path) {
    // lstat does not follow links, so a symbolic link to a missing file counts as existing.
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

void make_dir(const std::string& path) { std::filesystem::create_directories(path); }

std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    // Directory order is unspecified; sorting lets tests compare the result with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

namespace {

std::vector<std::string> child_env(const RunOptions& opts) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string v = *e;
        // The I/O mode of the suite's run reaches the programs it starts.
        if (v.rfind("TOLVANE_", 0) == 0 && v.rfind("TOLVANE_IO=", 0) != 0)
            continue;
        bool replaced = false;
        // The "=" belongs to the match: replacing FOO must drop "FOO=1" but keep "FOOBAR=1". An
        // inherited entry goes before its replacement is appended, so the name does not appear
        // twice.
        for (const auto& kv : opts.env)
            if (v.rfind(kv.first + "=", 0) == 0)
                replaced = true;
        if (!replaced)
            env.push_back(v);
    }
    for (const auto& kv : opts.env)
        env.push_back(kv.first + "=" + kv.second);
    return env;
}

// Runs in the child after fork: working directory, limits, exec.
[[noreturn]] void exec_child(const std::string& program, const RunOptions& opts, std::vector<std::string>& env) {
    if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0)
        _exit(126);
    // Comes after the caller's dup2 calls, which would otherwise open these descriptors again.
    for (int fd : opts.closed_fds)
        close(fd);
    if (opts.fsize_limit >= 0) {
        // An ignored signal stays ignored across execve, so a write past the limit fails with
        // EFBIG in the program; at the default action the signal ends it.
        signal(SIGXFSZ, opts.fsize_signal ? SIG_DFL : SIG_IGN);
        struct rlimit rl;
        rl.rlim_cur = rl.rlim_max = static_cast<rlim_t>(opts.fsize_limit);
        setrlimit(RLIMIT_FSIZE, &rl);
    }
    std::vector<char*> argv;
    std::string prog = program;
    argv.push_back(prog.data());
    std::vector<std::string> args = opts.args;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    execve(prog.c_str(), argv.data(), envp.data());
    // Reached only if execve failed. _exit skips the exit handlers and stdio buffers copied from
    // the test process. A result of 127 thus points to the exec, and 126 to the working directory.
    _exit(127);
}

// A child ended by SIGKILL (9) gives 137, the same number as a plain exit with 137.
int decode_status(int status) {
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

}   // namespace

RunResult run(const std::string& program, const RunOptions& opts) {
    RunResult r;
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0)
        return r;
    std::vector<std::string> env = child_env(opts);
    pid_t pid = fork();
    if (pid == 0) {
        if (opts.no_stdin) {
            int dn = open("/dev/null", O_RDONLY);
            dup2(dn, 0);
        } else {
            dup2(in[0], 0);
        }
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(in[0]);
        close(in[1]);
        close(out[0]);
        close(out[1]);
        close(err[0]);
        close(err[1]);
        exec_child(program, opts, env);
    }
    // The parent's write ends must go, or the reads below would never see end of file and each run
    // would last until its deadline.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // A program may exit without reading its input; the write then fails with EPIPE instead of
    // killing the test process.
    signal(SIGPIPE, SIG_IGN);
    std::size_t written = 0;
    if (opts.no_stdin || opts.input.empty()) {
        close(in[1]);
        in[1] = -1;
    }
    // Neither side may block the other: with a large input, a blocking write here could wait for a
    // child that is itself waiting for its full output pipe to be read.
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    fcntl(err[0], F_SETFL, O_NONBLOCK);
    if (in[1] >= 0)
        fcntl(in[1], F_SETFL, O_NONBLOCK);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(opts.timeout_sec);
    bool out_open = true, err_open = true;
    // Runs until both outputs reach end of file, not until the child exits, so a descendant
    // holding a pipe open keeps it going up to the deadline.
    while (out_open || err_open) {
        struct pollfd fds[3];
        int n = 0;
        // An index of -1 means the descriptor is not polled this round; drain and the input step
        // check for it.
        int iout = -1, ierr = -1, iin = -1;
        if (out_open) {
            fds[n] = {out[0], POLLIN, 0};
            iout = n++;
        }
        if (err_open) {
            fds[n] = {err[0], POLLIN, 0};
            ierr = n++;
        }
        if (in[1] >= 0) {
            fds[n] = {in[1], POLLOUT, 0};
            iin = n++;
        }
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        if (left <= 0) {
            kill(pid, SIGKILL);
            r.timed_out = true;
            break;
        }
        if (poll(fds, n, left) < 0)
            continue;
        char buf[4096];
        auto drain = [&](int idx, int fd, std::string& dst, bool& open_flag) {
            // A hang-up must be read too: data may still be in the pipe, and only a read of 0
            // marks the end.
            if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR)))
                return;
            ssize_t k = read(fd, buf, sizeof buf);
            if (k > 0)
                dst.append(buf, static_cast<std::size_t>(k));
            else if (k == 0 || (errno != EAGAIN && errno != EINTR))
                open_flag = false;
        };
        drain(iout, out[0], r.out, out_open);
        drain(ierr, err[0], r.err, err_open);
        if (iin >= 0 && (fds[iin].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t k = write(in[1], opts.input.data() + written, opts.input.size() - written);
            if (k > 0)
                written += static_cast<std::size_t>(k);
            // The child no longer takes input. Counting the rest as sent closes the pipe below,
            // while its output is still collected.
            if (k < 0 && errno != EAGAIN)
                written = opts.input.size();
            if (written >= opts.input.size()) {
                close(in[1]);
                in[1] = -1;
            }
        }
    }
    if (in[1] >= 0)
        close(in[1]);
    close(out[0]);
    close(err[0]);
    int status = 0;
    struct rusage ru {};
    // wait4 gives the usage of this one child; getrusage for children would report the peak over
    // all those reaped so far.
    wait4(pid, &status, 0, &ru);
    r.max_rss_kb = ru.ru_maxrss;
    r.exit_code = decode_status(status);
    return r;
}

PtyResult run_pty(const std::string& program, const RunOptions& opts, const std::vector<PtyStep>& steps) {
    PtyResult r;
    int master = -1;
    std::vector<std::string> env = child_env(opts);
    struct winsize ws = {25, 80, 0, 0};
    int slave_fd = -1;
    if (openpty(&master, &slave_fd, nullptr, nullptr, &ws) != 0)
        return r;
    pid_t pid = fork();
    if (pid == 0) {
        close(master);
        // Only a session leader without a controlling terminal can take one, so setsid has to come
        // before TIOCSCTTY.
        setsid();
        ioctl(slave_fd, TIOCSCTTY, 0);
        dup2(slave_fd, 0);
        dup2(slave_fd, 1);
        dup2(slave_fd, 2);
        if (slave_fd > 2)
            close(slave_fd);
        exec_child(program, opts, env);
    }
    // The parent keeps the slave open to inspect its modes after the run.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(opts.timeout_sec);
    std::size_t step = 0;
    std::size_t searched_from = 0;
    bool done = false;
    int status = 0;
    bool reaped = false;
    while (!done) {
        if (step < steps.size()) {
            const PtyStep& s = steps[step];
            if (s.wait_for.empty() || r.out.find(s.wait_for, searched_from) != std::string::npos) {
                // The next search starts behind this match, so a repeated prompt must appear
                // again: in "> a> " the first wait for "> " matches at 0 and moves the start to 2,
                // the second matches at 3.
                if (!s.wait_for.empty())
                    searched_from = r.out.find(s.wait_for, searched_from) + s.wait_for.size();
                // Give the program a moment to switch modes before typing.
                usleep(50000);
                if (!s.keys.empty()) {
                    ssize_t k = write(master, s.keys.data(), s.keys.size());
                    (void)k;
                }
                ++step;
                continue;
            }
        }
        struct pollfd pfd = {master, POLLIN, 0};
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        if (left <= 0) {
            kill(pid, SIGKILL);
            r.timed_out = true;
            break;
        }
        // The slave held open here keeps the master from hanging up when the child exits, so the
        // wait is cut to 100 ms to let waitpid notice the exit.
        int pr = poll(&pfd, 1, std::min(left, 100));
        if (pr > 0) {
            char buf[4096];
            ssize_t k = read(master, buf, sizeof buf);
            if (k > 0) {
                r.out.append(buf, static_cast<std::size_t>(k));
                continue;
            }
        }
        // Reached only when no bytes were read this round. Steps still waiting when the program
        // ends are dropped.
        if (!reaped && waitpid(pid, &status, WNOHANG) == pid) {
            reaped = true;
            // Collect what is still in the terminal.
            for (;;) {
                struct pollfd p2 = {master, POLLIN, 0};
                // 50 ms without output counts as the end, since no end of file comes while the
                // slave is open.
                if (poll(&p2, 1, 50) <= 0)
                    break;
                char buf[4096];
                ssize_t k = read(master, buf, sizeof buf);
                if (k <= 0)
                    break;
                r.out.append(buf, static_cast<std::size_t>(k));
            }
            done = true;
        }
    }
    if (!reaped)
        waitpid(pid, &status, 0);
    struct termios t;
    if (tcgetattr(slave_fd, &t) == 0)
        r.modes_restored = (t.c_lflag & ECHO) && (t.c_lflag & ICANON);
    close(slave_fd);
    close(master);
    r.exit_code = decode_status(status);
    return r;
}

}   // namespace tt
