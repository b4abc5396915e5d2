// Processes of the access tests: the command driver, spoken to line by
// line, and programs started in the background.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/common/testutil.h"

// Starts child processes with posix_spawn and reaps them, handing each the test's environment
// through environ. Driver holds two pipes to its child and trades lines over them until finish,
// kill9 or the destructor ends the exchange; Background connects its child to files and waits
// under a deadline. In both, a pid above 0 stands for a child not yet reaped. finish, kill9 and
// wait set it back to -1 after reaping, so that no later call waits for or kills a process number
// that may have been reused.
extern char** environ;

namespace ax {

// A program started with pipes; `ask` sends one line and reads one line.
class Driver {
public:
    explicit Driver(const std::string& program = tt::bin("access_driver"), std::vector<std::string> args = {}) {
        int in[2], out[2];
        // A failed pipe leaves pid_, to_ and from_ at -1: ask then answers "EOF" and finish
        // returns -1.
        if (::pipe(in) != 0 || ::pipe(out) != 0)
            return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        // The child must not keep the write end of its own input, or it would never see end of
        // file once the parent closes to_.
        posix_spawn_file_actions_addclose(&fa, in[1]);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        // Moving the vector hands over its storage and leaves the strings in place, so the
        // pointers already in argv stay valid.
        args_ = std::move(args);
        if (posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        // The parent then drops its copies of the child's ends; with out[1] still open here, read
        // on out[0] could never report end of file.
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~Driver() {
        if (to_ >= 0)
            ::close(to_);
        if (from_ >= 0)
            ::close(from_);
        if (pid_ > 0) {
            int st;
            ::waitpid(pid_, &st, 0);
        }
    }
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    // One line out, one line back ("TIMEOUT" after 20 s, "EOF" at the end).
    std::string ask(const std::string& line) {
        std::string l = line + "\n";
        if (::write(to_, l.data(), l.size()) != static_cast<ssize_t>(l.size()))
            return "EOF";
        std::string reply;
        for (;;) {
            // Bytes after the first newline wait in pending_ for the next call: a read of
            // "ok\nnext\n" returns "ok" now and "next" from the next ask, without polling. A
            // command must therefore draw exactly one line, or questions and answers fall out of
            // step.
            std::size_t nl = pending_.find('\n');
            if (nl != std::string::npos) {
                reply = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                return reply;
            }
            pollfd p{from_, POLLIN, 0};
            // The 20 s start anew with each wait, so a reply arriving in pieces may take longer in
            // all.
            if (::poll(&p, 1, 20000) <= 0)
                return "TIMEOUT";
            char buf[512];
            ssize_t r = ::read(from_, buf, sizeof buf);
            if (r <= 0)
                return "EOF";
            pending_.append(buf, static_cast<std::size_t>(r));
        }
    }
    void kill9() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int st;
            ::waitpid(pid_, &st, 0);
            pid_ = -1;
        }
    }
    // Ends the input and waits for the exit status.
    int finish() {
        if (to_ >= 0)
            ::close(to_);
        // Keeps the destructor from closing the same descriptor number again.
        to_ = -1;
        int st = 0;
        if (pid_ > 0 && ::waitpid(pid_, &st, 0) == pid_) {
            pid_ = -1;
            return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    std::string pending_;
    std::vector<std::string> args_;
};

// A program running in the background, standard input from a file (or
// /dev/null), output and errors into files.
struct Background {
    pid_t pid = -1;
    std::string out_path, err_path;

    Background(const std::string& program, std::vector<std::string> args, const std::string& input_path,
               const std::string& out, const std::string& err)
        : out_path(out), err_path(err) {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, input_path.empty() ? "/dev/null" : input_path.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Output and errors are opened separately, each with its own offset, so the two paths must
        // differ or the streams overwrite each other.
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    // The exit status (128 + signal), -1 when it did not end in time (it
    // is killed then).
    int wait(int timeout_sec = 60) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_sec);
        while (pid > 0) {
            int st;
            pid_t r = ::waitpid(pid, &st, WNOHANG);
            if (r == pid) {
                pid = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
            // Checked only after a failed reap, so a child that has already ended gives its status
            // even with a timeout of 0.
            if (std::chrono::steady_clock::now() > until) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &st, 0);
                pid = -1;
                return -1;
            }
            ::usleep(5000);
        }
        // Reached when the program never started or was already waited for.
        return -1;
    }
    ~Background() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            int st;
            ::waitpid(pid, &st, 0);
        }
    }
};

}   // namespace ax
