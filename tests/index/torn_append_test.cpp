// Writes a kill cut at a page boundary. A data file that ends in a part of
// a record: an append that a kill tore at a page boundary (the insert never returned, so its record was never
// stored). The next append writes that record's slot whole, the verifier
// names the part as damage the index rebuild repairs, and the rebuild cuts
// it off without losing a whole record.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "db/reindex.h"
#include "tests/index/engine.h"

namespace {

constexpr int kReclen = 40;   // of e2::kThree
constexpr int kUser = kReclen - 1;
constexpr int kStored = 3;   // whole records before the torn one

struct Org {
    const char* what;
    std::string schema;
};
const Org kOrgs[] = {
    {"indexed", std::string(e2::kThree)},
    {"indexed, free-record chain", std::string("flags 1\n") + e2::kThree},
    {"sequential",
     "reclen 40\ndataoff 1\norg sequential\nfield ID type=int length=4\nfield NAME type=text "
     "length=10\nfield N type=int length=2\nkey 1 NAME\nkey 2 N\n"},
    {"sequential, free-record chain",
     "reclen 40\ndataoff 1\norg sequential\nflags 1\nfield ID type=int "
     "length=4\nfield NAME type=text length=10\nfield N type=int length=2\n"
     "key 1 NAME\nkey 2 N\n"},
};

// Where a tear leaves the file: so many bytes of the record after the
// stored ones.
const int kTears[] = {1, kReclen / 2, kReclen - 1};

std::string named(int i) { return std::string(1, static_cast<char>('A' + i)); }

// A database of kStored records whose data file ends in `tear` bytes of
// the next one's image (the part written before the kill): its path.
std::string torn(const tt::TempDir& dir, const Org& org, int tear) {
    std::string path = fx::make(dir, "t", org.schema);
    {
        e2::Db db(path);
        for (int i = 0; i < kStored; ++i) {
            std::string u = e2::three(i + 1, named(i), i);
            EXPECT_GT(dinsert(u.data(), db), 0) << fx::err();
        }
    }
    std::string data = tt::read_file(path);
    std::string next = fx::rec(kReclen, 1, 'a', e2::three(kStored + 1, "TORN", 9));
    tt::write_file(path, data + next.substr(0, static_cast<std::size_t>(tear)));
    return path;
}

// Records 1 to kStored read back as inserted.
void stored_intact(const std::string& path, const std::string& what) {
    e2::Db db(path, "r");
    for (int i = 0; i < kStored; ++i) {
        std::string u = e2::user(kUser);
        ASSERT_EQ(dgetrec(u.data(), i + 1, db), i + 1) << what << " " << fx::err();
        EXPECT_EQ(u, e2::three(i + 1, named(i), i)) << what;
    }
}

TEST(TornAppend, InsertTakesTheTornRecordsSlot) {
    struct Way {
        const char* what;
        // Appends users (stride kUser, count of them): the first record
        // number, or -1.
        std::function<std::int32_t(DbFile*, const std::string&, int)> append;
    };
    const Way ways[] = {
        {"dinsert",
         [](DbFile* db, const std::string& u, int count) {
             std::int32_t first = -1;
             for (int i = 0; i < count; ++i) {
                 std::int32_t r = dinsert(u.data() + static_cast<std::size_t>(i) * kUser, db);
                 if (r < 0)
                     return -1;
                 if (i == 0)
                     first = r;
             }
             return first;
         }},
        {"dinsertn",
         [](DbFile* db, const std::string& u, int count) {
             // The last one stored is current.
             return dinsertn(u.data(), kUser, count, db) == count ? db->current - count + 1 : -1;
         }},
        {"dappendn then dindexn",
         [](DbFile* db, const std::string& u, int count) {
             std::int32_t first = -1;
             if (dappendn(u.data(), kUser, count, db, &first) != count || dindexn(first, count, db) != count)
                 return -1;
             return first;
         }},
    };
    for (const Org& org : kOrgs)
        for (const Way& way : ways)
            for (int tear : kTears)
                for (int count : {1, 5}) {
                    const std::string what = std::string(org.what) + ", " + way.what + ", " + std::to_string(tear) +
                                             " bytes torn, " + std::to_string(count) + " appended";
                    tt::TempDir dir;
                    const std::string path = torn(dir, org, tear);
                    std::string users;
                    for (int i = 0; i < count; ++i)
                        users += e2::three(100 + i, "NEW" + named(i), 50 + i);
                    const std::int32_t torn_slot = kStored + 1;
                    {
                        e2::Db db(path);
                        EXPECT_EQ(way.append(db, users, count), torn_slot) << what << " " << fx::err();
                    }
                    const std::int64_t base = org.schema.find("flags 1") != std::string::npos ? 1 : 0;
                    EXPECT_EQ(static_cast<std::int64_t>(tt::read_file(path).size()), (base + kStored + count) * kReclen)
                        << what;
                    EXPECT_TRUE(e2::sound(path)) << what;
                    stored_intact(path, what);
                    e2::Db db(path, "r");
                    for (int i = 0; i < count; ++i) {
                        std::string u = e2::user(kUser);
                        ASSERT_EQ(dgetrec(u.data(), torn_slot + i, db), torn_slot + i) << what << " " << fx::err();
                        EXPECT_EQ(u, users.substr(static_cast<std::size_t>(i) * kUser, kUser)) << what;
                    }
                }
}

TEST(TornAppend, VerifyNamesItAndReindexCutsItOff) {
    for (const Org& org : kOrgs)
        for (int tear : kTears) {
            const std::string what = std::string(org.what) + ", " + std::to_string(tear) + " bytes torn";
            tt::TempDir dir;
            const std::string path = torn(dir, org, tear);
            const std::int64_t whole = static_cast<std::int64_t>(tt::read_file(path).size()) - tear;
            DbVerifyReport rep = db_verify(path.c_str());
            ASSERT_EQ(rep.findings.size(), 1u) << what << "\n" << shown(rep);
            EXPECT_EQ(rep.findings[0].kind, DbFindingKind::kDataPartialRecord) << what;
            EXPECT_EQ(rep.findings[0].value, whole + tear) << what;
            EXPECT_EQ(rep.findings[0].limit, kReclen) << what;
            EXPECT_EQ(db_finding_text(rep.findings[0], "t"),
                      "data file: length " + std::to_string(whole + tear) + " is not a whole number of 40-byte records")
                << what;
            EXPECT_TRUE(rep.index_damage_only) << what;

            DbReindexResult r = db_reindex(path.c_str());
            ASSERT_TRUE(r.ok) << what << " " << r.error;
            EXPECT_EQ(r.records, kStored) << what;
            EXPECT_EQ(static_cast<std::int64_t>(tt::read_file(path).size()), whole) << what;
            EXPECT_TRUE(e2::sound(path)) << what;
            stored_intact(path, what);
        }
}

// A record rewritten in place across a page boundary is written in two
// parts, so that a kill between them leaves it deleted (or empty) but
// still holding data past its status: the part of the new record an
// insert that reused it wrote first, or what a delete left of the old
// one. The verifier names it as damage the rebuild repairs; the rebuild
// clears it, keeping a chained record's link, and the record is free to
// take again.
TEST(TornRewrite, TheRebuildClearsWhatACutLeftInARecordNotActive) {
    const Org hashed = {"hashed",
                        "reclen 40\ndataoff 1\norg hashed\nnrecs 11\nprobe quadratic\nfield ID type=int "
                        "length=4\nfield NAME type=text length=10\nfield N type=int length=2\nkey 0 ID\n"};
    std::vector<Org> orgs(std::begin(kOrgs), std::end(kOrgs));
    orgs.push_back(hashed);
    for (const Org& org : orgs) {
        SCOPED_TRACE(org.what);
        tt::TempDir dir;
        const std::string path = fx::make(dir, "t", org.schema);
        std::int32_t gone = 0;
        {
            e2::Db db(path);
            for (int i = 0; i < kStored; ++i) {
                std::string u = e2::three(i + 1, named(i), i);
                std::int32_t r = dinsert(u.data(), db);
                ASSERT_GT(r, 0) << fx::err();
                if (i == 1)
                    gone = r;
            }
            ASSERT_EQ(dsetpos(gone, org.schema.find("key 1") != std::string::npos ? 1 : 0, db), gone) << fx::err();
            ASSERT_EQ(ddelete(db), gone) << fx::err();
        }
        const bool chained = org.schema.find("flags 1") != std::string::npos;
        const std::size_t at = static_cast<std::size_t>(gone - (chained ? 0 : 1)) * kReclen;
        std::string data = tt::read_file(path);
        const std::string before = data.substr(at, kReclen);
        ASSERT_NE(before[0], 'a');
        // What a cut left past the status (and a chained record's link).
        data.replace(at + 20, 10, "LEFTOVERS!");
        tt::write_file(path, data);

        DbVerifyReport rep = db_verify(path.c_str());
        ASSERT_EQ(rep.findings.size(), 1u) << shown(rep);
        EXPECT_EQ(rep.findings[0].kind,
                  before[0] == 'd' ? DbFindingKind::kDeletedHoldsData : DbFindingKind::kEmptyHoldsData);
        EXPECT_EQ(rep.findings[0].record, gone);
        EXPECT_TRUE(rep.index_damage_only);

        DbReindexResult r = db_reindex(path.c_str());
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.cleared, 1);
        EXPECT_EQ(r.records, kStored - 1);
        EXPECT_EQ(tt::read_file(path).substr(at, kReclen), before);
        EXPECT_TRUE(e2::sound(path));
    }
}

}   // namespace
