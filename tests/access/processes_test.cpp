// Several processes on one database: opens, item locks, the write byte of a
// process that is killed, and toldb waiting for it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "access/lock.h"
#include "tests/access/fixture.h"
#include "tests/access/procs.h"
#include "tests/common/damaged_lock_files.h"
#include "tests/schema/toldb_run.h"

namespace {

// How toldb tells a damaged lock file to be made again.
const std::string kRemake =
    "; the databases of the directory cannot be opened until it is made again: when none of them is in use, remove it and run toldb lock-init\n";

struct Dir {
    tt::TempDir dir;
    std::string db;
    explicit Dir(const std::string& schema = ax::kNames) {
        db = ax::make_db(dir, "NAMES", schema);
        ax::make_lock(dir, {"OTHER", "NAMES"});
    }
    // A driver with an ItemFile on NAMES.
    std::unique_ptr<ax::Driver> driver() {
        auto d = std::make_unique<ax::Driver>();
        EXPECT_EQ(d->ask("file " + dir.path + "/ NAMES"), "ok");
        return d;
    }
    // Two drivers with NAMES open shared.
    std::pair<std::unique_ptr<ax::Driver>, std::unique_ptr<ax::Driver>> two_shared() {
        auto a = driver(), b = driver();
        EXPECT_EQ(a->ask("o 0").substr(0, 2), "0 ");
        EXPECT_EQ(b->ask("o 0").substr(0, 2), "0 ");
        return {std::move(a), std::move(b)};
    }
    int open_count() { return ax::read_lock(dir).entries[1].open_count; }
    int attach() { return ax::read_lock(dir).attach; }
};

TEST(Processes, ExclusiveAndSharedOpensRefuseEachOther) {
    Dir d;
    auto a = d.driver(), b = d.driver();
    ASSERT_EQ(a->ask("o 0").substr(0, 2), "0 ");
    EXPECT_EQ(b->ask("o 1"), "99 -2");   // exclusive while shared elsewhere
    EXPECT_EQ(a->ask("c"), "0 1");
    ASSERT_EQ(b->ask("o 1").substr(0, 2), "0 ");
    EXPECT_EQ(a->ask("o 0"), "99 -2");   // shared while exclusive elsewhere
    EXPECT_EQ(a->ask("o 1"), "99 -2");
    EXPECT_EQ(d.open_count(), 0);
    EXPECT_EQ(d.attach(), 1);
    EXPECT_EQ(b->ask("c"), "0 1");
    EXPECT_EQ(a->ask("o 1").substr(0, 2), "0 ");
    EXPECT_EQ(a->ask("c"), "0 1");
    EXPECT_EQ(d.attach(), 0);
}

TEST(Processes, OpenCountsOfTwoProcesses) {
    Dir d;
    auto [a, b] = d.two_shared();
    EXPECT_EQ(d.open_count(), 2);
    EXPECT_EQ(d.attach(), 2);
    EXPECT_EQ(a->ask("c"), "0 1");
    EXPECT_EQ(b->ask("c"), "0 1");
    EXPECT_EQ(d.open_count(), 0);
    EXPECT_EQ(d.attach(), 0);
    // A further close (one whose open the count no longer holds, the lock
    // file having been made again meanwhile) leaves 0.
    auto c = d.driver();
    ASSERT_EQ(c->ask("o 0").substr(0, 2), "0 ");
    EXPECT_EQ(d.open_count(), 1);
    ax::poke8(d.dir, lock_entry_offset(1) + kLockEntOpenCount, 0);
    EXPECT_EQ(c->ask("c"), "0 1");
    EXPECT_EQ(d.open_count(), 0);
    EXPECT_EQ(d.attach(), 0);
}

TEST(Processes, ItemLockHeldElsewhere) {
    Dir d;
    auto [a, b] = d.two_shared();
    for (const char* id : {"ANN", "BEN", "CID"}) {
        ASSERT_EQ(a->ask(std::string("rec ") + id), "ok");
        ASSERT_EQ(a->ask("w").substr(0, 2), "0 ");
    }
    ASSERT_EQ(a->ask("rec BEN"), "ok");
    ASSERT_EQ(a->ask("f 1"), "0 2");   // found and locked
    ASSERT_EQ(b->ask("rec B"), "ok");
    EXPECT_EQ(b->ask("p 1"), "99 2");   // found, lock refused, position kept
    EXPECT_EQ(b->ask("show"), "BEN");
    EXPECT_EQ(b->ask("p 2"), "99 2");   // 21 attempts, all refused
    EXPECT_EQ(b->ask("l 1"), "99 2");
    EXPECT_EQ(b->ask("p 0"), "0 2");   // without a lock request
    ASSERT_EQ(b->ask("rec ANN"), "ok");
    EXPECT_EQ(b->ask("f 1"), "0 1");   // another record is free
    // Changing a record another process holds is not prevented: item locks
    // are the applications' agreement.
    EXPECT_EQ(a->ask("n"), "0 2");
    ASSERT_EQ(b->ask("rec BEN"), "ok");
    EXPECT_EQ(b->ask("f 1"), "0 2");
    EXPECT_EQ(a->ask("l 1"), "99 2");
    EXPECT_EQ(b->ask("c"), "0 1");   // the close gives the item locks back
    EXPECT_EQ(a->ask("l 1"), "0 2");
    EXPECT_EQ(a->ask("c"), "0 1");
    EXPECT_EQ(d.open_count(), 0);
}

// A process that opened before the lock file was made takes its item locks
// through it from then on, and its close leaves the others' open count.
TEST(Processes, LockFileMadeWhileOpen) {
    tt::TempDir dir;
    ax::make_db(dir, "NAMES");
    ax::Driver a;
    ASSERT_EQ(a.ask("file " + dir.path + "/ NAMES"), "ok");
    ASSERT_EQ(a.ask("o 0").substr(0, 2), "0 ");
    ASSERT_EQ(a.ask("rec ANN"), "ok");
    ASSERT_EQ(a.ask("w"), "0 1");
    ax::make_lock(dir, {"NAMES"});
    EXPECT_EQ(a.ask("f 1"), "0 1");
    ax::Driver b;
    ASSERT_EQ(b.ask("file " + dir.path + "/ NAMES"), "ok");
    ASSERT_EQ(b.ask("o 0").substr(0, 2), "0 ");
    ASSERT_EQ(b.ask("rec ANN"), "ok");
    EXPECT_EQ(b.ask("f 1"), "99 1");
    EXPECT_EQ(a.ask("c"), "0 1");
    EXPECT_EQ(b.ask("f 1"), "0 1");
    LockFileView v = ax::read_lock(dir);
    EXPECT_EQ(v.attach, 1);
    EXPECT_EQ(v.entries[0].open_count, 1);
    EXPECT_EQ(b.ask("c"), "0 1");
    v = ax::read_lock(dir);
    EXPECT_EQ(v.attach, 0);
    EXPECT_EQ(v.entries[0].open_count, 0);
}

TEST(Processes, KilledWhileHoldingTheWriteByte) {
    Dir d;
    auto [a, b] = d.two_shared();
    ASSERT_EQ(a->ask("holdwrite"), "0");
    auto st = toldb({"lock-status", d.dir.path});
    EXPECT_EQ(st.exit_code, 0);
    EXPECT_EQ(st.out,
              "entries: 2\nattach count: 2\nlive attachers: 2\n"
              "OTHER: open count 0, counter 0, exclusive free, write free, live openers 0\n"
              "NAMES: open count 2, counter 0, exclusive free, write locked, live openers 2\n");
    a->kill9();
    ASSERT_EQ(b->ask("rec ZED"), "ok");
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(b->ask("w"), "0 1");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_EQ(b->ask("c"), "0 1");
    // What the killed process leaves behind: its shared open and its attach,
    // which no live process backs.
    st = toldb({"lock-status", d.dir.path});
    EXPECT_EQ(st.out,
              "entries: 2\nattach count: 1\nlive attachers: 0 (1 counted with no live attacher)\n"
              "OTHER: open count 0, counter 0, exclusive free, write free, live openers 0\n"
              "NAMES: open count 1, counter 0, exclusive free, write free, live openers 0 (1 counted with no live "
              "opener)\n");
    EXPECT_EQ(st.err, "toldb: " + d.dir.path + "/TOLVANE.LOK: counts that no live process of this kit backs: a "
                      "killed process's, or a DOS program's (DOS programs hold no live slot); once no DOS PC has "
                      "the databases open, `toldb lock-clear --no-dos " + d.dir.path + "` clears them\n");
}

// The write byte held across commands: a find and the inserts after it
// happen with no other process's change between them; the byte is given
// back by the release, or by the close.
TEST(Processes, WriteByteHeldAcrossAFindAndAnInsert) {
    Dir d;
    auto [a, b] = d.two_shared();
    auto write_state = [&] {
        std::string out = toldb({"lock-status", d.dir.path}).out;
        return out.substr(out.find("NAMES:"));
    };
    EXPECT_EQ(d.driver()->ask("hold"), "-1");   // not open: nothing held
    EXPECT_EQ(a->ask("hold"), "0");
    EXPECT_EQ(a->ask("hold"), "0");   // held already: still one hold
    ASSERT_EQ(a->ask("rec ANN"), "ok");
    EXPECT_EQ(a->ask("key 0"), "ok");
    EXPECT_EQ(a->ask("s").substr(0, 2), "0 ");
    EXPECT_EQ(a->ask("p").substr(0, 4), "1009");   // not there yet
    ASSERT_EQ(a->ask("rec ANN"), "ok");
    EXPECT_EQ(a->ask("w"), "0 1");
    ASSERT_EQ(a->ask("rec BOB"), "ok");
    EXPECT_EQ(a->ask("w"), "0 2");
    // The inserts left the byte held.
    EXPECT_EQ(write_state(), "NAMES: open count 2, counter 0, exclusive free, write locked, live openers 2\n");
    // Another process's insert waits for the release.
    ASSERT_EQ(b->ask("rec CY"), "ok");
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(a->ask("release"), "0");
    });
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(b->ask("w"), "0 3");
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(250));
    release.join();
    EXPECT_EQ(write_state(), "NAMES: open count 2, counter 0, exclusive free, write free, live openers 2\n");
    // A close gives a hold back.
    EXPECT_EQ(b->ask("hold"), "0");
    EXPECT_EQ(b->ask("c"), "0 1");
    EXPECT_EQ(write_state(), "NAMES: open count 1, counter 0, exclusive free, write free, live openers 1\n");
    EXPECT_EQ(a->ask("c"), "0 1");
}

TEST(Processes, CheckWaitsForTheWriteByteAndSaysSo) {
    Dir d;
    ASSERT_EQ(toldb({"load", d.db}, "{\"ID\":\"ANN\"}\n").exit_code, 0);
    auto a = d.driver();
    ASSERT_EQ(a->ask("holdwrite"), "0");
    // Given up after its time.
    auto r = toldb({"check", "--wait", "1", d.db});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("waiting for the write lock in " + d.dir.path + "/TOLVANE.LOK"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("gave up after 1 s"), std::string::npos) << r.err;
    // Let go while it waits: the check goes on.
    ax::Background check(tt::bin("toldb"), {"check", d.db}, "", d.dir / "out", d.dir / "err");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_EQ(a->ask("dropwrite"), "0");
    EXPECT_EQ(check.wait(), 0);
    EXPECT_EQ(tt::read_file(d.dir / "err"), "toldb: " + d.db + ": waiting for the write lock in " + d.dir.path +
                                                "/TOLVANE.LOK (another process is changing the database)\n");
    EXPECT_TRUE(tt::read_file(d.dir / "out").ends_with(d.db + ": sound\n"));
    // Without a wait nothing is said.
    r = toldb({"check", d.db});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(d.attach(), 1);   // the driver's
}

TEST(Processes, ReindexHasTheDatabaseExclusively) {
    Dir d;
    auto a = d.driver();
    ASSERT_EQ(a->ask("o 0").substr(0, 2), "0 ");
    auto r = toldb({"reindex", d.db});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "toldb: " + d.db + ": in use (another process has it open): its open count in " + d.dir.path +
                         "/TOLVANE.LOK is 1, 1 of them live\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(a->ask("c"), "0 1");
    r = toldb({"load", d.db}, "{\"ID\":\"ANN\"}\n{\"ID\":\"BEN\"}\n");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    r = toldb({"reindex", d.db});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, d.db + ": 2 active records, 4 index entries\n");   // keys 0 and 1
    EXPECT_EQ(toldb({"check", d.db}).exit_code, 0);
    EXPECT_EQ(d.open_count(), 0);   // the exclusive open is given back
}

// A shared open refused for a full open count (255) says so: the exclusive
// byte is free, and nobody has the database open exclusively.
TEST(Processes, FullOpenCountIsNamed) {
    Dir d;
    const std::uint32_t count_at = lock_entry_offset(1) + kLockEntOpenCount;
    ax::poke8(d.dir, count_at, 255);
    const std::string lock = d.dir / kLockFileName;
    for (auto args : std::vector<std::vector<std::string>>{{"load", d.db}, {"dump", d.db}}) {
        auto r = toldb(args, "{\"ID\":\"ANN\"}\n");
        EXPECT_EQ(r.exit_code, 2) << args[0];
        EXPECT_EQ(r.err, "toldb: " + d.db + ": cannot be opened shared: its open count in " + lock +
                             " is at 255, the most it holds, 0 of them live (opens of processes that were killed stay "
                             "counted): once no DOS PC has the databases open, `toldb lock-clear --no-dos " +
                             d.dir.path + "/` clears them\n")
            << args[0];
    }
    auto r = toldb({"load", "--exclusive", d.db}, "{\"ID\":\"ANN\"}\n");
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "toldb: " + d.db + ": in use: its open count in " + lock +
                         " is 255, none of them live (processes that were killed, or DOS programs, left it); once no "
                         "DOS PC has the databases open, `toldb lock-clear --no-dos " +
                         d.dir.path + "/` clears them\n");
    EXPECT_EQ(d.open_count(), 255);
    EXPECT_EQ(d.attach(), 0);
    ax::poke8(d.dir, count_at, 254);
    r = toldb({"load", d.db}, "{\"ID\":\"ANN\"}\n");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(d.open_count(), 254);
}

TEST(Processes, LoadExclusiveAndDumpBesideADriver) {
    Dir d;
    auto a = d.driver();
    ASSERT_EQ(a->ask("o 0").substr(0, 2), "0 ");
    auto r = toldb({"load", "--exclusive", d.db}, "{\"ID\":\"ANN\"}\n");
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "toldb: " + d.db + ": in use (another process has it open): its open count in " + d.dir.path +
                         "/TOLVANE.LOK is 1, 1 of them live\n");
    r = toldb({"load", d.db}, "{\"ID\":\"ANN\"}\n");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(d.open_count(), 1);
    EXPECT_EQ(a->ask("c"), "0 1");
    ASSERT_EQ(a->ask("o 1").substr(0, 2), "0 ");   // now exclusive
    r = toldb({"load", d.db}, "{\"ID\":\"BEN\"}\n");
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "toldb: " + d.db + ": in use (another process has it open exclusively)\n");
    r = toldb({"dump", d.db});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(a->ask("c"), "0 1");
    r = toldb({"load", "--exclusive", d.db}, "{\"ID\":\"BEN\"}\n");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    r = toldb({"dump", d.db});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out,
              "{\"_recno\":1,\"ID\":\"ANN\",\"NAME\":\"\",\"AGE\":0}\n"
              "{\"_recno\":2,\"ID\":\"BEN\",\"NAME\":\"\",\"AGE\":0}\n");
    EXPECT_EQ(d.open_count(), 0);
    EXPECT_EQ(d.attach(), 0);
}

// A load that began in a directory without a lock file, a lock file made
// by toldb lock-init while it runs, and a process that adds records through
// the lock file once lock-init has returned: the load looks for the lock
// file again before each batch and takes the write byte from then on, so
// no record of either is lost or stored twice.
TEST(Processes, LockFileMadeDuringALoad) {
    tt::TempDir dir;
    const std::string db = ax::make_db(dir, "NAMES");
    const std::string fifo = dir / "in";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ax::Background load(tt::bin("toldb"), {"load", "-q", db, fifo}, "", dir / "out", dir / "err");
    ASSERT_GT(load.pid, 0);
    const int in = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);   // the driver must not keep it open
    ASSERT_GE(in, 0);
    auto feed = [&](int from, int to) {
        std::string lines;
        for (int i = from; i < to; ++i)
            lines += "{\"ID\":\"L" + std::to_string(i) + "\"}\n";
        ASSERT_EQ(::write(in, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    };
    constexpr int kLoaded = 4000, kAdded = 300;
    feed(0, kLoaded / 4);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(toldb({"lock-init", dir.path, "NAMES"}).exit_code, 0);
    ax::Driver w;
    ASSERT_EQ(w.ask("file " + dir.path + "/ NAMES"), "ok");
    ASSERT_EQ(w.ask("o 0").substr(0, 2), "0 ");
    for (int i = 0; i < kAdded; ++i) {
        ASSERT_EQ(w.ask("rec W" + std::to_string(i)), "ok");
        ASSERT_EQ(w.ask("w").substr(0, 2), "0 ");
        if (i % 3 == 0)
            feed(kLoaded / 4 + i * 10, kLoaded / 4 + i * 10 + 10);
    }
    feed(kLoaded / 4 + kAdded * 10, kLoaded);
    ::close(in);
    EXPECT_EQ(load.wait(), 0) << tt::read_file(dir / "err");
    EXPECT_EQ(w.ask("c"), "0 1");
    auto d = toldb({"dump", db});
    ASSERT_EQ(d.exit_code, 0) << d.err;
    std::map<std::string, int> ids;
    for (std::size_t at = 0; (at = d.out.find("\"ID\":\"", at)) != std::string::npos;) {
        at += 6;
        ++ids[d.out.substr(at, d.out.find('"', at) - at)];
    }
    // The lines fed: the first quarter, ten after every third add, the rest.
    std::size_t want = kAdded;
    for (int i = 0; i < kLoaded; ++i) {
        const int j = i - kLoaded / 4;
        if (j < 0 || j >= kAdded * 10 || (j / 10) % 3 == 0) {
            ++want;
            EXPECT_EQ(ids["L" + std::to_string(i)], 1) << "L" << i;
        }
    }
    for (int i = 0; i < kAdded; ++i)
        EXPECT_EQ(ids["W" + std::to_string(i)], 1) << "W" << i;
    EXPECT_EQ(ids.size(), want);
    EXPECT_EQ(toldb({"check", db}).exit_code, 0);
}

TEST(LockTool, InitAndStatus) {
    tt::TempDir dir;
    auto r = toldb({"lock-init", dir.path, "NAMES", "TOLNPATH"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::string want("\x02\x00\x00\x00", 4);
    want += std::string("NAMES") + std::string(13, '\0') + "TOLNPATH" + std::string(10, '\0');
    EXPECT_EQ(tt::read_file(dir / "TOLVANE.LOK"), want);
    r = toldb({"lock-init", dir.path, "X"});
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.err, "toldb: cannot create " + dir.path + "/TOLVANE.LOK: it exists already (never replaced)\n");
    EXPECT_EQ(tt::read_file(dir / "TOLVANE.LOK"), want);
    // Made whole beside it and linked into place: no other file is left.
    EXPECT_EQ(tt::names_in(dir.path), std::vector<std::string>{"TOLVANE.LOK"});
    {
        // A lock file spelt in other case is the directory's lock file too.
        tt::TempDir lower;
        tt::write_file(lower / "tolvane.lok", "x");
        r = toldb({"lock-init", lower.path, "X"});
        EXPECT_EQ(r.exit_code, 3);
        EXPECT_EQ(tt::read_file(lower / "tolvane.lok"), "x");
        EXPECT_EQ(tt::names_in(lower.path), std::vector<std::string>{"tolvane.lok"});
    }
    r = toldb({"lock-status", dir.path});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out,
              "entries: 2\nattach count: 0\nlive attachers: 0\n"
              "NAMES: open count 0, counter 0, exclusive free, write free, live openers 0\n"
              "TOLNPATH: open count 0, counter 0, exclusive free, write free, live openers 0\n");
    struct Bad {
        std::vector<std::string> args;
        int code;
        std::string err;
    };
    tt::TempDir other;
    const std::vector<Bad> bad = {
        {{"lock-init"}, 2, "toldb: lock-init: DIR and NAME... wanted\nusage: toldb lock-init DIR NAME...\n"},
        {{"lock-init", other.path}, 2, "toldb: lock-init: NAME... wanted\nusage: toldb lock-init DIR NAME...\n"},
        {{"lock-init", "--exclusive", "NAMES"},
         2,
         "toldb: lock-init: unknown option '--exclusive'\nusage: toldb lock-init DIR NAME...\n"},
        {{"lock-status", "-v"}, 2, "toldb: lock-status: unknown option '-v'\nusage: toldb lock-status DIR\n"},
        {{"lock-status", "a", "b"}, 2, "toldb: lock-status: too many operands\nusage: toldb lock-status DIR\n"},
        {{"lock-init", other.path, "THIRTEENCHARS"},
         2,
         "toldb: database name \"THIRTEENCHARS\" must have 1 to 12 characters\n"},
        {{"lock-init", other.path, "NAMES", "A", "names"}, 2, "toldb: database name \"names\" is given twice\n"},
        {{"lock-init", other.path, "SUB/NAMES"},
         2,
         "toldb: database name \"SUB/NAMES\" must be a file name (no /, \\ or :)\n"},
        {{"lock-init", other.path + "/missing", "NAMES"},
         3,
         "toldb: cannot create " + other.path + "/missing/TOLVANE.LOK: No such file or directory\n"},
        {{"lock-status"}, 2, "toldb: lock-status: DIR wanted\nusage: toldb lock-status DIR\n"},
        {{"lock-status", other.path},
         3,
         "toldb: cannot read " + other.path + "/TOLVANE.LOK: No such file or directory\n"},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.args.size() > 1 ? b.args[1] : b.args[0]);
        r = toldb(b.args);
        EXPECT_EQ(r.exit_code, b.code);
        EXPECT_EQ(r.err, b.err);
        EXPECT_EQ(r.out, "");
    }
    EXPECT_FALSE(tt::exists(other / "TOLVANE.LOK"));
    tt::write_file(other / "TOLVANE.LOK", std::string("\x03\x00\x01\x00", 4) + "A" + std::string(17, '\0'));
    r = toldb({"lock-status", other.path});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out,
              "entries: 3\nattach count: 1\nlive attachers: 0 (1 counted with no live attacher)\n"
              "A: open count 0, counter 0, exclusive free, write free, live openers 0\n");
    EXPECT_EQ(r.err,
              "toldb: " + other.path + "/TOLVANE.LOK: damaged: 3 entries, but the file holds 1 (22 bytes)" + kRemake);
    // Output that cannot be written is said, with its own exit code.
    {
        tt::RunOptions o;
        o.args = {"lock-status", dir.path};
        o.closed_fds = {1};
        auto c = tt::run(tt::bin("toldb"), o);
        EXPECT_EQ(c.exit_code, 3);
        EXPECT_TRUE(c.err.starts_with("toldb: cannot write the output: ")) << c.err;
    }
    // Bytes of a damaged name are shown, not sent to the terminal, and the
    // damage is named.
    tt::write_file(other / "TOLVANE.LOK", std::string("\x01\x00\x00\x00", 4) + "A\x1b[2J\xff" + std::string(12, '\0'));
    r = toldb({"lock-status", other.path});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out,
              "entries: 1\nattach count: 0\nlive attachers: 0\nA\\x1b[2J\\xff: open count 0, counter 0, exclusive free, write free, live openers 0\n");
    EXPECT_EQ(r.err, "toldb: " + other.path + "/TOLVANE.LOK: damaged: entry 1 of 1: name holds the byte 1Bh" + kRemake);
    tt::write_file(other / "TOLVANE.LOK", "\x01");
    r = toldb({"lock-status", other.path});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "toldb: " + other.path + "/TOLVANE.LOK: damaged: header cut short (1 of 4 bytes)" + kRemake);
}

// Each damaged lock file through toldb: lock-status names the damage, and
// every subcommand that opens a database of the directory refuses with
// what is wrong and how to make the file again; nothing is written.
TEST(LockTool, DamagedLockFilesAreRefusedAndNamed) {
    for (const dl::DamagedLock& c : dl::damaged_lock_files({"NAMES", "OTHER"})) {
        SCOPED_TRACE(c.what);
        tt::TempDir dir;
        const std::string db = ax::make_db(dir, "NAMES");
        ASSERT_EQ(toldb({"load", db}, "{\"ID\":\"A\"}\n").exit_code, 0);
        const std::string path = dir / kLockFileName;
        dl::put(c, path);
        const std::string lock_before = dl::state(path), data_before = tt::read_file(db),
                          index_before = tt::read_file(db + ".i");
        auto r = toldb({"lock-status", dir.path});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, "toldb: " + path + ": damaged: " + c.why + kRemake);
        const std::string refusal = "toldb: " + db + ": the lock file " + path + " cannot be used (" + c.why +
                                    "); no process opens the databases of its directory until it is made again: "
                                    "when none of them is in use, remove it and run `toldb lock-init " +
                                    dir.path + "/ NAME...` for the databases it is to list\n";
        for (const std::vector<std::string>& args : {std::vector<std::string>{"load", db},
                                                     {"load", "--exclusive", db},
                                                     {"dump", db},
                                                     {"check", db},
                                                     {"reindex", db}}) {
            r = toldb(args, "{\"ID\":\"B\"}\n");
            EXPECT_EQ(r.exit_code, 2) << args[0];
            EXPECT_EQ(r.err, refusal) << args[0];
            EXPECT_EQ(r.out, "") << args[0];
        }
        EXPECT_EQ(dl::state(path), lock_before);
        EXPECT_EQ(tt::read_file(db), data_before);
        EXPECT_EQ(tt::read_file(db + ".i"), index_before);
    }
    // Locked out on purpose is no damage: shown, and said to be unlocked.
    tt::TempDir dir;
    const std::string db = ax::make_db(dir, "NAMES");
    tt::write_file(dir / kLockFileName, dl::le16(1) + dl::le16(-1) + dl::entry("NAMES"));
    auto r = toldb({"lock-status", dir.path});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "entries: 1\nattach count: -1\nlive attachers: 0\nNAMES: open count 0, counter 0, exclusive free, write free, live openers 0\n");
    EXPECT_EQ(r.err, "toldb: " + dir / kLockFileName +
                         ": locked out (attach count -1): the databases of the directory are used without locking\n");
    EXPECT_EQ(toldb({"load", db}, "{\"ID\":\"A\"}\n").exit_code, 0);
}

}   // namespace

namespace {

// Lines of records for NAMES in a shuffled order, with many equal names.
std::string shuffled_names(int count) {
    std::string s;
    for (int i = 0; i < count; ++i) {
        const int id = (i * 7919) % count;
        s += "{\"ID\":\"N" + std::to_string(id) + "\",\"NAME\":\"NAME" + std::to_string(id % 13) +
             "\",\"AGE\":" + std::to_string(id % 90) + "}\n";
    }
    return s;
}

// The line of check's report for key k ("key K: N entries in B blocks...").
std::string key_line(const std::string& report, int k) {
    const std::string head = "key " + std::to_string(k) + ": ";
    const std::size_t at = report.find(head);
    return at == std::string::npos ? "" : report.substr(at, report.find('\n', at) - at);
}

}   // namespace

void bulk_and_batched(const std::string& schema);

// A load into an empty database goes in bulk under an exclusive open, and
// one into a database another process has open goes the batched way: the
// data files are the same bytes, and so are the walks in each key's order
// (equal names in record order), while the bulk-built trees take fewer
// blocks (nearly full leaves). Both check sound.
TEST(Processes, BulkAndBatchedLoadsStoreTheSame) {
    // Indexed, and sequential with a key (and a free-record chain).
    const std::string sequential =
        "reclen 40\ndataoff 2\norg sequential\nflags 1\n"
        "field ID type=text length=8\nfield NAME type=text length=20\n"
        "field AGE type=int length=2\nkey 1 NAME\nkey 2 AGE ID\n";
    for (const std::string& schema : {std::string(ax::kNames), sequential})
        ASSERT_NO_FATAL_FAILURE(bulk_and_batched(schema));
}

void bulk_and_batched(const std::string& schema) {
    SCOPED_TRACE(schema);
    const bool indexed = schema == ax::kNames;
    Dir bulk(schema), batched(schema);
    auto holder = batched.driver();
    // Open, also where the file has no key 0 to select (status 10).
    ASSERT_EQ(holder->ask("o 0").substr(0, 2), indexed ? "0 " : "10");
    const std::string input = shuffled_names(3000);
    for (Dir* d : {&bulk, &batched}) {
        // A listed database goes in bulk under --exclusive; the other, held
        // open by the driver, goes the batched way.
        auto r = d == &bulk ? toldb({"load", "--exclusive", d->db}, input) : toldb({"load", d->db}, input);
        ASSERT_EQ(r.exit_code, 0) << r.err;
    }
    EXPECT_EQ(holder->ask("c"), "0 1");
    EXPECT_EQ(tt::read_file(bulk.db), tt::read_file(batched.db));
    const std::vector<std::string> keys =
        indexed ? std::vector<std::string>{"0", "1"} : std::vector<std::string>{"1", "2"};
    for (const std::string& k : keys) {
        auto a = toldb({"dump", "--key", k, bulk.db}), b = toldb({"dump", "--key", k, batched.db});
        ASSERT_EQ(a.exit_code, 0) << a.err;
        EXPECT_EQ(a.out, b.out) << "key " << k;
        EXPECT_EQ(std::count(a.out.begin(), a.out.end(), '\n'), 3000);
    }
    auto a = toldb({"check", bulk.db}), b = toldb({"check", batched.db});
    EXPECT_TRUE(a.out.ends_with(bulk.db + ": sound\n")) << a.out;
    EXPECT_TRUE(b.out.ends_with(batched.db + ": sound\n")) << b.out;
    for (const std::string& k : keys) {
        const std::string x = key_line(a.out, std::stoi(k)), y = key_line(b.out, std::stoi(k));
        const auto blocks = [](const std::string& line) { return std::stol(line.substr(line.find(" in ") + 4)); };
        ASSERT_FALSE(x.empty() || y.empty()) << a.out << b.out;
        EXPECT_LT(blocks(x), blocks(y)) << x << " / " << y;
    }
    EXPECT_EQ(bulk.open_count(), 0);
    EXPECT_EQ(batched.open_count(), 0);
}

// While a bulk load runs (its records stored, their index entries not yet
// built) the database is open exclusively: a dbcall open and a dump are
// refused as beside any exclusive open. Once the load has built the
// indexes the other process opens and adds; nothing is lost.
TEST(Processes, ABulkLoadHasTheDatabaseToItself) {
    Dir d;
    const std::string fifo = d.dir / "in";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ax::Background load(tt::bin("toldb"), {"load", "-q", "--exclusive", d.db, fifo}, "", d.dir / "out", d.dir / "err");
    ASSERT_GT(load.pid, 0);
    const int in = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(in, 0);
    const std::string lines = shuffled_names(2000);
    const std::size_t half = lines.find("\n", lines.size() / 2) + 1;
    ASSERT_EQ(::write(in, lines.data(), half), static_cast<ssize_t>(half));
    // The first half is stored once the data file holds it.
    const std::size_t first = static_cast<std::size_t>(std::count(lines.begin(), lines.begin() + half, '\n'));
    for (int i = 0; i < 1000 && tt::read_file(d.db).size() < first * 40; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(tt::read_file(d.db).size(), first * 40);
    auto a = d.driver();
    EXPECT_EQ(a->ask("o 0"), "99 -2");
    auto r = toldb({"dump", d.db});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "toldb: " + d.db + ": in use (another process has it open exclusively)\n");
    ASSERT_EQ(::write(in, lines.data() + half, lines.size() - half), static_cast<ssize_t>(lines.size() - half));
    ::close(in);
    EXPECT_EQ(load.wait(), 0) << tt::read_file(d.dir / "err");
    ASSERT_EQ(a->ask("o 0").substr(0, 2), "0 ");
    ASSERT_EQ(a->ask("rec W1"), "ok");
    EXPECT_EQ(a->ask("w"), "0 2001");
    EXPECT_EQ(a->ask("c"), "0 1");
    r = toldb({"dump", "--key", "0", d.db});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2001);
    r = toldb({"check", d.db});
    EXPECT_TRUE(r.out.ends_with(d.db + ": sound\n")) << r.out;
    EXPECT_EQ(d.open_count(), 0);
    EXPECT_EQ(d.attach(), 0);
}
