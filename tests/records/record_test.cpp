// Records: positions, counts, raw transfers, dgetrec and the caller's record.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "dos/dos.h"
#include "tests/records/fixture.h"

namespace {

// Builds the schema for the tests that differ only in record length, flags, organisation and table
// size. Data starts at byte 4, so the caller's record is reclen - 4 bytes: 16 for a reclen of 20.
// The key line is added for "hashed" alone, and nrecs matters there because it fixes the number of
// slots.
std::string schema_text(int reclen, int flags, const char* org = "sequential", int nrecs = 0) {
    return "reclen " + std::to_string(reclen) + "\ndataoff 4\nflags " + std::to_string(flags) + "\norg " + org +
           "\nnrecs " + std::to_string(nrecs) + "\nfield A type=text length=8\nfield B type=int length=2\n" +
           (std::string(org) == "hashed" ? "key 0 A\n" : "");
}

// Opens a database over exact file contents for one test and closes it at scope exit. The data
// must be written before dopen. The destructor body closes the handle before the members are
// destroyed, so the directory object outlives the open file. A constructor cannot use ASSERT_NE,
// so a failed open is only recorded here and each test asserts on db before using it.
struct Db {
    tt::TempDir dir;
    std::string path;
    DbFile* db = nullptr;
    Db(const std::string& text, const std::string& data, const char* mode = "u") {
        path = fx::make(dir, "DB", text);
        tt::write_file(path, data);
        db = dopen(path.c_str(), mode);
        EXPECT_NE(db, nullptr) << fx::err();
    }
    ~Db() {
        if (db != nullptr)
            dclose(db);
    }
};

// Flag 1 reserves record 0, which shifts every position by one record: number 3 is at (3 - 1) *
// 100 = 200 without the flag and at 3 * 100 = 300 with it. Reading is bounded by the 500-byte
// file, while writing at its end is allowed. A hashed file is bounded by its 50 slots in both
// directions, whatever its length.
TEST(Records, Positions) {
    struct Case {
        int flags;
        const char* org;
        std::int32_t n;
        bool reading;
        std::int64_t pos;
    } cases[] = {
        {0, "sequential", 1, true, 0},    {0, "sequential", 3, true, 200}, {1, "sequential", 3, false, 300},
        {1, "sequential", 0, true, 0},    {0, "sequential", 0, false, -1}, {0, "sequential", -2, false, -1},
        {1, "sequential", -1, false, -1}, {0, "sequential", 6, true, -1},   // at the end of the file
        {0, "sequential", 6, false, 500}, {0, "hashed", 50, false, 4900},  {0, "hashed", 51, false, -1},
        {0, "hashed", 51, true, -1},      {1, "hashed", 50, false, 5000},
    };
    for (const Case& c : cases) {
        Db t(schema_text(100, c.flags, c.org, 50), std::string(500, '\0'));
        ASSERT_NE(t.db, nullptr);
        EXPECT_EQ(dseek(t.db, c.n, c.reading), c.pos) << c.flags << " " << c.org << " " << c.n;
    }
}

// A partial last record counts as one, and a reserved record 0 is then taken off without going
// below zero: 301 bytes round up to 4 records, less 1 gives 3, while 50 bytes give 1 - 1 = 0. A
// hashed file reports its slot count even when empty.
TEST(Records, Count) {
    struct Case {
        int flags;
        const char* org;
        std::size_t size;
        std::int32_t count;
    } cases[] = {
        {0, "sequential", 0, 0},   {0, "sequential", 250, 3}, {0, "sequential", 300, 3},
        {1, "sequential", 300, 2}, {1, "sequential", 0, 0},   {1, "sequential", 50, 0},
        {1, "indexed", 301, 3},    {0, "hashed", 0, 50},      {0, "hashed", 9000, 50},
    };
    for (const Case& c : cases) {
        Db t(schema_text(100, c.flags, c.org, 50), std::string(c.size, 'a'), "r");
        ASSERT_NE(t.db, nullptr);
        EXPECT_EQ(dnrec(t.db), c.count) << c.flags << " " << c.org << " " << c.size;
        // dnrec also leaves its result in the handle, so the two must agree.
        EXPECT_EQ(t.db->nrecs, c.count);
    }
}

// Only status 'a' makes a record readable. Any other status byte gives 1016/16 with the record
// number in dberr.value, whereas a number outside the file gives 1017/4 with value 0. On success
// dgetrec returns the record number, which is why failure is -1 and not 0.
TEST(Records, GetRecord) {
    const std::string data = fx::rec(20, 4, 'a', "ALPHA") + fx::rec(20, 4, 'd') + fx::rec(20, 4, '\0') +
                             fx::rec(20, 4, 'x', "ODD") + fx::rec(20, 4, 'a', "LAST");
    Db t(schema_text(20, 0), data, "r");
    ASSERT_NE(t.db, nullptr);
    char user[16];
    std::memset(user, '#', sizeof user);
    EXPECT_EQ(dgetrec(user, 1, t.db), 1);
    EXPECT_EQ(std::string(user, 16), std::string("ALPHA") + std::string(11, '\0'));
    EXPECT_EQ(t.db->current, 1);
    EXPECT_EQ(t.db->valid, 1);
    EXPECT_EQ(fx::err(), "none");
    EXPECT_EQ(dgetrec(user, 5, t.db), 5);

    struct Case {
        std::int32_t n;
        const char* err;
        std::int32_t value;
    } cases[] = {
        {2, "1016/16", 2}, {3, "1016/16", 3}, {4, "1016/16", 4}, {6, "1017/4", 0}, {0, "1017/4", 0}, {-1, "1017/4", 0},
    };
    for (const Case& c : cases) {
        std::memset(user, '#', sizeof user);
        t.db->current = 5;
        EXPECT_EQ(dgetrec(user, c.n, t.db), -1) << c.n;
        EXPECT_EQ(dberr.value, c.value) << c.n;
        EXPECT_EQ(fx::err(), c.err) << c.n;
        EXPECT_EQ(t.db->valid, 0);
        EXPECT_EQ(t.db->current, 5);                              // a failed read does not move the position
        EXPECT_EQ(std::string(user, 16), std::string(16, '#'));   // nor touch the caller's record
    }
}

TEST(Records, ReservedRecordZero) {
    const std::string data = fx::rec(20, 4, 'a', "ANCHOR") + fx::rec(20, 4, 'a', "ONE");
    Db t(schema_text(20, 1), data, "r");
    ASSERT_NE(t.db, nullptr);
    char user[16] = {};
    EXPECT_EQ(dgetrec(user, 1, t.db), 1);
    EXPECT_STREQ(user, "ONE");
    EXPECT_EQ(dgetrec(user, 0, t.db), 0);   // readable by number, as the free-record code needs
    EXPECT_STREQ(user, "ANCHOR");
    // Two records in the file are numbers 0 and 1, so number 2 starts at byte 40, exactly the end.
    EXPECT_EQ(dgetrec(user, 2, t.db), -1);
    EXPECT_EQ(fx::err(), "1017/4");
}

TEST(Records, ShortAndFailedReads) {
    // The file is 30 bytes long: record 2 starts at byte 20, inside the file, so it passes the
    // range check and the read itself comes up 10 bytes short.
    Db t(schema_text(20, 0), fx::rec(20, 4, 'a', "FULL") + fx::rec(20, 4, 'a', "HALF").substr(0, 10));
    ASSERT_NE(t.db, nullptr);
    char user[16];
    EXPECT_EQ(dgetrec(user, 2, t.db), -1);   // a partial last record
    EXPECT_EQ(fx::err_object(), t.path.substr(0, 40));
    // A short read carries no system error, so the value is 0. The forced failure below reports
    // the same 1018/4 but with EIO, and the value is what tells them apart.
    EXPECT_EQ(dberr.value, 0);
    EXPECT_EQ(fx::err(), "1018/4");
    // The 10 bytes that did arrive must not stay behind in the record buffer.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(t.db->recbuf.get()), 20), std::string(20, '\0'));

    dos_fail_read_at(1);
    // drdrec signals failure with 0, unlike dgetrec with its -1.
    EXPECT_EQ(drdrec(t.db, 1), 0);
    dos_fail_read_at(0);
    EXPECT_EQ(dberr.value, EIO);
    EXPECT_EQ(fx::err(), "1018/4");
    EXPECT_EQ(t.db->recbuf[0], 0);

    Db w(schema_text(20, 0), "", "a");
    ASSERT_NE(w.db, nullptr);
    // The file is empty, so record 1 is also out of range. Getting 1010/0 and not 1017/4 shows
    // that the open mode is checked first.
    EXPECT_EQ(dgetrec(user, 1, w.db), -1);
    EXPECT_EQ(fx::err(), "1010/0");
}

TEST(Records, Writes) {
    Db t(schema_text(20, 0), fx::rec(20, 4, 'a', "ONE"));
    ASSERT_NE(t.db, nullptr);
    std::memcpy(t.db->recbuf.get(), fx::rec(20, 4, 'a', "THREE").data(), 20);
    // Record 3 goes to byte 40 of a 20-byte file. The gap reads back as zeros, and record 2 is
    // counted although it has no 'a' status.
    EXPECT_EQ(dwrrec(t.db, 3), 1);   // past the end: the file grows
    EXPECT_EQ(tt::read_file(t.path), fx::rec(20, 4, 'a', "ONE") + std::string(20, '\0') + fx::rec(20, 4, 'a', "THREE"));
    EXPECT_EQ(dnrec(t.db), 3);

    EXPECT_EQ(dwrrec(t.db, 0), 0);
    EXPECT_EQ(fx::err(), "1017/4");
    EXPECT_EQ(t.db->recbuf[0], 0);   // cleared

    // The refused write cleared the buffer, so it has to be filled again before the next attempt.
    std::memcpy(t.db->recbuf.get(), fx::rec(20, 4, 'a', "NEW").data(), 20);
    dos_fail_write_at(1);
    EXPECT_EQ(dwrrec(t.db, 1), 0);
    dos_fail_write_at(0);
    EXPECT_EQ(dberr.value, EIO);
    EXPECT_EQ(fx::err_object(), t.path.substr(0, 40));
    EXPECT_EQ(fx::err(), "1018/22");
    // The failed write must leave the old record intact on disk.
    EXPECT_EQ(tt::read_file(t.path).substr(0, 20), fx::rec(20, 4, 'a', "ONE"));
}

TEST(Records, HashedSlots) {
    Db t(schema_text(16, 0, "hashed", 50), std::string(16 * 60, '\0'));
    ASSERT_NE(t.db, nullptr);
    EXPECT_EQ(t.db->plimit, 26);
    EXPECT_EQ(drdrec(t.db, 51), 0);   // beyond the table, though the file is longer
    EXPECT_EQ(fx::err(), "1017/4");
    EXPECT_EQ(dwrrec(t.db, 51), 0);
    EXPECT_EQ(fx::err(), "1017/4");

    Db s(schema_text(16, 0, "hashed", 50), std::string(16 * 10, '\0'));
    ASSERT_NE(s.db, nullptr);
    s.db->recbuf[0] = 'a';
    EXPECT_EQ(dwrrec(s.db, 40), 1);   // slot 40 of a file of 10 slots
    // Slot 40 ends at byte 640, so the file grows only that far and not to the full 50 slots, yet
    // the count stays 50.
    EXPECT_EQ(tt::read_file(s.path).size(), 16u * 40);
    EXPECT_EQ(dnrec(s.db), 50);
}

// One read call per record in pread mode; through a mapping, none, and a
// size query for the read past the end the mapping cannot answer.
TEST(Records, OneSystemCallPerTransfer) {
    Db t(schema_text(20, 0), fx::rec(20, 4, 'a', "ONE") + fx::rec(20, 4, 'a', "TWO"));
    ASSERT_NE(t.db, nullptr);
    char user[16];
    // Drops the calls made while opening, so that only the three transfers below are counted.
    dos_io_reset_counts();
    EXPECT_EQ(dgetrec(user, 2, t.db), 2);
    EXPECT_EQ(dgetrec(user, 3, t.db), -1);
    // The failed read of record 3 left the buffer cleared, so this overwrites "TWO" and its status
    // with zeros. That is why the record really changes.
    EXPECT_EQ(dwrrec(t.db, 2), 1);
    DosIoCounts n = dos_io_counts();
    // The rewrite changes more than one word (the status and the text):
    // a write call in either mode, which through a mapping compares the
    // record with what it was first.
    EXPECT_EQ(n.writes, 1u);
    EXPECT_EQ(n.stored, 0u);
    if (tt::pread_mode()) {
        // The read past the end costs a read call of its own here, which makes 2 reads and 1
        // write.
        EXPECT_EQ(n.reads, 2u);
        EXPECT_EQ(n.mapped, 0u);
        // coherent: and the one look at the file system that chose the mode
        EXPECT_EQ(n.host(), tt::coherent_mode() ? 4u : 3u);
    } else {
        EXPECT_EQ(n.reads, 0u);
        EXPECT_EQ(n.mapped, 3u);
    }
}

TEST(CallerRecord, WithAndWithoutFieldList) {
    const std::string text =
        "reclen 24\ndataoff 4\n"
        "field C type=char length=1\nfield T type=text length=9\nfield I type=int length=2 offset=12\n"
        "field R type=text length=6\n";
    // The explicit length of 20 is needed because the text contains zero bytes, at which a plain C
    // string would stop.
    std::string data = fx::rec(24, 4, 'a', std::string("cTEXT\0\0\0\0\0\0\0\x34\x12RRRRRR", 20));
    data[1] = 'P';   // the record prefix is not part of the caller's record
    Db t(text, data);
    ASSERT_NE(t.db, nullptr);

    char whole[20];
    EXPECT_EQ(dgetrec(whole, 1, t.db), 1);
    EXPECT_EQ(std::string(whole, 20), data.substr(4));

    const char* names[] = {"I", "C", nullptr};
    ASSERT_EQ(dblist(names, t.db), 3);
    char user[8];
    std::memset(user, '#', sizeof user);
    EXPECT_EQ(dgetrec(user, 1, t.db), 1);
    // The literal is split because 'c' is a hex digit and would otherwise be taken into the \x12
    // escape.
    EXPECT_EQ(std::string(user, 8), std::string("\x34\x12"
                                                "c#####",
                                                8));   // only the two listed fields

    // Into the record buffer: the listed fields only.
    std::memset(t.db->recbuf.get(), '.', 24);
    const char in[3] = {'\x78', '\x56', 'z'};
    dmove(t.db, static_cast<const void*>(in));
    std::string rec(reinterpret_cast<char*>(t.db->recbuf.get()), 24);
    EXPECT_EQ(rec, "....z" + std::string(11, '.') + "\x78\x56" + std::string(6, '.'));

    // Without a list: the whole data area both ways.
    t.db->fieldlist.reset();
    // The list and its count describe one thing and are cleared together.
    t.db->nfieldlist = 0;
    const std::string area(20, 'q');
    dmove(t.db, static_cast<const void*>(area.data()));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(t.db->recbuf.get()), 24), "...." + area);
}

}   // namespace
