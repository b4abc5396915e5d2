// The bottom-up index build of the rebuild (dxbuild, db_build_indexes):
// over a table of shapes and every org the engine indexes, the index it
// makes holds what the insert-built index holds (every key's walks in both
// directions, the finds by every key of every record), is sound, is no
// larger, and takes later inserts and deletes like any other.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "db/reindex.h"
#include "tests/index/engine.h"

namespace {

// ID (4 bytes), NAME (100: four entries a block, so a few hundred records
// make a tree of many levels), TAG (6), RANK (two 2-byte numbers) and
// SCORE (a single real). Key 2 has two parts, one of them an array, and
// many equal values. The keys of kOtherKeys are ordered by their whole
// entries (a real part, an array part first), the others by a prefix first.
constexpr int kUser = 119;   // reclen 120, dataoff 1
std::string fields(const char* keys) {
    return std::string(
               "reclen 120\ndataoff 1\nfield ID type=int length=4\nfield NAME type=text length=100\n"
               "field TAG type=text length=6\nfield RANK type=int length=4 count=2\n"
               "field SCORE type=real length=4\n") +
           keys;
}
const std::string kFields = fields("key 0 ID\nkey 1 NAME\nkey 2 TAG RANK\n");
const std::string kOtherKeys = fields("key 0 ID\nkey 1 RANK NAME\nkey 2 SCORE TAG\n");

struct Org {
    const char* what;
    std::string schema;
    int firstkey;   // key 0 is indexed only in an indexed file
};
const Org kOrgs[] = {
    {"indexed, free-record chain", "org indexed\nflags 1\n" + kFields, 0},
    {"indexed", "org indexed\n" + kFields, 0},
    {"sequential, free-record chain", "org sequential\nflags 1\n" + kFields, 1},
    {"hashed", "org hashed\nnrecs 4001\nprobe linear\n" + kFields, 1},
    {"indexed, keys without a prefix", "org indexed\nflags 1\n" + kOtherKeys, 0},
};

enum Order { kAscending, kDescending, kShuffled };

struct Shape {
    const char* what;
    int records;
    Order order;
    bool same_name = false;   // every record's NAME equal
    int delete_every = 0;     // every so many records deleted after the inserts
};
// Entries a block: key 0 42, key 1 4, key 2 28.
const Shape kShapes[] = {
    {"empty", 0, kAscending},
    {"one record", 1, kAscending},
    {"one full leaf of key 1", 4, kShuffled},
    {"one more than a full leaf of key 1", 5, kDescending},
    {"one full leaf of key 2", 28, kShuffled},
    {"one more than a full leaf of key 2", 29, kShuffled},
    {"one full leaf of key 0", 42, kDescending},
    {"one more than a full leaf of key 0", 43, kShuffled},
    {"many levels, in key order", 700, kAscending},
    {"many levels, in reverse", 700, kDescending},
    {"many levels, shuffled", 1500, kShuffled},
    {"all names equal", 300, kShuffled, true},
    {"deleted records", 600, kShuffled, false, 3},
    {"nearly all deleted", 200, kShuffled, false, 1},
};

std::string user(int v, bool same_name) {
    std::string u(kUser, '\0');
    auto* p = reinterpret_cast<unsigned char*>(u.data());
    put_le32(p, static_cast<std::uint32_t>(v + 1));
    // Names of several lengths (a shorter one orders as if blank-padded),
    // some beginning with a byte from 0x80 up (before all others).
    static constexpr char kFirst[] = {'A', 'B', 'a', '\xE9', ' ', 'Z', '0'};
    char name[16];
    std::snprintf(name, sizeof name, v % 4 == 0 ? "%c%d" : "%c%05d", kFirst[v % 7], v);
    u.replace(4, same_name ? 4 : std::strlen(name), same_name ? "SAME" : name);
    u.replace(104, 2, v % 3 == 0 ? "XY" : "XZ");
    put_le16(p + 110, static_cast<std::uint16_t>(v % 5 - 2));
    put_le16(p + 112, static_cast<std::uint16_t>(v % 2));
    const float score = static_cast<float>(v % 7) * 0.5f - 1.0f;
    std::memcpy(p + 114, &score, 4);   // the host is little-endian, as the files are
    return u;
}

std::vector<int> values(const Shape& s) {
    std::vector<int> v(static_cast<std::size_t>(s.records));
    for (int i = 0; i < s.records; ++i)
        v[static_cast<std::size_t>(i)] = s.order == kDescending ? s.records - 1 - i : i;
    if (s.order == kShuffled)
        std::shuffle(v.begin(), v.end(), std::mt19937(22));
    return v;
}

// Makes the database of a shape through the engine's inserts and deletes.
std::string make(const tt::TempDir& dir, const std::string& name, const Org& org, const Shape& s) {
    std::string path = fx::make(dir, name, org.schema);
    e2::Db db(path);
    std::vector<std::int32_t> recnos;
    for (int v : values(s)) {
        std::string u = user(v, s.same_name);
        std::int32_t r = dinsert(u.data(), db);
        EXPECT_GT(r, 0) << fx::err();
        recnos.push_back(r);
    }
    for (std::size_t i = 0; s.delete_every > 0 && i < recnos.size(); i += static_cast<std::size_t>(s.delete_every))
        EXPECT_EQ(e2::delete_record(db, recnos[i], 1), recnos[i]) << fx::err();
    return path;
}

// What the index gives: per key, the walk forward (checked against the
// walk back), and for every active record the record each find by that
// record's key value yields.
struct Look {
    std::vector<std::vector<std::int32_t>> walks, finds;
    bool operator==(const Look&) const = default;
};

std::vector<std::int32_t> walk(DbFile* db, int k) {
    std::string u(kUser, '\0');
    std::vector<std::int32_t> back;
    EXPECT_EQ(dseti(k, db), db->keylen);
    for (std::int32_t r = dfindli(u.data(), db); r > 0; r = dfindpi(u.data(), db))
        back.push_back(r);
    derror();
    std::vector<std::int32_t> fwd;
    if (!back.empty()) {
        EXPECT_EQ(dsetpos(back.back(), k, db), back.back()) << fx::err();
        fwd.push_back(back.back());
        for (std::int32_t r = dfindni(u.data(), db); r > 0; r = dfindni(u.data(), db))
            fwd.push_back(r);
        derror();
    }
    std::reverse(back.begin(), back.end());
    EXPECT_EQ(fwd, back) << "key " << k;
    return fwd;
}

Look look(const std::string& path, int firstkey) {
    Look l;
    e2::Db db(path, "r");
    if (db.db == nullptr)
        return l;
    std::vector<std::int32_t> active;
    std::string u(kUser, '\0');
    for (std::int32_t r = 1, n = dnrec(db); r <= n; ++r)
        if (dgetrec(u.data(), r, db) == r)
            active.push_back(r);
    derror();
    for (int k = firstkey; k <= 2; ++k) {
        l.walks.push_back(walk(db, k));
        std::vector<std::int32_t> found;
        for (std::int32_t r : active) {
            EXPECT_EQ(dgetrec(u.data(), r, db), r);
            EXPECT_EQ(dseti(k, db), db->keylen);
            found.push_back(dfindi(u.data(), db));
            if (k == 0)
                found.push_back(dfindk(u.data(), db));
        }
        derror();
        l.finds.push_back(found);
    }
    return l;
}

// The blocks of key k's tree, from the verifier's notes.
long blocks_of(const std::string& path, int k) {
    const std::string head = "key " + std::to_string(k) + ": ";
    for (const std::string& note : db_verify(path.c_str()).notes)
        if (note.starts_with(head)) {
            std::size_t in = note.find(" entries in ");
            return std::stol(note.substr(in + 12));
        }
    return 0;
}

// Counts the passes over the data file a rebuild makes (each begins at
// its first record).
struct Passes {
    int passes = 0;
    DbProgress progress{.report =
                            [](void* ctx, const char* phase, std::int64_t, std::int64_t, std::int64_t records) {
                                if (std::string(phase) == "data file" && records == 0)
                                    ++static_cast<Passes*>(ctx)->passes;
                            },
                        .ctx = this};
};

TEST(IndexBuild, HoldsWhatTheInsertsMadeOverEveryShapeAndOrg) {
    for (const Org& org : kOrgs) {
        for (const Shape& s : kShapes) {
            SCOPED_TRACE(std::string(org.what) + ", " + s.what);
            tt::TempDir dir;
            const std::string path = make(dir, "d", org, s);
            ASSERT_TRUE(e2::sound(path));
            const Look inserted = look(path, org.firstkey);
            std::vector<long> blocks;
            for (int k = org.firstkey; k <= 2; ++k)
                blocks.push_back(blocks_of(path, k));

            Passes p;
            DbReindexResult r = db_reindex(path.c_str(), &p.progress);
            ASSERT_TRUE(r.ok) << r.error;
            EXPECT_EQ(p.passes, s.records > 0 ? 1 : 0);   // an empty file is not read
            EXPECT_TRUE(e2::sound(path));
            EXPECT_EQ(look(path, org.firstkey), inserted);
            for (int k = org.firstkey; k <= 2; ++k)
                EXPECT_LE(blocks_of(path, k), blocks[static_cast<std::size_t>(k - org.firstkey)]) << "key " << k;
            // No block is left over: the file holds the trees and nothing else.
            long all = 0;
            for (int k = org.firstkey; k <= 2; ++k)
                all += blocks_of(path, k);
            EXPECT_EQ(static_cast<long>(tt::read_file(path + ".i").size()), (2 + all) * kDbBlockSize);
        }
    }
}

// Texts that the key's order treats alike or apart in ways a byte order
// would not: trailing blanks, bytes below a blank after a shorter text's
// end, bytes from 0x80 up, the empty text.
TEST(IndexBuild, TextsInTheKeysOrder) {
    static const char* const kNames[] = {"AB",       "AB ", "AB\x1f", "AB!",    "ABC",   "\xE9",       " ",
                                         "",         "A",   "a",      "AB\x01", "AB  C", "ABCDEFGHIJ", "ABCDEFGHI\x1f",
                                         "ABCDEFGH", "\x7f"};
    for (const Org& org : kOrgs) {
        SCOPED_TRACE(org.what);
        tt::TempDir dir;
        const std::string path = fx::make(dir, "d", org.schema);
        {
            e2::Db db(path);
            for (int i = 0; i < 64; ++i) {
                std::string u = user(i * 37 % 64, false);
                const std::string name = kNames[i * 5 % std::size(kNames)];
                u.replace(4, 100, std::string(100, '\0'));
                u.replace(4, name.size(), name);
                ASSERT_GT(dinsert(u.data(), db), 0) << fx::err();
            }
        }
        const Look inserted = look(path, org.firstkey);
        ASSERT_TRUE(db_reindex(path.c_str()).ok);
        EXPECT_TRUE(e2::sound(path));
        EXPECT_EQ(look(path, org.firstkey), inserted);
    }
}

// Equal values are ordered by record number, as the inserts order them,
// so that a find by a value yields its lowest record and a walk from it
// meets the others in turn.
TEST(IndexBuild, EqualValuesInRecordOrder) {
    tt::TempDir dir;
    const Shape s{"all names equal", 300, kShuffled, true, 7};
    const std::string path = make(dir, "d", kOrgs[0], s);
    ASSERT_TRUE(db_reindex(path.c_str()).ok);
    e2::Db db(path, "r");
    std::vector<std::int32_t> w = walk(db, 1);
    ASSERT_FALSE(w.empty());
    EXPECT_TRUE(std::is_sorted(w.begin(), w.end()));
    std::string u = user(0, true);
    ASSERT_EQ(dseti(1, db), db->keylen);
    EXPECT_EQ(dfindi(u.data(), db), w.front());
}

// The leaves are as few as hold the entries, each full or one short but
// for an even share-out: a node's worth is one root leaf, one more makes
// two half leaves under a root of one entry, 14 entries of key 1 (four a
// block) three full leaves, 15 four leaves, and 100 21 leaves under 5
// nodes under the root.
TEST(IndexBuild, NodesAreNearlyFull) {
    struct Case {
        int records;
        long blocks;   // of key 1 (four entries a block)
    };
    static constexpr Case kCases[] = {{1, 1}, {4, 1}, {5, 3}, {9, 3}, {14, 4}, {15, 5}, {100, 27}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.records);
        tt::TempDir dir;
        const std::string path = make(dir, "d", kOrgs[0], Shape{"", c.records, kShuffled});
        ASSERT_TRUE(db_reindex(path.c_str()).ok);
        EXPECT_TRUE(e2::sound(path));
        EXPECT_EQ(blocks_of(path, 1), c.blocks);
    }
}

// A key whose entries do not fit the memory given is built by the tree
// insert instead, and keys that do not fit together are built in passes
// of their own: the index holds the same either way.
TEST(IndexBuild, WithinTheMemoryGiven) {
    struct Case {
        const char* what;
        std::size_t memory;   // per record of the data file
        int passes;
    };
    // An entry is 8, 104 and 14 bytes; the sort of the largest of a pass
    // takes as much again and kBuildSortExtra (16) bytes an entry.
    static constexpr Case kCases[] = {
        {"all keys at once", 250, 1},
        {"one key a pass", 230, 3},
        {"key 1 by insert, keys 0 and 2 in one pass", 60, 1},
        {"every key by insert", 0, 1},
    };
    for (const Org& org : {kOrgs[0], kOrgs[3]}) {
        tt::TempDir dir;
        const Shape s{"", 400, kShuffled, false, 5};
        const std::string path = make(dir, "d", org, s);
        const Look inserted = look(path, org.firstkey);
        e2::Db db(path, "r");
        const std::size_t records = static_cast<std::size_t>(dnrec(db));
        db.close();
        for (const Case& c : kCases) {
            SCOPED_TRACE(std::string(org.what) + ", " + c.what);
            Passes p;
            DbReindexResult r = db_reindex(path.c_str(), &p.progress, c.memory * records);
            ASSERT_TRUE(r.ok) << r.error;
            EXPECT_EQ(r.records, 320);
            if (org.firstkey == 0) {
                EXPECT_EQ(p.passes, c.passes);
            }
            EXPECT_TRUE(e2::sound(path));
            EXPECT_EQ(look(path, org.firstkey), inserted);
        }
    }
}

// A tree built at once takes inserts (its full leaves split or pass an
// entry on) and deletes (merges, borrows) like one the inserts made.
TEST(IndexBuild, LaterChangesKeepTheTreeSound) {
    for (const Org& org : kOrgs) {
        SCOPED_TRACE(org.what);
        tt::TempDir dir;
        const Shape s{"", 500, kShuffled};
        const std::string built = make(dir, "built", org, s);
        const std::string model = make(dir, "model", org, s);
        ASSERT_TRUE(db_reindex(built.c_str()).ok);
        for (const std::string& path : {built, model}) {
            e2::Db db(path);
            for (int v = 500; v < 800; v += 3) {
                std::string u = user(v, false);
                EXPECT_GT(dinsert(u.data(), db), 0) << fx::err();
            }
            std::string u(kUser, '\0');
            std::vector<std::int32_t> active;
            for (std::int32_t r = 1, n = dnrec(db); r <= n; ++r)
                if (dgetrec(u.data(), r, db) == r)
                    active.push_back(r);
            derror();
            for (std::size_t i = 1; i < active.size(); i += 4)
                EXPECT_EQ(e2::delete_record(db, active[i], 1), active[i]) << fx::err();
        }
        EXPECT_TRUE(e2::sound(built));
        EXPECT_EQ(look(built, org.firstkey), look(model, org.firstkey));
    }
}

// The build refuses a key whose index is not empty, and sorts what it is
// given: entries in any order make the tree of the sorted entries.
TEST(IndexBuild, DxbuildOnItsOwn) {
    tt::TempDir dir;
    const std::string path = make(dir, "d", kOrgs[1], Shape{"", 60, kShuffled});
    const std::string made = tt::read_file(path + ".i");
    e2::Db db(path);
    std::vector<unsigned char> entries(8);
    dxmakeentry(db, 0, db->recbuf.get(), 1, entries.data());
    EXPECT_EQ(dxbuild(db, 0, entries), 0);
    EXPECT_EQ(fx::err(), "1028/29");
    EXPECT_EQ(tt::read_file(path + ".i"), made);
    db.close();

    // An index file of empty trees, then key 0 and key 2 built from the
    // records taken in reverse.
    tt::write_file(path + ".i", std::string(2 * kDbBlockSize, '\0'));
    db.open(path);
    std::vector<unsigned char> k0, k2;
    std::string u(kUser, '\0');
    for (std::int32_t r = dnrec(db); r >= 1; --r) {
        ASSERT_EQ(drdrec(db, r), 1);
        for (auto [k, v] : {std::pair{0, &k0}, std::pair{2, &k2}}) {
            std::size_t at = v->size();
            v->resize(at + (k == 0 ? 8 : 14));
            dxmakeentry(db, k, db->recbuf.get(), r, v->data() + at);
        }
    }
    EXPECT_EQ(dxbuild(db, 0, k0), 1) << fx::err();
    EXPECT_EQ(dxbuild(db, 2, k2), 1) << fx::err();
    std::vector<unsigned char> none;
    EXPECT_EQ(dxbuild(db, 1, none), 1) << fx::err();
    dselkey(db, 2);
    for (std::size_t i = 14; i < k2.size(); i += 14)
        EXPECT_LT(dxcmp(db, k2.data() + i - 14, k2.data() + i, 1), 0);
    db.close();
    // Key 1's tree is empty: its entries are missing, the rest is sound.
    DbVerifyReport r = db_verify(path.c_str());
    ASSERT_FALSE(r.findings.empty());
    EXPECT_EQ(r.findings[0].kind, DbFindingKind::kEntryMissing);
    for (const DbFinding& f : r.findings)
        EXPECT_EQ(f.key, 1) << shown(r);
}

}   // namespace
