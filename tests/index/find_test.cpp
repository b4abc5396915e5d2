// Entry order, searches and walks of an index, the finds built on them,
// key selection, dfindk on each organisation, and dsetpos.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "tests/index/engine.h"

namespace {

std::string le16(int v) {
    std::string s(2, '\0');
    put_le16(reinterpret_cast<unsigned char*>(s.data()), static_cast<std::uint16_t>(v));
    return s;
}
std::string le32(std::int64_t v) {
    std::string s(4, '\0');
    put_le32(reinterpret_cast<unsigned char*>(s.data()), static_cast<std::uint32_t>(v));
    return s;
}
template <class T>
std::string raw(T v) {
    std::string s(sizeof v, '\0');
    std::memcpy(s.data(), &v, sizeof v);
    return s;
}
int sign(int v) { return (v > 0) - (v < 0); }
const unsigned char* u(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

TEST(Order, FieldTypes) {
    struct Case {
        int type, size;
        std::string a, b;
        int want;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Case> cases = {
        // Blank-padded text: trailing blanks never count.
        {1, 8, std::string("SMITH\0\0\0", 8), "SMITH   ", 0},
        {1, 8, std::string("SMITH\0\0\0", 8), std::string("SMIT\0\0\0\0", 8), 1},
        {1, 8, std::string("SMITH\0\0\0", 8), std::string("SMITHS\0\0", 8), -1},
        {1, 5, std::string("AB\0\0\0", 5), "AB   ", 0},
        {1, 3, "AB\x80", "AB ", -1},   // 128..255 order before a blank
        {1, 2, "ABC", "ABD", 0},       // no more than size characters
        // Texts longer than a machine word: equal words, a NUL inside equal
        // words (both end there), the first difference in a later word, a
        // difference past size, trailing blanks after whole words.
        {1, 20, std::string("ABCDEFGHIJKLMNOPQRST", 20), std::string("ABCDEFGHIJKLMNOPQRST", 20), 0},
        {1, 20, std::string("ABC\0EFGHIJKLMNOPQRS", 20), std::string("ABC\0XYZHIJKLMNOPQRS", 20), 0},
        {1, 20, std::string("ABCDEFGH\0JKLMNOPQRST", 20), std::string("ABCDEFGH\0zzzzzzzzzzz", 20), 0},
        {1, 20, std::string("ABCDEFGHIJKLMNOPQRSa", 20), std::string("ABCDEFGHIJKLMNOPQRSb", 20), -1},
        {1, 19, std::string("ABCDEFGHIJKLMNOPQRSa", 20), std::string("ABCDEFGHIJKLMNOPQRSb", 20), 0},
        {1, 17, std::string("ABCDEFGHIJ\x80", 11) + std::string(6, ' '),
         std::string("ABCDEFGHIJ ", 11) + std::string(6, ' '), -1},
        {1, 24, std::string("ABCDEFGHIJKLMNOP\0\0\0\0\0\0\0\0", 24), std::string("ABCDEFGHIJKLMNOP        ", 24), 0},
        {1, 24, std::string("ABCDEFGHIJKLMNOP\0\0\0\0\0\0\0\0", 24), std::string("ABCDEFGHIJKLMNOP       x", 24), -1},
        // The first difference within a word decides at once, by signed
        // characters, wherever it lies in the word, unless a NUL before it
        // ended both texts.
        {1, 8,
         "AB\x80"
         "DEFGH",
         "ABCDEFGH", -1},
        {1, 8, "ABCDEFGz", "ABCDEFGa", 1},
        {1, 16, "ABCDEFGHaBCDEFGH", "ABCDEFGHbBCDEFGH", -1},
        {1, 16, std::string("ABCDEFGHIJKLMN\0a", 16), std::string("ABCDEFGHIJKLMN\0b", 16), 0},
        {1, 9, std::string("ABCDEFG\0\0", 9), "ABCDEFG  ", 0},
        {1, 9, std::string("ABCDEFG\0\0", 9), "ABCDEFG !", -1},
        // NUL-ended text: unsigned bytes up to the first NUL.
        {7, 6, std::string("ABC\0xy", 6), std::string("ABC\0zz", 6), 0},
        {7, 4, std::string("ABC\0", 4), std::string("ABD\0", 4), -1},
        {7, 1, "\xff", "\x01", 1},
        // Integers by value, also where the difference does not fit.
        {2, 2, le16(-20000), le16(20000), -1},
        {4, 2, le16(32767), le16(-32768), 1},
        {2, 4, le32(-1), le32(1), -1},
        {8, 4, le32(-2147483647 - 1), le32(2147483647), -1},
        {9, 4, le32(7), le32(7), 0},
        // Other sizes by the width rule, reading only the part's bytes.
        {2, 1, "\xff", "\x01", -1},
        {2, 3, std::string("\x00\x00\x80", 3), std::string("\xff\xff\x7f", 3), -1},
        {2, 8, le32(5) + le32(1), le32(5) + le32(2), 0},
        // One signed character: the first byte only.
        {6, 3, "Ab~", "Aa!", 0},
        {6, 1, "\x80", "\x01", -1},
        {6, 0, "\x80", "\x01", -1},   // at any size, even none
        // Reals by value; a NaN compares equal.
        {3, 4, raw(-1.5f), raw(2.0f), -1},
        {5, 8, raw(1e300), raw(-1e300), 1},
        {3, 8, raw(nan), raw(1.0), 0},
        {3, 6, raw(2.0).substr(2), raw(1.0).substr(2), 1},   // the high-order bytes
        // Unknown types, and no bytes at all, are equal.
        {0, 4, "abcd", "wxyz", 0},
        {10, 4, "abcd", "wxyz", 0},
        {1, 0, "a", "b", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sign(dxcmpf(c.type, u(c.a), u(c.b), c.size)), c.want) << c.type << "/" << c.size << " " << c.a;
}

TEST(Order, PartsArraysAndRecordNumbers) {
    tt::TempDir dir;
    std::string path = fx::make(dir, "pa",
                                "reclen 20\ndataoff 1\norg indexed\nfield N type=int length=2\n"
                                "field T type=text length=4\nfield V type=int length=4 count=2 elemsize=2\n"
                                "key 0 N T\nkey 1 V\n");
    e2::Db db(path);
    dselkey(db, 0);
    auto e = [](int rec, int n, const std::string& t) { return le32(rec) + le16(n) + (t + "    ").substr(0, 4); };
    EXPECT_LT(dxcmp(db, u(e(9, 1, "ZZ")), u(e(1, 2, "AA")), 1), 0);   // the first part decides
    EXPECT_LT(dxcmp(db, u(e(9, 1, "AA")), u(e(1, 1, "AB")), 1), 0);
    EXPECT_EQ(dxcmp(db, u(e(9, 1, "AA")), u(e(1, 1, "AA")), 0), 0);   // no tie-break
    EXPECT_GT(dxcmp(db, u(e(9, 1, "AA")), u(e(1, 1, "AA")), 1), 0);
    dselkey(db, 1);
    auto a = [](int rec, int x, int y) { return le32(rec) + le16(x) + le16(y); };
    EXPECT_LT(dxcmp(db, u(a(1, -5, 9)), u(a(1, 3, -9)), 1), 0);   // element by element
    EXPECT_GT(dxcmp(db, u(a(1, 3, 9)), u(a(1, 3, -9)), 1), 0);
}

TEST(Order, CharacterElementsOfNoSizeCompareTheirFirstByte) {
    tt::TempDir dir;
    std::string path = fx::make(dir, "ce",
                                "reclen 4\ndataoff 1\norg indexed\nfield C type=char length=3 count=3 elemsize=0\n"
                                "key 0 C\n");
    {
        e2::Db db(path);
        dselkey(db, 0);
        EXPECT_LT(dxcmp(db, u(le32(9) + "Azz"), u(le32(1) + "Baa"), 1), 0);
        EXPECT_EQ(dxcmp(db, u(le32(9) + "Azz"), u(le32(1) + "Aaa"), 0), 0);
        for (const char* c : {"Bxx", "Ayy", "Czz"}) {
            std::string rec = e2::user(3, c);
            ASSERT_GT(dinsert(rec.data(), db), 0) << fx::err();
        }
        char got[3];
        dselkey(db, 0);
        ASSERT_EQ(dfindli(got, db), 3);
        EXPECT_EQ(std::string(got, 3), "Czz");
    }
    // The verifier orders the entries the same way.
    EXPECT_TRUE(e2::sound(path));
}

// Records 3 ADAMS, 7 and 9 BAKER; the others deleted.
constexpr char kNames[] = "reclen 12\ndataoff 1\norg indexed\nfield NAME type=text length=11\nkey 0 NAME\n";

struct Names {
    tt::TempDir dir;
    std::string path = fx::make(dir, "names", kNames);
    e2::Db db{path};
    Names() {
        for (int n = 1; n <= 9; ++n) {
            std::string name = n == 3 ? "ADAMS" : n == 7 || n == 9 ? "BAKER" : "GONE";
            std::string rec = e2::user(11, name);
            EXPECT_EQ(dinsert(rec.data(), db), n);
        }
        for (int n : {1, 2, 4, 5, 6, 8})
            EXPECT_EQ(e2::delete_record(db, n), n);
    }
    std::string entry(int rec, const std::string& name) const { return le32(rec) + e2::user(11, name); }
};

TEST(Find, EntriesByModeAndTie) {
    Names t;
    dselkey(t.db, 0);
    EXPECT_EQ(dxfind(t.db, u(t.entry(0, "B")), kDxFirstNotLess, kOpFindi), 7);
    EXPECT_EQ(dxfind(t.db, u(t.entry(8, "BAKER")), kDxFirstNotLess, kOpFindi), 9);
    EXPECT_EQ(dxfind(t.db, u(t.entry(7, "BAKER")), kDxLastLess, kOpFindi), 3);
    // Nothing qualifies: no entry, no error, the position stays.
    std::int32_t block = t.db->iblock;
    int pos = t.db->ipos;
    EXPECT_EQ(dxfind(t.db, u(t.entry(10, "BAKER")), kDxFirstNotLess, kOpFindi), kDxNone);
    EXPECT_EQ(dxfind(t.db, u(t.entry(0, "ADAMS")), kDxLastLess, kOpFindi), kDxNone);
    EXPECT_EQ(t.db->iblock, block);
    EXPECT_EQ(t.db->ipos, pos);
    EXPECT_EQ(fx::err(), "none");
}

TEST(Find, WalkBothWaysAndOffTheEnds) {
    Names t;
    std::string rec = e2::user(11, "B");
    auto name = [&] { return std::string(rec.c_str()); };
    ASSERT_EQ(dseti(0, t.db), 15);
    EXPECT_EQ(dfindi(rec.data(), t.db), 7);
    EXPECT_EQ(name(), "BAKER");
    EXPECT_EQ(dfindni(rec.data(), t.db), 9);
    EXPECT_EQ(dfindni(rec.data(), t.db), -1);
    EXPECT_EQ(fx::err(), "1009/9");
    EXPECT_EQ(t.db->current, -1);
    EXPECT_EQ(dfindni(rec.data(), t.db), -1);
    EXPECT_EQ(fx::err(), "1033/0");
    EXPECT_EQ(dfindli(rec.data(), t.db), 9);
    EXPECT_EQ(dfindpi(rec.data(), t.db), 7);
    EXPECT_EQ(dfindpi(rec.data(), t.db), 3);
    EXPECT_EQ(name(), "ADAMS");
    EXPECT_EQ(dfindpi(rec.data(), t.db), -1);
    EXPECT_EQ(fx::err(), "1009/34");
    // Blanks after the value do not count; a value past every key finds nothing.
    rec = e2::user(11, "BAKER     ");
    EXPECT_EQ(dfindi(rec.data(), t.db), 7);
    rec = e2::user(11, "BAKERS");
    EXPECT_EQ(dfindi(rec.data(), t.db), -1);
    EXPECT_EQ(fx::err(), "1009/6");
    EXPECT_EQ(t.db->current, -1);
    EXPECT_EQ(rec.substr(0, 6), "BAKERS");   // the caller's record only changes on success
}

TEST(Find, EmptyIndex) {
    tt::TempDir dir;
    std::string path = fx::make(dir, "names", kNames);
    e2::Db db(path);
    std::string rec = e2::user(11, "A");
    EXPECT_EQ(dfindi(rec.data(), db), -1);
    EXPECT_EQ(fx::err(), "1009/6");
    EXPECT_EQ(dfindli(rec.data(), db), -1);
    EXPECT_EQ(fx::err(), "1011/35");
    EXPECT_EQ(dxlast(db, kOpFindli), 1);
    EXPECT_EQ(dxstep(db, kDxBack, kOpFindpi), kDxNone);
}

TEST(Find, EntryWithoutARecordNumber) {
    // A damaged entry whose record number is not above 0 is no record: the
    // last-entry find takes it for an empty index, the others for damage
    // (-1 and -2 would otherwise read as "none" and "failed" with no error).
    struct Case {
        const char* key;
        std::int32_t (*find)(void*, DbFile*);
        const char* err;
    };
    const Case cases[] = {
        {"ADAMS", dfindli, "1011/35"},
        {"A", dfindi, "1018/6"},
    };
    for (const Case& c : cases) {
        for (std::int32_t recno : {0, -1, -2}) {
            tt::TempDir dir;
            std::string path = fx::make(dir, "names", kNames);
            {
                e2::Db db(path);
                std::string rec = e2::user(11, "ADAMS");
                ASSERT_EQ(dinsert(rec.data(), db), 1);
            }
            std::string index = tt::read_file(path + ".i");
            index.replace(1024 + 6 + 4 * 26, 4, le32(recno));   // entry[0] of block 2
            tt::write_file(path + ".i", index);
            e2::Db db(path);
            std::string probe = e2::user(11, c.key);
            EXPECT_EQ(c.find(probe.data(), db), -1) << c.err << " " << recno;
            EXPECT_EQ(fx::err(), c.err) << recno;
            EXPECT_EQ(db->current, -1) << c.err << " " << recno;
        }
    }
}

// Two-letter keys AA, AB, ... in a tree of blocks of four entries.
constexpr char kPairs[] = "reclen 101\ndataoff 1\norg indexed\nfield NAME type=text length=100\nkey 0 NAME\n";

std::string pair_key(int i) {
    return std::string(1, static_cast<char>('A' + i / 26)) + static_cast<char>('A' + i % 26);
}

struct Pairs {
    tt::TempDir dir;
    std::string path = fx::make(dir, "pairs", kPairs);
    e2::Db db{path};
    e2::Db other{path};
    std::string rec = e2::user(100);
    explicit Pairs(int n) {
        for (int i = 0; i < n; ++i) {
            std::string r = e2::user(100, pair_key(i));
            EXPECT_EQ(dinsert(r.data(), db), i + 1);
        }
    }
    std::string key() const { return std::string(rec.c_str()); }
    std::int32_t find(const std::string& k) {
        rec = e2::user(100, k);
        return dfindi(rec.data(), db);
    }
};

TEST(Walk, AcrossLeavesBothWays) {
    const int n = 40;   // three levels of four-entry blocks
    Pairs t(n);
    ASSERT_GT(tt::read_file(t.path + ".i").size(), 12u * 512);
    ASSERT_EQ(t.find("AA"), 1);
    for (int i = 1; i < n; ++i) {
        ASSERT_EQ(dfindni(t.rec.data(), t.db), i + 1);
        EXPECT_EQ(t.key(), pair_key(i));
    }
    EXPECT_EQ(dfindni(t.rec.data(), t.db), -1);
    EXPECT_EQ(fx::err(), "1009/9");
    ASSERT_EQ(dfindli(t.rec.data(), t.db), n);
    for (int i = n - 2; i >= 0; --i)
        ASSERT_EQ(dfindpi(t.rec.data(), t.db), i + 1);
    EXPECT_EQ(dfindpi(t.rec.data(), t.db), -1);
    EXPECT_EQ(dxlockcount(t.db), 0);
}

TEST(Walk, StepOffTheEndKeepsThePosition) {
    Pairs t(10);
    ASSERT_EQ(dfindli(t.rec.data(), t.db), 10);
    EXPECT_EQ(dxstep(t.db, kDxForward, kOpFindni), kDxNone);
    EXPECT_EQ(dxstep(t.db, kDxBack, kOpFindpi), 9);
    ASSERT_EQ(t.find("AA"), 1);
    EXPECT_EQ(dxstep(t.db, kDxBack, kOpFindpi), kDxNone);
    EXPECT_EQ(dxstep(t.db, kDxForward, kOpFindni), 2);
}

TEST(Walk, ChangesThroughAnotherDescriptor) {
    struct Case {
        const char* what;
        int records;      // AA.. inserted as records 1..
        const char* at;   // where the walk stands
        DxDir dir;
        std::vector<int> gone;   // deleted through the other descriptor
        std::int32_t want;       // the record the step yields, -1 none
    };
    const std::vector<Case> cases = {
        {"the entry itself deleted, forward", 8, "AC", kDxForward, {3}, 4},
        {"the entry itself deleted, back", 8, "AC", kDxBack, {3}, 2},
        // The leaf shrank under the position: the bytes past its end are a
        // stale copy of the entry, which must not count.
        {"an entry before it deleted, back", 4, "AD", kDxBack, {1}, 3},
        {"an entry before it deleted, forward", 4, "AC", kDxForward, {1}, 4},
        // The position's leaf is merged away and freed.
        {"its leaf freed, back", 5, "AE", kDxBack, {5}, 4},
        {"its leaf freed, forward", 5, "AD", kDxForward, {5}, -1},
        {"a neighbour grew meanwhile", 8, "AB", kDxForward, {}, 3},
    };
    for (const Case& c : cases) {
        Pairs t(c.records);
        ASSERT_GT(t.find(c.at), 0) << c.what;
        for (int n : c.gone)
            ASSERT_EQ(e2::delete_record(t.other, n), n) << c.what;
        std::int32_t r = c.dir == kDxForward ? dfindni(t.rec.data(), t.db) : dfindpi(t.rec.data(), t.db);
        EXPECT_EQ(r, c.want) << c.what << " " << fx::err();
    }
}

TEST(Walk, InsertsThroughAnotherDescriptor) {
    Pairs t(8);
    ASSERT_EQ(t.find("AB"), 2);
    // New keys right after the position, splitting its leaf.
    for (const char* k : {"ABA", "ABB", "ABC"}) {
        std::string r = e2::user(100, k);
        ASSERT_GT(dinsert(r.data(), t.other), 0);
    }
    ASSERT_GT(dfindni(t.rec.data(), t.db), 0);
    EXPECT_EQ(t.key(), "ABA");
    ASSERT_GT(dfindni(t.rec.data(), t.db), 0);
    EXPECT_EQ(t.key(), "ABB");
    ASSERT_GT(dfindpi(t.rec.data(), t.db), 0);
    EXPECT_EQ(t.key(), "ABA");
}

constexpr char kSeqKeys[] =
    "reclen 20\ndataoff 1\norg sequential\nfield ID type=int length=2\nfield NAME type=text length=8\n"
    "field CITY type=text length=8\nkey 0 ID\nkey 1 NAME\nkey 2 CITY\n";

TEST(Keys, SelectionAndItsFailures) {
    tt::TempDir dir;
    std::string path = fx::make(dir, "seq",
                                "reclen 20\ndataoff 1\norg sequential\nfield ID type=int length=2\n"
                                "field NAME type=text length=8\nkey 0 ID\nkey 1 NAME\n");
    e2::Db db(path);
    EXPECT_EQ(dseti(0, db), -1);
    EXPECT_EQ(fx::err(), "1025/21");
    EXPECT_EQ(dseti(2, db), -1);
    EXPECT_EQ(fx::err(), "1026/20");
    EXPECT_EQ(dseti(-1, db), -1);
    EXPECT_EQ(fx::err(), "1026/20");
    EXPECT_EQ(dseti(1, db), 12);

    std::string seqdict = fx::make(dir, "plain", fx::kSeq);
    e2::Db plain(seqdict);
    EXPECT_EQ(dseti(1, plain), -1);
    EXPECT_EQ(fx::err(), "1027/0");
}

TEST(Keys, AfterAFailedSelectionIndexFindsHaveNoKey) {
    tt::TempDir dir;
    std::string path = fx::make(dir, "names", kNames);
    e2::Db db(path);
    std::string rec = e2::user(11, "BAKER");
    ASSERT_EQ(dinsert(rec.data(), db), 1);
    ASSERT_EQ(dseti(5, db), -1);
    derror();
    EXPECT_EQ(db->curparts, nullptr);
    EXPECT_EQ(dfindi(rec.data(), db), -1);
    EXPECT_EQ(fx::err(), "1026/6");
    EXPECT_EQ(db->current, -1);
    EXPECT_EQ(dfindli(rec.data(), db), -1);
    EXPECT_EQ(fx::err(), "1026/35");
    db->current = 1;
    EXPECT_EQ(dfindni(rec.data(), db), -1);
    EXPECT_EQ(fx::err(), "1026/9");
    // dfindk selects key 0 again.
    EXPECT_EQ(dfindk(rec.data(), db), 1);
    EXPECT_EQ(db->keyno, 0);
    EXPECT_EQ(dfindi(rec.data(), db), 1);
}

TEST(Keys, ChangesSelectTheKeyThatWasCurrent) {
    // Each change ends by selecting the key number that was current, which
    // gives back the part list a failed selection took away.
    tt::TempDir dir;
    std::string path = fx::make(dir, "seq", kSeqKeys);
    e2::Db db(path);
    std::string rec = e2::user(19, std::string("\x05\0BAKER\0\0\0OSLO", 14));
    ASSERT_EQ(dinsert(rec.data(), db), 1);
    ASSERT_EQ(dseti(1, db), 12);
    struct Change {
        const char* what;
        std::int32_t (*run)(DbFile*, std::string&);
    };
    const std::vector<Change> changes = {
        {"insert", [](DbFile* d, std::string& r) { return dinsert(r.data(), d); }},
        {"update",
         [](DbFile* d, std::string& r) {
             r.replace(10, 4, "ROME");
             return dupdate(r.data(), d) == 1 ? 1 : -1;
         }},
        {"delete", [](DbFile* d, std::string&) { return ddelete(d) == 1 ? 1 : -1; }},
    };
    for (const Change& c : changes) {
        ASSERT_EQ(dseti(9, db), -1);
        derror();
        ASSERT_EQ(db->curparts, nullptr);
        db->current = 1;
        db->valid = 1;
        EXPECT_GT(c.run(db, rec), 0) << c.what << " " << fx::err();
        EXPECT_EQ(db->keyno, 1) << c.what;
        EXPECT_EQ(db->curparts, &db->keyparts[1 * kDbKeyParts]) << c.what;
        EXPECT_EQ(db->keylen, 12) << c.what;
    }
}

TEST(Keys, StepFromAnotherKeysPositionFails) {
    tt::TempDir dir;
    std::string path = fx::make(dir, "seq", kSeqKeys);
    e2::Db db(path);
    for (const char* n : {"BB", "AA", "CC"}) {
        std::string rec = e2::user(18, std::string("\1\0", 2) + n + std::string(6, '\0') + n);
        ASSERT_GT(dinsert(rec.data(), db), 0);
    }
    std::string rec = e2::user(18);
    ASSERT_EQ(dseti(1, db), 12);
    ASSERT_EQ(dfindi(rec.data(), db), 2);
    ASSERT_EQ(dseti(2, db), 12);
    EXPECT_EQ(dfindni(rec.data(), db), -1);
    EXPECT_EQ(fx::err(), "1033/0");
    EXPECT_EQ(db->current, -1);
    // The key's own position works again after a find by it.
    ASSERT_EQ(dfindi(rec.data(), db), 2);
    EXPECT_EQ(dfindni(rec.data(), db), 1);
    // Back on key 1 the old position is another key's now.
    ASSERT_EQ(dseti(1, db), 12);
    EXPECT_EQ(dfindpi(rec.data(), db), -1);
    EXPECT_EQ(fx::err(), "1033/0");
}

TEST(FindK, ByOrganisation) {
    tt::TempDir dir;
    // Sequential: records 2 (deleted) and 5 hold K1; the scan skips 2.
    std::string seq = fx::make(dir, "seq",
                               "reclen 8\ndataoff 1\norg sequential\nfield K type=text length=3\n"
                               "field V type=int length=2\nkey 0 K\n");
    auto r = [](char st, const std::string& k) { return fx::rec(8, 1, st, k); };
    tt::write_file(seq, r('a', "X") + r('d', "K1") + r('a', "Y") + r('a', "Z") + r('a', "K1"));
    {
        e2::Db db(seq);
        std::string rec = e2::user(7, "K1");
        EXPECT_EQ(dfindk(rec.data(), db), 5);
        EXPECT_EQ(db->current, 5);
        EXPECT_EQ(db->valid, 1);
    }
    tt::write_file(seq, r('a', "X") + r('d', "K1") + r('a', "Y") + std::string(8, '\0') + r('a', "K1"));
    {
        e2::Db db(seq);
        std::string rec = e2::user(7, "K1");
        EXPECT_EQ(dfindk(rec.data(), db), -1);   // stops at the empty record 4
        EXPECT_EQ(fx::err(), "1009/7");
        EXPECT_EQ(db->current, -1);
    }
    // A slot that holds no active record but an equal key is found, and
    // then refused as the record read: it stays the current position.
    tt::write_file(seq, r('a', "X") + r('x', "K1") + r('a', "K1"));
    {
        e2::Db db(seq);
        std::string rec = e2::user(7, "K1");
        EXPECT_EQ(dfindk(rec.data(), db), -1);
        EXPECT_EQ(dberr.value, 2);
        EXPECT_EQ(fx::err(), "1016/16");
        EXPECT_EQ(db->current, 2);
        EXPECT_EQ(db->valid, 0);
        EXPECT_EQ(rec.substr(0, 2), "K1");
    }
    // Hashed: every slot taken by other keys; the search ends at its limit.
    std::string hashed = fx::make(dir, "hash",
                                  "reclen 2\ndataoff 1\norg hashed\nnrecs 10\nhashfn 0\nprobe linear\n"
                                  "field K type=text length=1\nkey 0 K\n");
    std::string full;
    for (int i = 0; i < 10; ++i)
        full += fx::rec(2, 1, 'a', std::string(1, static_cast<char>('0' + i)));
    tt::write_file(hashed, full);
    {
        e2::Db db(hashed);
        std::string rec = e2::user(1, "Z");
        EXPECT_EQ(dfindk(rec.data(), db), -1);
        EXPECT_EQ(fx::err(), "1009/7");
        rec = e2::user(1, "7");   // '7' is 55: home slot 6, then 7 and 8
        EXPECT_EQ(dfindk(rec.data(), db), 8);
    }
    // Indexed: the first entry not less than the value must be equal.
    Names t;
    std::string rec = e2::user(11, "BAKER");
    EXPECT_EQ(dfindk(rec.data(), t.db), 7);
    rec = e2::user(11, "BAK");
    EXPECT_EQ(dfindk(rec.data(), t.db), -1);
    EXPECT_EQ(fx::err(), "1009/7");
}

TEST(SetPos, RecordsAndTheirPositions) {
    Names t;
    std::string rec = e2::user(11);
    EXPECT_EQ(dsetpos(9, 0, t.db), 9);
    EXPECT_EQ(t.db->valid, 1);
    EXPECT_EQ(dfindpi(rec.data(), t.db), 7);
    EXPECT_EQ(dsetpos(0, 0, t.db), 7);   // the current record
    EXPECT_EQ(dfindni(rec.data(), t.db), 9);
    EXPECT_EQ(dsetpos(4, 0, t.db), -1);
    EXPECT_EQ(fx::err(), "1016/38");
    EXPECT_EQ(dberr.value, 4);
    EXPECT_EQ(dsetpos(10, 0, t.db), -1);
    EXPECT_EQ(fx::err(), "1017/38");
    EXPECT_EQ(dsetpos(-3, 0, t.db), -1);
    EXPECT_EQ(fx::err(), "1017/38");
    EXPECT_EQ(dsetpos(3, 1, t.db), -1);
    EXPECT_EQ(fx::err(), "1026/38");
}

TEST(SetPos, HashedAlongTheProbeSequenceAndAnIndex) {
    tt::TempDir dir;
    std::string path = fx::make(dir, "hash",
                                "reclen 8\ndataoff 1\norg hashed\nnrecs 10\nhashfn 0\nprobe linear\n"
                                "field K type=text length=1\nfield N type=text length=4\nkey 0 K\nkey 1 N\n");
    e2::Db db(path);
    // Three records of key c (home slot 10): slots 10, 1, 2.
    for (const char* n : {"X", "Y", "X"}) {
        std::string rec = e2::user(7, std::string("c") + n);
        EXPECT_GT(dinsert(rec.data(), db), 0);
    }
    // dseti(0) fails on a hashed file, which does not stop dsetpos; the
    // search along the probe sequence then clears the error.
    EXPECT_EQ(dsetpos(1, 0, db), 1);
    EXPECT_EQ(fx::err(), "none");
    EXPECT_EQ(db->current, 1);
    EXPECT_EQ(db->pcount, 1);
    EXPECT_EQ(dsetpos(2, 0, db), 2);
    EXPECT_EQ(db->pcount, 2);
    // Along key 1's index, ordered X 2, X 10, Y 1.
    EXPECT_EQ(dsetpos(10, 1, db), 10);
    std::string rec = e2::user(7);
    EXPECT_EQ(dfindpi(rec.data(), db), 2);
    EXPECT_EQ(dfindni(rec.data(), db), 10);
    EXPECT_EQ(dfindni(rec.data(), db), 1);
}

TEST(Errors, ValuesOfTheRefusals) {
    Names t;
    std::string rec = e2::user(11, "BAKER");
    struct Case {
        const char* what;
        std::function<std::int32_t()> call;
        std::string err;
        std::int32_t value;
    };
    const std::vector<Case> cases = {
        {"dseti beyond the last key", [&] { return dseti(4, t.db); }, "1026/20", 0},
        {"dseti below key 0", [&] { return dseti(-2, t.db); }, "1026/20", 0},
        {"dfindi after a failed dseti", [&] { return dfindi(rec.data(), t.db); }, "1026/6", 0},
        {"dsetpos beyond the last record", [&] { return dsetpos(12, 0, t.db); }, "1017/38", 0},
        {"dsetpos of a negative record", [&] { return dsetpos(-3, 0, t.db); }, "1017/38", 0},
        {"dsetpos of a key beyond the last", [&] { return dsetpos(3, 2, t.db); }, "1026/38", 0},
        {"dsetpos of a deleted record", [&] { return dsetpos(4, 0, t.db); }, "1016/38", 4},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.call(), -1) << c.what;
        EXPECT_EQ(dberr.value, c.value) << c.what;
        EXPECT_EQ(fx::err(), c.err) << c.what;
    }
}

}   // namespace
