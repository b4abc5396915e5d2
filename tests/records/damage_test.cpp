// Damaged dictionaries at random: whatever opens keeps every field, field
// list entry and key part inside the record, so no later transfer or key
// operation can reach outside a buffer.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/records/fixture.h"

namespace {

// Takes the encoded bytes of a sound dictionary, changes one to four of them per round with a
// fixed-seed generator, and tries to open the result. A refused dictionary only has its error
// cleared. One that opens has its key parts and field lists checked against the record before the
// transfers and the record read run on them. After the last round the descriptor list and the
// shared table must both be empty, so a refused open is held to leaving nothing behind as well.
constexpr char kDict[] =
    "reclen 60\ndataoff 4\norg indexed\nflags 1\n"
    "field ID type=text length=10\nfield ARR type=int length=12 count=6 elemsize=2\n"
    "field R type=real length=8\nfield S type=string length=20\n"
    "key 0 ID\nkey 1 ARR R\nkey 2 S ID\n";

// Checks the opened descriptor's geometry and exercises it.
void exercise(DbFile* db) {
    const int reclen = db->reclen;
    const int area = reclen - db->dataoff;
    ASSERT_GT(reclen, 0);
    ASSERT_GE(area, 0);
    // Key numbers run from 0 to nkeys inclusive: nkeys 2 means three keys.
    for (int k = 0; k <= db->nkeys; ++k) {
        int keylen = dselkey(db, k);
        ASSERT_LE(keylen, 249);
        ASSERT_GE(db->pernode, 2);
        for (int j = 0; j < kDbKeyParts && db->curparts[j].length >= 1; ++j) {
            const DbKeyPart& p = db->curparts[j];
            ASSERT_GE(p.offset, 0);
            // Part offsets count from the start of the data area, so the bound is area; the list
            // entries further down count from the start of the record and are held to reclen.
            ASSERT_LE(p.offset + p.length, area);
            if (p.count > 1) {
                ASSERT_LE(p.count * p.elemsize, p.length);
            }
        }
    }
    std::vector<unsigned char> user(70000);
    for (int n = 1; n <= db->dict->nfields; ++n) {
        std::string name = db->dict->fields[n - 1].name;
        // For a field of count 6 the names are ARR, ARR[1] and ARR[6]: the whole field and both
        // ends of the array.
        std::string first = name + "[1]", last = name + "[" + std::to_string(db->dict->fields[n - 1].count) + "]";
        const char* names[] = {name.c_str(), first.c_str(), last.c_str(), nullptr};
        if (dblist(names, db) < 0) {
            derror();
            continue;
        }
        for (int i = 0; i < db->nfieldlist; ++i) {
            const DbListEntry& e = db->fieldlist[i];
            ASSERT_GE(e.recpos, db->dataoff);
            ASSERT_LE(e.recpos + e.length, reclen);
        }
        dmove(db, user.data(), kToUser);
        dmove(db, user.data(), kToRecord);
        dgetrec(user.data(), 1, db);
        derror();
    }
}

TEST(DamagedDictionaries, RandomBytes) {
    const std::string good = schema::encode(fx::dict(kDict));
    std::mt19937 rng(4711);
    tt::TempDir dir;
    std::string path = dir / "DB";
    tt::write_file(path, std::string(180, 'a'));
    int opened = 0;
    for (int round = 0; round < 3000; ++round) {
        std::string bytes = good;
        int changes = 1 + static_cast<int>(rng() % 4);
        for (int c = 0; c < changes; ++c) {
            std::size_t at = rng() % bytes.size();
            // Mostly small values and sign flips, which reach the limits.
            const unsigned char picks[] = {0, 1, 2, 0x7f, 0x80, 0xff, 0xfe, 10, 60, 100};
            bytes[at] = static_cast<char>(rng() % 2 ? picks[rng() % sizeof picks] : rng() % 256);
        }
        // One round in eight also cuts the file, to between 0 and size - 1 bytes.
        if (rng() % 8 == 0)
            bytes.resize(rng() % bytes.size());
        fx::write_dict(path, bytes);
        DbFile* db = dopen(path.c_str(), "u");
        if (db == nullptr) {
            derror();
            continue;
        }
        ++opened;
        exercise(db);
        // An ASSERT in exercise returns only from exercise, so the descriptor is closed first and
        // the failure is looked for afterwards.
        dclose(db);
        if (HasFatalFailure())
            FAIL() << "round " << round;
    }
    EXPECT_GT(opened, 100);   // the walk reached open descriptors often enough
    EXPECT_EQ(dbfiles, nullptr);
    EXPECT_EQ(dbshared, nullptr);
}

}   // namespace
