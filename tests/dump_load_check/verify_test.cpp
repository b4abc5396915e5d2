// The database verifier on hand-made sound and damaged files.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "db/db.h"
#include "db/reindex.h"
#include "db/verify.h"
#include "tests/common/findings.h"
#include "tests/dump_load_check/files.h"

namespace {

using Lines = std::vector<std::string>;

using vf::kTreeSchema;
using vf::Tree;

using Findings = std::vector<DbFinding>;
using K = DbFindingKind;

// The findings most cases name.
DbFinding order(std::int64_t record, std::int64_t after, int key = 0) {
    // The record named first is the one out of place, and value holds the record before it in the
    // walk: order(1, 4, 1) is entry 1 coming after entry 4 in key 1.
    return {.kind = K::kEntryOrder, .key = key, .record = record, .value = after};
}
// This and the next helper set no key, so they stand for findings in key 0, the key of the tree
// schema.
DbFinding missing(std::int64_t record) { return {.kind = K::kEntryMissing, .record = record}; }
DbFinding not_active(std::int64_t record) { return {.kind = K::kEntryNotActive, .record = record}; }
DbFinding leaked(std::int64_t block) { return {.kind = K::kLeakedBlock, .block = block}; }
DbFinding off_chain(std::int64_t record) { return {.kind = K::kOffChain, .record = record}; }

// Checks db the usual way, and again with no memory to keep the index file
// or the records' keys in (each block and record read where it is needed):
// both ways must report the same.
DbVerifyReport verify_both_ways(const std::string& db) {
    DbVerifyReport r = db_verify(db.c_str());
    // The bound stays in force until it is changed, so it is set back to 0 before the results are
    // compared. Left at 1, it would make the later tests run without kept blocks and keys, and the
    // two ways would no longer differ.
    db_verify_bound_memory(1);
    DbVerifyReport bounded = db_verify(db.c_str());
    db_verify_bound_memory(0);
    // Not just the findings but also their order, the notes and the two summary members have to
    // agree. The report of the usual run is returned, so the caller's own expectations hold for
    // both.
    EXPECT_EQ(bounded.findings, r.findings) << "kept nothing";
    EXPECT_EQ(bounded.notes, r.notes) << "kept nothing";
    EXPECT_EQ(bounded.index_damage_only, r.index_damage_only);
    EXPECT_EQ(bounded.damaged_records, r.damaged_records);
    return r;
}

struct TreeCase {
    const char* what;
    // Edits the tree in memory before it is written; an empty body leaves it sound.
    std::function<void(Tree&)> damage;
    // The whole expected list in the order of the report, so a case also shows which findings
    // follow from the first one.
    Findings findings;
};

// Most cases break one thing and list its consequences. With the root's children swapped to 3 and
// 2, the walk gives records 4, 5, 3, 1, 2, so 3 is out of order after 5 and 1 after 3. A block
// that cannot be used takes its entries with it: a bad pointer in place of block 3 leaves records
// 4 and 5 without entries and block 3 leaked. A from_pointer of -1 stands for the root slot, not a
// pointer inside a block.
TEST(Verify, IndexTreeDamage) {
    // clang-format off
    const std::vector<TreeCase> cases = {
        {"sound", [](Tree&) {}, {}},
        {"swapped entries", [](Tree& t) { t.ix.node(2, {t.e(2, "B"), t.e(1, "A")}); }, {order(1, 2)}},
        {"separator out of order", [](Tree& t) { t.ix.node(4, {t.e(3, "C")}, {3, 2}); }, {order(3, 5), order(1, 3)}},
        {"used beyond the block", [](Tree& t) { t.ix.set_used(3, 5); },
         {{.kind = K::kUsedOutside, .block = 3, .value = 5, .limit = 4}, missing(4), missing(5)}},
        {"used 0", [](Tree& t) { t.ix.set_used(2, 0); },
         {{.kind = K::kUsedOutside, .block = 2, .value = 0, .limit = 4}, missing(1), missing(2)}},
        {"underfull node", [](Tree& t) { t.ix.set_used(3, 1); },
         {{.kind = K::kUnderfull, .block = 3, .value = 1, .limit = 2}, missing(5)}},
        {"cycle in the tree", [](Tree& t) { t.ix.node(4, {t.e(3, "C")}, {2, 4}); },
         {{.kind = K::kBlockTwice, .block = 4, .value = 0, .from = 4, .from_pointer = 1}, missing(4), missing(5),
          leaked(3)}},
        {"pointer beyond the file", [](Tree& t) { t.ix.node(4, {t.e(3, "C")}, {2, 9}); },
         {{.kind = K::kPointerOutside, .block = 9, .limit = 4, .from = 4, .from_pointer = 1}, missing(4), missing(5),
          leaked(3)}},
        {"pointer to the reserved block", [](Tree& t) { t.ix.slot(0, 1); },
         {{.kind = K::kPointerOutside, .block = 1, .limit = 4, .from = 0, .from_pointer = -1}, missing(1), missing(2),
          missing(3), missing(4), missing(5), leaked(2), leaked(3), leaked(4)}},
        {"pointer in a leaf", [](Tree& t) { t.ix.node(2, {t.e(1, "A"), t.e(2, "B")}, {0, 3}); },
         {{.kind = K::kPointerInLeaf, .block = 2, .value = 1}, missing(1), missing(2)}},
        {"free block in the tree", [](Tree& t) { t.ix.free_block(3, 0); },
         {{.kind = K::kFreeBlockInTree, .block = 3}, missing(4), missing(5)}},
        {"leaves at two depths",
         [](Tree& t) {
             // Block 3 is turned from a leaf into an inner node with E between the new leaves 5
             // and 6, so these lie at depth 3 while leaf 2 stays at 2. The order is still right
             // and no record lacks an entry. The wrong depth is reported for block 5 and not again
             // for block 6, and the one entry of root block 4 does not count as too few.
             t.recs.push_back(vf::rec(101, 1, 'a', "F"));
             t.ix.node(3, {t.e(5, "E")}, {5, 6});
             t.ix.node(5, {t.e(4, "D")});
             t.ix.node(6, {t.e(6, "F")});
         },
         {{.kind = K::kUnderfull, .block = 3, .value = 1, .limit = 2},
          {.kind = K::kUnderfull, .block = 5, .value = 1, .limit = 2},
          {.kind = K::kLeafDepth, .block = 5, .value = 3, .limit = 2},
          {.kind = K::kUnderfull, .block = 6, .value = 1, .limit = 2}}},
        {"leaked block", [](Tree& t) { t.ix.node(5, {}); }, {leaked(5)}},
        {"free list", [](Tree& t) { t.ix.slot(127, 6); t.ix.free_block(6, 5); t.ix.free_block(5, 0); }, {}},
        {"cycle in the free list", [](Tree& t) { t.ix.slot(127, 5); t.ix.free_block(5, 5); },
         {{.kind = K::kFreeListCycle, .block = 5, .from = 5}}},
        {"free list into a tree", [](Tree& t) { t.ix.slot(127, 3); },
         {{.kind = K::kFreeListInTree, .block = 3, .value = 0, .from = 0}}},
        {"free-list link beyond the file", [](Tree& t) { t.ix.slot(127, 5); t.ix.free_block(5, 70000); },
         {{.kind = K::kFreeLinkOutside, .value = 70000, .limit = 5, .from = 5}}},
        {"free block not marked", [](Tree& t) { t.ix.slot(127, 5); t.ix.node(5, {}); },
         {{.kind = K::kFreeNotMarked, .block = 5, .from = 0}}},
        {"free block with stale bytes",
         [](Tree& t) { t.ix.slot(127, 5); t.ix.free_block(5, 0); t.ix.bytes[5 * 512 + 100] = 'x'; },
         {{.kind = K::kFreeStaleBytes, .block = 5}}},
        {"slot of a key that does not exist", [](Tree& t) { t.ix.slot(5, 2); },
         {{.kind = K::kRootSlotUnused, .key = 5, .block = 2}}},
        {"missing entry", [](Tree& t) { t.recs.push_back(vf::rec(101, 1, 'a', "F")); }, {missing(6)}},
        {"entry of a deleted record", [](Tree& t) { t.recs[4] = vf::rec(101, 1, 'd'); }, {not_active(5)}},
        {"entry with other values", [](Tree& t) { t.recs[3] = vf::rec(101, 1, 'a', "DD"); },
         {missing(4), {.kind = K::kEntryOtherValues, .record = 4}}},
        {"entry stored twice",
         [](Tree& t) {
             // Entries must strictly ascend, so the second copy of B is out of order after the
             // first, and it is also reported as stored twice.
             t.ix.node(2, {t.e(1, "A"), t.e(2, "B"), t.e(2, "B")});
         },
         {order(2, 2), {.kind = K::kEntryTwice, .record = 2}}},
        {"bad status byte", [](Tree& t) { t.recs[1][0] = 'x'; },
         {{.kind = K::kStatusByte, .record = 2, .value = 'x'}, not_active(2)}},
        {"deleted record with data", [](Tree& t) { t.recs[4][0] = 'd'; },
         {{.kind = K::kDeletedHoldsData, .record = 5}, not_active(5)}},
        {"partial last record", [](Tree& t) { t.recs.push_back("a12"); },
         {{.kind = K::kDataPartialRecord, .value = 508, .limit = 101}}},
        {"partial last block", [](Tree& t) { t.ix.bytes += "xx"; }, {{.kind = K::kIndexPartialBlock, .value = 2562}}},
    };
    // clang-format on
    for (const TreeCase& c : cases) {
        SCOPED_TRACE(c.what);
        tt::TempDir dir;
        Tree t;
        c.damage(t);
        DbVerifyReport r = verify_both_ways(t.write(dir));
        // Damage inside the files still counts as opened; that the member can be false is tested
        // in CannotOpen.
        EXPECT_TRUE(r.opened);
        // The lists are compared whole, so an extra finding or another order fails. The sizes in
        // the last two cases come from the tree: 5 records of 101 bytes and the 3 bytes a12 make
        // 508, and 5 blocks of 512 bytes and the 2 bytes xx make 2562.
        EXPECT_EQ(r.findings, c.findings);
    }
}

// The line `toldb check` prints for each kind of finding, as the lead's
// black-box checks and every user's scripts read it: a row for each kind.
TEST(Verify, TextOfEachKindOfFinding) {
    // No files are needed here: each finding is built by hand and turned into text. The same
    // member can mean different things by kind. A from of 0 is "the anchor" for the record chain
    // and "slot 127" for the free-block list, a from_pointer of -1 is "the root slot", and value
    // is a byte count, an entry count, a link or a record. Some kinds have two rows because their
    // text changes with such a value.
    const std::vector<std::pair<DbFinding, std::string>> rows = {
        {{.kind = K::kCannotOpen, .file = DbVerifiedFile::kDictionary, .detail = "DB.d: No such file or directory"},
         "dictionary DB.d: No such file or directory"},
        {{.kind = K::kCannotOpen, .file = DbVerifiedFile::kData, .detail = "DB: not a regular file"},
         "data file DB: not a regular file"},
        {{.kind = K::kCannotOpen, .file = DbVerifiedFile::kIndex, .detail = "DB.i: no such drive"},
         "index file DB.i: no such drive"},
        {{.kind = K::kDictVersion}, "dictionary DB.d: version word is not 2"},
        {{.kind = K::kDictEmptyHeader}, "dictionary DB.d: empty header"},
        {{.kind = K::kDictHeaderShort}, "dictionary DB.d: header cut short"},
        {{.kind = K::kDictHeaderRefused}, "dictionary DB.d: header values the engine refuses"},
        {{.kind = K::kDictOrg, .value = 4},
         "dictionary DB.d: org 4 is none of sequential (1), hashed (3) and indexed (5)"},
        {{.kind = K::kDictDataoffZero}, "dictionary DB.d: dataoff 0 (byte 0 of a record is its status)"},
        {{.kind = K::kDictFieldShort, .value = 3}, "dictionary DB.d: field 3 cut short"},
        {{.kind = K::kDictFieldOutside, .value = 2}, "dictionary DB.d: field 2 lies outside the data area"},
        {{.kind = K::kDictKeyShort, .key = 1}, "dictionary DB.d: key 1 cut short"},
        {{.kind = K::kDictKeyNoField, .key = 2}, "dictionary DB.d: key 2 names no field"},
        {{.kind = K::kDictKeyArrayWide, .key = 0}, "dictionary DB.d: key 0: array part wider than its field"},
        {{.kind = K::kDictKeyTooLong, .key = 3}, "dictionary DB.d: key 3 too long for an index block"},
        {{.kind = K::kDataPartialRecord, .value = 508, .limit = 101},
         "data file: length 508 is not a whole number of 101-byte records"},
        {{.kind = K::kDataBeyondSlots, .value = 66, .limit = 10}, "data file: 66 bytes, longer than its 10 slots"},
        {{.kind = K::kDataTooManyRecords, .value = 214748364800},
         "data file: 214748364800 bytes, more records than a record number can address"},
        {{.kind = K::kDataReadFailed, .error = EIO}, "data file: a read failed: Input/output error"},
        {{.kind = K::kDeletedHoldsData, .record = 5}, "record 5: deleted but holds data"},
        {{.kind = K::kEmptyHoldsData, .record = 6}, "record 6: empty but holds data"},
        {{.kind = K::kStatusByte, .record = 2, .value = 0x3F}, "record 2: status byte 0x3F"},
        {{.kind = K::kEmptyBeforeActive, .record = 1},
         "record 1: empty, but active records follow (a scan of key 0 stops there)"},
        {{.kind = K::kChainLinkOutside, .value = 9, .limit = 4, .from = 0},
         "free-record chain: link 9 from the anchor lies outside records 1..4"},
        {{.kind = K::kChainLinkOutside, .value = -2, .limit = 4, .from = 3},
         "free-record chain: link -2 from record 3 lies outside records 1..4"},
        {{.kind = K::kChainCycle, .record = 3, .from = 1},
         "free-record chain: cycle, record 3 reached again from record 1"},
        {{.kind = K::kChainActive, .record = 2, .from = 0}, "free-record chain: record 2 (from the anchor) is active"},
        {{.kind = K::kChainNotDeleted, .record = 7, .from = 2},
         "free-record chain: record 7 (from record 2) is not deleted"},
        {{.kind = K::kChainAnchorStatus, .value = 'd'}, "free-record chain: anchor status byte 0x64"},
        {{.kind = K::kChainAnchorData}, "free-record chain: empty anchor holds data"},
        {off_chain(4), "record 4: deleted but not on the free-record chain"},
        {{.kind = K::kHashedEmptyFirst, .record = 5, .value = 2, .from = 1},
         "record 5: the probe sequence from home slot 1 meets empty slot 2 first"},
        {{.kind = K::kHashedBeyondLimit, .record = 7, .from = 1}, "record 7: beyond the probe limit from home slot 1"},
        {{.kind = K::kIndexShort, .value = 600}, "index file: length 600, shorter than its two slot blocks"},
        {{.kind = K::kIndexPartialBlock, .value = 2562}, "index file: length 2562 is not a whole number of blocks"},
        {{.kind = K::kIndexMissing}, "index file DB.i is missing"},
        {{.kind = K::kIndexReadFailed}, "index file: a read failed"},
        {{.kind = K::kRootSlotUnused, .key = 5, .block = 2}, "root table: slot 5 holds 2 but key 5 has no index"},
        {{.kind = K::kPointerOutside, .block = 1, .limit = 4, .from_pointer = -1},
         "key 0: the root slot points to block 1, outside node blocks 2..4"},
        {{.kind = K::kPointerOutside, .key = 2, .block = 9, .limit = 4, .from = 4, .from_pointer = 1},
         "key 2: block 4 pointer 1 points to block 9, outside node blocks 2..4"},
        {{.kind = K::kBlockTwice, .block = 4, .value = 0, .from = 4, .from_pointer = 0},
         "key 0: block 4 (from block 4 pointer 0) is reached twice, already in key 0"},
        {{.kind = K::kBlockOnFreeList, .key = 1, .block = 6, .from_pointer = -1},
         "key 1: block 6 (from the root slot) is reached twice, already on the free-block list"},
        {{.kind = K::kFreeBlockInTree, .block = 3}, "key 0: block 3: a free block in the tree"},
        {{.kind = K::kUsedOutside, .block = 3, .value = 5, .limit = 4}, "key 0: block 3: used 5 outside 1..4"},
        {{.kind = K::kUnderfull, .block = 3, .value = 1, .limit = 2}, "key 0: block 3: 1 entries, fewer than 2"},
        {{.kind = K::kPointerInLeaf, .block = 2, .value = 1}, "key 0: block 2: pointer 1 is set in a leaf"},
        {{.kind = K::kZeroPointer, .block = 4, .value = 2}, "key 0: block 4: pointer 2 is 0 in an inner node"},
        {{.kind = K::kLeafDepth, .block = 5, .value = 3, .limit = 2}, "key 0: block 5: a leaf at depth 3, others at 2"},
        {{.kind = K::kTooDeep, .key = 1, .block = 80, .limit = 35},
         "key 1: block 80: the tree is deeper than 35 levels"},
        {order(1, 4, 1), "key 1: entry for record 1 is out of order after the entry for record 4"},
        {missing(6), "key 0: active record 6 has no entry"},
        {not_active(5), "key 0: entry for record 5 is not an active record"},
        {{.kind = K::kEntryOtherValues, .record = 4}, "key 0: entry for record 4 holds other values than the record"},
        {{.kind = K::kEntryTwice, .record = 2}, "key 0: entry for record 2 is stored twice"},
        {{.kind = K::kFreeLinkOutside, .value = 70000, .limit = 5, .from = 5},
         "free-block list: link 70000 from block 5 lies outside node blocks 2..5"},
        {{.kind = K::kFreeListCycle, .block = 5, .from = 5},
         "free-block list: block 5 (from block 5) is reached twice, already on the list (a cycle)"},
        {{.kind = K::kFreeListInTree, .block = 3, .value = 0, .from = 0},
         "free-block list: block 3 (from slot 127) is reached twice, already in key 0"},
        {{.kind = K::kFreeNotMarked, .block = 5, .from = 0},
         "free-block list: block 5 (from slot 127) is not marked free"},
        {{.kind = K::kFreeStaleBytes, .block = 5}, "free-block list: block 5 holds stale bytes"},
        {leaked(5), "index file: block 5 is leaked (no tree or free list reaches it)"},
        {{.kind = K::kMore, .value = 5, .of = K::kEntryMissing}, "key 0 missing: 5 more"},
        {{.kind = K::kMore, .key = 12, .value = 1, .of = K::kZeroPointer}, "key 12 node: 1 more"},
        {{.kind = K::kMore, .value = 3, .of = K::kChainCycle}, "free-record chain: 3 more"},
        {{.kind = K::kMore, .value = 2, .of = K::kLeakedBlock}, "leaked block: 2 more"},
    };
    // One flag for each kind. This needs kMore to be the last enumerator and the kinds to be
    // numbered from 0 without gaps; a kind placed after kMore would index past the end.
    std::vector<bool> seen(static_cast<std::size_t>(K::kMore) + 1, false);
    for (const auto& [f, text] : rows) {
        // The name DB is needed for the lines that name the dictionary or the missing index file;
        // the other texts do not contain it.
        EXPECT_EQ(db_finding_text(f, "DB"), text);
        seen[static_cast<std::size_t>(f.kind)] = true;
    }
    // A kind added to the enumeration without a row above fails here with its number, so the table
    // cannot fall behind.
    for (std::size_t k = 0; k < seen.size(); ++k)
        EXPECT_TRUE(seen[k]) << "no row for kind " << k;
}

TEST(Verify, NotesOfASoundTree) {
    tt::TempDir dir;
    // The string returned by write lives until the end of the full expression, so the pointer from
    // c_str stays valid during the call.
    DbVerifyReport r = db_verify(Tree().write(dir).c_str());
    // Notes are the counts that come before any damage line. The five blocks are the two slot
    // blocks and the three nodes of key 0.
    EXPECT_EQ(r.notes, (Lines{"data file: 5 active, 0 deleted, 0 empty records",
                              "key 0: 5 entries in 3 blocks, depth 2", "index file: 5 blocks, 0 free, 0 leaked"}));
}

TEST(Verify, ProblemLinesOfOneKindAreCapped) {
    tt::TempDir dir;
    Tree t;
    for (int i = 0; i < 25; ++i)
        t.recs.push_back(vf::rec(101, 1, 'a', "Z" + std::to_string(i)));
    // The 25 added records are numbers 6 to 30, and none of them has an entry in the index, which
    // still covers 1 to 5.
    DbVerifyReport r = db_verify(t.write(dir).c_str());
    // Twenty findings of one kind are listed and one more stands for the rest: records 6 to 25 by
    // number, then a count of 5 for records 26 to 30. The ASSERT keeps the indexing below from
    // going past the end of a shorter list.
    ASSERT_EQ(r.findings.size(), 21u);
    EXPECT_EQ(r.findings[0], missing(6));
    EXPECT_EQ(r.findings[19], missing(25));
    EXPECT_EQ(r.findings[20], (DbFinding{.kind = K::kMore, .value = 5, .of = K::kEntryMissing}));
}

TEST(Verify, ShortIndexFile) {
    tt::TempDir dir;
    std::string db = vf::make_db(dir, "short", kTreeSchema);
    tt::write_file(db + ".i", std::string(600, '\0'));
    DbVerifyReport r = db_verify(db.c_str());
    // The two slot blocks take 2 * 512 = 1024 bytes, so 600 is too short. The data file has no
    // records yet, so there is nothing whose entry could be missing.
    EXPECT_EQ(r.findings, (Findings{{.kind = K::kIndexShort, .value = 600}}));
    // Slots beyond the end of the file read as empty.
    tt::write_file(db + ".i", std::string(2, '\0'));
    // A record is needed to see how the cut slots are read: a root slot is four bytes wide, so a
    // file of 2 bytes does not hold even that of key 0. The key then has an empty tree, and record
    // 1 is missing from it.
    tt::write_file(db, vf::rec(101, 1, 'a', "A"));
    r = db_verify(db.c_str());
    EXPECT_EQ(r.findings, (Findings{{.kind = K::kIndexShort, .value = 2}, missing(1)}));
}

TEST(Verify, SecondaryKeysOfASequentialFile) {
    // Key 0 of a sequential file has no index; keys 1 and 2 do, with an
    // integer and a two-part key.
    tt::TempDir dir;
    std::string db = vf::make_db(dir, "seq",
                                 "reclen 8\ndataoff 2\norg sequential\n"
                                 "field N type=int length=2\nfield T type=text length=4\n"
                                 "key 1 N\nkey 2 T N\n");
    // Makes a record of 8 bytes: status, one more byte before the data area, N as two bytes with
    // the low one first, then T, which rec fills up with zeros.
    auto r16 = [](char st, std::int16_t n, const std::string& t) {
        std::string v(2, '\0');
        put_le16(reinterpret_cast<unsigned char*>(v.data()), static_cast<std::uint16_t>(n));
        return vf::rec(8, 2, st, v + t);
    };
    // Record 3 is deleted and its data is all zero, so it gives no finding and has no place in
    // either index. Records 2 and 4 share the text AA, so that the second part of key 2 decides
    // between them.
    tt::write_file(db, r16('a', -20000, "BB") + r16('a', 20000, "AA") + r16('d', 0, "") + r16('a', -1, "AA"));
    // The numbers are the widths of an entry: 2 bytes of N plus 4 for key 1, and 4 bytes of T with
    // 2 of N plus 4 for key 2.
    vf::IndexFile k1(6), k2(10);
    auto n16 = [](std::int16_t n) {
        std::string v(2, '\0');
        put_le16(reinterpret_cast<unsigned char*>(v.data()), static_cast<std::uint16_t>(n));
        return v;
    };
    std::string ix(1024, '\0');   // the two keys' blocks in one file
    // Sorted by value, the order is -20000, -1, 20000. As stored bytes they are E0 B1, FF FF and
    // 20 4E, which would sort as 20000, -20000, -1, so a check that compared bytes would call this
    // block wrong.
    k1.node(2, {k1.entry(1, n16(-20000)), k1.entry(4, n16(-1)), k1.entry(2, n16(20000))});
    // AA comes before BB, and within AA the number decides, so the records go 4, 2, 1. The texts
    // are given with their padding, since an entry holds the full width of the field.
    k2.node(3, {k2.entry(4, std::string("AA\0\0", 4) + n16(-1)), k2.entry(2, std::string("AA\0\0", 4) + n16(20000)),
                k2.entry(1, std::string("BB\0\0", 4) + n16(-20000))});
    // Each helper file holds its node at the place it has in the joined file: block 2 starts at 2
    // * 512 = 1024 and block 3 at 3 * 512 = 1536. Appending them in this order to the two slot
    // blocks keeps the block numbers right.
    ix += k1.bytes.substr(1024, 512) + k2.bytes.substr(1536, 512);
    // Root slots are four bytes each, so that of key 1 is at byte 4 and that of key 2 at byte 8.
    // Slot 0 stays 0, as key 0 of a sequential file has no tree.
    put_le32(reinterpret_cast<unsigned char*>(ix.data()) + 4, 2);
    put_le32(reinterpret_cast<unsigned char*>(ix.data()) + 8, 3);
    tt::write_file(db + ".i", ix);
    DbVerifyReport r = verify_both_ways(db);
    EXPECT_EQ(r.findings, Findings{});
    EXPECT_EQ(r.notes,
              (Lines{"data file: 3 active, 1 deleted, 0 empty records", "key 1: 3 entries in 1 blocks, depth 1",
                     "key 2: 3 entries in 1 blocks, depth 1", "index file: 4 blocks, 0 free, 0 leaked"}));

    // The integer order is by value, not by bytes: swapping two entries of
    // key 1 is found.
    k1.node(2, {k1.entry(4, n16(-1)), k1.entry(1, n16(-20000)), k1.entry(2, n16(20000))});
    // The changed node goes back into its place in the joined file; the slots and the block of key
    // 2 stay as they were, so the one finding must come from key 1.
    ix.replace(1024, 512, k1.bytes.substr(1024, 512));
    tt::write_file(db + ".i", ix);
    r = verify_both_ways(db);
    // The walk now gives -1, -20000, 20000, so record 1 is out of order after record 4, and record
    // 2 is in order again.
    EXPECT_EQ(r.findings, Findings{order(1, 4, 1)});
}

// A sequential file that keeps a free-record chain in record 0.
struct ChainCase {
    const char* what;
    // Position in the vector is the record number, since the test writes the strings one after
    // another and each is 12 bytes long.
    std::vector<std::string> recs;   // from record 0
    Findings findings;
};

std::string chained(char st, std::int32_t link_or_head, const std::string& data = "") {
    // A link other than 0 is stored as the first four data bytes, and the data argument is then
    // ignored. With 0 the data is used, so chained('d', 0) is a deleted record whose data is all
    // zero, which ends the chain.
    return vf::rec(12, 2, st, link_or_head != 0 ? vf::le32(link_or_head) : data);
}

TEST(Verify, FreeRecordChain) {
    const std::string act = chained('a', 0, "XY");
    // In the sound chain the anchor names record 3, record 3 names record 1, and record 1 ends it.
    // When the walk has to stop early, the deleted records it did not reach are reported as off
    // the chain: a head of 9 reaches neither 1 nor 3, while a bad link in record 3 loses just
    // record 1. In the cycle both were reached, so the repeat is the one finding.
    const std::vector<ChainCase> cases = {
        {"no records", {}, {}},
        {"empty anchor", {std::string(12, '\0'), act, act}, {}},
        {"two on the chain", {chained('a', 3), chained('d', 0), act, chained('d', 1), act}, {}},
        {"cycle",
         {chained('a', 3), chained('d', 3), act, chained('d', 1), act},
         {{.kind = K::kChainCycle, .record = 3, .from = 1}}},
        {"link out of range",
         {chained('a', 9), chained('d', 0), act, chained('d', 1), act},
         {{.kind = K::kChainLinkOutside, .value = 9, .limit = 4, .from = 0}, off_chain(1), off_chain(3)}},
        {"negative link",
         {chained('a', 3), chained('d', 0), act, chained('d', -2), act},
         {{.kind = K::kChainLinkOutside, .value = -2, .limit = 4, .from = 3}, off_chain(1)}},
        {"active record on the chain",
         {chained('a', 2), chained('d', 0), act, chained('d', 1), act},
         {{.kind = K::kChainActive, .record = 2, .from = 0}, off_chain(1), off_chain(3)}},
        {"deleted record off the chain",
         {chained('a', 3), chained('d', 0), act, chained('d', 1), chained('d', 0)},
         {off_chain(4)}},
        {"anchor of another status", {chained('d', 0), act}, {{.kind = K::kChainAnchorStatus, .value = 0x64}}},
    };
    for (const ChainCase& c : cases) {
        SCOPED_TRACE(c.what);
        tt::TempDir dir;
        std::string db =
            vf::make_db(dir, "chain", "reclen 12\ndataoff 2\norg sequential\nflags 1\nfield A type=text length=10\n");
        std::string data;
        for (const std::string& r : c.recs)
            data += r;
        // With no records the file is empty, without even an anchor, and that must count as sound.
        tt::write_file(db, data);
        DbVerifyReport r = verify_both_ways(db);
        EXPECT_TRUE(r.opened);
        EXPECT_EQ(r.findings, c.findings);
    }
}

TEST(Verify, EmptyRecordInASequentialFile) {
    // A scan of key 0 stops at an empty record; at the end of the file one
    // does no harm.
    tt::TempDir dir;
    // In the second row, records 1 and 4 are both empty and both have an active record after them,
    // but one finding is expected, for the first of them. These schemas have no flags line, so
    // there is no anchor and the records count from 1.
    for (const auto& [data, findings] : std::vector<std::pair<std::string, Findings>>{
             {vf::rec(4, 1, 'a', "x") + vf::rec(4, 1, 0), {}},
             {vf::rec(4, 1, 0) + vf::rec(4, 1, 'd') + vf::rec(4, 1, 'a', "x") + vf::rec(4, 1, 0) + vf::rec(4, 1, 'a'),
              {{.kind = K::kEmptyBeforeActive, .record = 1}}},
         }) {
        std::string db = vf::make_db(dir, "seq", "reclen 4\ndataoff 1\norg sequential\nfield A type=text length=3\n");
        tt::write_file(db, data);
        EXPECT_EQ(db_verify(db.c_str()).findings, findings);
    }
}

TEST(Verify, ChainNotes) {
    tt::TempDir dir;
    std::string db =
        vf::make_db(dir, "chain", "reclen 12\ndataoff 2\norg sequential\nflags 1\nfield A type=text length=10\n");
    // The anchor names record 1, which is deleted and ends the chain; record 2 is active. The
    // anchor itself is left out of the counts, or there would be 2 active records.
    tt::write_file(db, chained('a', 1) + chained('d', 0) + chained('a', 0, "X"));
    EXPECT_EQ(verify_both_ways(db).notes,
              (Lines{"data file: 1 active, 1 deleted, 0 empty records", "free-record chain: 1 records"}));
}

// A hashed file of 10 slots; key "A" hashes to slot 1.
struct HashCase {
    const char* what;
    const char* probe;
    std::vector<std::string> slots;   // from slot 1: "" empty, "-" deleted, else the key of an active record
    Findings findings;
};

// An active record must be reachable from its home slot: an empty slot on the way would end a
// search early, while a deleted one does not. With linear probing six records of one key are
// within the limit and the seventh is not. The quadratic steps add 0, 1, 4, 9 and 16 to slot 1,
// and 17 wraps around to 7. Eleven slots of 6 bytes make 66, more than the 10 slots allow.
TEST(Verify, HashedSlots) {
    const std::vector<HashCase> cases = {
        {"at home", "linear", {"A"}, {}},
        {"after a deleted slot", "linear", {"-", "A"}, {}},
        {"after an empty slot",
         "linear",
         {"", "", "A"},
         {{.kind = K::kHashedEmptyFirst, .record = 3, .value = 1, .from = 1}}},
        {"within the probe limit", "linear", {"A", "A", "A", "A", "A", "A"}, {}},
        {"beyond the probe limit",
         "linear",
         {"A", "A", "A", "A", "A", "A", "A"},
         {{.kind = K::kHashedBeyondLimit, .record = 7, .from = 1}}},
        // Quadratic from slot 1: 1, 2, 5, 10, 7.
        {"quadratic", "quadratic", {"A", "A", "", "", "A", "", "A", "", "", "A"}, {}},
        {"quadratic past an empty slot",
         "quadratic",
         {"A", "", "", "", "A"},
         {{.kind = K::kHashedEmptyFirst, .record = 5, .value = 2, .from = 1}}},
        {"beyond the slots",
         "linear",
         {"A", "", "", "", "", "", "", "", "", "", "A"},
         {{.kind = K::kDataBeyondSlots, .value = 66, .limit = 10}}},
    };
    for (const HashCase& c : cases) {
        SCOPED_TRACE(c.what);
        tt::TempDir dir;
        std::string db = vf::make_db(dir, "hash",
                                     std::string("reclen 6\ndataoff 2\norg hashed\nnrecs 10\nprobe ") + c.probe +
                                         "\nfield K type=text length=4\nkey 0 K\n");
        std::string data;
        // An empty slot is a record of zeros, a deleted one has the status 'd' and no data, and
        // anything else becomes an active record with the string as its key.
        for (const std::string& s : c.slots)
            data += s.empty() ? vf::rec(6, 2, '\0') : s == "-" ? vf::rec(6, 2, 'd') : vf::rec(6, 2, 'a', s);
        tt::write_file(db, data);
        DbVerifyReport r = verify_both_ways(db);
        EXPECT_EQ(r.findings, c.findings);
    }
}

TEST(Verify, CannotOpen) {
    tt::TempDir dir;
    std::string db = dir / "none";
    DbVerifyReport r = db_verify(db.c_str());
    // Without a dictionary or a data file nothing can be checked, so opened is false. A missing
    // index is treated otherwise: the last test here expects it as a finding of an opened
    // database.
    EXPECT_FALSE(r.opened);
    EXPECT_EQ(r.findings, (Findings{{.kind = K::kCannotOpen,
                                     .file = DbVerifiedFile::kDictionary,
                                     .detail = db + ".d: No such file or directory"}}));

    // make_db writes all the files, and the data file is then removed, so the dictionary is read
    // without trouble and the data file is the one named.
    db = vf::make_db(dir, "nodata", kTreeSchema);
    ::unlink(db.c_str());
    r = db_verify(db.c_str());
    EXPECT_FALSE(r.opened);
    EXPECT_EQ(r.findings, (Findings{{.kind = K::kCannotOpen,
                                     .file = DbVerifiedFile::kData,
                                     .detail = db + ": No such file or directory"}}));

    // A dictionary that is there but that the engine cannot use is damage
    // of the dictionary, found by the check (and no index rebuild's).
    auto header = [](int reclen, int dataoff, int org) {
        // Builds the smallest dictionary these cases need: a 20-byte header with the record length
        // at byte 4, the data offset at 6 and the organization at 8. The first two are set by
        // their low byte alone, which is enough for the small values used here, while the
        // organization needs both bytes for 32767.
        std::string h(20, '\0');
        h[4] = static_cast<char>(reclen);
        h[6] = static_cast<char>(dataoff);
        h[8] = static_cast<char>(org & 0xff);
        h[9] = static_cast<char>((org >> 8) & 0xff);
        // In front of the header stand the version word 2 and the length word, where octal 24 is
        // 20. If the header's size changes, this number has to change with it.
        return std::string("\2\0\24\0", 4) + h;
    };
    // The first four rows are cut off or wrong in the leading words: version 3, a length of 0, a
    // length of 20 with 2 bytes following, and a header that is complete with 2 bytes but refused.
    // The others have a full header with one bad value.
    const std::vector<std::pair<std::string, DbFinding>> dicts = {
        {std::string("\3\0\2\0\0\0", 6), {.kind = K::kDictVersion}},
        {std::string("\2\0\0\0", 4), {.kind = K::kDictEmptyHeader}},
        {std::string("\2\0\24\0\0\0", 6), {.kind = K::kDictHeaderShort}},
        // reclen 0
        {std::string("\2\0\2\0\0\0", 6), {.kind = K::kDictHeaderRefused}},
        {header(8, 2, 32767), {.kind = K::kDictOrg, .value = 32767}},
        {header(8, 2, 0), {.kind = K::kDictOrg, .value = 0}},
        {header(8, 2, 4), {.kind = K::kDictOrg, .value = 4}},
        {header(8, 0, 1), {.kind = K::kDictDataoffZero}},
    };
    for (const auto& [bytes, why] : dicts) {
        SCOPED_TRACE(db_finding_text(why, db));
        tt::write_file(db + ".d", bytes);
        // The data file was removed above and has to exist again, or the missing file could be
        // reported in place of the dictionary's damage.
        tt::write_file(db, "");
        r = db_verify(db.c_str());
        EXPECT_TRUE(r.opened);
        // The dictionary was there and could be read, so this counts as opened but damaged.
        // index_damage_only must be false, since rebuilding the index cannot repair a dictionary.
        EXPECT_TRUE(r.dictionary_damage);
        EXPECT_FALSE(r.index_damage_only);
        EXPECT_EQ(r.findings, Findings{why});
        // The engine refuses each of them too.
        EXPECT_EQ(dopen(db.c_str(), "u"), nullptr);
        // The engine has to agree with the verifier: opening fails and an error number is set.
        EXPECT_NE(derror(), 0);
    }
    tt::write_file(db + ".d", header(8, 2, 1) + std::string("\20\0", 2) + std::string(16, '\0'));   // key 0 of no part
    // The key block of 16 bytes (octal 20) is all zero. A key 0 without parts is accepted in a
    // sequential file, so this dictionary must give no finding.
    r = db_verify(db.c_str());
    EXPECT_TRUE(r.findings.empty());
    EXPECT_FALSE(r.dictionary_damage);
}

// The new index file of a rebuild: named as left by a killed one, or as
// being written while a rebuild holds its lock byte.
TEST(Verify, NewIndexFileOfARebuild) {
    tt::TempDir dir;
    std::string db = vf::make_db(dir, "DB", kTreeSchema);
    const std::string fresh = db + ".i.new";
    tt::write_file(fresh, std::string(3000, '\0'));
    DbVerifyReport r = db_verify(db.c_str());
    // A leftover file does no harm to the database, so it appears among the notes and not among
    // the findings.
    EXPECT_TRUE(r.findings.empty());
    ASSERT_FALSE(r.notes.empty());
    EXPECT_EQ(r.notes.back(),
              fresh + ": 3000 bytes left by an interrupted toldb reindex; the next reindex removes it, or remove it");
    int fd = ::open(fresh.c_str(), O_RDWR);
    // The struct is zeroed because l_pid must be 0 for the F_OFD_ commands; the lock covers the
    // single byte that a running rebuild holds.
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = kFreshLockByte;
    fl.l_len = 1;
    // This kind of lock belongs to the open file description and not to the process. So it
    // conflicts with the verifier's and the rebuild's own opening of the file, although they run
    // in this same process; with the classic F_SETLK the test would not get in their way.
    ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &fl), 0);
    r = db_verify(db.c_str());
    EXPECT_EQ(r.notes.back(), fresh + ": a toldb reindex is rebuilding the index into it now");
    // A rebuild meanwhile leaves the file to the one that holds it.
    DbReindexResult x = db_reindex(db.c_str());
    EXPECT_FALSE(x.ok);
    EXPECT_EQ(x.error, "another toldb reindex is rebuilding the index into " + fresh);
    // The size shows that the refused rebuild neither removed nor shortened the file another one
    // is using. Closing the descriptor below gives up the lock, as no other descriptor shares it.
    EXPECT_EQ(tt::read_file(fresh).size(), 3000u);
    ::close(fd);
    // Once it is free, the next rebuild removes it.
    x = db_reindex(db.c_str());
    EXPECT_TRUE(x.ok) << x.error;
    // The rebuild succeeded, so its working file became the index and the name is free again.
    EXPECT_FALSE(tt::exists(fresh));
    r = db_verify(db.c_str());
    EXPECT_TRUE(r.findings.empty());
    // The last note is once more the ordinary line about the index file, with no word of a
    // leftover.
    EXPECT_EQ(r.notes.back().find(".i.new"), std::string::npos);
}

TEST(Verify, MissingIndex) {
    tt::TempDir dir;
    std::string db = vf::make_db(dir, "noindex", kTreeSchema);
    ::unlink((db + ".i").c_str());
    DbVerifyReport r = db_verify(db.c_str());
    // The index can be built again from the data, so its absence does not count as a failure to
    // open. The data file has no records, which is why no missing entries are reported along with
    // it.
    EXPECT_TRUE(r.opened);
    EXPECT_EQ(r.findings, (Findings{{.kind = K::kIndexMissing}}));
}

}   // namespace
