// Live openers told from stale counts across processes: what lock-status
// shows, what toldb lock-clear refuses and clears, the words of a refused
// open, and the counts a toldb stopped by a signal gives back.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "access/lock.h"
#include "tests/access/fixture.h"
#include "tests/access/procs.h"
#include "tests/schema/toldb_run.h"

namespace {

// A directory with NAMES (entry 1) and its lock file listing OTHER too.
struct Dir {
    // The members are set up in the constructor because the database and the lock file both need
    // the directory to exist.
    tt::TempDir dir;
    std::string db, lock;
    Dir() {
        db = ax::make_db(dir, "NAMES");
        ax::make_lock(dir, {"OTHER", "NAMES"});
        lock = dir / kLockFileName;
    }
    // Starts a driver process that has NAMES open and holds its counts until it is told to close
    // or is killed. The answer to o is "STATUS POSITION", so the first two characters check the
    // status alone. The caller has to keep the returned pointer for as long as it wants a live
    // opener.
    std::unique_ptr<ax::Driver> opened() {
        auto d = std::make_unique<ax::Driver>();
        EXPECT_EQ(d->ask("file " + dir.path + "/ NAMES"), "ok");
        EXPECT_EQ(d->ask("o 0").substr(0, 2), "0 ");
        return d;
    }
    // Writes the counts as plain bytes and takes no slot, so to toldb they look like those of a
    // killed process or a DOS program.
    void set(std::int16_t attach, int other, int names) const {
        ax::poke16(dir, kLockHdrAttach, attach);
        ax::poke8(dir, lock_entry_offset(0) + kLockEntOpenCount, static_cast<unsigned char>(other));
        ax::poke8(dir, lock_entry_offset(1) + kLockEntOpenCount, static_cast<unsigned char>(names));
    }
    // What lock-status writes to standard error when a count is higher than the number of live
    // slots behind it.
    std::string unbacked_note() const {
        return "toldb: " + lock +
               ": counts that no live process of this kit backs: a killed process's, or a DOS program's (DOS "
               "programs hold no live slot); once no DOS PC has the databases open, `toldb lock-clear --no-dos " +
               dir.path + "` clears them\n";
    }
};

TEST(LiveCounts, StatusAndClearAfterAKill) {
    Dir d;
    auto a = d.opened(), b = d.opened();
    // The kernel drops the killed process's locks, and with them its live slots, but the counts it
    // added are bytes in the file and stay. Hence 2 counted and 1 live.
    a->kill9();
    auto st = toldb({"lock-status", d.dir.path});
    EXPECT_EQ(st.exit_code, 0);
    EXPECT_EQ(st.out,
              "entries: 2\nattach count: 2\nlive attachers: 1 (1 counted with no live attacher)\n"
              "OTHER: open count 0, counter 0, exclusive free, write free, live openers 0\n"
              "NAMES: open count 2, counter 0, exclusive free, write free, live openers 1 (1 counted with no live "
              "opener)\n");
    EXPECT_EQ(st.err, d.unbacked_note());
    // The exclusive operations say what they see.
    auto r = toldb({"reindex", d.db});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "toldb: " + d.db + ": in use (another process has it open): its open count in " + d.lock +
                         " is 2, 1 of them live\n");
    // The live opener keeps lock-clear out.
    const std::string before = tt::read_file(d.lock);
    r = toldb({"lock-clear", "--no-dos", d.dir.path});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "toldb: " + d.lock +
                         ": in use by live processes of this kit (1 attached, NAMES open 1 time); nothing cleared: run "
                         "it again once they have ended\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(tt::read_file(d.lock), before);
    // b takes back its own count only; the 1 that is left belongs to the killed process, so the
    // refusals below no longer speak of a live opener.
    EXPECT_EQ(b->ask("c"), "0 1");
    r = toldb({"reindex", d.db});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "toldb: " + d.db + ": in use: its open count in " + d.lock +
                         " is 1, none of them live (processes that were killed, or DOS programs, left it); once no DOS "
                         "PC has the databases open, `toldb lock-clear --no-dos " +
                         d.dir.path + "/` clears them\n");
    // Without --no-dos nothing is cleared: the count may be a DOS PC's.
    r = toldb({"lock-clear", d.dir.path});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "toldb: " + d.lock +
                         ": no live process of this kit backs attach count 1, NAMES open count 1: they are a killed "
                         "process's, or a DOS program's that has the database open now (DOS programs hold no live "
                         "slot); nothing cleared: --no-dos says that no DOS PC has the databases open, and sets them "
                         "to 0\n");
    EXPECT_EQ(r.out, "");
    r = toldb({"lock-clear", "--no-dos", d.dir.path});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Only counts that change are listed; OTHER was at 0 already and is not mentioned.
    EXPECT_EQ(r.out, "attach count: 1 -> 0\nNAMES: open count 1 -> 0\n");
    EXPECT_EQ(r.err, "");
    r = toldb({"reindex", d.db});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // With all counts at 0 there is nothing to confirm, so the command succeeds without --no-dos.
    r = toldb({"lock-clear", d.dir.path});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, d.lock + ": nothing to clear\n");
}

// A full open count with a live opener among its 255: the way out waits
// for it.
TEST(LiveCounts, AFullCountWithALiveOpener) {
    Dir d;
    auto a = d.opened();
    // The count is one byte, so 255 is its top. Set after the open, it stands for 254 stale opens
    // and the one live opener a, and one more open could not be counted.
    ax::poke8(d.dir, lock_entry_offset(1) + kLockEntOpenCount, 255);
    auto r = toldb({"dump", d.db});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "toldb: " + d.db + ": cannot be opened shared: its open count in " + d.lock +
                         " is at 255, the most it holds, 1 of them live (opens of processes that were killed stay "
                         "counted): once its live openers have closed it and no DOS PC has the databases open, `toldb "
                         "lock-clear --no-dos " +
                         d.dir.path + "/` clears them\n");
}

// A restore refused for attaches says how many are live, and names
// lock-clear when none is.
TEST(LiveCounts, RestoreSaysHowManyAttachesAreLive) {
    Dir d;
    tt::TempDir out;
    const std::string bk = out / "bk";
    // The backup is made before anything attaches, so that only the restores below meet a count in
    // use.
    auto r = toldb({"backup", "-q", d.dir.path, bk, "NAMES"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    {
        auto a = d.opened();
        r = toldb({"restore", bk, d.dir.path});
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.err, "toldb: restore: " + d.dir.path +
                             " is in use: 1 processes attached to its lock file, 1 of them live (toldb lock-status " +
                             d.dir.path + " shows it); restore when the installation is out of use\n");
        // Killed and not closed: its attach count stays in the file at 1 with no live slot behind
        // it, which is what the next restore has to report.
        a->kill9();
    }
    r = toldb({"restore", bk, d.dir.path});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "toldb: restore: " + d.dir.path +
                         " is in use: 1 processes attached to its lock file, 0 of them live (killed processes, or DOS "
                         "programs, left the count); once no DOS PC has the databases open, `toldb lock-clear "
                         "--no-dos " +
                         d.dir.path + "` clears it\n");
    ASSERT_EQ(toldb({"lock-clear", "--no-dos", d.dir.path}).exit_code, 0);
    r = toldb({"restore", bk, d.dir.path});
    EXPECT_EQ(r.exit_code, 0) << r.err;
}

// Bytes held by a process that holds no live slot (a DOS program), and
// slots held: lock-clear refuses and changes nothing.
TEST(LockClear, RefusesWhileABytesOrASlotIsHeld) {
    struct Case {
        const char* what;
        std::uint64_t off, len;
        std::string says;   // after "toldb: LOCK: "
    };
    // Each case locks a single range. The last one takes 3 slots, 250 to 252, of NAMES, and the
    // message must say 3 although the open count byte says 2: live openers are counted by held
    // slots, not by the byte.
    const Case cases[] = {
        {"exclusive byte", lock_entry_offset(1) + kLockEntExclusive, 1,
         "in use: a process holds NAMES's exclusive byte; nothing cleared"},
        {"write byte", lock_entry_offset(0) + kLockEntWrite, 1,
         "in use: a process holds OTHER's write byte; nothing cleared"},
        {"open count byte", lock_entry_offset(1) + kLockEntOpenCount, 1,
         "in use: a process holds NAMES's open count; nothing cleared"},
        {"item byte", lock_item_offset(2, lock_shift(2), 1, 7), 1,
         "in use: a process holds an item lock; nothing cleared"},
        {"the last item byte", std::uint64_t{0xffffffff}, 1, "in use: a process holds an item lock; nothing cleared"},
        {"attach slot", lock_attach_slot(7), 1,
         "in use by live processes of this kit (1 attached); nothing cleared: run it again once they have ended"},
        {"open slots", lock_open_slot(1, 250), 3,
         "in use by live processes of this kit (NAMES open 3 times); nothing cleared: run it again once they have "
         "ended"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Dir d;
        // Gives lock-clear counts it would otherwise set to 0, so that an unchanged file proves
        // the refusal.
        d.set(1, 0, 2);
        // The holder's locks belong to its open file, not to the process. That matters because the
        // test reads the lock file through other descriptors while they are held: closing one of
        // those would drop ordinary process-wide fcntl locks.
        ax::LockHolder holder(d.dir);
        ASSERT_TRUE(holder.hold(c.off, c.len));
        const std::string before = tt::read_file(d.lock);
        auto r = toldb({"lock-clear", "--no-dos", d.dir.path});
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.err, "toldb: " + d.lock + ": " + c.says + "\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(tt::read_file(d.lock), before);
    }
}

// What lock-clear sets to 0 once no live process backs it, with and
// without --no-dos; the counters stay, a lock-out stays.
TEST(LockClear, ClearsWhatNoLiveProcessBacks) {
    struct Case {
        std::int16_t attach;
        int other, names;
        std::string out;   // with --no-dos; "" for nothing to clear
        std::int16_t attach_after;
    };
    // An attach count of -1 is the lock-out and is kept even when an open count is cleared beside
    // it; another negative number such as -7 is treated as a stale count and goes to 0.
    const Case cases[] = {
        {0, 0, 0, "", 0},
        {3, 0, 0, "attach count: 3 -> 0\n", 0},
        {0, 0, 255, "NAMES: open count 255 -> 0\n", 0},
        {2, 1, 4, "attach count: 2 -> 0\nOTHER: open count 1 -> 0\nNAMES: open count 4 -> 0\n", 0},
        {-1, 0, 1, "NAMES: open count 1 -> 0\n", -1},
        {-1, 0, 0, "", -1},
        {-7, 0, 0, "attach count: -7 -> 0\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.attach) + " " + std::to_string(c.other) + " " + std::to_string(c.names));
        Dir d;
        d.set(c.attach, c.other, c.names);
        // Arbitrary counter values, one of them negative, that must come through the clearing
        // unchanged.
        ax::poke16(d.dir, lock_entry_offset(0) + kLockEntCounter, 41);
        ax::poke16(d.dir, lock_entry_offset(1) + kLockEntCounter, -3);
        const std::string before = tt::read_file(d.lock);
        // First without --no-dos: where there is something to clear it refuses with exit code 2,
        // where there is nothing it succeeds, and in both cases the file stays as it is.
        auto r = toldb({"lock-clear", d.dir.path});
        if (c.out.empty()) {
            EXPECT_EQ(r.exit_code, 0);
            EXPECT_EQ(r.out, d.lock + ": nothing to clear\n");
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(r.exit_code, 2);
            EXPECT_EQ(r.out, "");
            EXPECT_NE(r.err.find("nothing cleared: --no-dos says"), std::string::npos) << r.err;
        }
        EXPECT_EQ(tt::read_file(d.lock), before);
        r = toldb({"lock-clear", "--no-dos", d.dir.path});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, c.out.empty() ? d.lock + ": nothing to clear\n" : c.out);
        EXPECT_EQ(r.err, "");
        const LockFileView v = ax::read_lock(d.dir);
        EXPECT_EQ(v.attach, c.attach_after);
        EXPECT_EQ(v.entries[0].open_count, 0);
        EXPECT_EQ(v.entries[1].open_count, 0);
        EXPECT_EQ(v.entries[0].counter, 41);
        EXPECT_EQ(v.entries[1].counter, -3);
        EXPECT_EQ(v.entries[1].name, "NAMES");
        // The counts are changed in place; the file must not grow or shrink.
        EXPECT_EQ(tt::read_file(d.lock).size(), before.size());
    }
}

TEST(LockClear, CommandLineAndFilesItCannotUse) {
    // A wrong command line answers with this text on standard error, --help with the same text at
    // the start of standard output.
    constexpr char kUsage[] = "usage: toldb lock-clear [--no-dos] DIR\n";
    Dir d;
    tt::TempDir empty;
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string err;
    };
    // Exit code 2 stands for a wrong command line, 3 for a lock file that cannot be read. The
    // message for --dos must come from the option alone, as the directory given with it is a good
    // one.
    const Case cases[] = {
        {{"lock-clear"}, 2, std::string("toldb: lock-clear: DIR wanted\n") + kUsage},
        {{"lock-clear", "a", "b"}, 2, std::string("toldb: lock-clear: too many operands\n") + kUsage},
        {{"lock-clear", "--dos", d.dir.path}, 2, std::string("toldb: lock-clear: unknown option '--dos'\n") + kUsage},
        {{"lock-clear", empty.path},
         3,
         "toldb: cannot read " + empty.path + "/TOLVANE.LOK: No such file or directory\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        auto r = toldb(c.args);
        EXPECT_EQ(r.exit_code, c.code);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
    auto r = toldb({"lock-clear", "--help"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(r.out.starts_with(kUsage)) << r.out;
    // A damaged one is named as lock-status names it, and left alone.
    tt::write_file(empty / kLockFileName, std::string("\x02\x00\x05\x00", 4) + "A" + std::string(17, '\0'));
    r = toldb({"lock-clear", "--no-dos", empty.path});
    EXPECT_EQ(r.exit_code, 1);
    // rfind with position 0 matches at the start only, so the message may go on after this text.
    EXPECT_EQ(r.err.rfind("toldb: " + empty.path + "/TOLVANE.LOK: damaged: 2 entries, but the file holds 1", 0), 0u)
        << r.err;
    EXPECT_EQ(ax::read_lock(empty).attach, 5);
}

// Waits until the lock file shows NAMES open `count` times (the process
// under test has reached its open); false after 20 s.
bool open_count_reaches(const Dir& d, int count) {
    // 4000 rounds of 5 ms make the 20 s.
    for (int i = 0; i < 4000; ++i) {
        if (ax::read_lock(d.dir).entries[1].open_count == count)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// A toldb stopped by a signal gives its counts back and ends by the
// signal: while it reads its input from a FIFO, and while it waits for a
// write byte that a process without a live slot holds.
TEST(LiveCounts, SignalsGiveAToldbsCountsBack) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        for (bool fifo : {true, false}) {
            SCOPED_TRACE(std::to_string(sig) + (fifo ? " reading a FIFO" : " waiting for the write byte"));
            Dir d;
            // Opened in both variants because the check at the end counts held slots through it;
            // only the write byte variant takes a lock with it.
            ax::LockHolder holder(d.dir);
            const std::string input = d.dir / "input";
            if (fifo) {
                ASSERT_EQ(::mkfifo(input.c_str(), 0600), 0);
            } else {
                // Has to be held before the load starts, or the load could store its record and
                // end before the signal comes.
                ASSERT_TRUE(holder.hold(lock_entry_offset(1) + kLockEntWrite));
                tt::write_file(input, "{\"ID\":\"ANN\"}\n");
            }
            ax::Background load(tt::bin("toldb"), {"load", "-q", d.db, input}, "", d.dir / "out", d.dir / "err");
            int writer = -1;
            if (fifo) {
                // Opening a FIFO for writing blocks until the other side has opened it for
                // reading, so the load is running and at its input once this returns.
                writer = ::open(input.c_str(), O_WRONLY);
                ASSERT_GE(writer, 0);
                const std::string line = "{\"ID\":\"ANN\"}\n";
                // One record and no end of input: the load takes it and then waits for more, with
                // the database open.
                ASSERT_EQ(::write(writer, line.data(), line.size()), static_cast<ssize_t>(line.size()));
            }
            // The signal may only be sent once the counts are in the file; earlier, there would be
            // nothing to give back and the test would pass without showing anything.
            ASSERT_TRUE(open_count_reaches(d, 1));
            EXPECT_EQ(ax::read_lock(d.dir).attach, 1);
            ASSERT_EQ(::kill(load.pid, sig), 0);
            // 128 + sig is how wait reports an end by that signal, for SIGTERM 128 + 15 = 143. An
            // ordinary exit after the cleanup would not satisfy this.
            EXPECT_EQ(load.wait(), 128 + sig) << tt::read_file(d.dir / "err");
            // Closed only after the load has ended: closing it sooner would be the end of input,
            // and the load could finish normally before the signal took effect.
            if (writer >= 0)
                ::close(writer);
            const LockFileView v = ax::read_lock(d.dir);
            EXPECT_EQ(v.attach, 0);
            EXPECT_EQ(v.entries[1].open_count, 0);
            // Looks at the whole range of live slots for the file's 2 entries, attach slots
            // included: none may still be held.
            EXPECT_EQ(holder.held(kLockLiveBase, lock_live_end(2) - kLockLiveBase), 0);
        }
    }
}

// A dump into a pipe whose reader has gone ends by SIGPIPE, as ever, and
// gives its counts back first.
TEST(LiveCounts, ADumpIntoAClosedPipeGivesItsCountsBack) {
    Dir d;
    std::string lines;
    for (int i = 0; i < 5000; ++i)
        lines += "{\"ID\":\"X" + std::to_string(i) + "\"}\n";
    ASSERT_EQ(toldb({"load", "-q", d.db}, lines).exit_code, 0);
    // SIGPIPE at its default (the tests may run with it ignored), standard
    // output a pipe that is read for one byte and closed: more than a pipe
    // holds is still to come.
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    // The child must not keep the read end: as long as it had one open itself, the pipe would
    // still have a reader and no SIGPIPE would come.
    posix_spawn_file_actions_addclose(&fa, p[0]);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t def;
    sigemptyset(&def);
    sigaddset(&def, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &def);
    // A signal that is ignored stays ignored across the start of a new program, and the dump would
    // then get a write error instead of the signal. Without this flag the set given above has no
    // effect.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    const std::string bin = tt::bin("toldb");
    std::vector<char*> argv{const_cast<char*>(bin.c_str()), const_cast<char*>("dump"), d.db.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, bin.c_str(), &fa, &attr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(p[1]);
    char c;
    // One byte read shows that the dump has opened the database and begun to write, so its counts
    // are in the file. The parent's write end is closed by now, so a dump that failed without
    // output would end this read instead of blocking it.
    EXPECT_EQ(::read(p[0], &c, 1), 1);
    ::close(p[0]);
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    // The end must be the signal itself, not an exit code, even though the counts were given back
    // before it.
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGPIPE) << st;
    const LockFileView v = ax::read_lock(d.dir);
    EXPECT_EQ(v.attach, 0);
    EXPECT_EQ(v.entries[1].open_count, 0);
}

}   // namespace
