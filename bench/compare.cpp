// db_compare: the same workload through this engine and its peers, side by
// side. For each N: insert N records one by one, find each by ID in random
// order, walk them all in domain + workgroup + ID order, delete half by ID;
// then P processes insert N records into one new database at once. Every
// back end must find the same records and walk them in the same order.
// Each figure is the median of R runs; ratios compare figures of the same
// run. See usage() for the options and the exit codes.
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/stores.h"
#include "bench/workload.h"
#include "dos/dos.h"

namespace {

using cmp::Digest;
using cmp::Setup;
using workload::Record;

// The three failures end the program differently. A back end that cannot do its work ends it at
// once through failed(), with 3. A disagreement on records is only noted in Run::differ, so the
// remaining figures are still measured and printed before main returns 1.
constexpr int kExitDiffer = 1;
constexpr int kExitUsage = 2;
constexpr int kExitFailed = 3;

enum class Kind { Engine, Dbcall, SqliteWal, SqliteJournal, Lmdb, LmdbWritemap, Bdb };

// The position of a row in kBackends is the key to everything kept per back end: Options::on, the
// runs and notes in main, and CsvRow::backend. The order of the rows is also the order of running
// and printing.
struct Backend {
    Kind kind;
    const char* name;     // for --only
    const char* label;    // in the tables
    bool engine;          // this engine (the rows the ratios are for)
    // Where this is false, run_backend leaves out the run with several processes, Figures::par
    // stays at -1 and the tables show "-" for it.
    bool parallel;        // can take inserts from several processes at once
    const char* killed;   // what a kill -9 in the middle of a change leaves
};

// The engine through dbcall with a lock file first: that is how the
// product uses it, and the headline row.
constexpr Backend kBackends[] = {
    {Kind::Dbcall, "dbcall", "engine + dbcall, lock file", true, true, "damage reported, reindex repairs"},
    {Kind::Engine, "engine", "engine", true, false, "damage reported, reindex repairs"},
    {Kind::SqliteWal, "sqlite-wal", "SQLite WAL", false, true, "no damage (its log)"},
    {Kind::SqliteJournal, "sqlite-journal", "SQLite rollback journal", false, true, "no damage (its journal)"},
    {Kind::Lmdb, "lmdb", "LMDB NOSYNC", false, true, "no damage (copy on write)"},
    {Kind::LmdbWritemap, "lmdb-writemap", "LMDB NOSYNC WRITEMAP", false, true, "no damage (copy on write)"},
    {Kind::Bdb, "bdb", "Berkeley DB CDS", false, true, "no log: damage not repaired"},
};
constexpr std::size_t kNumBackends = std::size(kBackends);

struct Options {
    std::vector<std::uint32_t> ns{10000, 100000};
    int reps = 3;
    int procs = 4;
    int cache_mib = 64;
    std::string dir;
    std::string csv;   // where every figure goes as CSV, "" none
    // All false until parse_options fills it with true, so an Options that did not go through
    // there selects no back end.
    std::array<bool, kNumBackends> on{};
};

void usage(FILE* f) {
    std::fprintf(f,
                 "usage: db_compare [--n N[,N...]] [--reps R] [--procs P] [--cache MIB] [--dir DIR]\n"
                 "                  [--only NAME[,NAME...]] [--csv FILE]\n"
                 "  --n      record counts (default 10000,100000)\n"
                 "  --reps   runs of each back end; figures are their median (default 3)\n"
                 "  --procs  processes inserting at once, 0 to leave that out (default 4)\n"
                 "  --cache  page cache of SQLite and Berkeley DB in MiB, 0 for their defaults (default 64)\n"
                 "  --dir    where the databases go (default /dev/shm, else $TMPDIR or /tmp)\n"
                 "  --csv    also write every figure to FILE as CSV (bench/db_chart.gp draws it)\n"
                 "  --only   back ends:");
    for (const Backend& b : kBackends)
        std::fprintf(f, " %s", b.name);
    std::fprintf(f,
                 "\nexit codes: 0 done, 1 back ends disagree on the records, 2 bad command line,\n"
                 "3 a back end failed\n");
}

// Accepts the text only when the whole of it is a number from lo to hi. "12x" fails because end
// stops at the x. An empty string needs its own test, since there end already points at the
// closing zero. A number too large for long is caught by errno, which strtol leaves alone on
// success and which is therefore cleared first. v is overwritten even when the result is false.
bool parse_count(const std::string& s, long lo, long hi, long& v) {
    char* end = nullptr;
    errno = 0;
    v = std::strtol(s.c_str(), &end, 10);
    return !s.empty() && *end == '\0' && errno == 0 && v >= lo && v <= hi;
}

// Empty pieces are kept: "a,,b" gives "a", "" and "b", and "a," gives "a" and "". The callers then
// refuse the empty piece as a bad count or an unknown name, so a stray comma is reported and not
// skipped.
std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> out;
    std::size_t from = 0;
    for (std::size_t at; (at = s.find(',', from)) != std::string::npos; from = at + 1)
        out.push_back(s.substr(from, at - from));
    // The piece after the last comma, or the whole string when it holds none; the result thus has
    // at least one element.
    out.push_back(s.substr(from));
    return out;
}

bool parse_options(int argc, char** argv, Options& o) {
    o.on.fill(true);
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Tested before the check for a value, because it is the one option that takes none and
        // may stand last.
        if (a == "--help" || a == "-h") {
            usage(stdout);
            std::exit(0);
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "db_compare: %s needs a value\n", a.c_str());
            return false;
        }
        // From here on each option uses up two arguments. The value is taken before the name is
        // known to be valid, so an unknown option at the very end is reported as one that needs a
        // value.
        std::string v = argv[++i];
        long x = 0;
        if (a == "--n") {
            // A list replaces the defaults, and a second --n replaces the first. The counts keep
            // the order given, which is the order of the tables.
            o.ns.clear();
            for (const std::string& part : split(v)) {
                // At least 2: half the records are deleted, one is left.
                if (!parse_count(part, 2, 100000000, x)) {
                    std::fprintf(stderr, "db_compare: bad record count '%s'\n", part.c_str());
                    return false;
                }
                o.ns.push_back(static_cast<std::uint32_t>(x));
            }
        } else if (a == "--reps") {
            if (!parse_count(v, 1, 99, x)) {
                std::fprintf(stderr, "db_compare: bad number of runs '%s'\n", v.c_str());
                return false;
            }
            o.reps = static_cast<int>(x);
        } else if (a == "--procs") {
            // One process is refused because run_single already measures that case; 0 turns the
            // run with several processes off.
            if (!parse_count(v, 0, 64, x) || x == 1) {
                std::fprintf(stderr, "db_compare: bad number of processes '%s' (0, or 2 to 64)\n", v.c_str());
                return false;
            }
            o.procs = static_cast<int>(x);
        } else if (a == "--cache") {
            if (!parse_count(v, 0, 4096, x)) {
                std::fprintf(stderr, "db_compare: bad cache size '%s'\n", v.c_str());
                return false;
            }
            o.cache_mib = static_cast<int>(x);
        } else if (a == "--dir") {
            o.dir = v;
        } else if (a == "--csv") {
            o.csv = v;
        } else if (a == "--only") {
            // Everything is on by default, so naming back ends first turns all of them off. A
            // repeated --only starts over and does not add to the earlier one.
            o.on.fill(false);
            for (const std::string& name : split(v)) {
                std::size_t k = 0;
                while (k < kNumBackends && name != kBackends[k].name)
                    ++k;
                if (k == kNumBackends) {
                    std::fprintf(stderr, "db_compare: no back end '%s'\n", name.c_str());
                    return false;
                }
                o.on[k] = true;
            }
        } else {
            std::fprintf(stderr, "db_compare: unknown option %s\n", a.c_str());
            return false;
        }
    }
    return true;
}

// The steady clock does not jump when the system time is set. On Linux it is also common to all
// processes, which run_parallel depends on: it subtracts a start read in the parent from ends read
// in its children.
double now_us() {
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// What one run of one back end measured, in microseconds per operation;
// negative: not measured.
struct Figures {
    // The value -1 passes through the whole program as "not measured": the medians leave it out,
    // cell() prints "-" and the CSV field stays empty.
    double insert = -1, find = -1, walk = -1, del = -1, par = -1;
};

// The engine's own figures, from the first run.
struct EngineNotes {
    // Set at the end of the first run_single, so later runs leave the notes as they are.
    bool have = false;
    // Indexed by phase: insert, find, walk, delete. print_tables names its rows in the same order.
    DosIoCounts calls[4];   // the platform layer's calls in each phase
    int depth[3] = {-1, -1, -1};
};

// The work of one N and what every back end must hand back.
struct Plan {
    std::uint32_t n = 0;
    std::vector<Record> recs;
    std::vector<std::uint32_t> find_order;   // every record once, shuffled
    std::vector<std::uint32_t> del_order;    // every second record, shuffled
    Digest found, walked, left;              // finds, the walk, the walk after the deletes

    // Works out the expected digests from the records alone, without any store, so each back end
    // is held against the same independent answer and not against another back end.
    explicit Plan(std::uint32_t count) : n(count) {
        recs.reserve(n);
        for (std::uint32_t i = 0; i < n; ++i)
            recs.push_back(workload::record(i));
        // Seeded with the record count, so all back ends and all repeated runs for one N do their
        // finds and deletes in the same order, and their times can be compared.
        std::mt19937 rng(n);
        find_order.resize(n);
        for (std::uint32_t i = 0; i < n; ++i)
            find_order[i] = i;
        std::shuffle(find_order.begin(), find_order.end(), rng);
        // Takes the even records, (n + 1) / 2 of them: for n = 5 these are 0, 2 and 4, and records
        // 1 and 3 are left. The digest of what is left below must use the same rule.
        for (std::uint32_t i = 0; i < n; i += 2)
            del_order.push_back(i);
        std::shuffle(del_order.begin(), del_order.end(), rng);
        // Added in the order of the finds, as run_single adds what it gets back.
        for (std::uint32_t i : find_order)
            found.add(recs[i].data());
        std::vector<std::uint32_t> order(n);
        for (std::uint32_t i = 0; i < n; ++i)
            order[i] = i;
        // Sorts indexes instead of moving the records. The walk key is the first kWalkKeySize
        // bytes of a record, compared as unsigned bytes, which is the order every back end has to
        // walk in.
        std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
            return std::memcmp(recs[a].data(), recs[b].data(), workload::kWalkKeySize) < 0;
        });
        for (std::uint32_t i : order) {
            walked.add(recs[i].data());
            if (i % 2 != 0)
                left.add(recs[i].data());
        }
    }
    const unsigned char* id(std::uint32_t i) const { return recs[i].data() + workload::kId; }
};

// Holds references, so the options and the scratch directory's name must outlive it; main keeps
// both until the end.
struct Run {
    const Options& opt;
    const std::string& root;   // the scratch directory
    bool differ = false;       // a back end handed back other records
};

// For the parent process only. std::exit destroys static objects, which is how the scratch
// directory is removed after a failure; children of run_parallel leave by _exit instead.
[[noreturn]] void failed(const Backend& b, const std::string& err) {
    std::fprintf(stderr, "db_compare: %s: %s\n", b.label, err.c_str());
    std::exit(kExitFailed);
}

bool agree(Run& run, const Backend& b, const char* what, const Digest& got, const Digest& want) {
    if (got == want)
        return true;
    std::fprintf(stderr, "db_compare: %s: %s: %llu records, not the %llu expected, or other ones\n", b.label, what,
                 static_cast<unsigned long long>(got.n), static_cast<unsigned long long>(want.n));
    // Noted for the end of the program, not acted on here: the callers ignore the result and go
    // on, so one faulty back end does not cost the figures of the others.
    run.differ = true;
    return false;
}

std::string fresh_dir(const Run& run, const Backend& b, const char* what) {
    static int serial = 0;
    std::string dir = run.root + "/" + b.name + "." + what + "." + std::to_string(++serial);
    std::error_code ec;
    if (!std::filesystem::create_directory(dir, ec))
        failed(b, "cannot make " + dir);
    return dir;
}

// A failed removal is ignored; it changes no figure.
void drop_dir(const std::string& dir) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

// Times one phase of `count` operations; the engine's host calls go to calls.
template <class F>
double timed(std::size_t count, DosIoCounts& calls, F ops) {
    // The counters are reset before the clock starts and copied after it stops, so neither step is
    // in the time. They are cleared for each phase, which makes calls the count of this phase
    // alone.
    dos_io_reset_counts();
    double t0 = now_us();
    ops();
    double t = now_us() - t0;
    calls = dos_io_counts();
    // count must not be 0. The smallest N of 2 ensures that: it still leaves one record to delete.
    return t / static_cast<double>(count);
}

// One process: insert, find, walk, delete half, walk again (not timed).
template <class Make>
void run_single(Run& run, const Backend& b, const Plan& p, Make make, Figures& f, EngineNotes* notes) {
    Setup setup{fresh_dir(run, b, "one"), p.n, run.opt.cache_mib};
    // make() gives a new store object for each run, so no handle or cached state inside it carries
    // over from an earlier one.
    auto s = make();
    if (!s.create(setup) || !s.open(setup))
        failed(b, s.err);
    DosIoCounts calls[4];
    Record out{};
    // Opening and closing lie outside the timed phases. The time does include the loop around the
    // calls and, in the find phase, adding each record to the digest; that cost is the same for
    // all back ends.
    f.insert = timed(p.n, calls[0], [&] {
        for (const Record& r : p.recs)
            if (!s.insert(r))
                failed(b, s.err);
    });
    Digest d;
    f.find = timed(p.n, calls[1], [&] {
        for (std::uint32_t i : p.find_order) {
            if (!s.find(p.id(i), out))
                failed(b, s.err);
            d.add(out.data());
        }
    });
    agree(run, b, "finds by ID", d, p.found);
    Digest w;
    f.walk = timed(p.n, calls[2], [&] {
        if (!s.walk(w))
            failed(b, s.err);
    });
    agree(run, b, "walk", w, p.walked);
    // Only stores with a path() member compile this part; for the others the template drops it.
    // The depths are read here because the database still holds all N records, before the deletes.
    if constexpr (requires { s.path(); }) {
        if (notes != nullptr && !notes->have) {
            for (int k = 0; k < 3; ++k)
                notes->depth[k] = workload::engine_depth(s.path(), k);
        }
    }
    // Divided by the number of deletes, about half of N, and not by N.
    f.del = timed(p.del_order.size(), calls[3], [&] {
        for (std::uint32_t i : p.del_order)
            if (!s.remove(p.id(i)))
                failed(b, s.err);
    });
    Digest left;
    // This walk checks that the deletes took out the right records and left the others in order.
    // Its time is not kept.
    if (!s.walk(left))
        failed(b, s.err);
    agree(run, b, "walk after the deletes", left, p.left);
    // Closed before the directory is removed under it.
    s.close();
    if (notes != nullptr && !notes->have) {
        std::copy(std::begin(calls), std::end(calls), notes->calls);
        notes->have = true;
    }
    drop_dir(setup.dir);
}

// A pipe may hand over fewer bytes than asked for, so it reads on until n have come. False means
// an error or the end of the pipe before that, which is how the parent notices a child that died
// without reporting.
bool read_all(int fd, void* buf, std::size_t n) {
    auto* p = static_cast<char*>(buf);
    while (n > 0) {
        ssize_t got = ::read(fd, p, n);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

// A child of run_parallel: opens its own handle, says it is ready, waits
// for the start (the end of the go pipe), inserts every procs-th record from
// its own on, and reports when its last insert was done.
template <class Make>
[[noreturn]] void insert_share(const Backend& b, const Plan& p, Make make, const Setup& setup, int c, int procs,
                               int ready, int go, int done) {
    // Each child makes and opens its own store after the fork, since handles of databases such as
    // SQLite and LMDB must not be carried across one.
    auto s = make();
    // Opens at the same moment may find the lock file's open count taken
    // by another for an instant (dbcall: item in use): again, a while.
    bool opened = s.open(setup);
    // Up to 200 more tries, 5 ms apart, so a child gives up after roughly a second. All of this
    // happens before the start signal and is not in the measured time.
    for (int tries = 0; !opened && tries < 200; ++tries) {
        ::usleep(5000);
        opened = s.open(setup);
    }
    if (!opened) {
        // stderr is unbuffered, so the message is out before _exit. Plain exit would be wrong in a
        // child: it would destroy the static scratch directory object copied from the parent and
        // so remove the databases the other processes are using.
        std::fprintf(stderr, "db_compare: %s, process %d: %s\n", b.label, c, s.err.c_str());
        ::_exit(kExitFailed);
    }
    char ch = 'r';
    if (::write(ready, &ch, 1) != 1)
        ::_exit(kExitFailed);
    // A process that fails before it is ready must not leave the parent
    // waiting for ever: once every ready one has said so, the pipe ends.
    ::close(ready);
    // Nothing is ever written to this pipe. The read returns 0 once the last write end is closed,
    // which wakes all children together; only an interrupted read is repeated.
    while (::read(go, &ch, 1) < 0 && errno == EINTR) {}
    // Splits the records without overlap: with 4 processes and 10 records, process 1 inserts 1, 5
    // and 9. Together the shares cover each record once, so the walk afterwards can be compared
    // with the one for a single process.
    for (std::uint32_t i = static_cast<std::uint32_t>(c); i < p.n; i += static_cast<std::uint32_t>(procs)) {
        if (!s.insert(p.recs[i])) {
            std::fprintf(stderr, "db_compare: %s, process %d: %s\n", b.label, c, s.err.c_str());
            ::_exit(kExitFailed);
        }
    }
    // Taken before the report and the close, so neither is part of the figure.
    double end = now_us();
    // A write this small to a pipe is atomic, so the reports of several children cannot mix and
    // the parent can read them one double at a time.
    if (::write(done, &end, sizeof end) != sizeof end)
        ::_exit(kExitFailed);
    s.close();
    ::_exit(0);
}

// procs processes insert the N records into one new database at once: the
// time from the start to the last insert done, per record.
template <class Make>
void run_parallel(Run& run, const Backend& b, const Plan& p, Make make, Figures& f) {
    const int procs = run.opt.procs;
    Setup setup{fresh_dir(run, b, "par"), p.n, run.opt.cache_mib};
    {
        // The database is created by a store that goes out of scope before the fork, so the
        // children do not inherit it.
        auto s = make();
        if (!s.create(setup))
            failed(b, s.err);
    }
    int ready[2], go[2], done[2];
    if (::pipe(ready) != 0 || ::pipe(go) != 0 || ::pipe(done) != 0)
        failed(b, "pipe: " + std::string(std::strerror(errno)));
    // Empties the output buffers before the fork, so no child starts with a copy of text still
    // waiting to be written.
    std::fflush(nullptr);
    std::vector<pid_t> kids;
    for (int c = 0; c < procs; ++c) {
        pid_t pid = ::fork();
        if (pid < 0)
            failed(b, "fork: " + std::string(std::strerror(errno)));
        // The child closes the ends that belong to the parent. For go[1] this is essential: a
        // child that kept its copy would hold the pipe open, and no child would see the start
        // signal.
        if (pid == 0) {
            ::close(ready[0]);
            ::close(go[1]);
            ::close(done[0]);
            // Does not return, so a child cannot go on with this loop and fork children of its
            // own.
            insert_share(b, p, make, setup, c, procs, ready[1], go[0], done[1]);
        }
        kids.push_back(pid);
    }
    ::close(ready[1]);
    ::close(go[0]);
    ::close(done[1]);
    std::vector<char> r(static_cast<std::size_t>(procs));
    // One byte from each child. The parent has closed its own write ends, so if a child fails
    // first, the pipe ends once the others have reported and closed theirs, and the read returns
    // false instead of blocking.
    bool ok = read_all(ready[0], r.data(), r.size());
    // Read just before the pipe is closed, so that waking the children counts as part of the time.
    double t0 = now_us();
    ::close(go[1]);   // every child starts at once
    double last = t0;
    // Reports come in the order of finishing, so c only counts them and does not say which child
    // sent one. The latest end decides the figure.
    for (int c = 0; ok && c < procs; ++c) {
        double end = 0;
        ok = read_all(done[0], &end, sizeof end);
        last = std::max(last, end);
    }
    // Every child is waited for even after a failure, so none is still working in the directory
    // when failed() ends the program.
    for (pid_t pid : kids) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    ::close(ready[0]);
    ::close(done[0]);
    if (!ok)
        failed(b, "a process inserting at once failed");
    // Elapsed time shared out over all records, not the time one process spends on an insert: if 4
    // processes finish 10000 records in 50 ms, the figure is 5 microseconds.
    f.par = (last - t0) / static_cast<double>(p.n);
    auto s = make();
    Digest w;
    // A new handle in the parent reads back what the children wrote. It must give the same walk as
    // inserting alone, so lost, doubled or misplaced records show up.
    if (!s.open(setup) || !s.walk(w))
        failed(b, s.err);
    s.close();
    agree(run, b, "walk after the inserts at once", w, p.walked);
    drop_dir(setup.dir);
}

template <class Make>
void run_backend(Run& run, const Backend& b, const Plan& p, Make make, Figures& f, EngineNotes* notes) {
    run_single(run, b, p, make, f, notes);
    if (b.parallel && run.opt.procs > 0)
        run_parallel(run, b, p, make, f);
}

// Picks the store type at compile time, one instance of the templates per type, so no virtual call
// is in the timed loops. A new Kind needs a case here as well as its row in kBackends; without the
// case its figures would all stay at -1. Only the two engine kinds pass notes on.
void run_one(Run& run, const Backend& b, const Plan& p, Figures& f, EngineNotes& notes) {
    switch (b.kind) {
    case Kind::Engine:
        return run_backend(
            run, b, p, [] { return cmp::EngineStore(); }, f, &notes);
    case Kind::Dbcall:
        return run_backend(
            run, b, p, [] { return cmp::DbcallStore(); }, f, &notes);
    case Kind::SqliteWal:
        return run_backend(
            run, b, p, [] { return cmp::SqliteStore(true); }, f, nullptr);
    case Kind::SqliteJournal:
        return run_backend(
            run, b, p, [] { return cmp::SqliteStore(false); }, f, nullptr);
    case Kind::Lmdb:
        return run_backend(
            run, b, p, [] { return cmp::LmdbStore(false); }, f, nullptr);
    case Kind::LmdbWritemap:
        return run_backend(
            run, b, p, [] { return cmp::LmdbStore(true); }, f, nullptr);
    case Kind::Bdb:
        return run_backend(
            run, b, p, [] { return cmp::BdbStore(); }, f, nullptr);
    }
}

// For an even number of values this is the upper of the two in the middle, not their mean: 1, 2,
// 3, 4 gives 3. An empty list gives -1, "not measured". The vector is taken by value because it
// gets sorted.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

Figures median_of(const std::vector<Figures>& runs) {
    Figures m;
    // Each phase gets its own median, so the figures in one row may come from different runs. A
    // new member of Figures has to be listed here too, or its median stays at -1.
    double Figures::*fields[] = {&Figures::insert, &Figures::find, &Figures::walk, &Figures::del, &Figures::par};
    for (double Figures::*fld : fields) {
        std::vector<double> v;
        for (const Figures& f : runs)
            if (f.*fld >= 0)
                v.push_back(f.*fld);
        m.*fld = median(v);
    }
    return m;
}

// The median of the ratios a.fa / b.fb of each run.
double median_ratio(const std::vector<Figures>& a, double Figures::*fa, const std::vector<Figures>& b,
                    double Figures::*fb) {
    // Pairs the runs by index, so a slow spell that hit both sides of one run largely cancels out.
    // This can differ from the ratio of the medians: times of 10, 40, 12 against 10, 20, 6 give
    // ratios 1, 2, 2 and so 2, while the medians 12 and 10 would give 1.2. Runs where either side
    // was not measured are skipped.
    std::vector<double> v;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (a[i].*fa > 0 && b[i].*fb > 0)
            v.push_back(a[i].*fa / b[i].*fb);
    return median(v);
}

// fmt must take one double and be 9 wide, to keep the columns in line with the "-".
void cell(double v, const char* fmt) {
    if (v < 0)
        std::printf("%9s", "-");
    else
        std::printf(fmt, v);
}

// Works from the right, so the positions still to come are not shifted by a comma already put in:
// 1234567 becomes 1234,567 and then 1,234,567. Three digits or fewer get none.
std::string with_commas(std::uint64_t v) {
    std::string s = std::to_string(v);
    for (int at = static_cast<int>(s.size()) - 3; at > 0; at -= 3)
        s.insert(static_cast<std::size_t>(at), ",");
    return s;
}

// Only the wording for the table heading; a value other than the two tested gets the same text as
// an unset variable.
const char* io_mode() {
    const char* v = std::getenv("TOLVANE_IO");
    if (v != nullptr && std::strcmp(v, "pread") == 0)
        return "by pread, TOLVANE_IO=pread";
    if (v != nullptr && std::strcmp(v, "coherent") == 0)
        return "coherent, TOLVANE_IO=coherent";
    return "through mappings (coherent on a network mount)";
}

void print_tables(const Options& o, const Plan& p, const std::vector<std::vector<Figures>>& runs,
                  const std::vector<EngineNotes>& notes) {
    std::printf("\nN = %s records; microseconds per operation, median of %d run%s\n", with_commas(p.n).c_str(), o.reps,
                o.reps == 1 ? "" : "s");
    std::printf("%-26s%9s%9s%9s%9s%9s%9s  %s\n", "back end", "insert", "find", "walk", "delete", "at once", "ratio",
                "after a kill -9");
    for (std::size_t k = 0; k < kNumBackends; ++k) {
        if (!o.on[k])
            continue;
        Figures m = median_of(runs[k]);
        std::printf("%-26s", kBackends[k].label);
        cell(m.insert, "%9.2f");
        cell(m.find, "%9.2f");
        cell(m.walk, "%9.2f");
        cell(m.del, "%9.2f");
        cell(m.par, "%9.2f");
        // How much running at once costs this back end against itself: below 1, several processes
        // together get through the records faster than one alone. It is "-" when the run with
        // several processes was left out.
        cell(median_ratio(runs[k], &Figures::par, runs[k], &Figures::insert), "%9.2f");
        std::printf("  %s\n", kBackends[k].killed);
    }
    if (o.procs > 0)
        std::printf(
            "(\"at once\": time per insert with %d processes inserting into one database, from the start\n"
            " to the last insert done; \"ratio\": that time / the time per insert of one process alone)\n",
            o.procs);
    // One table for each selected row of this engine, set against the selected peers only; the
    // engine's rows are not compared with each other.
    for (std::size_t e = 0; e < kNumBackends; ++e) {
        if (!o.on[e] || !kBackends[e].engine)
            continue;
        std::printf("\n%s: its time / the peer's time (below 1: faster than the peer)\n", kBackends[e].label);
        std::printf("%-26s%9s%9s%9s%9s%9s\n", "peer", "insert", "find", "walk", "delete", "at once");
        for (std::size_t k = 0; k < kNumBackends; ++k) {
            if (!o.on[k] || kBackends[k].engine)
                continue;
            std::printf("%-26s", kBackends[k].label);
            for (double Figures::*fld :
                 {&Figures::insert, &Figures::find, &Figures::walk, &Figures::del, &Figures::par})
                cell(median_ratio(runs[e], fld, runs[k], fld), "%9.2f");
            std::printf("\n");
        }
    }
    for (std::size_t e = 0; e < kNumBackends; ++e) {
        const EngineNotes& en = notes[e];
        if (!o.on[e] || !en.have)
            continue;
        const char* phase[] = {"insert", "find", "walk", "delete"};
        // The deletes are rounded up, as in Plan::del_order: 5 records give 2 + 1 = 3. Dividing by
        // any other number would make the calls per delete wrong.
        const double count[] = {double(p.n), double(p.n), double(p.n), double(p.n / 2 + p.n % 2)};
        std::printf("\n%s, host calls per operation (first run; reads %s):\n", kBackends[e].label, io_mode());
        std::printf("  %-8s%8s%8s%8s%8s%8s%8s%8s%8s%8s%8s\n", "", "all", "reads", "writes", "seeks", "sizes", "locks",
                    "maps", "times", "mapped", "stored");
        for (int i = 0; i < 4; ++i) {
            const DosIoCounts& c = en.calls[i];
            std::printf("  %-8s", phase[i]);
            // Must stay in the order of the column headings above. Mapping and unmapping are added
            // into the one "maps" column.
            for (std::uint64_t v : {c.host(), c.reads, c.writes, c.seeks, c.sizes, c.locks, c.maps + c.unmaps, c.times,
                                    c.mapped, c.stored})
                std::printf("%8.1f", static_cast<double>(v) / count[i]);
            std::printf("\n");
        }
        std::printf(
            "  (times: futimens after stores through a mapping; mapped, stored: reads from and\n"
            "   stores through a mapping, no host call)\n");
        std::printf("  index depth: key 0 (ID) %d, key 1 (name) %d, key 2 (domain, workgroup, ID) %d\n", en.depth[0],
                    en.depth[1], en.depth[2]);
    }
    // Shows the tables for this N before the runs for the next one begin, also when the output
    // goes to a file or a pipe.
    std::fflush(stdout);
}

// One CSV row per N and back end, the medians in microseconds per
// operation (empty where not measured); rows of a back end together, in
// the order of N, so that a chart can draw each as one line.
struct CsvRow {
    std::uint32_t n;
    // Index into kBackends, which gives the name and label when the row is written.
    std::size_t backend;
    Figures m;
};

bool write_csv(const std::string& path, std::vector<CsvRow> rows) {
    // The sort has to be stable: the rows arrive by N and then by back end, and those of one back
    // end must keep their order of N.
    std::stable_sort(rows.begin(), rows.end(), [](const CsvRow& a, const CsvRow& b) { return a.backend < b.backend; });
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr)
        return false;
    std::fprintf(f, "n,backend,label,insert_us,find_us,walk_us,delete_us,at_once_us\n");
    for (const CsvRow& r : rows) {
        // The label is quoted because one of them contains a comma. Quotes inside a label are not
        // escaped, so labels must not hold any.
        std::fprintf(f, "%u,%s,\"%s\"", r.n, kBackends[r.backend].name, kBackends[r.backend].label);
        for (double v : {r.m.insert, r.m.find, r.m.walk, r.m.del, r.m.par}) {
            if (v < 0)
                std::fprintf(f, ",");
            else
                std::fprintf(f, ",%.3f", v);
        }
        std::fprintf(f, "\n");
    }
    // The error flag is read first because the stream is gone after fclose. fclose is called
    // whatever the flag says, and its own result counts too: text still in the buffer is written
    // only then, and a full disk may show up there.
    bool ok = std::ferror(f) == 0;
    return std::fclose(f) == 0 && ok;
}

// Returns the value after the colon with leading blanks removed: for "MemTotal:  16000 kB" it is
// "16000 kB". A file that cannot be opened, or that has no such line, gives "?".
std::string first_line_with(const char* file, const char* head) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(head)) {
            std::size_t at = line.find(':');
            return at == std::string::npos ? line : line.substr(line.find_first_not_of(" \t", at + 1));
        }
    return "?";
}

void print_machine(const std::string& dir, int cache_mib) {
    struct utsname u {};
    ::uname(&u);
    // Whether the databases lie in memory matters for reading the figures, so it is printed with
    // them. If statfs fails, "?" stays.
    struct statfs fs {};
    const char* kind = "?";
    if (::statfs(dir.c_str(), &fs) == 0)
        kind = fs.f_type == 0x01021994 ? "tmpfs" : "not tmpfs";
    std::printf("machine: %s, %ld cores, %s memory; %s %s\n", first_line_with("/proc/cpuinfo", "model name").c_str(),
                ::sysconf(_SC_NPROCESSORS_ONLN), first_line_with("/proc/meminfo", "MemTotal").c_str(), u.sysname,
                u.release);
    std::printf("databases in %s (%s); %s, %s, %s\n", dir.c_str(), kind, cmp::sqlite_version().c_str(),
                cmp::lmdb_version().c_str(), cmp::bdb_version().c_str());
    if (cache_mib > 0)
        std::printf("page cache of SQLite and Berkeley DB: %d MiB each\n", cache_mib);
    else
        std::printf("page cache of SQLite and Berkeley DB: their defaults\n");
}

// Prefers memory, where disk speed does not blur the comparison, but only if this process may
// write there. An empty TMPDIR is treated like an unset one.
std::string default_dir() {
    std::error_code ec;
    if (std::filesystem::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0)
        return "/dev/shm";
    const char* t = std::getenv("TMPDIR");
    return t != nullptr && *t != '\0' ? t : "/tmp";
}

}   // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse_options(argc, argv, o)) {
        usage(stderr);
        return kExitUsage;
    }
    if (o.dir.empty())
        o.dir = default_dir();
    // Static because failed() leaves through std::exit, which destroys static objects but not the
    // local variables of main.
    static workload::Scratch scratch(o.dir, "db_compare");   // removed at exit
    Run run{o, scratch.dir};
    print_machine(o.dir, o.cache_mib);
    std::vector<CsvRow> csv;
    for (std::uint32_t n : o.ns) {
        // Built once for each N and shared by all back ends and runs; nothing changes it after
        // that.
        Plan p(n);
        std::vector<std::vector<Figures>> runs(kNumBackends);
        std::vector<EngineNotes> notes(kNumBackends);
        // Each run goes through every back end in turn, so that a slow
        // spell of a shared machine touches them alike.
        for (int r = 0; r < o.reps; ++r)
            for (std::size_t k = 0; k < kNumBackends; ++k)
                if (o.on[k]) {
                    // Starts with every figure at -1, so phases a back end does not run remain
                    // marked as not measured.
                    Figures f;
                    run_one(run, kBackends[k], p, f, notes[k]);
                    runs[k].push_back(f);
                }
        print_tables(o, p, runs, notes);
        for (std::size_t k = 0; k < kNumBackends; ++k)
            if (o.on[k])
                csv.push_back({n, k, median_of(runs[k])});
    }
    // Checked before the disagreement, so when both happen the exit code is 3 and not 1. The file
    // is written even when the back ends disagree.
    if (!o.csv.empty() && !write_csv(o.csv, csv)) {
        std::fprintf(stderr, "db_compare: cannot write %s: %s\n", o.csv.c_str(), std::strerror(errno));
        return kExitFailed;
    }
    if (run.differ) {
        std::fprintf(stderr, "db_compare: the back ends disagree on the records (see above)\n");
        return kExitDiffer;
    }
    return 0;
}
