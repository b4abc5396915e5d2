// The dictionary loader and the field and key lookups.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dos/dos.h"
#include "tests/records/fixture.h"

namespace {

constexpr char kBase[] =
    "reclen 120\ndataoff 4\norg indexed\nnrecs 7\nhashfn 2\nprobe quadratic\nflags 1\n"
    "field ID type=text length=10 info1=11 info2=-3 flags=5\n"
    "field ARR type=text length=40 offset=20 count=4 elemsize=10\n"
    "field N type=int length=2 offset=60\n"
    "field ABCDEFGHIJKLMNOP type=real length=8 offset=62 flags=2\n"
    "key 0 ID\nkey 1 N ARR\nkey 2 4 3 2 1\n";

struct Loaded {
    DbDict* d;
    ~Loaded() { dtclose(d); }
};

DbDict* load(const tt::TempDir& dir, const schema::Dict& d) {
    std::string path = fx::make(dir, "DB", d);
    return dt_open(path.c_str(), "r");
}

TEST(DictLoad, HeaderFieldsAndKeys) {
    tt::TempDir dir;
    Loaded l{load(dir, fx::dict(kBase))};
    ASSERT_NE(l.d, nullptr) << fx::err();
    EXPECT_EQ(l.d->nrecs, 7);
    EXPECT_EQ(l.d->reclen, 120);
    EXPECT_EQ(l.d->dataoff, 4);
    EXPECT_EQ(l.d->org, 5);
    EXPECT_EQ(l.d->hashfn, 2);
    EXPECT_EQ(l.d->probe, 2);
    EXPECT_EQ(l.d->nkeys, 2);
    EXPECT_EQ(l.d->nfields, 4);
    EXPECT_EQ(l.d->flags, 1);
    EXPECT_EQ(dtfindh(l.d), l.d);

    const DbField* f = dtfindn(l.d, 1);
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(f->name, "ID");
    EXPECT_EQ(f->type, 1);
    EXPECT_EQ(f->length, 10);
    EXPECT_EQ(f->info1, 11);
    EXPECT_EQ(f->info2, -3);
    EXPECT_EQ(f->flag0, 1);
    EXPECT_EQ(f->flag1, 0);
    EXPECT_EQ(f->flag2, 1);
    f = dtfindn(l.d, 4);
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(f->name, "ABCDEFGHIJKLMNO");   // 15 of the 16 characters
    EXPECT_EQ(f->flag1, 1);
    EXPECT_EQ(f->offset, 62);

    // nkeys 2: three key records.
    const std::int16_t* k = dtfindk(l.d, 2);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(std::vector<int>(k, k + 8), (std::vector<int>{4, 3, 2, 1, 0, 0, 0, 0}));
    k = dtfindk(l.d, 1);
    EXPECT_EQ(std::vector<int>(k, k + 8), (std::vector<int>{3, 2, 0, 0, 0, 0, 0, 0}));
}

TEST(DictLoad, LookupsOutOfRange) {
    tt::TempDir dir;
    Loaded l{load(dir, fx::dict(kBase))};
    ASSERT_NE(l.d, nullptr);
    EXPECT_EQ(dtfindk(l.d, -1), nullptr);
    EXPECT_EQ(dtfindk(l.d, 3), nullptr);
    EXPECT_EQ(dtfindk(nullptr, 0), nullptr);
    EXPECT_EQ(dtfindn(l.d, 0), nullptr);
    EXPECT_EQ(dtfindn(l.d, 5), nullptr);
    EXPECT_EQ(dtfindn(nullptr, 1), nullptr);
    EXPECT_EQ(dtfindh(nullptr), nullptr);
    EXPECT_EQ(dtfind(nullptr, "ID"), nullptr);
    EXPECT_EQ(dtclose(nullptr), 0);
    EXPECT_EQ(derror(), 0);   // lookups record nothing
}

TEST(DictLoad, ShortHeaderLeavesTheRestZero) {
    // 14 header bytes: nkeys (offset 14) is not stored, so only key 0 is
    // read although the file holds three key records.
    schema::Dict d = fx::dict(kBase);
    d.header_length = 14;
    tt::TempDir dir;
    Loaded l{load(dir, d)};
    ASSERT_NE(l.d, nullptr) << fx::err();
    EXPECT_EQ(l.d->probe, 2);
    EXPECT_EQ(l.d->nkeys, 0);
    EXPECT_EQ(l.d->nfields, 0);
    EXPECT_EQ(l.d->flags, 0);
    EXPECT_NE(dtfindk(l.d, 0), nullptr);
    EXPECT_EQ(dtfindk(l.d, 1), nullptr);
}

TEST(DictLoad, ExtraHeaderBytesKeptUpToTheHeader) {
    schema::Dict d = fx::dict(kBase);
    for (int i = 0; i < 110; ++i)   // a 130-byte header block
        d.header_extra.push_back(static_cast<unsigned char>(i + 1));
    tt::TempDir dir;
    Loaded l{load(dir, d)};
    ASSERT_NE(l.d, nullptr) << fx::err();
    EXPECT_EQ(l.d->header[20], 1);
    EXPECT_EQ(l.d->header[99], 80);
    EXPECT_STREQ(dtfindn(l.d, 1)->name, "ID");   // the rest of the block was skipped
}

// Stored block lengths other than the format's: what fits the record is
// read, the rest skipped, the rest of the record zero.
TEST(DictLoad, OddBlockLengths) {
    struct Case {
        int field_block, key_block;
        int len2;         // length of field 2 as read
        int key1_part2;   // second part of key 1 as read
    } cases[] = {
        {32, 16, 40, 2}, {48, 24, 40, 2},   // longer blocks: tails skipped
        {20, 16, 0, 2},                     // field records cut before `length`
        {32, 2, 40, 0},                     // key records of one number
        {0, 0, 0, 0},                       // empty blocks
    };
    for (const Case& c : cases) {
        schema::Dict d = fx::dict(kBase);
        d.field_block = c.field_block;
        d.key_block = c.key_block;
        tt::TempDir dir;
        Loaded l{load(dir, d)};
        ASSERT_NE(l.d, nullptr) << c.field_block << "/" << c.key_block << " " << fx::err();
        EXPECT_EQ(dtfindn(l.d, 2)->length, c.len2) << c.field_block;
        EXPECT_EQ(dtfindk(l.d, 1)[1], c.key1_part2) << c.key_block;
        EXPECT_EQ(dtfindk(l.d, 1)[2], 0);
        EXPECT_EQ(l.d->nkeys, 2);
    }
}

TEST(DictLoad, Failures) {
    std::string good = schema::encode(fx::dict(kBase));
    auto with_version = [&](int v) {
        std::string s = good;
        s[0] = static_cast<char>(v);
        return s;
    };
    const std::size_t field_end = 4 + 20 + 4 * 34;
    struct Case {
        const char* what;
        std::string bytes;
        int code;
    } cases[] = {
        {"version 1", with_version(1), 1006},
        {"version 3", with_version(3), 1006},
        {"empty file", "", 1006},
        {"one byte", std::string(1, '\2'), 1006},
        {"no header length", good.substr(0, 2), 1036},
        {"header length 0", std::string("\2\0\0\0", 4) + good.substr(4), 1036},
        {"cut header", good.substr(0, 10), 1036},
        {"cut field", good.substr(0, 40), 1036},
        {"cut field length", good.substr(0, 25), 1036},
        {"cut key", good.substr(0, field_end + 5), 1036},
        {"missing last key", good.substr(0, good.size() - 18), 1036},
    };
    for (const Case& c : cases) {
        tt::TempDir dir;
        fx::write_dict(dir / "DB", c.bytes);
        derror();
        EXPECT_EQ(dt_open((dir / "DB").c_str(), "r"), nullptr) << c.what;
        EXPECT_EQ(dberr.code, c.code) << c.what;
        EXPECT_EQ(dberr.opno, 39) << c.what;
        EXPECT_EQ(dberr.value, 0) << c.what;
    }
}

TEST(DictLoad, ReadErrorCarriesTheErrorNumber) {
    // Enough fields that the loader reads the file in more than one piece.
    std::string text = "reclen 1000\n";
    for (int i = 0; i < 200; ++i)
        text += "field F" + std::to_string(i) + " type=char length=1\n";
    tt::TempDir dir;
    std::string path = fx::make(dir, "DB", fx::dict(text));
    dos_fail_read_at(2);
    EXPECT_EQ(dt_open(path.c_str(), "r"), nullptr);
    dos_fail_read_at(0);
    EXPECT_EQ(dberr.value, EIO);
    EXPECT_EQ(fx::err(), "1036/39");

    dos_fail_read_at(1);   // the version word itself cannot be read
    EXPECT_EQ(dt_open(path.c_str(), "r"), nullptr);
    dos_fail_read_at(0);
    EXPECT_EQ(fx::err(), "1006/39");
}

TEST(DictLoad, MissingFileAndMode) {
    tt::TempDir dir;
    std::string path = dir / "DB";
    EXPECT_EQ(dt_open(path.c_str(), "w"), nullptr);   // missing wins over the mode
    EXPECT_EQ(dberr.value, ENOENT);
    EXPECT_EQ(fx::err_object(), path.substr(0, 40));
    EXPECT_EQ(fx::err(), "1002/39");

    fx::make(dir, "DB", fx::dict(kBase));
    EXPECT_EQ(dt_open(path.c_str(), "w"), nullptr);
    EXPECT_EQ(fx::err(), "1034/39");
    Loaded l{dt_open(path.c_str(), "rb+")};   // any mode beginning with r
    EXPECT_NE(l.d, nullptr);
}

TEST(DictLoad, NameLengthIsTheHostLimit) {
    tt::TempDir dir;
    // A name far beyond DOS's 253 characters, in nested directories.
    std::string sub = dir.path;
    while (sub.size() < 300)
        sub += "/" + std::string(60, 'd');
    tt::make_dir(sub);
    std::string path = fx::make(dir, sub.substr(dir.path.size() + 1) + "/DB", fx::dict(kBase));
    ASSERT_GT(path.size(), 300u);
    Loaded l{dt_open(path.c_str(), "r")};
    EXPECT_NE(l.d, nullptr) << fx::err();

    std::string too_long(PATH_MAX - 2, 'x');   // with ".d" it cannot be a host path
    dos_io_reset_counts();
    EXPECT_EQ(dt_open(too_long.c_str(), "r"), nullptr);
    EXPECT_EQ(fx::err(), "1035/39");
    EXPECT_EQ(dos_io_counts().reads, 0u);
}

// A file name, the last part of the path, may have 255 characters, so a data
// file name of 253 characters still has its dictionary and one of 254 has
// none: refused before any file is touched.
TEST(DictLoad, LongestFileName) {
    struct Case {
        std::size_t length;
        bool loads;
    } cases[] = {{253, true}, {254, false}, {255, false}};
    for (const Case& c : cases) {
        tt::TempDir dir;
        std::string name(c.length, 'n');
        if (c.loads)
            fx::make(dir, name, fx::dict(kBase));
        dos_io_reset_counts();
        Loaded l{dt_open((dir / name).c_str(), "r")};
        EXPECT_EQ(l.d != nullptr, c.loads) << c.length;
        if (c.loads)
            continue;
        EXPECT_EQ(dos_io_counts().reads, 0u);
        EXPECT_EQ(fx::err(), "1035/39") << c.length;
    }
    // The limit is on the last part only; a drive prefix is not part of it.
    tt::TempDir dir;
    ::setenv("TOLVANE_DRIVE_A", dir.path.c_str(), 1);
    std::string name(253, 'n');
    fx::make(dir, name, fx::dict(kBase));
    Loaded l{dt_open(("A:" + name).c_str(), "r")};
    ::unsetenv("TOLVANE_DRIVE_A");
    EXPECT_NE(l.d, nullptr) << fx::err();
}

TEST(DictFind, Subscripts) {
    tt::TempDir dir;
    Loaded l{load(dir, fx::dict(kBase))};
    ASSERT_NE(l.d, nullptr);
    struct Case {
        const char* name;
        bool found;
        int length, offset, count;
    } cases[] = {
        {"ARR", true, 40, 20, 4},
        {"ARR[1]", true, 10, 20, 1},
        {"ARR[3]", true, 10, 40, 1},
        {"ARR[4]", true, 10, 50, 1},
        {"ARR[ +2]", true, 10, 30, 1},
        {"ARR[2x]", true, 10, 30, 1},   // conversion stops at the first non-digit
        {"ARR[x]2", false, 0, 0, 0},    // no number: 0
        {"ARR[0]", false, 0, 0, 0},
        {"ARR[5]", false, 0, 0, 0},
        {"ARR[-1]", false, 0, 0, 0},
        {"ARR[3", false, 0, 0, 0},
        {"ID[1]", true, 10, 0, 1},
        {"ID[2]", false, 0, 0, 0},
        {"id", false, 0, 0, 0},   // names are case-sensitive
        {"ABCDEFGHIJKLMNO", true, 8, 62, 1},
        {"ABCDEFGHIJKLMNOP", false, 0, 0, 0},
        {"", false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        const DbField* f = dtfind(l.d, c.name);
        ASSERT_EQ(f != nullptr, c.found) << c.name;
        if (!c.found)
            continue;
        EXPECT_EQ(f->length, c.length) << c.name;
        EXPECT_EQ(f->offset, c.offset) << c.name;
        EXPECT_EQ(f->count, c.count) << c.name;
    }
    std::string long_name(500, 'A');
    EXPECT_EQ(dtfind(l.d, long_name.c_str()), nullptr);
    EXPECT_EQ(dtfind(l.d, (std::string("ARR[") + std::string(300, ' ') + "2]").c_str())->offset, 30);
}

TEST(DictFind, StaticCopies) {
    tt::TempDir dir;
    Loaded l{load(dir, fx::dict(kBase))};
    ASSERT_NE(l.d, nullptr);
    const DbField* byn = dtfindn(l.d, 3);
    const DbField* a = dtfind(l.d, "ID");
    const DbField* b = dtfind(l.d, "ARR[2]");
    EXPECT_EQ(a, b);   // one area, overwritten
    EXPECT_EQ(a->offset, 30);
    EXPECT_STREQ(byn->name, "N");   // a dtfindn result stays
    const std::int16_t* k0 = dtfindk(l.d, 0);
    dtfindk(l.d, 2);
    EXPECT_EQ(k0[0], 4);
}

TEST(Align, Table) {
    struct Case {
        int offset, type, elemsize, want;
    } cases[] = {
        {5, 2, 2, 6}, {5, 4, 1, 6}, {5, 2, 1, 5}, {5, 7, 8, 5}, {5, 1, 30, 5}, {5, 6, 2, 5},
        {5, 8, 1, 6}, {5, 3, 4, 6}, {5, 5, 1, 5}, {5, 9, 2, 6}, {4, 2, 2, 4},  {0, 4, 4, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(dalign(c.offset, c.type, c.elemsize), c.want) << c.offset << " " << c.type << " " << c.elemsize;
    EXPECT_EQ(align(7, 2), 8);
    EXPECT_EQ(align(7, 1), 7);
    EXPECT_EQ(align(7, 0), 7);
    EXPECT_EQ(align(8, 9), 8);
}

}   // namespace
