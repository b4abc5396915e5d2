// tolstart on an installation that other processes use at the same time:
// four runs at once (and a toldb load beside them) never store one user
// number or one ID twice; a run killed after any of its writes leaves
// nothing that lets the next run repeat a number or an ID (or the next run
// refuses and names the repair); waits for other processes' locks; toldb
// delete and update beside a load and tolstart runs, and their waits.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/tolstart/installation.h"

extern char** environ;

namespace {

// ---------------------------------------------------------------------------
// Programs started side by side: standard input from a file, output and
// error to files, in a directory of their own.

struct Started {
    pid_t pid = -1;
    std::string out_file, err_file;
};

struct Ended {
    int code = -1;   // exit status, or 128 + signal
    std::string out, err;
};

// The test's environment without TOLVANE_* (but TOLVANE_IO, the suite's I/O
// mode), plus `add`.
std::vector<std::string> child_env(const std::vector<std::pair<std::string, std::string>>& add) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string v = *e;
        if (v.rfind("TOLVANE_", 0) == 0 && v.rfind("TOLVANE_IO=", 0) != 0)
            continue;
        env.push_back(v);
    }
    for (const auto& [k, v] : add)
        env.push_back(k + "=" + v);
    return env;
}

Started start(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
              const std::string& input_file, const std::vector<std::pair<std::string, std::string>>& env,
              const std::string& tag) {
    Started s;
    s.out_file = cwd + "/" + tag + ".out";
    s.err_file = cwd + "/" + tag + ".err";
    std::vector<std::string> envs = child_env(env);
    s.pid = ::fork();
    if (s.pid == 0) {
        if (::chdir(cwd.c_str()) != 0)
            ::_exit(126);
        int in = ::open(input_file.c_str(), O_RDONLY);
        int out = ::open(s.out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = ::open(s.err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0)
            ::_exit(126);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (const std::string& e : envs)
            envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    return s;
}

// Waits (at most timeout_sec, then kills) and collects the output.
Ended finish(const Started& s, int timeout_sec = 60) {
    Ended e;
    int status = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_sec);
    for (;;) {
        pid_t r = ::waitpid(s.pid, &status, WNOHANG);
        if (r == s.pid)
            break;
        if (r < 0)
            return e;
        if (std::chrono::steady_clock::now() > until) {
            ::kill(s.pid, SIGKILL);
            ::waitpid(s.pid, &status, 0);
            ADD_FAILURE() << "timed out";
            break;
        }
        ::usleep(2000);
    }
    e.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    e.out = tt::read_file(s.out_file);
    e.err = tt::read_file(s.err_file);
    return e;
}

std::vector<std::pair<std::string, std::string>> drives(const Installation& in) {
    return {{"TOLVANE_DRIVE_A", in.diskette}, {"TOLVANE_DRIVE_C", in.system}};
}

// ---------------------------------------------------------------------------
// What the databases hold.

struct NameRow {
    int number = 0;
    std::string workgroup, id;
};

std::string json_text(const std::string& line, const std::string& field) {
    std::string key = "\"" + field + "\":\"";
    std::size_t at = line.find(key);
    if (at == std::string::npos)
        return "";
    at += key.size();
    return line.substr(at, line.find('"', at) - at);
}

int json_int(const std::string& line, const std::string& field) {
    std::string key = "\"" + field + "\":";
    std::size_t at = line.find(key);
    return at == std::string::npos ? -1 : std::atoi(line.c_str() + at + key.size());
}

// Every active record, in record order: also those an index misses.
std::vector<std::string> all_records(const Installation& in, const std::string& db) {
    tt::RunResult r = toldb({"dump", in.mail + "/" + db});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> lines;
    std::istringstream is(r.out);
    for (std::string line; std::getline(is, line);)
        lines.push_back(line);
    return lines;
}

std::vector<NameRow> name_rows(const Installation& in) {
    std::vector<NameRow> rows;
    for (const std::string& line : all_records(in, "HARBOR"))
        rows.push_back({json_int(line, "USERNO"), json_text(line, "WORKGROUP"), json_text(line, "ID")});
    return rows;
}

// Pathway records: user number -> data directories.
std::map<int, std::vector<std::string>> path_rows(const Installation& in) {
    std::map<int, std::vector<std::string>> rows;
    for (const std::string& line : all_records(in, "TOLNPATH"))
        rows[json_int(line, "USERNO")].push_back(json_text(line, "DATADIR"));
    return rows;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& l : lines)
        all += l + "\n";
    return all;
}

// Every way the stored users break the rules: a user number or an ID (in
// its workgroup) twice, a Name record without exactly one Pathway record of
// its data directory, a database that does not check sound. Empty: none.
std::vector<std::string> problems_of(const Installation& in) {
    std::vector<std::string> found;
    std::map<int, int> numbers;
    std::map<std::string, int> ids;
    std::vector<NameRow> rows = name_rows(in);
    std::map<int, std::vector<std::string>> paths = path_rows(in);
    for (const NameRow& r : rows) {
        if (++numbers[r.number] == 2)
            found.push_back("user number " + std::to_string(r.number) + " stored twice");
        if (++ids[r.workgroup + "/" + r.id] == 2)
            found.push_back("ID " + r.workgroup + "/" + r.id + " stored twice");
        // The loaded users (numbers below 100) come without Pathway records.
        const std::vector<std::string>& p = paths[r.number];
        if (r.number >= 100 && (p.size() != 1 || p[0] != "TOLDATA\\\\" + r.id))
            found.push_back("user " + std::to_string(r.number) + " (" + r.id + ") has " + std::to_string(p.size()) +
                            " Pathway records");
    }
    for (const char* db : {"HARBOR", "TOLNPATH"}) {
        tt::RunResult c = toldb({"check", in.mail + "/" + db});
        if (c.exit_code != 0)
            found.push_back(std::string(db) + " does not check sound: " + c.out + c.err);
    }
    return found;
}

// The IDs a TOLSTDRV.BAT makes directories for, in order.
std::vector<std::string> batch_ids(const std::string& batch) {
    std::vector<std::string> ids;
    std::istringstream in(batch);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.rfind("md TOLDATA\\", 0) == 0)
            ids.push_back(line.substr(11));
    }
    return ids;
}

// ---------------------------------------------------------------------------
// Four runs at once.

constexpr int kRuns = 4;
constexpr int kUsersPerRun = 150;

// Run j's IDs: its own (R<j>U<i>) and, every fifth user, one that run j^1
// types too (S<pair><i>).
std::vector<std::string> ids_of_run(int j, int users = kUsersPerRun) {
    std::vector<std::string> ids;
    for (int i = 0; i < users; ++i)
        ids.push_back(i % 5 == 0 ? "S" + std::to_string(j / 2) + "X" + std::to_string(i)
                                 : "R" + std::to_string(j) + "U" + std::to_string(i));
    return ids;
}

// Each run's directory and its input: its IDs and names, then the empty ID.
// Runs first .. first + kRuns - 1 (a later round's runs type IDs of their own).
void write_inputs(const Installation& in, int users = kUsersPerRun, int first = 0) {
    for (int j = first; j < first + kRuns; ++j) {
        std::string dir = in.tmp / ("run" + std::to_string(j));
        tt::make_dir(dir);
        std::string input;
        for (const std::string& id : ids_of_run(j, users))
            input += id + "\nUser " + id + "\n";
        tt::write_file(dir + "/input", input + "\n");
    }
}

struct SideBySide {
    std::vector<Ended> runs;
    Ended load;
};

// The four runs (and a toldb load of 99 users numbered 1 to 99 into the
// Name file, when `with_load`) started together.
SideBySide four_runs(const Installation& in, bool with_load, bool no_share) {
    std::vector<std::pair<std::string, std::string>> env = drives(in);
    if (no_share)
        env.push_back({"TOLVANE_NO_SHARE", "1"});
    std::vector<Started> started;
    write_inputs(in);
    std::string load_file = in.tmp / "load.jsonl";
    if (with_load) {
        std::string jsonl;
        for (int i = 1; i <= 99; ++i)
            jsonl += "{\"USERNO\":" + std::to_string(i) +
                     ",\"KIND\":\"U\",\"DOMAIN\":\"HARBOR\",\"WORKGROUP\":\"OFFICE\",\"ID\":\"L" + std::to_string(i) +
                     "\"}\n";
        tt::write_file(load_file, jsonl);
    }
    Started load;
    for (int j = 0; j < kRuns; ++j) {
        std::string dir = in.tmp / ("run" + std::to_string(j));
        started.push_back(start(tt::bin("tolstart"), {"A:", "C:"}, dir, dir + "/input", env, "tolstart"));
        if (with_load && j == 1)
            load = start(tt::bin("toldb"), {"load", in.mail + "/HARBOR", load_file}, in.tmp.path, "/dev/null", env,
                         "load");
    }
    SideBySide r;
    for (const Started& s : started)
        r.runs.push_back(finish(s));
    if (with_load)
        r.load = finish(load);
    return r;
}

// Everything in which the side-by-side runs differ from what locking
// promises: each run got the databases open and ended with its batch file;
// an ID only one run types is listed by that run; an ID two runs type is
// listed by one of them; a batch file lists only its run's IDs, and no ID
// is listed twice; the Name file gained exactly the users the batch files
// list; no number or ID is stored twice, each user has its Pathway record,
// both databases check sound. Empty: none.
std::vector<std::string> deviations(const Installation& in, const SideBySide& r, bool with_load) {
    std::vector<std::string> found;
    std::set<std::string> listed;
    std::size_t new_users = 0;
    for (int j = 0; j < kRuns; ++j) {
        const std::string run = "run " + std::to_string(j) + ": ";
        const Ended& e = r.runs[static_cast<std::size_t>(j)];
        if (e.code != 0 || e.out.find("Unable to") != std::string::npos ||
            e.out.find("needs repair") != std::string::npos)
            found.push_back(run + "exit " + std::to_string(e.code) + ", " +
                            e.out.substr(e.out.size() > 300 ? e.out.size() - 300 : 0));
        std::vector<std::string> mine = ids_of_run(j);
        std::vector<std::string> ids = batch_ids(tt::read_file(in.tmp / ("run" + std::to_string(j)) + "/TOLSTDRV.BAT"));
        for (const std::string& id : mine)
            if (id[0] == 'R' && std::find(ids.begin(), ids.end(), id) == ids.end())
                found.push_back(run + id + " not listed");
        for (const std::string& id : ids) {
            if (std::find(mine.begin(), mine.end(), id) == mine.end())
                found.push_back(run + id + " is another run's");
            if (!listed.insert(id).second)
                found.push_back(run + id + " listed by two runs");
        }
        new_users += ids.size();
    }
    for (int pair = 0; pair < kRuns / 2; ++pair)
        for (int i = 0; i < kUsersPerRun; i += 5)
            if (listed.count("S" + std::to_string(pair) + "X" + std::to_string(i)) != 1)
                found.push_back("S" + std::to_string(pair) + "X" + std::to_string(i) + " not listed");
    if (with_load && r.load.code != 0)
        found.push_back("the load ended with " + std::to_string(r.load.code) + ": " + r.load.err);
    std::vector<NameRow> rows = name_rows(in);
    if (rows.size() != 3 + new_users + (with_load ? 99u : 0u))
        found.push_back(std::to_string(rows.size()) + " Name records for " + std::to_string(new_users) +
                        " listed users");
    for (const NameRow& row : rows)
        if (row.number > 102 && listed.count(row.id) != 1)
            found.push_back(row.id + " stored, not listed");
    for (const std::string& p : problems_of(in))
        found.push_back(p);
    return found;
}

TEST(TolstartShared, FourRunsAtOnce) {
    for (bool with_load : {false, true}) {
        SCOPED_TRACE(with_load ? "with a toldb load beside them" : "four runs");
        Installation in;
        SideBySide r = four_runs(in, with_load, false);
        std::vector<std::string> found = deviations(in, r, with_load);
        EXPECT_TRUE(found.empty()) << joined(found);
        in.expect_closed_and_sound();
    }
}

// toldb backup while four runs add users: every copy is sound, and each
// user number of a copy is in both its Name and its Pathway file (a copy
// of one file taken between the two inserts of an add would have it in
// one only); the runs lose nothing. The backups are made while the runs
// last. TOLVANE_BACKUP_RECORDS, TOLVANE_BACKUP_REPEATS and
// TOLVANE_BACKUP_USERS (each run's, 501 at most) make the run by hand
// larger (100000, 20 and 300; the user numbers end at 32767).
long env_number(const char* name, long fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::atol(v) : fallback;
}

std::set<int> user_numbers(const std::string& db) {
    std::set<int> numbers;
    tt::RunResult r = toldb({"dump", db});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::istringstream is(r.out);
    for (std::string line; std::getline(is, line);)
        if (int n = json_int(line, "USERNO"); n >= 100)
            numbers.insert(n);
    return numbers;
}

TEST(TolstartShared, BackupsWhileFourRunsAdd) {
    const long records = env_number("TOLVANE_BACKUP_RECORDS", 3000);
    const long repeats = env_number("TOLVANE_BACKUP_REPEATS", 3);
    const int users = static_cast<int>(env_number("TOLVANE_BACKUP_USERS", 200));
    Installation in;
    // Records that are no users (number 0) make the Name file large.
    std::string jsonl;
    for (long i = 0; i < records; ++i)
        jsonl +=
            "{\"KIND\":\"L\",\"DOMAIN\":\"HARBOR\",\"WORKGROUP\":\"LOADED\",\"ID\":\"L" + std::to_string(i) + "\"}\n";
    tt::write_file(in.tmp / "bulk.jsonl", jsonl);
    tt::RunOptions load;
    load.args = {"load", "-q", in.mail + "/HARBOR", in.tmp / "bulk.jsonl"};
    load.timeout_sec = 300;
    tt::RunResult loaded = tt::run(tt::bin("toldb"), load);
    ASSERT_EQ(loaded.exit_code, 0) << loaded.err;
    // Rounds of four runs (a run adds 501 users at most), one after the
    // other, while the backups are made.
    std::vector<Started> started;
    int rounds = 0;
    const auto start_round = [&] {
        write_inputs(in, users, kRuns * rounds);
        for (int j = kRuns * rounds; j < kRuns * (rounds + 1); ++j) {
            std::string dir = in.tmp / ("run" + std::to_string(j));
            started.push_back(start(tt::bin("tolstart"), {"A:", "C:"}, dir, dir + "/input", drives(in), "tolstart"));
        }
        ++rounds;
    };
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<double> seconds;
    const auto running = [&] {
        return std::any_of(started.begin(), started.end(), [](const Started& s) {
            siginfo_t info{};   // not reaped: finish collects it
            return ::waitid(P_PID, static_cast<id_t>(s.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                   info.si_pid == 0;
        });
    };
    for (long made = 0; made < repeats; ++made) {
        if (!running())
            start_round();
        const std::string dest = in.tmp / ("backup" + std::to_string(made));
        const auto s0 = std::chrono::steady_clock::now();
        tt::RunResult r = toldb({"backup", "-q", in.mail, dest});
        seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - s0).count());
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        for (const char* db : {"HARBOR", "TOLNPATH"}) {
            tt::RunResult c = toldb({"check", dest + "/" + db});
            EXPECT_EQ(c.exit_code, 0) << dest << ": " << c.out;
        }
        EXPECT_EQ(user_numbers(dest + "/HARBOR"), user_numbers(dest + "/TOLNPATH")) << dest;
        tt::RunOptions rm;
        rm.args = {"-rf", dest};
        tt::run("/bin/rm", rm);
    }
    for (const Started& s : started) {
        Ended e = finish(s, 120);
        EXPECT_EQ(e.code, 0) << e.out.substr(e.out.size() > 300 ? e.out.size() - 300 : 0);
    }
    // The runs' users all stored: each ID a batch file lists, in both files.
    std::set<std::string> stored;
    for (const NameRow& row : name_rows(in))
        stored.insert(row.id);
    std::size_t listed = 0;
    for (int j = 0; j < kRuns * rounds; ++j)
        for (const std::string& id : batch_ids(tt::read_file(in.tmp / ("run" + std::to_string(j)) + "/TOLSTDRV.BAT"))) {
            ++listed;
            EXPECT_EQ(stored.count(id), 1u) << id;
        }
    EXPECT_EQ(listed, static_cast<std::size_t>(rounds * (kRuns * users - kRuns / 2 * ((users + 4) / 5))));
    EXPECT_EQ(user_numbers(in.mail + "/HARBOR"), user_numbers(in.mail + "/TOLNPATH"));
    in.expect_closed_and_sound();
    double most = 0, sum = 0;
    for (double x : seconds) {
        sum += x;
        most = std::max(most, x);
    }
    std::printf(
        "%ld records: %ld backups while %d rounds of four runs added %zu users, in %.2f s; each %.3f s on average, "
        "%.3f s at most\n",
        records, repeats, rounds, listed, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
        sum / static_cast<double>(repeats), most);
}

// The control: with the locks taken away (DOS without file sharing) the
// same runs store numbers or IDs twice, damage the databases, or take
// another run's add under way for a stopped run's and refuse to go on: the
// test above sees the locks at work.
TEST(TolstartShared, WithoutLocksTheSameRunsGoWrong) {
    Installation in;
    SideBySide r = four_runs(in, false, true);
    std::vector<std::string> found = deviations(in, r, false);
    EXPECT_FALSE(found.empty());
    if (!found.empty())
        std::printf("without locks: %s\n", found.front().substr(0, 200).c_str());
}

// tolstart A: C: in the installation's system portion, typed to through a
// pipe, its output collected in a file.
struct Typed {
    int to = -1;
    pid_t pid = -1;
    std::string out_file;
    explicit Typed(const Installation& in) : out_file(in.tmp / "typed.out") {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0)
            return;
        pid = ::fork();
        if (pid == 0) {
            ::dup2(p[0], 0);
            int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(out, 1);
            exec_tolstart(in);
        }
        ::close(p[0]);
        to = p[1];
    }
    void type(const std::string& keys) {
        EXPECT_EQ(::write(to, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }
    // Waits until the output is `text` (at most 20 s).
    void wait_for(const std::string& text) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (tt::read_file(out_file) != text && std::chrono::steady_clock::now() < until)
            ::usleep(5000);
        EXPECT_EQ(tt::read_file(out_file), text);
    }
    // Ends the input; the exit code and the whole output.
    std::pair<int, std::string> finish() {
        ::close(to);
        int status = 0;
        ::waitpid(pid, &status, 0);
        return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), tt::read_file(out_file)};
    }
};

// What another process stores while the operator types: the ID is checked
// again and the number taken when the user is stored, not when the run
// began.
TEST(TolstartShared, AnotherProcessStoresWhileTheOperatorTypes) {
    Installation in;
    Typed t(in);
    // ZED is free when typed; while the name is asked, a load stores ZED
    // with user number 500.
    t.type("zed\n");
    t.wait_for(ask_id() + ask_name());
    in.load("HARBOR", R"({"USERNO":500,"KIND":"U","DOMAIN":"HARBOR","WORKGROUP":"OFFICE","ID":"ZED"})"
                      "\n");
    in.load("TOLNPATH", R"({"USERNO":500,"KIND":"P","DATADIR":"TOLDATA\\ZED"})"
                        "\n");
    t.type("Zed Two\nyves\nYves\n\n");
    auto [code, out] = t.finish();
    EXPECT_EQ(code, 0);
    // In use by now: asked again (the ID, then the name); YVES takes the
    // number after the highest stored.
    EXPECT_EQ(out, ask_id() + ask_name() + ask_again_used() + ask_name() + ask_id() + working());
    std::vector<NameRow> rows = name_rows(in);
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[4].id, "YVES");
    EXPECT_EQ(rows[4].number, 501);
    EXPECT_EQ(batch_ids(in.batch()), std::vector<std::string>{"YVES"});
    std::vector<std::string> problems = problems_of(in);
    EXPECT_TRUE(problems.empty()) << joined(problems);
    in.expect_closed_and_sound();
}

// Another run is killed in the middle of an add while this one runs: this
// run's next add finds the damage, stores nothing more, says what repairs
// it and writes the batch file of the users it stored.
TEST(TolstartShared, AnotherRunKilledInTheMiddleOfAnAdd) {
    Installation in;
    Typed t(in);
    t.type("anne\nAnne\n");
    t.wait_for(ask_id() + ask_name() + ask_id());
    in.leave_killed_add();
    t.type("bob\nBob\ncy\nCy\n\n");
    auto [code, out] = t.finish();
    const std::string repair =
        "Name file C:\\TOLDATA\\TOLMAIL\\HARBOR needs repair (a run was stopped while adding user 104, BOB): "
        "toldb reindex C:\\TOLDATA\\TOLMAIL\\HARBOR \n";
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out, ask_id() + ask_name() + ask_id() + ask_name() + working() + repair);
    EXPECT_EQ(batch_ids(in.batch()), std::vector<std::string>{"ANNE"});
    // Nothing more was stored; the next run refuses at once until the repair.
    EXPECT_EQ(name_rows(in).size(), 5u);
    tt::RunResult again = in.run("cy\nCy\n\n");
    EXPECT_EQ(again.exit_code, 2);
    EXPECT_EQ(again.out, repair);
    tt::RunOptions o;
    o.args = {"reindex", "C:\\TOLDATA\\TOLMAIL\\HARBOR"};
    o.env = {{"TOLVANE_DRIVE_C", in.system}};
    tt::RunResult fixed = tt::run(tt::bin("toldb"), o);
    EXPECT_EQ(fixed.exit_code, 0) << fixed.err;
    // Repaired: BOB is known, so BOB is refused and Cy takes user 105.
    again = in.run("bob\ncy\nCy\n\n");
    EXPECT_EQ(again.exit_code, 0) << again.out.substr(0, 300);
    EXPECT_EQ(again.out, ask_id() + ask_again_used() + ask_name() + ask_id() + working());
    std::vector<NameRow> rows = name_rows(in);
    ASSERT_EQ(rows.size(), 6u);
    EXPECT_EQ(rows[5].id, "CY");
    EXPECT_EQ(rows[5].number, 105);
    // BOB's Pathway record was added when the repaired add was settled.
    EXPECT_EQ(path_rows(in)[104], std::vector<std::string>{"TOLDATA\\\\BOB"});
    in.expect_closed_and_sound();
}

// ---------------------------------------------------------------------------
// The crash trial: a run adding three users is killed (SIGKILL) right after
// each of its writes in turn (lock file, add journal, data and index files),
// then a run adds more, typing the first run's IDs again. For
// every kill point, the user numbers and IDs of all stored records are
// unique and each user has its Pathway record, or the second run refuses
// and names `toldb reindex`, after which (repaired) they are.

// The repair lines of a refusal: the database names after "toldb reindex ".
std::vector<std::string> reindex_names(const std::string& out) {
    std::vector<std::string> names;
    for (std::size_t at = out.find("toldb reindex "); at != std::string::npos;
         at = out.find("toldb reindex ", at + 1)) {
        std::size_t from = at + 14;
        names.push_back(out.substr(from, out.find(' ', from) - from));
    }
    return names;
}

TEST(TolstartCrash, KilledAfterEachWriteThenRunAgain) {
    Installation in;
    const std::vector<std::string> files = {"HARBOR",     "HARBOR.d",   "HARBOR.i",   "TOLNPATH",
                                            "TOLNPATH.d", "TOLNPATH.i", "TOLVANE.LOK"};
    std::map<std::string, std::string> start;
    for (const std::string& f : files)
        start[f] = tt::read_file(in.mail + "/" + f);
    const std::string first = "a1\nA One\na2\nA Two\na3\nA Three\n\n";
    // The first run's IDs again: those it stored are refused (in use) and
    // the next line is the next ID; one it did not store takes the next
    // line as its name.
    const std::string second = "a1\na2\na3\nb1\nB One\nb2\nB Two\n\n";
    int kills = 0, refused = 0;
    for (int k = 1;; ++k) {
        SCOPED_TRACE("killed after write " + std::to_string(k));
        for (const auto& [f, bytes] : start)
            tt::write_file(in.mail + "/" + f, bytes);
        ::unlink((in.mail + "/HARBOR.ADD").c_str());
        tt::RunOptions o = in.options(first);
        o.env.push_back({"TOLSTART_END_AFTER_WRITE", std::to_string(k)});
        tt::RunResult killed = tt::run(tt::bin("tolstart_crashable"), o);
        if (killed.exit_code != 128 + SIGKILL) {
            // Past the run's last write: it ran to its end.
            EXPECT_EQ(killed.exit_code, 0);
            EXPECT_GT(k, 20);
            break;
        }
        ++kills;
        tt::RunResult again = in.run(second);
        if (again.exit_code == 2 && again.out.find("toldb reindex ") != std::string::npos) {
            ++refused;
            // The repair as an administrator makes it: the killed run's open
            // counts stay in the lock file (so an exclusive open would be
            // refused); with nobody running, it is made again, then the
            // named databases are rebuilt.
            ::unlink((in.mail + "/TOLVANE.LOK").c_str());
            EXPECT_EQ(toldb({"lock-init", in.mail, "HARBOR", "TOLNPATH"}).exit_code, 0);
            tt::RunOptions r;
            r.env = {{"TOLVANE_DRIVE_C", in.system}};
            for (const std::string& db : reindex_names(again.out)) {
                r.args = {"reindex", db};
                tt::RunResult done = tt::run(tt::bin("toldb"), r);
                EXPECT_EQ(done.exit_code, 0) << db << ": " << done.err;
            }
            again = in.run(second);
        }
        EXPECT_EQ(again.exit_code, 0) << again.out.substr(0, 300);
        std::vector<std::string> problems = problems_of(in);
        EXPECT_TRUE(problems.empty()) << joined(problems);
    }
    std::printf("%d kill points, %d of them refused until repaired\n", kills, refused);
    EXPECT_GT(refused, 0);
}

// ---------------------------------------------------------------------------
// Waits for the lock bytes of other processes.

// Locks byte `off` of the installation's lock file from this process (an
// open-file-description lock, as another process's 5Ch lock).
struct HeldByte {
    int fd = -1;
    HeldByte(const Installation& in, off_t off) {
        // Not inherited: the lock would stay with a child.
        fd = ::open((in.mail + "/TOLVANE.LOK").c_str(), O_RDWR | O_CLOEXEC);
        struct flock fl = {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = off;
        fl.l_len = 1;
        EXPECT_EQ(::fcntl(fd, F_OFD_SETLK, &fl), 0);
    }
    void release() {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    ~HeldByte() { release(); }
};

// Entry 0 of the sample's lock file is HARBOR: its exclusive byte and its
// write byte.
constexpr off_t kHarborExclusive = 4 + 14;
constexpr off_t kHarborWrite = 4 + 15;

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

Started start_tolstart(const Installation& in, const std::string& input) {
    tt::write_file(in.tmp / "input", input);
    return start(tt::bin("tolstart"), {"A:", "C:"}, in.system, in.tmp / "input", drives(in), "tolstart");
}

TEST(TolstartWaits, AnotherOpenersMomentOnTheExclusiveByte) {
    // Another opener holds the exclusive byte while it counts its open: a
    // shared open waits for it instead of being refused.
    Installation in;
    HeldByte opener(in, kHarborExclusive);
    Started s = start_tolstart(in, "anne\nAnne Smith\n\n");
    ::usleep(300 * 1000);
    opener.release();
    Ended e = finish(s);
    EXPECT_EQ(e.code, 0) << e.out.substr(0, 300);
    EXPECT_EQ(e.out.find("Unable to open"), std::string::npos);
    EXPECT_EQ(batch_ids(in.batch()), std::vector<std::string>{"ANNE"});
    in.expect_closed_and_sound();
}

TEST(TolstartWaits, ExclusiveOpensAreStillRefused) {
    // A process that has the Name file open exclusively keeps the byte: the
    // shared open gives up after about a second, with status 99.
    {
        Installation in;
        HeldByte exclusive(in, kHarborExclusive);
        auto t = std::chrono::steady_clock::now();
        tt::RunResult r = in.run("anne\nAnne Smith\n\n");
        double took = seconds_since(t);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out,
                  "Unable to open Name file C:\\TOLDATA\\TOLMAIL\\HARBOR 99 \n"
                  "Unable to open Name file D:\\TOLDATA\\TOLMAIL\\HARBOR 1002 \n"
                  "Unable to open Domain file: HARBOR \n");
        EXPECT_GE(took, 0.9);
        EXPECT_LT(took, 5.0);
        exclusive.release();
        in.expect_closed_and_sound();
    }
    {
        // A full open count: the product's line on standard output, and
        // on standard error what the count holds and the way out.
        Installation in;
        std::string lok = tt::read_file(in.mail + "/TOLVANE.LOK");
        lok[4 + 13] = static_cast<char>(255);
        tt::write_file(in.mail + "/TOLVANE.LOK", lok);
        tt::RunResult r = in.run("anne\nAnne Smith\n\n");
        EXPECT_EQ(r.out,
                  "Unable to open Name file C:\\TOLDATA\\TOLMAIL\\HARBOR 99 \n"
                  "Unable to open Name file D:\\TOLDATA\\TOLMAIL\\HARBOR 1002 \n"
                  "Unable to open Domain file: HARBOR \n");
        const std::string host = in.real_mail();
        EXPECT_EQ(r.err,
                  "tolstart: the Name file C:\\TOLDATA\\TOLMAIL\\HARBOR cannot be opened: its open count in "
                  "C:\\TOLDATA\\TOLMAIL\\TOLVANE.LOK is at 255, the most it holds, 0 of them live (opens of "
                  "processes that were killed stay counted); once no DOS PC has the databases open, `toldb "
                  "lock-clear --no-dos " +
                      host + "` clears them\n");
    }
    {
        // An exclusive open while the open count is 1 (a count that no
        // live process backs) is refused at once, and says the way out.
        Installation in;
        std::string lok = tt::read_file(in.mail + "/TOLVANE.LOK");
        lok[4 + 13] = 1;
        tt::write_file(in.mail + "/TOLVANE.LOK", lok);
        auto t = std::chrono::steady_clock::now();
        tt::RunResult r = toldb({"reindex", in.mail + "/HARBOR"});
        EXPECT_LT(seconds_since(t), 0.5);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.err, "toldb: " + in.mail + "/HARBOR: in use: its open count in " + in.mail +
                             "/TOLVANE.LOK is 1, none of them live (processes that were killed, or DOS programs, "
                             "left it); once no DOS PC has the databases open, `toldb lock-clear --no-dos " +
                             in.mail + "/` clears them\n");
    }
}

TEST(TolstartWaits, AWaitForTheWriteLockIsTold) {
    // Another process holds the Name file's write byte for 2.5 s while the
    // user is stored: after about a second the run says what it waits for,
    // on standard error, and goes on once the byte is free.
    Installation in;
    HeldByte writer(in, kHarborWrite);
    Started s = start_tolstart(in, "anne\nAnne Smith\n\n");
    ::usleep(2500 * 1000);
    const std::string err_meanwhile = tt::read_file(s.err_file);
    writer.release();
    Ended e = finish(s);
    const std::string told =
        "tolstart: waiting for the write lock of C:\\TOLDATA\\TOLMAIL\\HARBOR in "
        "C:\\TOLDATA\\TOLMAIL\\TOLVANE.LOK (another process is changing it)\n";
    EXPECT_EQ(err_meanwhile, told);
    EXPECT_EQ(e.err, told);
    EXPECT_EQ(e.code, 0);
    EXPECT_EQ(e.out.find("Unable to"), std::string::npos);
    std::vector<NameRow> rows = name_rows(in);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[3].id, "ANNE");
    EXPECT_EQ(rows[3].number, 103);
    in.expect_closed_and_sound();
}

TEST(TolstartInput, AnEntryWithoutEndEndsTheInput) {
    // /dev/zero never ends a line: the run ends as at the end of input
    // (exit code 2), soon, with nothing stored.
    Installation in;
    auto t = std::chrono::steady_clock::now();
    Started s = start(tt::bin("tolstart"), {"A:", "C:"}, in.system, "/dev/zero", drives(in), "zero");
    Ended e = finish(s, 20);
    EXPECT_EQ(e.code, 2);
    EXPECT_LT(seconds_since(t), 10.0);
    EXPECT_EQ(name_rows(in).size(), 3u);
    in.expect_closed_and_sound();
    // A long line that does end is an entry too long, asked again.
    tt::RunResult r = in.run(std::string(60000, 'x') + "\n\n");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, ask_id() + screen("TOLSTRID.TXT") + "Entry too long!\n" + field(8));
}

// The add journal as something else left it: a record of an add that never
// reached the databases, or bytes that are no journal, are settled (both
// databases check sound) and the run goes on; something other than a file
// in its place fails the open as a database file would, and so does a
// journal that is another name (a link) of a file: its writes would land
// in that file.
TEST(TolstartCrash, AJournalLeftDamagedOrInTheWay) {
    struct Case {
        const char* what;
        std::string bytes;   // the file's content; "DIR" or "FIFO": that in its place;
                             // "SYMLINK:F", "LINK:F": a link to F of the system portion
        bool opens;
    };
    std::string under_way(32, '\0');
    under_way[0] = 'A';
    under_way[2] = 'g';   // user 103, ZED of OFFICE: never stored
    under_way.replace(4, 6, "OFFICE");
    under_way.replace(14, 3, "ZED");
    const Case cases[] = {
        {"empty", "", true},
        {"short", "A\1\2", true},
        {"an add that never reached the databases", under_way, true},
        {"all bytes FFh", std::string(32, '\xff'), true},
        {"a directory", "DIR", false},
        {"a FIFO", "FIFO", false},
        {"a symbolic link to the Name file's index", "SYMLINK:TOLDATA/TOLMAIL/HARBOR.i", false},
        {"a symbolic link to the dictionary", "SYMLINK:TOLDATA/TOLMAIL/HARBOR.d", false},
        {"a second name of MAIL.BOX", "LINK:MAIL.BOX", false},
        {"a second name of the lock file", "LINK:TOLDATA/TOLMAIL/TOLVANE.LOK", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Installation in;
        const std::string journal = in.mail + "/HARBOR.ADD";
        std::string linked;
        if (c.bytes == "DIR") {
            tt::make_dir(journal);
        } else if (c.bytes == "FIFO") {
            ASSERT_EQ(::mkfifo(journal.c_str(), 0600), 0);
        } else if (c.bytes.starts_with("SYMLINK:")) {
            linked = in.system + "/" + c.bytes.substr(8);
            ASSERT_EQ(::symlink(linked.c_str(), journal.c_str()), 0);
        } else if (c.bytes.starts_with("LINK:")) {
            linked = in.system + "/" + c.bytes.substr(5);
            ASSERT_EQ(::link(linked.c_str(), journal.c_str()), 0);
        } else {
            tt::write_file(journal, c.bytes);
        }
        const std::string linked_before = linked.empty() ? "" : tt::read_file(linked);
        tt::RunResult r = in.run("anne\nAnne Smith\n\n");
        if (c.opens) {
            EXPECT_EQ(r.exit_code, 0) << r.out.substr(0, 300);
            EXPECT_EQ(r.out.find("Unable to"), std::string::npos);
            std::vector<NameRow> rows = name_rows(in);
            ASSERT_EQ(rows.size(), 4u);
            EXPECT_EQ(rows[3].number, 103);
            EXPECT_EQ(rows[3].id, "ANNE");
            EXPECT_EQ(tt::read_file(journal), std::string(32, '\0'));
            std::vector<std::string> problems = problems_of(in);
            EXPECT_TRUE(problems.empty()) << joined(problems);
        } else {
            EXPECT_EQ(r.exit_code, 2);
            EXPECT_TRUE(r.out.starts_with("Unable to open Name file C:\\TOLDATA\\TOLMAIL\\HARBOR.ADD ")) << r.out;
            EXPECT_EQ(name_rows(in).size(), 3u);
        }
        if (!linked.empty()) {
            EXPECT_EQ(tt::read_file(linked), linked_before);
        }
        in.expect_closed_and_sound();
    }
}

// ---------------------------------------------------------------------------
// toldb delete and update beside the programs that use the databases.

// A line of a load into the Name file: a user numbered below 100 (such
// users come without Pathway records) of workgroup `group`.
std::string name_line(int number, const std::string& group, const std::string& id) {
    return "{\"USERNO\":" + std::to_string(number) + ",\"KIND\":\"U\",\"DOMAIN\":\"HARBOR\",\"WORKGROUP\":\"" + group +
           "\",\"ID\":\"" + id + "\",\"MAILID\":\"" + id + "\"}\n";
}

TEST(ToldbEditShared, DeletesAndUpdatesBesideALoadAndTolstartRuns) {
    // 100 users of workgroup EDIT, then, while two tolstart runs add users
    // and a load reads 5000 more through a pipe (fed between the edits, so
    // that it inserts all the while), each EDIT user is deleted (even
    // numbers) or has mail ID and name changed (odd): the edits all done,
    // the loaded users all there once, the runs' users paired, both
    // databases sound.
    constexpr int kEdits = 100, kLinesBetween = 50;
    Installation in;
    std::string edit_users;
    for (int i = 1; i <= kEdits; ++i)
        edit_users += name_line(-10000 - i, "EDIT", "E" + std::to_string(i));
    in.load("HARBOR", edit_users);
    const std::string fifo = in.tmp / "load.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::vector<std::pair<std::string, std::string>> env = drives(in);
    Started load = start(tt::bin("toldb"), {"load", in.mail + "/HARBOR", "-"}, in.tmp.path, fifo, env, "load");
    const int feed = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(feed, 0);
    std::vector<Started> runs;
    for (int j = 0; j < 2; ++j) {
        std::string dir = in.tmp / ("run" + std::to_string(j));
        tt::make_dir(dir);
        std::string input;
        for (int i = 0; i < 60; ++i)
            input += "R" + std::to_string(j) + "U" + std::to_string(i) + "\nUser\n";
        tt::write_file(dir + "/input", input + "\n");
        runs.push_back(start(tt::bin("tolstart"), {"A:", "C:"}, dir, dir + "/input", env, "tolstart"));
    }
    int loaded = 0;
    for (int i = 1; i <= kEdits; ++i) {
        std::string lines;
        for (int k = 0; k < kLinesBetween; ++k, ++loaded)
            lines += name_line(-1 - loaded, "LOAD", "L" + std::to_string(loaded));
        ASSERT_EQ(::write(feed, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
        const std::string number = std::to_string(-10000 - i);
        tt::RunResult r =
            i % 2 == 0 ? toldb({"delete", in.mail + "/HARBOR", "--key", "0", "--", number})
                       : toldb({"update", in.mail + "/HARBOR", "--key", "3", "HARBOR", "EDIT", "E" + std::to_string(i),
                                "MAILID=M" + std::to_string(i), "NAME=Moved " + std::to_string(i)});
        EXPECT_EQ(r.exit_code, 0) << i << ": " << r.err;
    }
    ::close(feed);
    Ended l = finish(load);
    EXPECT_EQ(l.code, 0) << l.err;
    for (const Started& s : runs) {
        Ended e = finish(s);
        EXPECT_EQ(e.code, 0) << e.out.substr(0, 300);
    }
    std::map<std::string, int> seen;   // workgroup/ID/MAILID -> records
    for (const std::string& line : all_records(in, "HARBOR"))
        ++seen[json_text(line, "WORKGROUP") + "/" + json_text(line, "ID") + "/" + json_text(line, "MAILID")];
    for (int k = 0; k < loaded; ++k) {
        const std::string id = "L" + std::to_string(k);
        EXPECT_EQ(seen["LOAD/" + id + "/" + id], 1) << id;
    }
    for (int i = 1; i <= kEdits; ++i) {
        const std::string id = "E" + std::to_string(i);
        EXPECT_EQ(seen["EDIT/" + id + "/" + id], 0) << id;
        EXPECT_EQ(seen["EDIT/" + id + "/M" + std::to_string(i)], i % 2) << id;
    }
    std::vector<std::string> problems = problems_of(in);
    EXPECT_TRUE(problems.empty()) << joined(problems);
    EXPECT_EQ(name_rows(in).size(), 3u + 120u + static_cast<std::size_t>(loaded) + kEdits / 2);
    in.expect_closed_and_sound();
}

TEST(ToldbEditWaits, AChangeWaitsForTheWriteByteThenGoesOn) {
    // Another process holds the Name file's write byte, as tolstart does
    // while it adds a user: the delete or update waits, says so after about
    // a second, changes nothing meanwhile, and goes on once the byte is free.
    struct Case {
        std::vector<std::string> args;   // after NAME
        std::string done;                // its line on standard output
        std::string mary_after;          // MARY's MAILID afterwards, "" gone
    };
    const std::vector<Case> cases = {
        {{"delete", "--key", "0", "101"}, "record 2 deleted", ""},
        {{"update", "--key", "2", "MARY", "MAILID=MLIND"}, "record 2 updated", "MLIND"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        Installation in;
        const std::string db = in.mail + "/HARBOR";
        std::vector<std::string> args = {c.args[0], db};
        args.insert(args.end(), c.args.begin() + 1, c.args.end());
        HeldByte writer(in, kHarborWrite);
        Started s = start(tt::bin("toldb"), args, in.tmp.path, "/dev/null", {}, "edit");
        ::usleep(1500 * 1000);
        const std::string err_meanwhile = tt::read_file(s.err_file);
        EXPECT_EQ(json_text(all_records(in, "HARBOR")[1], "MAILID"), "MARY");
        writer.release();
        Ended e = finish(s);
        const std::string told = "toldb: " + db + ": waiting for the write lock in " + in.mail +
                                 "/TOLVANE.LOK (another process is changing the database)\n";
        EXPECT_EQ(err_meanwhile, told);
        EXPECT_EQ(e.err, told);
        EXPECT_EQ(e.code, 0);
        EXPECT_EQ(e.out, db + ": " + c.done + "\n");
        std::vector<NameRow> rows = name_rows(in);
        const std::vector<std::string> records = all_records(in, "HARBOR");
        EXPECT_EQ(records.size(), c.mary_after.empty() ? 2u : 3u);
        if (!c.mary_after.empty()) {
            EXPECT_EQ(json_text(records[1], "MAILID"), c.mary_after);
        }
        in.expect_closed_and_sound();
    }
}

TEST(ToldbEditWaits, ARecordAnotherProcessHoldsIsNotChanged) {
    // The item lock of MARY's record 2 in the Name file (entry 0 of 2,
    // shift 2) held by another process: the delete is refused, in use, and
    // the record stays; once it is given back, the delete goes through.
    Installation in;
    const std::string db = in.mail + "/HARBOR";
    HeldByte reader(in, 4 + 18 * 2 + (2 << 2));
    tt::RunResult r = toldb({"delete", db, "--key", "0", "101"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "toldb: " + db +
                         ": record 2: in use (another process holds its item lock); 0 of the 1 records deleted\n");
    EXPECT_EQ(all_records(in, "HARBOR").size(), 3u);
    reader.release();
    r = toldb({"delete", db, "--key", "0", "101"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(all_records(in, "HARBOR").size(), 2u);
    in.expect_closed_and_sound();
}

}   // namespace
