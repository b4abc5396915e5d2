// Inserts, updates and deletes: record numbers, the free-record chain,
// hashed probe sequences and their clean-up, and the refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/index/engine.h"

namespace {

// Record n of a data file (records of reclen bytes from number `first`).
std::string record(const std::string& path, int n, int reclen, int first = 1) {
    return tt::read_file(path).substr(static_cast<std::size_t>((n - first) * reclen), static_cast<std::size_t>(reclen));
}

std::string le32(std::int32_t v) {
    std::string s(4, '\0');
    put_le32(reinterpret_cast<unsigned char*>(s.data()), static_cast<std::uint32_t>(v));
    return s;
}

// Sequential or indexed file of 10-byte records, data from byte 2, with
// an index on its text field.
std::string chained(bool rec0, const char* org = "sequential") {
    return std::string("reclen 10\ndataoff 2\norg ") + org + "\nflags " + (rec0 ? "1" : "0") +
           "\nfield K type=int length=4\nfield T type=text length=4\nkey 0 K\nkey 1 T\n";
}

struct Chain {
    tt::TempDir dir;
    std::string path;
    e2::Db db;
    explicit Chain(bool rec0, const char* org = "sequential") : path(fx::make(dir, "c", chained(rec0, org))) {
        db.open(path);
    }
    std::int32_t insert(int k) {
        std::string u = le32(k) + "T" + std::to_string(k % 10) + "\0\0";
        u.resize(8, '\0');
        return dinsert(u.data(), db);
    }
    std::string rec(int n) const { return record(path, n, 10, (db->flags & 1) != 0 ? 0 : 1); }
};

TEST(FreeChain, WithoutReservedRecordZeroAppends) {
    Chain t(false);
    EXPECT_EQ(t.insert(1), 1);
    EXPECT_EQ(t.insert(2), 2);
    EXPECT_EQ(t.insert(3), 3);
    EXPECT_EQ(e2::delete_record(t.db, 2, 1), 2);
    EXPECT_EQ(t.insert(4), 4);
    EXPECT_EQ(t.rec(2), fx::rec(10, 2, 'd'));
    EXPECT_TRUE(e2::sound(t.path));
}

TEST(FreeChain, AnchorAndReuse) {
    for (const char* org : {"sequential", "indexed"}) {
        Chain t(true, org);
        EXPECT_EQ(t.insert(1), 1) << org;
        EXPECT_EQ(t.rec(0), std::string(10, '\0'));   // the empty anchor
        EXPECT_EQ(e2::delete_record(t.db, 1, 1), 1);
        EXPECT_EQ(t.rec(1), fx::rec(10, 2, 'd', le32(0)));
        EXPECT_EQ(t.rec(0), fx::rec(10, 2, 'a', le32(1)));
        EXPECT_TRUE(e2::sound(t.path));
        EXPECT_EQ(t.insert(5), 1);
        EXPECT_EQ(t.rec(0), fx::rec(10, 2, 'a', le32(0)));
        EXPECT_EQ(t.insert(6), 2);
        EXPECT_EQ(t.rec(0), std::string(10, '\0'));
        EXPECT_EQ(t.insert(7), 3);
        // Last in, first out: delete 3 then 2; reuse 2, 3, then append.
        EXPECT_EQ(e2::delete_record(t.db, 3, 1), 3);
        EXPECT_EQ(e2::delete_record(t.db, 2, 1), 2);
        EXPECT_EQ(t.rec(2), fx::rec(10, 2, 'd', le32(3)));
        EXPECT_TRUE(e2::sound(t.path));
        EXPECT_EQ(t.insert(8), 2);
        EXPECT_EQ(t.insert(9), 3);
        EXPECT_EQ(t.insert(10), 4);
        EXPECT_TRUE(e2::sound(t.path));
    }
}

TEST(FreeChain, DamagedHeadIsDropped) {
    struct Case {
        const char* what;
        std::int32_t head;
    };
    for (Case c : {Case{"an active record", 1}, Case{"beyond the file", 9}, Case{"negative", -4}}) {
        Chain t(true);
        ASSERT_EQ(t.insert(1), 1);
        ASSERT_EQ(t.insert(2), 2);
        std::string f = tt::read_file(t.path);
        f.replace(0, 10, fx::rec(10, 2, 'a', le32(c.head)));
        tt::write_file(t.path, f);
        EXPECT_EQ(t.insert(3), 3) << c.what;
        EXPECT_EQ(t.rec(0), std::string(10, '\0')) << c.what;
    }
}

TEST(FreeChain, ATruncatedAnchorHoldsNoChain) {
    // The file ends inside record 0: there are no records, so no chain.
    Chain t(true);
    tt::write_file(t.path, "abcde");
    EXPECT_EQ(t.insert(1), 1) << fx::err();
    EXPECT_EQ(tt::read_file(t.path).size(), 20u);
    EXPECT_EQ(t.rec(0), std::string(10, '\0'));
    EXPECT_TRUE(e2::sound(t.path));
}

TEST(FreeChain, RecordZeroIsNotARecord) {
    Chain t(true);
    ASSERT_EQ(t.insert(1), 1);
    ASSERT_EQ(e2::delete_record(t.db, 1, 1), 1);
    ASSERT_EQ(t.insert(2), 1);
    std::string anchor = t.rec(0);
    ASSERT_EQ(anchor[0], 'a');
    // dgetrec reaches the anchor; it must not be rewritten or deleted.
    std::string u = e2::user(8);
    ASSERT_EQ(dgetrec(u.data(), 0, t.db), 0);
    EXPECT_EQ(dupdate(u.data(), t.db), -1);
    EXPECT_EQ(fx::err(), "1016/23");
    EXPECT_EQ(ddelete(t.db), -1);
    EXPECT_EQ(fx::err(), "1016/3");
    EXPECT_EQ(t.rec(0), anchor);
    EXPECT_TRUE(e2::sound(t.path));
}

TEST(Change, UpdateAndDeleteNeedACurrentActiveRecord) {
    Chain t(false, "indexed");
    ASSERT_EQ(t.insert(1), 1);
    ASSERT_EQ(t.insert(2), 2);
    std::string before = tt::read_file(t.path) + tt::read_file(t.path + ".i");
    // Key 0 may not change.
    std::string u = le32(9) + "T1";
    u.resize(8, '\0');
    ASSERT_EQ(dsetpos(1, 0, t.db), 1);
    EXPECT_EQ(dupdate(u.data(), t.db), -1);
    EXPECT_EQ(fx::err(), "1015/23");
    EXPECT_EQ(tt::read_file(t.path) + tt::read_file(t.path + ".i"), before);
    // A secondary key may.
    u = le32(1) + "ZZ";
    u.resize(8, '\0');
    EXPECT_EQ(dupdate(u.data(), t.db), 1);
    EXPECT_EQ(t.db->valid, 1);
    EXPECT_EQ(t.rec(1), fx::rec(10, 2, 'a', u));
    EXPECT_TRUE(e2::sound(t.path));
    EXPECT_EQ(ddelete(t.db), 1);
    EXPECT_EQ(ddelete(t.db), -1);
    EXPECT_EQ(fx::err(), "1014/3");
    EXPECT_EQ(dupdate(u.data(), t.db), -1);
    EXPECT_EQ(fx::err(), "1014/23");
    // The record current but deleted behind the descriptor's back.
    ASSERT_EQ(dsetpos(2, 0, t.db), 2);
    e2::Db other(t.path);
    ASSERT_EQ(e2::delete_record(other, 2), 2);
    EXPECT_EQ(dupdate(u.data(), t.db), -1);
    EXPECT_EQ(dberr.value, 0);
    EXPECT_EQ(fx::err(), "1016/23");
    EXPECT_EQ(ddelete(t.db), -1);
    EXPECT_EQ(dberr.value, 0);
    EXPECT_EQ(fx::err(), "1016/3");
    EXPECT_TRUE(e2::sound(t.path));
}

TEST(Change, UpdateKeepsBytesOutsideTheFieldList) {
    Chain t(false, "indexed");
    ASSERT_EQ(t.insert(7), 1);
    const char* names[] = {"T", nullptr};
    ASSERT_EQ(dblist(names, t.db), 4);
    ASSERT_EQ(dsetpos(1, 1, t.db), 1);
    EXPECT_EQ(dupdate("NEW\0", t.db), 1);
    EXPECT_EQ(t.rec(1), fx::rec(10, 2, 'a', le32(7) + "NEW"));
    EXPECT_TRUE(e2::sound(t.path));
}

TEST(Change, OnlyKnownOrganisationsTakeInserts) {
    tt::TempDir dir;
    // Any other organisation is refused at the open already (every find
    // and insert would fail on it), in every mode, and nothing is written.
    for (int org : {0, 2, 4, 6, 32767, -1}) {
        SCOPED_TRACE(org);
        std::string path = fx::make(
            dir, "odd", "reclen 10\ndataoff 1\norg " + std::to_string(org) + "\nfield K type=int length=4\nkey 0 K\n");
        for (const char* mode : {"r", "u", "a"}) {
            EXPECT_EQ(dopen(path.c_str(), mode), nullptr) << mode;
            EXPECT_EQ(fx::err(), "1006/15") << mode;
        }
        EXPECT_EQ(tt::read_file(path), "");
    }
}

// Hashed file of 10 slots: records of a one-byte key and a text.
std::string hashed(const char* probe, int hashfn = 0, int flags = 0, int keylen = 1) {
    return "reclen " + std::to_string(keylen + 5) + "\ndataoff 1\norg hashed\nnrecs 10\nhashfn " +
           std::to_string(hashfn) + "\nprobe " + probe + "\nflags " + std::to_string(flags) +
           "\nfield K type=text length=" + std::to_string(keylen) + "\nfield T type=text length=4\nkey 0 K\nkey 1 T\n";
}

struct Hashed {
    tt::TempDir dir;
    std::string path;
    e2::Db db;
    int keylen;
    explicit Hashed(const std::string& schema, int klen = 1) : path(fx::make(dir, "h", schema)), keylen(klen) {
        db.open(path);
    }
    std::int32_t insert(const std::string& key, const std::string& text = "") {
        std::string u = e2::user(keylen, key) + e2::user(4, text);
        return dinsert(u.data(), db);
    }
    char status(int slot) const {
        std::string f = tt::read_file(path);
        int first = (db->flags & 1) != 0 ? 0 : 1;
        std::size_t at = static_cast<std::size_t>((slot - first) * (keylen + 5));
        return at < f.size() ? f[at] : '-';
    }
    std::string statuses() const {
        std::string s;
        for (int i = 1; i <= 10; ++i)
            s += status(i) == '\0' ? '0' : status(i);
        return s;
    }
};

TEST(Hashed, ProbeSequences) {
    {
        Hashed t(hashed("linear"));
        // c is 99: home slot 10, then round to 1 and 2.
        for (int want : {10, 1, 2})
            EXPECT_EQ(t.insert("c"), want);
        EXPECT_EQ(derror(), 0);
    }
    {
        Hashed t(hashed("quadratic"));
        // R is 82: home slot 3, then 3+1, 3+4, 3+9, ... modulo 10.
        for (int want : {3, 4, 7, 2, 9, 8})
            EXPECT_EQ(t.insert("R"), want);
        std::string before = tt::read_file(t.path);
        EXPECT_EQ(t.insert("R"), -1);   // the sixth further slot is the limit
        EXPECT_EQ(fx::err(), "1012/13");
        EXPECT_EQ(tt::read_file(t.path), before);
        EXPECT_TRUE(e2::sound(t.path));
    }
}

TEST(Hashed, HomeSlots) {
    struct Case {
        int hashfn;
        std::string key;
        int keylen;
        std::int32_t home;
    };
    std::string most_negative(32, '\0');
    most_negative[0] = 1;   // doubling 31 times gives 0x80000000
    const std::vector<Case> cases = {
        {0, "c", 1, 10},           {0, "\xe3", 1, 10},   // the top bit of each byte is cleared
        {2, "AB", 2, 7},                                 // (65 rotated by 5) xor 66 = 2146
        {1, "AB", 2, 1},                                 // other functions: every key at slot 1
        {0, most_negative, 32, 9},
    };
    for (const Case& c : cases) {
        Hashed t(hashed("linear", c.hashfn, 0, c.keylen), c.keylen);
        EXPECT_EQ(t.insert(c.key), c.home) << c.hashfn << " " << c.key;
    }
}

TEST(Hashed, EqualKeysAndReusedSlots) {
    for (int flags : {0, 1}) {
        Hashed t(hashed("linear", 0, flags));
        for (int want : {10, 1, 2})
            ASSERT_EQ(t.insert("c"), want);
        ASSERT_EQ(e2::delete_record(t.db, 1, 1), 1);
        EXPECT_EQ(t.statuses(), "da0000000a");
        // Deleted slots are reused only with flags bit 0.
        EXPECT_EQ(t.insert("c"), flags != 0 ? 1 : 3) << flags;
        std::string u = e2::user(5, "c");
        EXPECT_EQ(dfindk(u.data(), t.db), 10);
        EXPECT_TRUE(e2::sound(t.path));
    }
}

// Each call of the locate routine tells the first deleted slot it met, and
// only that call's: the search steps of the insert above.
TEST(Hashed, LocateTellsTheDeletedSlotOfItsOwnCall) {
    Hashed t(hashed("linear", 0, 1));
    for (int want : {10, 1, 2})
        ASSERT_EQ(t.insert("c"), want);
    ASSERT_EQ(e2::delete_record(t.db, 1, 1), 1);
    ASSERT_EQ(t.statuses(), "da0000000a");
    struct Step {
        DbLocMode mode;
        std::int32_t found, deleted;
    };
    const Step steps[] = {
        {kLocFirst, 10, -1},   // the home slot holds c
        {kLocNext, 2, 1},      // past the deleted slot 1
        {kLocNext, -1, -1},    // slot 3 is empty: this call met no deleted slot
    };
    std::string u = e2::user(5, "c");
    for (bool with_deleted : {true, false}) {
        std::memset(t.db->recbuf.get(), 0, static_cast<std::size_t>(t.db->reclen));
        dmove(t.db, u.data());
        for (const Step& s : steps) {
            std::int32_t deleted = 99;
            std::int32_t r = with_deleted ? dloc(t.db, 0, s.mode, deleted) : dloc(t.db, 0, s.mode);
            EXPECT_EQ(r, s.found) << s.mode;
            if (with_deleted) {
                EXPECT_EQ(deleted, s.deleted) << s.mode;
            }
        }
    }
    EXPECT_EQ(derror(), 0);
}

TEST(Hashed, LinearCleanUpEmptiesTheChainsEnd) {
    Hashed t(hashed("linear"));
    tt::write_file(t.path, std::string(10 * 6, '\0'));   // ten empty slots
    // S is 83: home slot 4; the chain is slots 4, 5, 6, and 7 is empty.
    for (int want : {4, 5, 6})
        ASSERT_EQ(t.insert("S", std::to_string(want)), want);
    ASSERT_EQ(e2::delete_record(t.db, 6, 1), 6);
    EXPECT_EQ(t.statuses(), "000aa00000");
    ASSERT_EQ(t.insert("S"), 6);
    ASSERT_EQ(e2::delete_record(t.db, 5, 1), 5);
    EXPECT_EQ(t.statuses(), "000ada0000");
    ASSERT_EQ(e2::delete_record(t.db, 6, 1), 6);
    EXPECT_EQ(t.statuses(), "000a000000");
    EXPECT_TRUE(e2::sound(t.path));
    // Round the end: a (97, home 8) in 8, 9, 10 with slot 1 empty.
    for (int want : {8, 9, 10})
        ASSERT_EQ(t.insert("a"), want);
    ASSERT_EQ(e2::delete_record(t.db, 9, 1), 9);
    ASSERT_EQ(e2::delete_record(t.db, 10, 1), 10);
    EXPECT_EQ(t.statuses(), "000a000a00");
    EXPECT_EQ(derror(), 0);
    EXPECT_TRUE(e2::sound(t.path));
}

TEST(Hashed, QuadraticLeavesDeletedSlots) {
    Hashed t(hashed("quadratic"));
    for (int want : {3, 4})
        ASSERT_EQ(t.insert("R"), want);
    ASSERT_EQ(e2::delete_record(t.db, 4, 1), 4);
    EXPECT_EQ(t.statuses(), "00ad------");   // the file ends after slot 4
}

TEST(Change, CleanUpIsForHashedFilesOnly) {
    // A sequential file whose dictionary says linear probing: deleting the
    // record before an empty one must not empty the free-record chain.
    tt::TempDir dir;
    std::string path = fx::make(dir, "s",
                                "reclen 10\ndataoff 2\norg sequential\nflags 1\nprobe linear\n"
                                "field K type=int length=4\nkey 0 K\n");
    e2::Db db(path);
    for (int k = 1; k <= 3; ++k) {
        std::string u = le32(k) + std::string(4, '\0');
        ASSERT_EQ(dinsert(u.data(), db), k);
    }
    tt::write_file(path, tt::read_file(path) + std::string(10, '\0'));   // an empty record 4
    db.open(path);
    std::string u(8, '\0');
    ASSERT_EQ(dgetrec(u.data(), 2, db), 2);
    ASSERT_EQ(ddelete(db), 2);
    ASSERT_EQ(dgetrec(u.data(), 3, db), 3);
    ASSERT_EQ(ddelete(db), 3);
    EXPECT_EQ(record(path, 3, 10, 0), fx::rec(10, 2, 'd', le32(2)));
    EXPECT_EQ(record(path, 2, 10, 0), fx::rec(10, 2, 'd', le32(0)));
    EXPECT_EQ(record(path, 0, 10, 0), fx::rec(10, 2, 'a', le32(3)));
}

}   // namespace

namespace {

TEST(Hashed, LinearCleanUpTakesSlotsPastTheEndAsEmpty) {
    // d (100) lives in its home slot 1 and f (102) in slot 3: the file ends
    // after slot 3, so the walk back from slot 1 meets slot 10 beyond it.
    Hashed t(hashed("linear"));
    ASSERT_EQ(t.insert("d"), 1);
    ASSERT_EQ(t.insert("f"), 3);
    EXPECT_EQ(e2::delete_record(t.db, 1, 1), 1) << fx::err();
    EXPECT_EQ(t.statuses(), "00a-------");
    EXPECT_EQ(derror(), 0);
    EXPECT_TRUE(e2::sound(t.path));
    // Deleted slots before it are emptied up to slot 10, past the end.
    Hashed u(hashed("linear"));
    for (int want : {1, 2})
        ASSERT_EQ(u.insert("d"), want);
    ASSERT_EQ(u.insert("g"), 4);
    ASSERT_EQ(e2::delete_record(u.db, 1, 1), 1);
    EXPECT_EQ(u.statuses(), "da0a------");
    ASSERT_EQ(e2::delete_record(u.db, 2, 1), 2) << fx::err();
    EXPECT_EQ(u.statuses(), "000a------");
    EXPECT_TRUE(e2::sound(u.path));
}

TEST(Hashed, DeleteClearsOnlyTheErrorOfItsOwnReadPastTheEnd) {
    struct Case {
        const char* what;
        std::vector<std::string> keys;   // inserted in order; the last is deleted
        int pending;                     // what derror gives after the delete
    };
    // c (99) has home slot 10, d (100) slot 1, e (101) slot 2.
    const std::vector<Case> cases = {
        {"the next slot is active", {"d", "c"}, 1025},
        {"the next slot is empty", {"e", "c"}, 1025},
        {"the next slot lies past the end", {"d"}, 0},
    };
    for (const Case& c : cases) {
        Hashed t(hashed("linear"));
        for (const std::string& k : c.keys)
            ASSERT_GT(t.insert(k), 0) << c.what;
        ASSERT_EQ(dseti(0, t.db), -1);   // an error left pending
        EXPECT_GT(ddelete(t.db), 0) << c.what;
        EXPECT_EQ(derror(), c.pending) << c.what;
    }
}

}   // namespace
