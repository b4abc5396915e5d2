// A model-based test: seeded random inserts, deletes, updates, finds and
// walks through two descriptors, with reopens, against an in-memory
// oracle (the active records, one ordered set per key, the free-record
// chain); after every operation the verifier passes and the data file is
// what the oracle says. Then the same with a failing read or write swept
// through each change: a change that fails leaves everything as it was.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/index/engine.h"

namespace {

// Every configuration has the fields ID (int 4), NAME (text 8), N (int 2)
// and maybe BIG (text 200, a key of two entries per block), in the caller's
// record at 0, 4, 12 and 14.
struct Config {
    const char* name;
    std::string schema;
    int org;
    bool rec0;    // flags bit 0: record 0 reserved
    bool chain;   // free-record chain in record 0
    bool big;
    // Key 0 is listed for the indexed file alone; for the other files index finds must not pick
    // it, and findk() is what looks up by ID.
    std::vector<int> keys;   // keys with an index
    int nrecs = 0;           // hashed: slots
    // Where the fields start in a stored record: byte 0 is the 'a' of an active record, and
    // matches() expects zeros from there up to dataoff.
    int dataoff = 1;
};

// These fields take 4 + 8 + 2 = 14 bytes, so a record of 15 has one byte in front of them; the
// indexed one adds 2 in front and 200 for BIG, 216 in all. A changed length must be carried into
// each reclen and into Model::user().
const std::string kFields = "field ID type=int length=4\nfield NAME type=text length=8\nfield N type=int length=2\n";

// The members after each schema repeat what the schema says (organisation, record 0, slots, data
// offset). The model predicts from these members and the engine works from the schema, so both
// must be edited together.
std::vector<Config> configs() {
    // clang-format off
    return {
        {"indexed", "reclen 216\ndataoff 2\norg indexed\nflags 1\n" + kFields +
                        "field BIG type=text length=200\nkey 0 ID\nkey 1 NAME\nkey 2 N\nkey 3 BIG\n",
         kOrgIndexed, true, true, true, {0, 1, 2, 3}, 0, 2},
        {"hashed", "reclen 15\ndataoff 1\norg hashed\nnrecs 97\nhashfn 2\nprobe linear\nflags 1\n" + kFields +
                       "key 0 ID\nkey 1 NAME\n",
         kOrgHashed, true, false, false, {1}, 97},
        {"hashed-quadratic", "reclen 15\ndataoff 1\norg hashed\nnrecs 61\nhashfn 0\nprobe quadratic\n" + kFields +
                                 "key 0 ID\nkey 1 NAME\n",
         kOrgHashed, false, false, false, {1}, 61},
        {"sequential", "reclen 15\ndataoff 1\norg sequential\n" + kFields + "key 0 ID\nkey 1 NAME\nkey 2 N\n",
         kOrgSequential, false, false, false, {1, 2}},
    };
    // clang-format on
}

struct Rec {
    std::int32_t id = 0;
    std::string name;
    std::int16_t n = 0;
    std::string big;
    bool operator==(const Rec&) const = default;
};

// Most significant byte first, because std::string compares bytes as unsigned from the left: only
// then does the order of the strings equal the order of the numbers.
std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
// A key value as a string in the key's own order.
std::string ordered(const Rec& r, int k) {
    switch (k) {
    case 0:
        // Flipping the sign bit puts negative values before the others: -1 becomes 7fffffff and 0
        // becomes 80000000.
        return be32(static_cast<std::uint32_t>(r.id) ^ 0x80000000u);
    case 1:
        return r.name;
    case 2:
        // N is widened with its sign before the flip, so -5 gives 7ffffffb and 5 gives 80000005.
        return be32(static_cast<std::uint32_t>(static_cast<std::int32_t>(r.n)) ^ 0x80000000u);
    default:
        return r.big;
    }
}

using Entry = std::pair<std::string, std::int32_t>;

// The oracle. It changes only through add(), remove() and the chain and record count kept by
// Session, each after the engine has reported success, so a failed change must find the file still
// equal to it. It holds a reference to its Config, which has to outlive it.
struct Model {
    const Config& cfg;
    int reclen;
    std::map<std::int32_t, Rec> active;
    // Entries are pairs of value and record number, so records with equal values stay apart and
    // sort by record number; the walks rely on that order among duplicates.
    std::map<int, std::set<Entry>> keys;
    std::vector<std::int32_t> chain;   // the free-record chain, head last
    std::int32_t records = 0;          // records in a sequential or indexed file

    Model(const Config& c, int len) : cfg(c), reclen(len) {}
    void add(std::int32_t r, const Rec& rec) {
        active[r] = rec;
        for (int k : cfg.keys)
            keys[k].insert({ordered(rec, k), r});
    }
    void remove(std::int32_t r) {
        // The entries to erase are computed from the values still stored in active, so this loop
        // has to run before the record itself is erased.
        for (int k : cfg.keys)
            keys[k].erase({ordered(active[r], k), r});
        active.erase(r);
    }
    // Builds the record as a caller passes it, without the bytes before dataoff: 216 - 2 = 214
    // bytes for the indexed file, 14 for the others. Each replace() swaps as many bytes as the
    // text has, so the length stays and short texts keep their zero padding.
    std::string user(const Rec& r) const {
        std::string u(static_cast<std::size_t>(reclen - cfg.dataoff), '\0');
        put_le32(reinterpret_cast<unsigned char*>(u.data()), static_cast<std::uint32_t>(r.id));
        u.replace(4, r.name.size(), r.name);
        put_le16(reinterpret_cast<unsigned char*>(u.data()) + 12, static_cast<std::uint16_t>(r.n));
        if (cfg.big)
            u.replace(14, r.big.size(), r.big);
        return u;
    }
    // The data file as the model has it, checked record by record.
    ::testing::AssertionResult matches(const std::string& path) const {
        std::string f = tt::read_file(path);
        int first = cfg.rec0 ? 0 : 1;
        std::size_t count = 0;
        // Steps by whole records; a shorter remainder at the end of the file is not looked at.
        for (std::size_t at = 0; at + static_cast<std::size_t>(reclen) <= f.size();
             at += static_cast<std::size_t>(reclen)) {
            // With records of 15 bytes, offset 30 is record 2 when record 0 is reserved and record
            // 3 when the file starts with record 1.
            std::int32_t n = static_cast<std::int32_t>(at / static_cast<std::size_t>(reclen)) + first;
            if (n == 0 || f[at] != 'a')
                continue;
            ++count;
            auto it = active.find(n);
            if (it == active.end())
                return ::testing::AssertionFailure() << "record " << n << " is active, not in the model";
            std::string want =
                std::string(1, 'a') + std::string(static_cast<std::size_t>(cfg.dataoff - 1), '\0') + user(it->second);
            if (f.compare(at, static_cast<std::size_t>(reclen), want) != 0)
                return ::testing::AssertionFailure() << "record " << n << " holds other values";
        }
        // The loop has matched each active record of the file to a model record of the same
        // number, so count cannot exceed the model's size and the subtraction below does not wrap.
        if (count != active.size())
            return ::testing::AssertionFailure() << active.size() - count << " records of the model are not active";
        return ::testing::AssertionSuccess();
    }
};

// What a descriptor's position is, as the model follows it.
struct View {
    e2::Db db;
    int key = -1;        // the selected key; -1 none (a failed dseti)
    int keyno = -1;      // the key number, which a failed dseti keeps
    bool curok = true;   // current >= 0
    bool haspos = false;
    // The key whose index the position lies in. It can differ from the selected key after a dseti,
    // and a step to the next or previous entry is then expected to fail. Like the entry below, it
    // has a meaning only while haspos is true.
    int poskey = -1;
    Entry at;
};

// One data file driven through two descriptors, with the model beside it. The order of the members
// matters: path is made inside dir, and the model's record length is read by opening path, so dir,
// path and m must be declared in this order. The views are destroyed before the directory.
struct Session {
    const Config& cfg;
    tt::TempDir dir;
    std::string path;
    Model m;
    View views[2];
    std::mt19937 rng;
    std::int32_t next_id = 1;
    int step = 0;

    Session(const Config& c, unsigned seed) : cfg(c), path(fx::make(dir, "m", c.schema)), m(c, dtlen()), rng(seed) {
        reopen();
    }
    int dtlen() {
        DbFile* db = dopen(path.c_str(), "r");
        int len = db != nullptr ? db->reclen : 0;
        dclose(db);
        return len;
    }
    void reopen() {
        for (View& v : views) {
            v.db.open(path);
            // A fresh descriptor has its highest key number selected (3 for the indexed file) and
            // no position in an index yet.
            v.key = v.db->nkeys;
            v.curok = true;
            v.haspos = false;
        }
    }
    // Gives 0 to n - 1, so n must be at least 1. All random choices come through here from the one
    // generator, so an added or removed call shifts everything drawn after it for the same seed.
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }
    std::string text(const char* alphabet, int maxlen) {
        std::string s;
        for (int i = 0, len = 1 + pick(maxlen); i < len; ++i)
            s += alphabet[pick(static_cast<int>(std::strlen(alphabet)))];
        return s;
    }
    // The ranges are small on purpose of collisions: 84 possible names, 11 values of N from -5 to
    // 5 and 10 of BIG, so that hundreds of records give many duplicate keys.
    Rec random_rec(std::int32_t id) {
        Rec r;
        r.id = id;
        r.name = text("ABCD", 3);
        r.n = static_cast<std::int16_t>(pick(11) - 5);
        if (cfg.big)
            r.big = "K" + std::to_string(pick(10));
        return r;
    }
    // The indexed file draws from 40 numbers and so gets duplicates in key 0 too; the others get a
    // number not used before, and one spent on a failed insert is not given out again.
    std::int32_t new_id() { return cfg.org == kOrgIndexed ? pick(40) : next_id++; }
    // Needs at least one active record. random_op() inserts when there is none, and the fault test
    // inserts while there are fewer than 8.
    std::int32_t random_active() {
        auto it = m.active.begin();
        std::advance(it, pick(static_cast<int>(m.active.size())));
        return it->first;
    }
    View& view() { return views[pick(2)]; }
    int index_key() { return cfg.keys[static_cast<std::size_t>(pick(static_cast<int>(cfg.keys.size())))]; }

    // Takes record r as current through one of its keys; the position
    // follows where the engine sets one.
    void position(View& v, std::int32_t r) {
        int k = index_key();
        ASSERT_EQ(dsetpos(r, k, v.db), r) << fx::err();
        derror();
        v.key = k;
        v.curok = true;
        // In a sequential file dsetpos is expected to change the current record but not the
        // position, so the earlier one stays in the model.
        if (cfg.org != kOrgSequential) {
            v.haspos = true;
            v.poskey = k;
            v.at = {ordered(m.active[r], k), r};
        }
    }

    // ---- changes; each returns false when it failed with nothing changed.

    // A change ends by selecting the key number again.
    static void changed(View& v) {
        if (v.key < 0)
            v.key = v.keyno;
    }

    bool insert(View& v, std::optional<std::int32_t>& got) {
        Rec rec = random_rec(new_id());
        std::string u = m.user(rec);
        std::int32_t r = dinsert(u.data(), v.db);
        got = r;
        v.curok = true;   // the chosen record is current even when the insert fails
        if (r < 0)
            return false;
        changed(v);
        // The model does not work out the hash; it checks only that the slot lies in the file and
        // was free.
        if (cfg.org == kOrgHashed) {
            // The record freed last is used first: after deleting 3 and then 5, the next insert
            // must take 5, then 3. Where the file keeps no chain this branch is not reached and
            // each insert appends.
            EXPECT_TRUE(r >= 1 && r <= cfg.nrecs && m.active.count(r) == 0) << r;
        } else if (!m.chain.empty() && r == m.chain.back()) {
            m.chain.pop_back();
        } else {
            EXPECT_EQ(r, m.records + 1);
            m.records = r;
        }
        m.add(r, rec);
        return true;
    }

    // With positioned true the caller has already made r current. The fault test needs that, so
    // its fault strikes the change and not the dsetpos before it.
    bool remove(View& v, std::int32_t r, bool positioned) {
        if (!positioned)
            position(v, r);
        if (ddelete(v.db) != r)
            return false;
        changed(v);
        m.remove(r);
        if (cfg.chain)
            m.chain.push_back(r);
        return true;
    }

    bool update(View& v, std::int32_t r, const Rec& rec, bool positioned) {
        if (!positioned)
            position(v, r);
        std::string u = m.user(rec);
        if (dupdate(u.data(), v.db) != r)
            return false;
        changed(v);
        // Removing first drops the entries of the old values from each index. The view's position
        // is left at the old entry, and later steps start from there.
        m.remove(r);
        m.add(r, rec);
        return true;
    }

    // ---- finds, checked against the model.

    void expect_found(View& v, std::int32_t r, const std::string& u, std::optional<Entry> want, int code) {
        // Compares a find with the entry the model wants. On a miss the descriptor loses its
        // current record but the model keeps its position; on a hit the position moves to the
        // entry found. u is the caller's own buffer by reference, so it is read as the find left
        // it.
        if (!want) {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(derror(), code);
            v.curok = false;
            return;
        }
        EXPECT_EQ(r, want->second) << fx::err();
        if (r == want->second) {
            EXPECT_EQ(u, m.user(m.active[r]));
        }
        v.curok = true;
        v.haspos = true;
        v.poskey = v.key;
        v.at = *want;
    }

    void find(View& v) {
        int k = index_key();
        ASSERT_GT(dseti(k, v.db), 0);
        v.key = k;
        Rec probe = random_rec(pick(40));
        std::string u = m.user(probe);
        auto& set = m.keys[k];
        // Record numbers start at 1, so 0 sorts before each entry of the same value. The find must
        // give the first entry equal to the probe or, failing that, the next greater: for N = 2
        // among (1, 4), (3, 2), (3, 7) it is record 2.
        auto it = set.lower_bound({ordered(probe, k), 0});
        std::optional<Entry> want;
        if (it != set.end())
            want = *it;
        expect_found(v, dfindi(u.data(), v.db), u, want, kDbNotFound);
    }

    void walk(View& v) {
        std::string u = m.user(Rec{});
        if (v.key < 0) {
            EXPECT_EQ(dfindni(u.data(), v.db), -1);
            // With no key selected the code depends on the current record: a bad key while there
            // is one, no position otherwise. The failure itself takes the current record away, so
            // a second such call gives the other code.
            EXPECT_EQ(derror(), v.curok ? kDbBadKey : kDbNoPosition);
            v.curok = false;
            return;
        }
        auto& set = m.keys[v.key];
        // One walk in four goes to the last entry instead; on an empty index that also drops the
        // position.
        if (pick(4) == 0) {
            std::optional<Entry> want;
            if (!set.empty())
                want = *set.rbegin();
            expect_found(v, dfindli(u.data(), v.db), u, want, kDbEmptyIndex);
            if (!want)
                v.haspos = false;
            return;
        }
        for (int i = 0, n = 1 + pick(6); i < n; ++i) {
            bool fwd = pick(2) == 0;
            std::int32_t r = fwd ? dfindni(u.data(), v.db) : dfindpi(u.data(), v.db);
            // Two cases have no place to step from: the last find missed, or the position belongs
            // to another key. A descriptor that has had no position at all is different: want
            // stays empty and the code is not found.
            if (!v.curok || (v.haspos && v.poskey != v.key)) {
                EXPECT_EQ(r, -1);
                EXPECT_EQ(derror(), kDbNoPosition);
                v.curok = false;
                return;
            }
            std::optional<Entry> want;
            if (v.haspos) {
                // The entry at the position may be gone, deleted or changed through either
                // descriptor, and these bounds still work. With (A, 1), (B, 2), (C, 3) and the
                // position at (B, 2), the next is (C, 3) and the previous (A, 1), whether or not
                // (B, 2) still exists.
                auto it = fwd ? set.upper_bound(v.at) : set.lower_bound(v.at);
                if (fwd && it != set.end())
                    want = *it;
                if (!fwd && it != set.begin())
                    want = *std::prev(it);
            }
            expect_found(v, r, u, want, kDbNotFound);
            if (!want)
                return;
        }
    }

    void findk(View& v) {
        // Outside the indexed file the range reaches next_id itself, a number no record has yet,
        // so misses occur as well.
        Rec probe = random_rec(cfg.org == kOrgIndexed ? pick(40) : 1 + pick(next_id));
        std::string u = m.user(probe);
        std::int32_t r = dfindk(u.data(), v.db);
        std::optional<std::int32_t> want;
        for (const auto& [n, rec] : m.active)
            if (rec.id == probe.id && !want)
                want = n;   // the lowest record number: scan or index order
        // Through the index a miss moves the position too: with IDs 3 and 8, looking for 5 fails
        // but leaves it at 8. Past the last entry the old position stays.
        if (cfg.org == kOrgIndexed) {
            v.key = 0;
            auto& set = m.keys[0];
            auto it = set.lower_bound({ordered(probe, 0), 0});
            if (it != set.end()) {
                v.haspos = true;
                v.poskey = 0;
                v.at = *it;
            }
        }
        if (!want) {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(derror(), kDbNotFound);
            v.curok = false;
            return;
        }
        EXPECT_EQ(r, *want) << fx::err();
        v.curok = true;
    }

    void check(const char* what) {
        ++step;
        ASSERT_TRUE(e2::sound(path)) << cfg.name << " step " << step << " " << what;
        ASSERT_TRUE(m.matches(path)) << cfg.name << " step " << step << " " << what;
        for (const View& w : views)
            ASSERT_EQ(dxlockcount(w.db), 0);
    }

    // Out of 100 draws about 35 insert, 20 delete, 15 update, 10 find, 13 walk, 4 use dfindk, 2
    // select a bad key and 1 reopens both descriptors.
    void random_op() {
        View& v = view();
        int op = pick(100);
        // Inserts into a hashed file stop at 60 percent full: 58 of 97 slots, 36 of 61.
        bool roomy = cfg.org != kOrgHashed || static_cast<int>(m.active.size()) < cfg.nrecs * 6 / 10;
        if (op < 35 || m.active.empty()) {
            if (!roomy)
                return;
            std::optional<std::int32_t> got;
            if (!insert(v, got)) {
                // A hashed file may meet its probe limit; nothing changes.
                EXPECT_EQ(cfg.org, kOrgHashed);
                EXPECT_EQ(derror(), kDbFull);
            }
            check("insert");
        } else if (op < 55) {
            EXPECT_TRUE(remove(v, random_active(), false)) << fx::err();
            check("delete");
        } else if (op < 70) {
            std::int32_t r = random_active();
            Rec rec = random_rec(m.active[r].id);
            if (pick(8) == 0) {
                position(v, r);
                rec.id += 1;   // key 0 may not change
                std::string u = m.user(rec);
                EXPECT_EQ(dupdate(u.data(), v.db), -1);
                EXPECT_EQ(derror(), kDbKeyChange);
            } else {
                EXPECT_TRUE(update(v, r, rec, false)) << fx::err();
            }
            check("update");
        } else if (op < 80) {
            find(v);
            check("find");
        } else if (op < 93) {
            walk(v);
            check("walk");
        } else if (op < 97) {
            findk(v);
            check("dfindk");
        } else if (op < 99) {
            EXPECT_EQ(dseti(v.db->nkeys + 1, v.db), -1);
            EXPECT_EQ(derror(), kDbBadKey);
            // After two failed selections in a row key is already -1; copying it would lose the
            // number that changed() has to restore.
            if (v.key >= 0)
                v.keyno = v.key;
            v.key = -1;
        } else {
            reopen();
        }
    }
};

constexpr unsigned kSeeds[] = {1, 2, 3};

TEST(Model, RandomOperationsAgreeWithTheOracle) {
    for (const Config& cfg : configs()) {
        for (unsigned seed : kSeeds) {
            SCOPED_TRACE(std::string(cfg.name) + " seed " + std::to_string(seed));
            Session run(cfg, seed);
            // A failed ASSERT in a helper returns from that helper only, so the loop asks for it
            // here and stops before the next operation.
            for (int i = 0; i < 400 && !::testing::Test::HasFatalFailure(); ++i)
                run.random_op();
        }
    }
}

// One change under a fault at the k-th read or write call, for k = 1, 2,
// ... until the change goes through: every failure leaves the verifier
// content and the data file as they were.
TEST(Model, FailingReadsAndWritesChangeNothing) {
    for (const Config& cfg : configs()) {
        for (bool writes : {true, false}) {
            SCOPED_TRACE(std::string(cfg.name) + (writes ? " writes" : " reads"));
            Session run(cfg, 7);
            for (int i = 0; i < 120 && !::testing::Test::HasFatalFailure(); ++i) {
                View& v = run.views[0];
                int op = run.m.active.size() < 8 ? 0 : run.pick(3);
                std::int32_t r = op == 0 ? 0 : run.random_active();
                Rec rec = run.random_rec(op == 2 ? run.m.active[r].id : 0);
                // Half full is 48 of 97 slots or 30 of 61; an insert beyond that is skipped and
                // still uses up one of the 120 rounds.
                if (op == 0 && cfg.org == kOrgHashed && static_cast<int>(run.m.active.size()) >= cfg.nrecs / 2)
                    continue;
                std::string before = tt::read_file(run.path);
                for (long k = 1;; ++k) {
                    // Bounds the sweep, so a change that fails at each k ends the test rather than
                    // looping for ever.
                    ASSERT_LT(k, 200);
                    // Done again for each k and before the fault is set, since a failed attempt
                    // may have left another current record.
                    if (op != 0)
                        run.position(v, r);
                    dos_fail_read_at(writes ? 0 : k);
                    dos_fail_write_at(writes ? k : 0);
                    std::optional<std::int32_t> got;
                    bool done = op == 0   ? run.insert(v, got)
                                : op == 1 ? run.remove(v, r, true)
                                          : run.update(v, r, rec, true);
                    // Both faults go off before anything else runs, or one not yet reached could
                    // strike the verifier or the next dsetpos.
                    dos_fail_read_at(0);
                    dos_fail_write_at(0);
                    // A change that makes 5 reads fails for k = 1 to 5 and succeeds at k = 6,
                    // where the fault lies beyond its last call.
                    if (done)
                        break;
                    int code = derror();
                    EXPECT_NE(code, 0) << "k " << k;
                    if (code == kDbFull)
                        break;   // a hashed probe limit, not the fault
                    ASSERT_EQ(tt::read_file(run.path), before) << cfg.name << " op " << op << " k " << k;
                    run.check("after a fault");
                }
                run.check("the change");
            }
        }
    }
}

}   // namespace
