// dbcall in one process: statuses and positions, read-only files, field
// list files, the record buffer's size, the memory check, the counter.
#include <gtest/gtest.h>

#include <cstring>

#include "access/dbcall.h"
#include "access/lock.h"
#include "tests/access/fixture.h"

namespace {

using ax::names_rec;
using ax::text_at;

// One database directory, an item file on it and the record buffer that the item file works on.
// The file is opened by the test itself with call('o'), so that a test can first change the mode,
// write a field list or make a lock file.
struct Db {
    tt::TempDir dir;
    std::unique_ptr<ItemFile> f;
    std::vector<unsigned char> buf = std::vector<unsigned char>(ax::kNamesData, 0);
    explicit Db(bool create = true) {
        // With create false the directory stays empty, which gives an open that finds no database.
        if (create)
            ax::make_db(dir, "NAMES");
        f = item_file_new("NAMES", dir.path + "/");
        f->record = buf;
    }
    void set(const std::string& id, const std::string& name = "") {
        // The item file's record refers to buf's memory and does not copy it: tests read found
        // records straight from buf. Assigning a new vector can replace that memory, so record has
        // to be set again after it.
        buf = names_rec(id, name);
        f->record = buf;
    }
    int call(char c, int arg = 0) { return dbcall(c, *f, arg); }
    ~Db() {
        // The engine keeps its open files in the global list dbfiles. A file left open here would
        // still be on it in later tests, some of which expect the list to be empty.
        if (f && f->is_open)
            dbcall('c', *f, 0);
    }
};

TEST(Dbcall, ClosedFileRefusesEveryLetterButOpenCloseAndTicket) {
    Db d;
    // 7 is a marker: it must survive each refused call.
    d.f->position = 7;
    for (char c : std::string("pqrbefxgswudlnkzy?")) {
        SCOPED_TRACE(std::string(1, c));
        EXPECT_EQ(d.call(c, 1), kDbcallNotOpen);
        EXPECT_EQ(dbcall_last_status(), kDbcallNotOpen);
        EXPECT_EQ(d.f->position, 7);
    }
    // Closing a file that is not open counts as success and leaves the position alone.
    EXPECT_EQ(d.call('c'), 0);
    EXPECT_EQ(dbcall_last_status(), 0);
    EXPECT_EQ(d.f->position, 7);
    EXPECT_EQ(d.f->is_open, 0);
}

TEST(Dbcall, NewItemFile) {
    auto f = item_file_new("NAMES", "dir/");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->db, nullptr);
    EXPECT_EQ(f->name, "NAMES");
    EXPECT_EQ(f->dir, "dir/");
    EXPECT_EQ(f->mode, "u");
    EXPECT_EQ(f->position, 0);
    EXPECT_EQ(f->key, 0);
    EXPECT_EQ(f->is_open, 0);
    EXPECT_EQ(f->lock, nullptr);
    EXPECT_TRUE(f->record.empty());
}

TEST(Dbcall, StatusesAndPositionsOfEachCommand) {
    Db d;
    ASSERT_EQ(d.call('o'), 0);
    EXPECT_EQ(d.f->is_open, 1);
    const std::int32_t after_open = d.f->position;   // the key length of key 0
    // Key 0 is the 8-byte ID, and the length reported is 4 more than that.
    EXPECT_EQ(after_open, 4 + 8);
    // A second open of an open file succeeds and changes nothing.
    EXPECT_EQ(d.call('o'), 0);
    EXPECT_EQ(d.f->position, after_open);
    // Stored in this order, CAROL is record 1, ALICE 2 and BOB 3, while key 0 orders them ALICE,
    // BOB, CAROL. The steps below can thus tell a move by key from a move by record number.
    for (auto [id, name] : {std::pair{"CAROL", "Carol"}, {"ALICE", "Alice"}, {"BOB", "Bob"}}) {
        d.set(id, name);
        ASSERT_EQ(d.call('w'), 0);
    }
    struct Step {
        char letter;
        std::string id;   // put in the buffer first ("" keeps it)
        int status;
        std::int32_t position;
        std::string found;   // ID in the buffer afterwards
    };
    // Each step goes on from the position the one before left. A failed find sets the position to
    // -1 and leaves the buffer as it was, which is why NOBODY and D are still there afterwards; x
    // after such a miss has no current record, and r has nowhere to go on from.
    const std::vector<Step> steps = {
        {'p', "B", 0, 3, "BOB"},         // first with key >= "B"
        {'r', "", 0, 1, "CAROL"},        // next
        {'b', "", 0, 3, "BOB"},          // previous
        {'e', "", 0, 1, "CAROL"},        // last
        {'f', "ALICE", 0, 2, "ALICE"},   // by key 0
        {'x', "ZZZ", 0, 2, "ALICE"},     // the record at the position
        {'f', "NOBODY", kDbNotFound, -1, "NOBODY"},
        {'x', "", kDbcallNoCurrent, -1, "NOBODY"},
        {'p', "D", kDbNotFound, -1, "D"},
        {'r', "", kDbNoPosition, -1, "D"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(std::string(1, s.letter) + " " + s.id);
        if (!s.id.empty())
            d.set(s.id);
        EXPECT_EQ(d.call(s.letter), s.status);
        EXPECT_EQ(dbcall_last_status(), s.status);
        EXPECT_EQ(d.f->position, s.position);
        EXPECT_EQ(text_at(d.buf, 0, 8), s.found);
    }
    // Key 1 (NAME) and positioning.
    d.f->key = 1;
    EXPECT_EQ(d.call('s'), 0);
    EXPECT_EQ(d.f->position, 4 + 20);   // dseti's key length
    // Only NAME matters to the search now that key 1 is chosen; the empty ID plays no part.
    d.set("", "Bob");
    EXPECT_EQ(d.call('p'), 0);
    EXPECT_EQ(d.f->position, 3);
    // g takes up the place of record 2, Alice, in key 1, so the r that follows moves on to Bob,
    // record 3.
    d.f->position = 2;
    EXPECT_EQ(d.call('g'), 0);
    EXPECT_EQ(d.f->position, 2);
    EXPECT_EQ(d.call('r'), 0);
    EXPECT_EQ(text_at(d.buf, 8, 20), "Bob");
    // Update and delete the current record.
    d.set("BOB", "Robert");
    EXPECT_EQ(d.call('u'), 0);
    EXPECT_EQ(d.f->position, 3);
    // The position still names record 3 after the delete; the find by key 0 below shows that the
    // record is gone.
    EXPECT_EQ(d.call('d'), 0);
    EXPECT_EQ(d.f->position, 3);
    d.f->key = 0;
    d.set("BOB");
    EXPECT_EQ(d.call('f'), kDbNotFound);
    // Letters that change nothing keep the position.
    d.f->position = 3;
    for (char c : std::string("lnk?")) {
        EXPECT_EQ(d.call(c), 0);
        EXPECT_EQ(d.f->position, 3);
    }
    // Without a current record there is nothing to lock: l reports the item as in use and does not
    // move the position.
    d.f->position = -1;
    EXPECT_EQ(d.call('l'), kDbcallInUse);
    EXPECT_EQ(d.f->position, -1);
    EXPECT_EQ(d.call('c'), 0);
    EXPECT_EQ(d.f->is_open, 0);
    EXPECT_EQ(d.f->db, nullptr);
    EXPECT_EQ(d.call('c'), 0);
}

TEST(Dbcall, ReadOnlyFileStoresNothing) {
    Db d;
    // The mode has to be set before the open.
    d.f->mode = "r";
    ASSERT_EQ(d.call('o'), 0);
    d.set("ALICE");
    d.f->position = 5;
    // w, u and d on a read-only file return 0 although they store nothing, so their status does
    // not tell a caller that a record was written. The empty data file at the end is the proof.
    EXPECT_EQ(d.call('w'), 0);
    EXPECT_EQ(d.f->position, 5);
    EXPECT_EQ(d.call('u'), 0);
    EXPECT_EQ(d.call('d'), 0);
    EXPECT_EQ(d.f->position, 5);
    EXPECT_EQ(tt::read_file(d.dir / "NAMES"), "");
    d.f->position = -1;
    // The same call with position -1 gives kDbcallInUse on a file open for update.
    EXPECT_EQ(d.call('l'), 0);   // read-only: no item locks at all
}

TEST(Dbcall, SuspendAndReopenAtThePosition) {
    Db d;
    ASSERT_EQ(d.call('o'), 0);
    for (const char* id : {"A", "B", "C"}) {
        d.set(id);
        ASSERT_EQ(d.call('w'), 0);
    }
    d.set("B");
    ASSERT_EQ(d.call('f'), 0);
    ASSERT_EQ(d.f->position, 2);
    // z closes the engine's file but leaves is_open at 1. The next read therefore fails with the
    // engine's kDbNotOpen and not with the kDbcallNotOpen of a file that was never opened.
    EXPECT_EQ(d.call('z'), 0);
    EXPECT_EQ(d.f->is_open, 1);
    EXPECT_EQ(d.call('r'), kDbNotOpen);   // the engine's file is closed
    // y reopens at the position found in the item file, so it is set back to B's record first; the
    // r after it must then give C.
    d.f->position = 2;
    EXPECT_EQ(d.call('y'), 0);
    EXPECT_EQ(d.f->position, 2);
    EXPECT_EQ(d.call('r'), 0);
    EXPECT_EQ(text_at(d.buf, 0, 8), "C");
    EXPECT_EQ(d.call('z'), 0);
    // The close reports the engine's error but still marks the item file closed, so the fixture's
    // destructor does not close it a second time.
    EXPECT_EQ(d.call('c'), kDbNotOpen);   // dclose of a suspended file
    EXPECT_EQ(d.f->is_open, 0);
}

// y on a file that is not suspended reopens it without leaving the
// engine's first descriptor open.
TEST(Dbcall, ReopenOfAnOpenFileLeavesOneDescriptor) {
    Db d;
    ASSERT_EQ(d.call('o'), 0);
    d.set("A");
    ASSERT_EQ(d.call('w'), 0);
    ASSERT_EQ(d.f->position, 1);
    // Counts the engine's open files by walking its global list.
    auto open_dbs = [] {
        int n = 0;
        for (DbFile* p = dbfiles; p != nullptr; p = p->next)
            ++n;
        return n;
    };
    ASSERT_EQ(open_dbs(), 1);
    EXPECT_EQ(d.call('y'), 0);
    EXPECT_EQ(d.f->position, 1);
    EXPECT_EQ(open_dbs(), 1);
    EXPECT_EQ(d.call('c'), 0);
    EXPECT_EQ(dbfiles, nullptr);
}

TEST(Dbcall, TicketsWithoutALockEntryAreConsecutive) {
    Db d;
    int first = d.call('t');
    EXPECT_GE(first, 0);
    EXPECT_EQ(dbcall_last_status(), 0);
    for (int i = 1; i < 5; ++i)
        EXPECT_EQ(d.call('t'), (first + i) % 65536 > 32767 ? 65536 - (first + i) % 65536 : (first + i) % 65536);
}

// The counter is seeded at the first call only: once it has wrapped to 0 it
// goes on from there.
TEST(Dbcall, TicketCounterWrapsWithoutANewSeed) {
    Db d;
    // This call uses up the seeding; without it the value set below would be overwritten by the
    // seed.
    d.call('t');
    lock_process_counter() = 0xfffe;
    // A ticket is the distance from 0 of the counter read as a signed 16-bit number: 0xfffe is -2
    // and gives 2, 0xffff gives 1, then the counter wraps to 0 and climbs again.
    for (int want : {2, 1, 0, 1, 2})
        EXPECT_EQ(d.call('t'), want);
    EXPECT_EQ(lock_process_counter(), 3);
}

TEST(Dbcall, FieldListFileSetsTheBufferLayout) {
    Db d;
    // The length is given because the text holds zero bytes. The empty name after ID ends the
    // list, so AGE is not part of it and the buffer is NAME (20 bytes) followed by ID (8 bytes),
    // 28 in all.
    tt::write_file(d.dir / "NAMES.TOL", std::string("NAME\0ID\0\0AGE\0", 13));
    ASSERT_EQ(d.call('o'), 0);
    std::vector<unsigned char> buf(28, 0);
    std::memcpy(buf.data(), "Alice", 5);
    std::memcpy(buf.data() + 20, "ALICE", 5);
    d.f->record = buf;
    ASSERT_EQ(d.call('w'), 0);
    // The record as stored: ID then NAME, AGE untouched.
    std::string stored = tt::read_file(d.dir / "NAMES");
    ASSERT_EQ(stored.size(), 40u);
    // Data starts at byte 2 of the stored record: ID at 2, NAME at 2 + 8 = 10.
    EXPECT_EQ(stored.substr(2, 5), "ALICE");
    EXPECT_EQ(stored.substr(10, 5), "Alice");
    // NAME is wiped and only the ID kept at its place in the list's layout, so the name found
    // afterwards must have come from the file.
    std::fill(buf.begin(), buf.end(), 0);
    std::memcpy(buf.data() + 20, "ALICE", 5);
    ASSERT_EQ(d.call('f'), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), 5), "Alice");
}

// A field list file whose first name is empty holds data all the same: its
// list of no fields makes the record buffer empty (nothing is moved). An
// empty file is no list: the dictionary's layout stays.
TEST(Dbcall, FieldListFileWithoutNames) {
    struct Case {
        std::string list;
        bool layout_set;
    };
    for (const Case& c : {Case{std::string("\0\0", 2), true}, {std::string("\0NAME\0", 6), true}, {"", false}}) {
        SCOPED_TRACE(c.list.size());
        Db d;
        tt::write_file(d.dir / "NAMES.TOL", c.list);
        ASSERT_EQ(d.call('o'), 0);
        // A list of no fields and no list at all both have a count of 0; only the pointer tells
        // them apart.
        EXPECT_EQ(d.f->db->fieldlist != nullptr, c.layout_set);
        EXPECT_EQ(d.f->db->nfieldlist, 0);
        d.set("ALICE", "Alice");
        ASSERT_EQ(d.call('w'), 0);
        const std::string stored = tt::read_file(d.dir / "NAMES");
        ASSERT_EQ(stored.size(), 40u);
        // With the empty list a record is still stored at its full 40 bytes, but nothing of the
        // buffer reaches it.
        EXPECT_EQ(stored.substr(2, 5), c.layout_set ? std::string(5, '\0') : "ALICE");
    }
}

TEST(Dbcall, FieldListFileTheEngineRefusesFailsTheOpen) {
    Db d;
    // The lock file is there so that the failed open has counts to give back.
    ax::make_lock(d.dir, {"NAMES"});
    tt::write_file(d.dir / "NAMES.TOL", std::string("NAME\0NOSUCH\0\0", 14));
    EXPECT_EQ(d.call('o'), kDbNoField);
    EXPECT_EQ(d.f->is_open, 0);
    EXPECT_EQ(d.f->db, nullptr);
    EXPECT_EQ(d.f->lock, nullptr);
    EXPECT_EQ(d.f->position, -1);
    EXPECT_EQ(dbfiles, nullptr);
    LockFileView v = ax::read_lock(d.dir);
    EXPECT_EQ(v.attach, 0);
    EXPECT_EQ(v.entries[0].open_count, 0);
}

TEST(Dbcall, FieldListNamesPastTheNinetyNinthAreIgnored) {
    Db d;
    std::string list;
    for (int i = 0; i < 99; ++i)
        list += std::string(i % 2 ? "ID" : "NAME") + '\0';
    list += std::string("NOSUCH") + '\0';   // the 100th: not read
    // Keeps the whole list below 511 bytes, so that the number of names is what cuts it. Had
    // NOSUCH been read, the open would fail with kDbNoField.
    ASSERT_LT(list.size(), 511u);
    tt::write_file(d.dir / "NAMES.TOL", list);
    EXPECT_EQ(d.call('o'), 0);
    EXPECT_EQ(d.f->db->nfieldlist, 99);
}

TEST(Dbcall, BufferSmallerThanTheLayoutIsNeverPassed) {
    Db d;
    ASSERT_EQ(d.call('o'), 0);
    // 10 bytes cover the 8 of ID and the first 2 of NAME, so the two x must land at the start of
    // NAME.
    std::vector<unsigned char> small(10, 'x');
    std::memcpy(small.data(), "ALICE\0\0\0", 8);
    d.f->record = small;
    ASSERT_EQ(d.call('w'), 0);
    std::string stored = tt::read_file(d.dir / "NAMES");
    ASSERT_EQ(stored.size(), 40u);
    EXPECT_EQ(stored.substr(2, 10), std::string("ALICE\0\0\0xx", 10));
    EXPECT_EQ(stored.substr(12), std::string(28, '\0'));   // beyond the buffer: zero
    // For reading, the record is cut at the buffer's end: 3 bytes of ALICE arrive and nothing is
    // written past them.
    std::vector<unsigned char> tiny(3, 0);
    std::memcpy(tiny.data(), "ALI", 3);
    d.f->record = tiny;
    d.f->position = 1;
    EXPECT_EQ(d.call('x'), 0);   // read, cut to 3 bytes
    EXPECT_EQ(std::string(reinterpret_cast<char*>(tiny.data()), 3), "ALI");
    // An empty buffer is allowed: the read succeeds and moves no data.
    d.f->record = {};
    EXPECT_EQ(d.call('x'), 0);
}

TEST(Dbcall, MemoryCheckFailureFailsTheOpen) {
    for (int k : {1, 7, 12}) {
        SCOPED_TRACE(k);
        Db d;
        ax::make_lock(d.dir, {"NAMES"});
        dbcall_fail_memory_check(k);
        EXPECT_EQ(d.call('o'), kDbNoDescMem);
        // The error record names the operation and the full path, as for a failure of the engine
        // itself.
        EXPECT_EQ(dberr.opno, kOpOpen);
        EXPECT_EQ(std::string(dberr.object), d.dir.path + "/NAMES");
        EXPECT_EQ(d.f->is_open, 0);
        EXPECT_EQ(dbfiles, nullptr);
        EXPECT_EQ(ax::read_lock(d.dir).entries[0].open_count, 0);
        // The forced failure is used up by one open, and that open left nothing behind that would
        // hinder this one.
        EXPECT_EQ(d.call('o'), 0);   // the next check passes
    }
}

TEST(Dbcall, FailedOpenLeavesTheFileClosed) {
    // The lock file lists NAMES but there is no such database, so the counts must be back at 0
    // after the open fails.
    Db d(false);
    ax::make_lock(d.dir, {"NAMES"});
    EXPECT_EQ(d.call('o'), kDbNoFile);
    EXPECT_EQ(d.f->is_open, 0);
    LockFileView v = ax::read_lock(d.dir);
    EXPECT_EQ(v.attach, 0);
    EXPECT_EQ(v.entries[0].open_count, 0);
}

}   // namespace
