// The crash trial. A script of inserts, updates and deletes runs on a
// database of each organisation; for every k, a child process runs it
// again from the start and is killed right after its k-th write. After
// each kill:
//   - the data file holds the active records of the state before or after
//     the change that was under way (only that one record differs);
//   - the verifier finds nothing, or only damage the index rebuild
//     repairs, and no index entry that could later name another record
//     (an entry of a free record number, an entry stored twice, a block
//     reached twice; an entry with other values only for the record being
//     changed). A kill inside a node split or merge may leave other
//     records' entries missing (never wrong): counted;
//   - more changes on the damaged database never give a new record an
//     entry it does not own;
//   - the rebuild makes the database sound, the records unchanged.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "db/db.h"
#include "db/dx.h"
#include "db/reindex.h"
#include "db/verify.h"
#include "dos/dos.h"
#include "dos/le.h"
#include "tests/common/findings.h"
#include "tests/common/testutil.h"
#include "tests/records/fixture.h"
#include "tests/schema/toldb_run.h"

namespace {

constexpr int kReclen = 200;
constexpr int kDataoff = 2;
constexpr int kUser = kReclen - kDataoff;

// ID (4 bytes), NAME (100: four entries a block, so the trees split,
// shift and merge often) and TAG (60).
const std::string kFields =
    "reclen 200\ndataoff 2\nfield ID type=int length=4\nfield NAME type=text length=100\n"
    "field TAG type=text length=60\nkey 0 ID\nkey 1 NAME\nkey 2 TAG\n";

struct Org {
    const char* what;
    std::string schema;
};

const std::vector<Org> kOrgs = {
    {"sequential, free-record chain", "org sequential\nflags 1\n" + kFields},
    {"sequential", "org sequential\n" + kFields},
    {"indexed, free-record chain", "org indexed\nflags 1\n" + kFields},
    {"indexed", "org indexed\n" + kFields},
    {"hashed linear, deleted slots reused", "org hashed\nnrecs 61\nprobe linear\nflags 1\n" + kFields},
    {"hashed quadratic", "org hashed\nnrecs 61\nprobe quadratic\n" + kFields},
};

std::string user(int id, const std::string& name, const std::string& tag) {
    std::string u(kUser, '\0');
    unsigned char b[4];
    put_le32(b, static_cast<std::uint32_t>(id));
    u.replace(0, 4, reinterpret_cast<const char*>(b), 4);
    u.replace(4, name.size(), name);
    u.replace(104, tag.size(), tag);
    return u;
}

std::string name_of(int i) {
    return std::string(1, static_cast<char>('A' + (i * 7) % 26)) + "name" + std::to_string(i);
}
std::string tag_of(int i) { return "T" + std::to_string((i * 5) % 9); }

enum OpKind { kInsert, kUpdate, kDelete };
struct Op {
    OpKind kind;
    int id;                  // insert: the new record's ID; else the record's
    std::string name, tag;   // insert and update
};

// Deletes that feed the free-record chain and empty probe chains, inserts
// that reuse and append, updates of one key and of two.
const std::vector<Op> kScript = {
    {kDelete, 5, "", ""},
    {kDelete, 6, "", ""},
    {kInsert, 100, "Mnew100", "T1"},
    {kInsert, 101, "Bnew101", "T7"},
    {kUpdate, 10, "Zrenamed10", tag_of(10)},
    {kInsert, 102, "Cnew102", "T3"},
    {kUpdate, 12, "Arenamed12", "T8x"},
    {kDelete, 13, "", ""},
    {kDelete, 1, "", ""},
    {kInsert, 103, "Dnew103", "T2"},
    {kUpdate, 20, name_of(20), "T0x"},
    // Records 20 and 21 cross the first page boundary (at 4096) where
    // record 0 is the anchor and where it is not: a delete and an insert
    // that reuses the deleted record rewrite them in place.
    {kDelete, 21, "", ""},
    {kDelete, 20, "", ""},
    {kInsert, 104, "Enew104", "T4"},
    {kInsert, 105, "Fnew105", "T6"},
};

constexpr int kBaseRecords = 24;

using Active = std::map<std::int32_t, std::string>;   // record number -> image

Active active_records(const std::string& path, const std::string& schema) {
    bool rec0 = schema.find("flags 1") != std::string::npos;
    std::string f = tt::read_file(path);
    Active a;
    for (std::size_t off = 0; off + kReclen <= f.size(); off += kReclen)
        if (f[off] == 'a') {
            std::int32_t n = static_cast<std::int32_t>(off / kReclen) + (rec0 ? 0 : 1);
            if (n > 0)
                a[n] = f.substr(off, kReclen);
        }
    return a;
}

// The record number holding ID id among the active records, or 0.
std::int32_t recno_of(const Active& a, int id) {
    for (const auto& [n, img] : a)
        if (get_le32s(reinterpret_cast<const unsigned char*>(img.data()) + kDataoff) == id)
            return n;
    return 0;
}

// Runs op on an open database; the record number it changed, or -1.
std::int32_t run_op(DbFile* db, const Op& op, std::int32_t target) {
    if (op.kind == kInsert) {
        std::string u = user(op.id, op.name, op.tag);
        return dinsert(u.data(), db);
    }
    if (dsetpos(target, 1, db) != target)
        return -1;
    if (op.kind == kDelete)
        return ddelete(db);
    std::string u = user(op.id, op.name, op.tag);
    return dupdate(u.data(), db);
}

struct Files {
    std::string data, dict, index;
};
Files save(const std::string& p) { return {tt::read_file(p), tt::read_file(p + ".d"), tt::read_file(p + ".i")}; }
void restore(const std::string& p, const Files& f) {
    tt::write_file(p, f.data);
    tt::write_file(p + ".d", f.dict);
    if (!f.index.empty())
        tt::write_file(p + ".i", f.index);
}

// How the k-th write ends the child: right after it, or in the middle of
// it (a store through a mapping after half its bytes, a write call that
// crosses a page boundary at the first).
enum Kill { kAfter, kTorn };

void arm(long k, Kill how) {
    if (how == kTorn)
        dos_end_in_store(k);
    else
        dos_end_after_write(k);
}

// Runs work in a child process that the platform layer ends right after
// its k-th write (or store through a mapping); the child must die of that.
void killed_after_write(long k, const std::function<void()>& work, Kill how = kAfter) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dos_io_reset_counts();
        arm(k, how);
        work();
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

// The same for changes on the database at path, opened before the count
// starts (only the changes' writes count): change returns false when one
// fails.
void killed_in_changes(const std::string& path, long k, const std::function<bool(DbFile*)>& change, Kill how = kAfter) {
    killed_after_write(
        k,
        [&] {
            DbFile* db = dopen(path.c_str(), "u");
            if (db == nullptr)
                _exit(2);
            dos_io_reset_counts();
            arm(k, how);
            if (!change(db))
                _exit(3);
        },
        how);
}

// Records 1 to kBaseRecords, each key's trees a few levels deep.
void insert_base_records(const std::string& path) {
    DbFile* db = dopen(path.c_str(), "u");
    ASSERT_NE(db, nullptr) << fx::err();
    for (int i = 1; i <= kBaseRecords; ++i) {
        std::string u = user(i, name_of(i), tag_of(i));
        ASSERT_GT(dinsert(u.data(), db), 0) << i << " " << fx::err();
    }
    dclose(db);
}

// Damage that must never follow a kill: an entry of a record that is not
// active or stored twice, a block reached twice.
bool forbidden(const DbFinding& f) {
    using K = DbFindingKind;
    return f.kind == K::kEntryNotActive || f.kind == K::kEntryTwice || f.kind == K::kBlockTwice ||
           f.kind == K::kBlockOnFreeList || f.kind == K::kFreeListCycle || f.kind == K::kFreeListInTree;
}
// The record a finding of this kind names, or 0 when it is of another.
std::int32_t record_of(const DbFinding& f, DbFindingKind kind) {
    return f.kind == kind ? static_cast<std::int32_t>(f.record) : 0;
}

struct Figures {
    long kills = 0, none_found = 0, damaged = 0, repaired = 0;
    long others_missing = 0;   // kills that tore a split or merge: entries of other records missing
};

// What the write order guarantees after a kill between two whole writes:
// no entry that could later name another record, before the repair or
// after more changes on the damaged database.
void no_entry_names_another(const std::string& path, const DbVerifyReport& rep, const Active& now, std::int32_t changed,
                            Figures& fig) {
    bool others = false;
    for (const DbFinding& p : rep.findings) {
        EXPECT_FALSE(forbidden(p)) << ::testing::PrintToString(p);
        std::int32_t n = record_of(p, DbFindingKind::kEntryOtherValues);
        EXPECT_TRUE(n == 0 || n == changed) << ::testing::PrintToString(p);
        std::int32_t m = record_of(p, DbFindingKind::kEntryMissing);
        others = others || (m != 0 && m != changed);
    }
    fig.others_missing += others ? 1 : 0;

    // Going on without the repair: the new records get no entry they
    // do not own, whatever the changed record leaves behind.
    const Files crashed = save(path);
    {
        DbFile* db = dopen(path.c_str(), "u");
        ASSERT_NE(db, nullptr);
        std::vector<std::int32_t> fresh;
        for (int id : {900, 901}) {
            std::string u = user(id, "Knew" + std::to_string(id), "T5");
            fresh.push_back(dinsert(u.data(), db));
        }
        if (now.count(changed) != 0 && dsetpos(changed, 1, db) == changed && ddelete(db) == changed) {
            std::string u = user(902, "Knew902", "T5");
            fresh.push_back(dinsert(u.data(), db));
        }
        derror();
        dclose(db);
        DbVerifyReport after = db_verify(path.c_str());
        for (const DbFinding& p : after.findings) {
            EXPECT_FALSE(forbidden(p)) << ::testing::PrintToString(p);
            std::int32_t n = record_of(p, DbFindingKind::kEntryOtherValues);
            for (std::int32_t f : fresh)
                EXPECT_TRUE(n == 0 || n != f) << ::testing::PrintToString(p);
        }
    }
    restore(path, crashed);
}

// A kill in the middle of a store (kTorn) may leave an index block half
// old, half new: entries lost, doubled or out of order, which check
// reports and the rebuild repairs, as for any damaged index. Only the
// guarantees of the write order (no entry that could later name another
// record, before the repair) need whole writes.
void trial(const Org& org, Figures& fig, Kill how = kAfter) {
    SCOPED_TRACE(org.what);
    tt::TempDir dir;
    std::string base = fx::make(dir, "base", org.schema);
    ASSERT_NO_FATAL_FAILURE(insert_base_records(base));
    ASSERT_TRUE(db_verify(base.c_str()).findings.empty());
    const Files start = save(base);

    // The clean run: the writes of each change, its record, the states.
    std::vector<Active> state{active_records(base, org.schema)};
    std::vector<std::int32_t> target;
    std::vector<long> ends;   // writes and stores made when change i has ended
    {
        DbFile* db = dopen(base.c_str(), "u");
        ASSERT_NE(db, nullptr);
        dos_io_reset_counts();
        for (const Op& op : kScript) {
            std::int32_t t = op.kind == kInsert ? 0 : recno_of(state.back(), op.id);
            ASSERT_TRUE(op.kind == kInsert || t > 0) << op.id;
            std::int32_t r = run_op(db, op, t);
            ASSERT_GT(r, 0) << op.id << " " << fx::err();
            target.push_back(r);
            ends.push_back(static_cast<long>(dos_io_counts().writes + dos_io_counts().stored));
            state.push_back(active_records(base, org.schema));
        }
        dclose(db);
    }
    ASSERT_TRUE(db_verify(base.c_str()).findings.empty());
    std::vector<std::int32_t> targets_by_id(kScript.size());
    for (std::size_t i = 0; i < kScript.size(); ++i)
        targets_by_id[i] = kScript[i].kind == kInsert ? 0 : recno_of(state[i], kScript[i].id);

    bool e2e_done = false;
    for (long k = 1; k <= ends.back(); ++k) {
        SCOPED_TRACE("killed after write " + std::to_string(k));
        std::size_t i = 0;
        while (ends[i] < k)
            ++i;
        const std::int32_t changed = target[i];
        std::string path = dir / ("k" + std::to_string(k));
        restore(path, start);

        ASSERT_NO_FATAL_FAILURE(killed_in_changes(
            path, k,
            [&](DbFile* db) {
                for (std::size_t j = 0; j < kScript.size(); ++j)
                    if (run_op(db, kScript[j], targets_by_id[j]) <= 0)
                        return false;
                return true;
            },
            how));
        ++fig.kills;

        // The records: the state before or after change i.
        const Active now = active_records(path, org.schema);
        EXPECT_TRUE(now == state[i] || now == state[i + 1]) << "change " << i;

        DbVerifyReport rep = db_verify(path.c_str());
        ASSERT_TRUE(rep.opened);
        if (rep.findings.empty()) {
            ++fig.none_found;
            continue;
        }
        ++fig.damaged;
        EXPECT_TRUE(rep.index_damage_only) << shown(rep);
        if (how == kAfter) {
            ASSERT_NO_FATAL_FAILURE(no_entry_names_another(path, rep, now, changed, fig));
        }

        // The repair.
        if (!e2e_done) {
            e2e_done = true;
            auto c = toldb({"check", path});
            EXPECT_EQ(c.exit_code, 1);
            EXPECT_TRUE(c.out.ends_with(path + ": damage found; `toldb reindex " + path + "` repairs it\n")) << c.out;
            auto r = toldb({"reindex", path});
            EXPECT_EQ(r.exit_code, 0) << r.err;
            EXPECT_EQ(r.err, "");
        } else {
            DbReindexResult r = db_reindex(path.c_str());
            ASSERT_TRUE(r.ok) << r.error;
        }
        DbVerifyReport fixed = db_verify(path.c_str());
        EXPECT_TRUE(fixed.findings.empty()) << shown(fixed);
        EXPECT_TRUE(active_records(path, org.schema) == now);
        if (fixed.findings.empty())
            ++fig.repaired;
    }
}

// A delete that merges the last two leaves of a two-level tree empties the
// root, and the merged leaf becomes the root. Until the root slot names the
// merged leaf, the old root still reaches both leaves: the merged leaf must
// not hold the other leaf's entries before then.
TEST(CrashTrial, EveryWriteOfADeleteThatLowersTheTree) {
    const std::string schema =
        "org sequential\nreclen 200\ndataoff 2\nfield ID type=int length=4\nfield NAME type=text length=100\n"
        "field TAG type=text length=60\nkey 1 NAME\n";
    tt::TempDir dir;
    std::string base = fx::make(dir, "base", schema);
    {
        // Root C over A, B and D, E (four entries a block).
        DbFile* db = dopen(base.c_str(), "u");
        ASSERT_NE(db, nullptr) << fx::err();
        for (int i = 1; i <= 5; ++i) {
            std::string u = user(i, std::string(1, static_cast<char>('A' + i - 1)), "T");
            ASSERT_EQ(dinsert(u.data(), db), i) << fx::err();
        }
        dclose(db);
    }
    const Files start = save(base);
    long writes = 0;
    {
        DbFile* db = dopen(base.c_str(), "u");
        ASSERT_NE(db, nullptr);
        dos_io_reset_counts();
        ASSERT_EQ(dsetpos(4, 1, db), 4);
        ASSERT_EQ(ddelete(db), 4) << fx::err();
        writes = static_cast<long>(dos_io_counts().writes + dos_io_counts().stored);
        dclose(db);
    }
    ASSERT_TRUE(db_verify(base.c_str()).findings.empty());
    ASSERT_GT(writes, 2);
    for (long k = 1; k <= writes; ++k) {
        SCOPED_TRACE("killed after write " + std::to_string(k));
        std::string path = dir / ("k" + std::to_string(k));
        restore(path, start);
        ASSERT_NO_FATAL_FAILURE(
            killed_in_changes(path, k, [](DbFile* db) { return dsetpos(4, 1, db) == 4 && ddelete(db) == 4; }));
        DbVerifyReport rep = db_verify(path.c_str());
        ASSERT_TRUE(rep.opened);
        for (const DbFinding& p : rep.findings)
            EXPECT_FALSE(forbidden(p)) << ::testing::PrintToString(p);
        EXPECT_TRUE(rep.findings.empty() || rep.index_damage_only) << shown(rep);
        DbReindexResult r = db_reindex(path.c_str());
        ASSERT_TRUE(r.ok) << r.error;
        DbVerifyReport fixed = db_verify(path.c_str());
        EXPECT_TRUE(fixed.findings.empty()) << shown(fixed);
    }
}

// The rebuild of the database at base killed after each of its writes, on
// a fresh copy named prefix + k: seen(path, start, rebuilt) looks at what
// the kill left; a second rebuild then makes the database sound, with the
// index the uninterrupted one made, and no NAME.i.new left.
void rebuild_kill_trial(const std::string& base, const std::string& prefix,
                        const std::function<void(const std::string&, const Files&, const std::string&)>& seen) {
    const Files start = save(base);
    long writes = 0;
    {
        dos_io_reset_counts();
        ASSERT_TRUE(db_reindex(base.c_str()).ok);
        writes = static_cast<long>(dos_io_counts().writes + dos_io_counts().stored);
        ASSERT_TRUE(db_verify(base.c_str()).findings.empty());
    }
    const std::string rebuilt = tt::read_file(base + ".i");
    ASSERT_GT(writes, 2);
    for (long k = 1; k <= writes; ++k) {
        SCOPED_TRACE("killed after write " + std::to_string(k));
        std::string path = prefix + std::to_string(k);
        restore(path, start);
        ASSERT_NO_FATAL_FAILURE(killed_after_write(k, [&] { db_reindex(path.c_str()); }));
        seen(path, start, rebuilt);
        DbReindexResult r = db_reindex(path.c_str());
        ASSERT_TRUE(r.ok) << r.error;
        DbVerifyReport fixed = db_verify(path.c_str());
        EXPECT_TRUE(fixed.findings.empty()) << shown(fixed);
        EXPECT_EQ(tt::read_file(path + ".i"), rebuilt);
        EXPECT_NE(dos_exists(path + ".i.new"), 0);
    }
}

// The rebuild itself killed after each of its writes: until the rename the
// old index is in place byte for byte; afterwards the new one is complete;
// a second rebuild makes the database sound either way.
TEST(CrashTrial, EveryWriteOfTheIndexRebuild) {
    tt::TempDir dir;
    std::string base = fx::make(dir, "base", kOrgs[2].schema);   // indexed, free-record chain
    ASSERT_NO_FATAL_FAILURE(insert_base_records(base));
    // Damage as a kill leaves it: record 7 deleted off the chain, record
    // 9's entries lost.
    {
        std::string data = tt::read_file(base);
        data[7 * kReclen] = 'd';
        std::fill(data.begin() + 7 * kReclen + 1, data.begin() + 8 * kReclen, '\0');
        tt::write_file(base, data);
        DbFile* db = dopen(base.c_str(), "u");
        ASSERT_NE(db, nullptr);
        ASSERT_EQ(dsetpos(9, 1, db), 9);
        ASSERT_EQ(dxdelkeys(db), 1) << fx::err();
        dclose(db);
    }
    ASSERT_FALSE(db_verify(base.c_str()).findings.empty());
    rebuild_kill_trial(base, dir / "r", [](const std::string& path, const Files& start, const std::string& rebuilt) {
        const std::string index = tt::read_file(path + ".i");
        EXPECT_TRUE(index == start.index || index == rebuilt);
    });
}

// The rebuild of a lost index (removed while the data file holds records),
// killed after each of its writes: until the rename every open still
// refuses the database (1029), the data file is as it was, and the
// NAME.i.new it leaves is named by the check as left by an interrupted
// rebuild (the next one removes it).
TEST(CrashTrial, EveryWriteOfTheRebuildOfALostIndex) {
    tt::TempDir dir;
    std::string base = fx::make(dir, "base", kOrgs[2].schema);   // indexed, free-record chain
    ASSERT_NO_FATAL_FAILURE(insert_base_records(base));
    ASSERT_EQ(::unlink((base + ".i").c_str()), 0);
    ASSERT_EQ(dopen(base.c_str(), "r"), nullptr);
    ASSERT_EQ(fx::err(), "1029/15");
    rebuild_kill_trial(base, dir / "l", [](const std::string& path, const Files& start, const std::string& rebuilt) {
        if (dos_exists(path + ".i") == 0) {
            EXPECT_EQ(tt::read_file(path + ".i"), rebuilt);
        } else {
            EXPECT_EQ(dopen(path.c_str(), "u"), nullptr);
            EXPECT_EQ(fx::err(), "1029/15");
        }
        EXPECT_EQ(tt::read_file(path), start.data);
        if (dos_exists(path + ".i.new") == 0) {
            DbVerifyReport seen = db_verify(path.c_str());
            ASSERT_FALSE(seen.notes.empty());
            EXPECT_NE(seen.notes.back().find(".i.new: "), std::string::npos);
            EXPECT_NE(seen.notes.back().find("left by an interrupted toldb reindex"), std::string::npos);
        }
    });
}

void trials(Kill how) {
    Figures total;
    for (const Org& org : kOrgs) {
        Figures fig;
        trial(org, fig, how);
        std::printf(
            "%-38s %4ld kill points, %4ld sound, %4ld damaged (%ld with other records' entries missing), "
            "%4ld repaired\n",
            org.what, fig.kills, fig.none_found, fig.damaged, fig.others_missing, fig.repaired);
        total.kills += fig.kills;
        total.none_found += fig.none_found;
        total.damaged += fig.damaged;
        total.repaired += fig.repaired;
        total.others_missing += fig.others_missing;
        EXPECT_EQ(fig.damaged, fig.repaired) << org.what;
    }
    std::printf(
        "%-38s %4ld kill points, %4ld sound, %4ld damaged (%ld with other records' entries missing), "
        "%4ld repaired\n",
        "all", total.kills, total.none_found, total.damaged, total.others_missing, total.repaired);
    EXPECT_GT(total.damaged, 0);
}

TEST(CrashTrial, EveryWriteOfInsertsUpdatesAndDeletesInEachOrganisation) { trials(kAfter); }

// The same with every store through a mapping stopped half way, and every
// write call that crosses a page boundary stopped there, as a kill stops
// them: torn index blocks are reported and repaired; records are never
// torn (a record is stored only where one word changes, and a record
// rewritten across a page boundary is written so that a cut leaves it
// deleted) and none is lost.
TEST(CrashTrial, EveryStoreTornInTheMiddle) {
    trials(kTorn);
}

// Runs load from the files `start` killed after its write k, for every k
// of its writes in turn, and hands check(k, path, now) the database each
// kill left and its active records.
void kill_at_every_write(const tt::TempDir& dir, const Files& start, const Org& org, long writes,
                         const std::function<bool(DbFile*)>& load,
                         const std::function<void(long, const std::string&, const Active&)>& check) {
    for (long k = 1; k <= writes; ++k) {
        SCOPED_TRACE("killed after write " + std::to_string(k));
        std::string path = dir / ("k" + std::to_string(k));
        restore(path, start);
        ASSERT_NO_FATAL_FAILURE(killed_in_changes(path, k, load));
        ASSERT_NO_FATAL_FAILURE(check(k, path, active_records(path, org.schema)));
    }
}

// What a kill in a load of users (records with IDs from 200 on) left,
// `now` its active records: the loaded ones whole, once each, a leading
// part of the load (loaded of them). Damage, where the files show any, is
// the index's alone and never forbidden; check reports it (shown the first
// time, damaged counting them) and the rebuild repairs it, keeping every
// record.
void after_a_killed_load(const std::string& path, const Org& org, const std::string& users, const Active& now,
                         int& loaded, long& damaged) {
    std::map<int, int> ids;
    for (const auto& [n, img] : now) {
        const int id = get_le32s(reinterpret_cast<const unsigned char*>(img.data()) + kDataoff);
        ++ids[id];
        if (id >= 200) {
            EXPECT_EQ(img, std::string(1, 'a') + std::string(kDataoff - 1, '\0') +
                               users.substr(static_cast<std::size_t>(id - 200) * kUser, kUser))
                << "record " << n;
        }
    }
    loaded = 0;
    while (ids.count(200 + loaded) != 0)
        ++loaded;
    for (const auto& [id, times] : ids)
        EXPECT_EQ(times, 1) << "ID " << id;
    DbVerifyReport rep = db_verify(path.c_str());
    ASSERT_TRUE(rep.opened);
    if (rep.findings.empty())
        return;
    ++damaged;
    EXPECT_TRUE(rep.index_damage_only) << shown(rep);
    for (const DbFinding& p : rep.findings)
        EXPECT_FALSE(forbidden(p)) << ::testing::PrintToString(p);
    if (damaged == 1) {
        auto c = toldb({"check", path});
        EXPECT_EQ(c.exit_code, 1);
        EXPECT_TRUE(c.out.ends_with(path + ": damage found; `toldb reindex " + path + "` repairs it\n")) << c.out;
    }
    DbReindexResult r = db_reindex(path.c_str());
    ASSERT_TRUE(r.ok) << r.error;
    DbVerifyReport fixed = db_verify(path.c_str());
    EXPECT_TRUE(fixed.findings.empty()) << shown(fixed);
    EXPECT_TRUE(active_records(path, org.schema) == now);
}

// The batched insert of toldb load (dinsertn), killed after each of its
// writes: three batches, the first of which reuses the deleted records
// of the free-record chain one by one before it appends the rest in one
// write. After each kill the records of the batches before are all there,
// of the batch under way a leading part (those written before the kill),
// and the damage is the index's: entries missing for records written
// without them. The rebuild repairs it.
TEST(CrashTrial, EveryWriteOfABatchedLoad) {
    for (const Org& org : {kOrgs[0], kOrgs[2], kOrgs[3]}) {
        SCOPED_TRACE(org.what);
        tt::TempDir dir;
        std::string base = fx::make(dir, "base", org.schema);
        ASSERT_NO_FATAL_FAILURE(insert_base_records(base));
        {
            DbFile* db = dopen(base.c_str(), "u");
            ASSERT_NE(db, nullptr);
            for (std::int32_t n : {3, 8})
                ASSERT_TRUE(dsetpos(n, 1, db) == n && ddelete(db) == n) << fx::err();
            dclose(db);
        }
        const Files start = save(base);
        const Active before = active_records(base, org.schema);
        constexpr int kBatches = 3, kPerBatch = 6;
        std::string users;
        for (int i = 0; i < kBatches * kPerBatch; ++i)
            users += user(200 + i, name_of(200 + i), tag_of(i));
        auto load = [&](DbFile* db) {
            for (int b = 0; b < kBatches; ++b)
                if (dinsertn(users.data() + static_cast<std::size_t>(b) * kPerBatch * kUser, kUser, kPerBatch, db) !=
                    kPerBatch)
                    return false;
            return true;
        };
        // The clean run: its writes, and the records stored after each.
        long writes = 0;
        {
            DbFile* db = dopen(base.c_str(), "u");
            ASSERT_NE(db, nullptr);
            dos_io_reset_counts();
            ASSERT_TRUE(load(db)) << fx::err();
            writes = static_cast<long>(dos_io_counts().writes + dos_io_counts().stored);
            dclose(db);
        }
        ASSERT_TRUE(db_verify(base.c_str()).findings.empty());
        ASSERT_EQ(active_records(base, org.schema).size(), before.size() + kBatches * kPerBatch);
        long damaged = 0;
        kill_at_every_write(dir, start, org, writes, load, [&](long, const std::string& path, const Active& now) {
            // The base records stay; the loaded ones are a leading part of
            // the load, whole.
            for (const auto& [n, img] : before)
                EXPECT_EQ(now.count(n), 1u) << "base record " << n;
            int loaded = 0;
            ASSERT_NO_FATAL_FAILURE(after_a_killed_load(path, org, users, now, loaded, damaged));
            EXPECT_EQ(now.size(), before.size() + static_cast<std::size_t>(loaded));
        });
        EXPECT_GT(damaged, 0);
        std::printf("%-38s batched load: %ld kill points, %ld damaged, all repaired\n", org.what, writes, damaged);
    }
}

// A kill at every write of a load into an empty database that goes in
// bulk: the records appended batch by batch without index entries
// (dappendn), then every index built at once (db_index_appended). After
// each kill the records written are all there, whole, a leading part of
// the load (all of it once the last batch is written); the damage is the
// index's (entries missing, blocks of an unfinished tree reached by
// nothing), and the rebuild repairs it.
TEST(CrashTrial, EveryWriteOfABulkLoad) {
    for (const Org& org : {kOrgs[0], kOrgs[1], kOrgs[2], kOrgs[3]}) {
        SCOPED_TRACE(org.what);
        tt::TempDir dir;
        std::string base = fx::make(dir, "base", org.schema);
        const Files start = save(base);
        constexpr int kBatches = 3, kPerBatch = 40;
        std::string users;
        for (int i = 0; i < kBatches * kPerBatch; ++i)
            users += user(200 + i, name_of(200 + i % 7), tag_of(i));   // equal names, and equal tags
        auto append = [&](DbFile* db) {
            for (int b = 0; b < kBatches; ++b)
                if (dappendn(users.data() + static_cast<std::size_t>(b) * kPerBatch * kUser, kUser, kPerBatch, db) !=
                    kPerBatch)
                    return false;
            return true;
        };
        auto load = [&](DbFile* db) { return append(db) && db_index_appended(db).ok; };
        // The clean run: its writes, those of the records first.
        long writes = 0, appends = 0;
        {
            DbFile* db = dopen(base.c_str(), "u");
            ASSERT_NE(db, nullptr);
            ASSERT_TRUE(db_empty(db));
            dos_io_reset_counts();
            ASSERT_TRUE(append(db)) << fx::err();
            appends = static_cast<long>(dos_io_counts().writes + dos_io_counts().stored);
            ASSERT_TRUE(db_index_appended(db).ok) << fx::err();
            writes = static_cast<long>(dos_io_counts().writes + dos_io_counts().stored);
            dclose(db);
        }
        ASSERT_TRUE(db_verify(base.c_str()).findings.empty());
        ASSERT_EQ(active_records(base, org.schema).size(), static_cast<std::size_t>(kBatches * kPerBatch));
        long damaged = 0;
        kill_at_every_write(dir, start, org, writes, load, [&](long k, const std::string& path, const Active& now) {
            int loaded = 0;
            ASSERT_NO_FATAL_FAILURE(after_a_killed_load(path, org, users, now, loaded, damaged));
            EXPECT_EQ(now.size(), static_cast<std::size_t>(loaded));
            if (k >= appends) {
                EXPECT_EQ(loaded, kBatches * kPerBatch);
            }
        });
        EXPECT_GT(damaged, 0);
        std::printf("%-38s bulk load: %ld kill points, %ld damaged, all repaired\n", org.what, writes, damaged);
    }
}

// Kills at random moments of a load (inserts, and deletes that feed the
// free-record chain, one after the other as fast as they go), wherever
// the process happens to be, also in the middle of a store through a
// mapping: no record is lost or torn, and every damage is the index's,
// reported and repaired.
TEST(CrashTrial, RandomKillsDuringALoad) {
    tt::TempDir dir;
    const std::string path = fx::make(dir, "load", kOrgs[2].schema);   // indexed, free-record chain
    std::mt19937 rng(17);
    long damaged = 0;
    int next = 1;                 // the next ID to insert
    std::vector<int> undeleted;   // IDs whose delete a kill stopped: they stay
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const int first = next;
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            DbFile* db = dopen(path.c_str(), "u");
            if (db == nullptr)
                _exit(2);
            for (int id = first;; ++id) {
                std::string u = user(id, name_of(id), tag_of(id));
                std::int32_t r = dinsert(u.data(), db);
                if (r <= 0)
                    _exit(3);
                if (id % 3 == 0 && (dsetpos(r, 1, db) != r || ddelete(db) != r))
                    _exit(4);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 60));
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the load ended by itself: " << status;

        // Every active record is whole: one of the records the load made,
        // and every ID up to the last one inserted is there unless deleted.
        const Active now = active_records(path, kOrgs[2].schema);
        int last = 0;
        for (const auto& [n, img] : now) {
            int id = get_le32s(reinterpret_cast<const unsigned char*>(img.data()) + kDataoff);
            std::string want =
                std::string(1, 'a') + std::string(kDataoff - 1, '\0') + user(id, name_of(id), tag_of(id));
            EXPECT_EQ(img, want) << "record " << n;
            last = std::max(last, id);
        }
        std::map<int, int> ids;
        for (const auto& [n, img] : now)
            ++ids[get_le32s(reinterpret_cast<const unsigned char*>(img.data()) + kDataoff)];
        // The last record may have been under way: inserted, or deleted
        // (or not yet) after its insert.
        if (last % 3 == 0 && ids[last] == 1)
            undeleted.push_back(last);
        for (int id = 1; id <= last; ++id) {
            bool kept = id % 3 != 0 || std::find(undeleted.begin(), undeleted.end(), id) != undeleted.end();
            EXPECT_EQ(ids[id], kept ? 1 : 0) << "ID " << id;
        }
        next = last + 1;

        DbVerifyReport rep = db_verify(path.c_str());
        ASSERT_TRUE(rep.opened);
        if (!rep.findings.empty()) {
            ++damaged;
            EXPECT_TRUE(rep.index_damage_only) << shown(rep);
            DbReindexResult r = db_reindex(path.c_str());
            ASSERT_TRUE(r.ok) << r.error;
            DbVerifyReport fixed = db_verify(path.c_str());
            EXPECT_TRUE(fixed.findings.empty()) << shown(fixed);
            EXPECT_TRUE(active_records(path, kOrgs[2].schema) == now);
        }
    }
    std::printf("random kills during a load: 8 kills, %ld damaged, all repaired\n", damaged);
}

}   // namespace
