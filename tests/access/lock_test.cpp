// The item locks in one process: offsets, the held table, the counter, the
// lock file's header and the cases that leave a directory unlocked.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "access/dbcall.h"
#include "access/lock.h"
#include "dos/dos.h"
#include "tests/access/fixture.h"
#include "tests/common/damaged_lock_files.h"

namespace {

// Whether some other open file holds a lock on the byte at off.
bool byte_locked(const tt::TempDir& dir, std::uint32_t off) {
    int fd = ::open((dir / kLockFileName).c_str(), O_RDWR);
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = off;
    fl.l_len = 1;
    EXPECT_EQ(::fcntl(fd, F_OFD_GETLK, &fl), 0);
    ::close(fd);
    return fl.l_type != F_UNLCK;
}

std::unique_ptr<ItemFile> item(const tt::TempDir& dir, const std::string& name) {
    return item_file_new(name, dir.path + "/");
}

TEST(LockLayout, ShiftAndItemOffsets) {
    struct Case {
        int n, shift;
    };
    for (Case c : {Case{0, 0}, {1, 1}, {2, 2}, {3, 2}, {4, 3}, {10, 4}, {16, 5}, {32767, 15}})
        EXPECT_EQ(lock_shift(c.n), c.shift) << c.n;
    struct Off {
        int n, k;
        std::int32_t p;
        std::uint32_t off;
    };
    for (Off o : {Off{3, 0, 5, 4 + 54 + 20},
                  {3, 2, 5, 4 + 54 + 22},
                  {3, 1, 0, 4 + 54 + 1},
                  {10, 9, 1, 4 + 180 + 25},
                  {1, 0, 0x7fffffff, 4 + 18 + 0xfffffffe}})
        EXPECT_EQ(lock_item_offset(o.n, lock_shift(o.n), o.k, o.p), o.off) << o.n << " " << o.k << " " << o.p;
    EXPECT_EQ(lock_entry_offset(2) + kLockEntOpenCount, 4u + 36 + 13);
    EXPECT_EQ(lock_entry_offset(2) + kLockEntExclusive, 4u + 36 + 14);
    EXPECT_EQ(lock_entry_offset(2) + kLockEntWrite, 4u + 36 + 15);
    EXPECT_EQ(lock_entry_offset(2) + kLockEntCounter, 4u + 36 + 16);
}

TEST(LockLayout, FileImageBytes) {
    std::string bytes, err;
    ASSERT_TRUE(lock_file_image({"NAMES", "tolnpath"}, bytes, err));
    std::string want("\x02\x00\x00\x00", 4);
    want += std::string("NAMES") + std::string(13, '\0');
    want += std::string("tolnpath") + std::string(10, '\0');
    EXPECT_EQ(bytes, want);
    for (const char* bad : {"", "ABCDEFGHIJKLM"})
        EXPECT_FALSE(lock_file_image({"A", bad}, bytes, err)) << bad;
    EXPECT_TRUE(lock_file_image({"ABCDEFGHIJKL"}, bytes, err));
    LockFileView v;
    EXPECT_FALSE(lock_file_decode(std::string("\x01\x00", 2), v, err));
    EXPECT_FALSE(lock_file_decode(std::string("\xff\xff\x00\x00", 4), v, err));
    ASSERT_TRUE(lock_file_decode(std::string("\x02\x00\x05\x00", 4) + "AB" + std::string(11, '\0') +
                                     std::string("\x03\x00\x00\x07\x00", 5),
                                 v, err));
    EXPECT_EQ(v.n, 2);
    EXPECT_EQ(v.attach, 5);
    ASSERT_EQ(v.entries.size(), 1u);
    EXPECT_EQ(v.entries[0].name, "AB");
    EXPECT_EQ(v.entries[0].open_count, 3);
    EXPECT_EQ(v.entries[0].counter, 7);
}

// The attach count as each attach and release leaves it: one up, then one
// down but never below 0 (a damaged negative count comes back to 0).
TEST(LockHeader, AttachCountOnAttachAndRelease) {
    struct Case {
        std::int16_t before;
        std::int16_t attached;    // after the attach
        std::int16_t meanwhile;   // written while attached (kept: no change)
        std::int16_t released;
    };
    const Case cases[] = {
        {0, 1, 1, 0}, {5, 6, 6, 5}, {-2, -1, -1, 0}, {-7, -6, -6, 0}, {0, 1, kLockLockedOut, 0}, {0, 1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.before) + " " + std::to_string(c.meanwhile));
        tt::TempDir dir;
        ax::make_lock(dir, {"A", "B"});
        ax::poke16(dir, kLockHdrAttach, c.before);
        const std::string before = tt::read_file(dir / kLockFileName);
        auto a = item(dir, "A");
        const LockEntry e = lock_find_entry(*a);
        ASSERT_EQ(e.k, 0);
        std::string now = tt::read_file(dir / kLockFileName);
        EXPECT_EQ(get_le16s(reinterpret_cast<const unsigned char*>(now.data()) + kLockHdrAttach), c.attached);
        EXPECT_EQ(now.substr(0, 2), before.substr(0, 2));
        EXPECT_EQ(now.substr(4), before.substr(4));
        ax::poke16(dir, kLockHdrAttach, c.meanwhile);
        lock_release(e.ctx);
        now = tt::read_file(dir / kLockFileName);
        EXPECT_EQ(get_le16s(reinterpret_cast<const unsigned char*>(now.data()) + kLockHdrAttach), c.released);
        EXPECT_EQ(now.substr(0, 2), before.substr(0, 2));
        EXPECT_EQ(now.substr(4), before.substr(4));
    }
}

TEST(ItemLocks, OffsetsOfTwoEntriesAndUnlockAllOfOne) {
    tt::TempDir dir;
    ax::make_lock(dir, {"A", "B", "C"});
    auto a = item(dir, "a"), c = item(dir, "C");
    ASSERT_EQ(lock_item(*a, 5), 0);
    ASSERT_EQ(lock_item(*c, 5), 0);
    LockContext* ctx = lock_attached(c->dir);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->shift, 2);
    ASSERT_EQ(ctx->held_count, 2);
    EXPECT_EQ(ctx->held[0], 4u + 54 + 20);
    EXPECT_EQ(ctx->held[1], 4u + 54 + 22);
    EXPECT_TRUE(byte_locked(dir, 78));
    EXPECT_TRUE(byte_locked(dir, 80));
    EXPECT_EQ(ax::read_lock(dir).attach, 1);
    EXPECT_EQ(unlock_all_items(*c), 2);
    EXPECT_EQ(ctx->held_count, 1);
    EXPECT_TRUE(byte_locked(dir, 78));
    EXPECT_FALSE(byte_locked(dir, 80));
    lock_release(ctx);
    EXPECT_EQ(lock_attached(c->dir), nullptr);
    EXPECT_FALSE(byte_locked(dir, 78));
    EXPECT_EQ(ax::read_lock(dir).attach, 0);
}

TEST(ItemLocks, SameRecordTwiceHoldsOneLock) {
    tt::TempDir dir;
    ax::make_lock(dir, {"A", "B", "C"});
    auto b = item(dir, "B");
    EXPECT_EQ(lock_item(*b, 9), 0);
    EXPECT_EQ(lock_item(*b, 9), 0);
    LockContext* ctx = lock_attached(b->dir);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->held_count, 1);
    const std::uint32_t off = lock_item_offset(3, 2, 1, 9);
    EXPECT_TRUE(byte_locked(dir, off));
    EXPECT_EQ(unlock_item(*b, 9), 0);
    EXPECT_EQ(ctx->held_count, 0);
    EXPECT_FALSE(byte_locked(dir, off));
    EXPECT_EQ(unlock_item(*b, 9), 0);   // not held: nothing to do
    lock_release(ctx);
}

TEST(ItemLocks, HeldTableOverflowsAtThreeTimesN) {
    tt::TempDir dir;
    ax::make_lock(dir, {"A", "B", "C"});
    auto a = item(dir, "A");
    for (int p = 1; p <= 9; ++p)
        EXPECT_EQ(lock_item(*a, p), 0) << p;
    EXPECT_EQ(lock_item(*a, 10), -1);
    EXPECT_EQ(lock_item(*a, 1), -1);   // even one already held, once full
    EXPECT_EQ(unlock_item(*a, 4), 0);
    EXPECT_EQ(lock_item(*a, 10), 0);
    LockContext* c = lock_attached(a->dir);
    ASSERT_NE(c, nullptr);
    std::vector<std::uint32_t> held(c->held.get(), c->held.get() + c->held_count);
    std::vector<std::uint32_t> want;
    for (int p : {1, 2, 3, 5, 6, 7, 8, 9, 10})
        want.push_back(lock_item_offset(3, 2, 0, p));
    EXPECT_EQ(held, want);
    lock_release(c);
}

TEST(ItemLocks, TicketFromTheCounter) {
    tt::TempDir dir;
    ax::make_lock(dir, {"A", "B"});
    ax::poke16(dir, lock_entry_offset(1) + kLockEntCounter, 7);
    auto b = item(dir, "b");
    EXPECT_EQ(dbcall('t', *b, 0), 7);
    EXPECT_EQ(ax::read_lock(dir).entries[1].counter, 8);
    EXPECT_EQ(ax::read_lock(dir).entries[0].counter, 0);
    ax::poke16(dir, lock_entry_offset(1) + kLockEntCounter, -5);
    EXPECT_EQ(dbcall('t', *b, 0), 5);   // the absolute value
    EXPECT_EQ(ax::read_lock(dir).entries[1].counter, -4);
    EXPECT_FALSE(byte_locked(dir, lock_entry_offset(1) + kLockEntWrite));
    lock_release(lock_attached(b->dir));
}

TEST(ItemLocks, OpenCountsAndRefusals) {
    tt::TempDir dir;
    ax::make_db(dir, "NAMES");
    ax::make_lock(dir, {"OTHER", "NAMES"});
    const std::uint32_t count_at = lock_entry_offset(1) + kLockEntOpenCount;
    auto f = item(dir, "NAMES");
    std::vector<unsigned char> buf(ax::kNamesData);
    f->record = buf;
    // A 256th shared open would wrap the count to 0.
    ax::poke8(dir, count_at, 255);
    EXPECT_EQ(dbcall('o', *f, kOpenShared), kDbcallInUse);
    EXPECT_EQ(f->is_open, 0);
    EXPECT_EQ(f->lock, nullptr);
    LockFileView v = ax::read_lock(dir);
    EXPECT_EQ(v.entries[1].open_count, 255);
    EXPECT_EQ(v.attach, 0);   // the refused open gave its attach back
    // Exclusive while others have it open shared.
    ax::poke8(dir, count_at, 1);
    EXPECT_EQ(dbcall('o', *f, kOpenExclusive), kDbcallInUse);
    EXPECT_EQ(ax::read_lock(dir).attach, 0);
    EXPECT_FALSE(byte_locked(dir, lock_entry_offset(1) + kLockEntExclusive));
    // Exclusive when nobody has it open: the exclusive byte stays locked.
    ax::poke8(dir, count_at, 0);
    EXPECT_EQ(dbcall('o', *f, kOpenExclusive), 0);
    EXPECT_NE(f->lock, nullptr);
    EXPECT_TRUE(byte_locked(dir, lock_entry_offset(1) + kLockEntExclusive));
    v = ax::read_lock(dir);
    EXPECT_EQ(v.attach, 1);
    EXPECT_EQ(v.entries[1].open_count, 0);
    EXPECT_EQ(dbcall('c', *f, 0), 0);
    EXPECT_FALSE(byte_locked(dir, lock_entry_offset(1) + kLockEntExclusive));
    EXPECT_EQ(ax::read_lock(dir).attach, 0);
    // Shared: counted, and a close that finds 0 leaves 0.
    EXPECT_EQ(dbcall('o', *f, kOpenShared), 0);
    EXPECT_EQ(ax::read_lock(dir).entries[1].open_count, 1);
    ax::poke8(dir, count_at, 0);
    EXPECT_EQ(dbcall('c', *f, 0), 0);
    v = ax::read_lock(dir);
    EXPECT_EQ(v.entries[1].open_count, 0);
    EXPECT_EQ(v.attach, 0);
    EXPECT_EQ(lock_attached(f->dir), nullptr);
}

TEST(ItemLocks, UpdateAndDeleteGiveTheItemLockBack) {
    tt::TempDir dir;
    ax::make_db(dir, "NAMES");
    ax::make_lock(dir, {"NAMES"});
    auto f = item(dir, "NAMES");
    std::vector<unsigned char> buf = ax::names_rec("A", "Ann");
    f->record = buf;
    ASSERT_EQ(dbcall('o', *f, 0), 0);
    ASSERT_EQ(dbcall('w', *f, 0), 0);
    ASSERT_EQ(dbcall('f', *f, kItemLockOnce), 0);
    const std::uint32_t off = lock_item_offset(1, 1, 0, 1);
    EXPECT_TRUE(byte_locked(dir, off));
    const auto anne = ax::names_rec("A", "Anne");
    std::copy(anne.begin(), anne.end(), buf.begin());
    EXPECT_EQ(dbcall('u', *f, 0), 0);
    EXPECT_FALSE(byte_locked(dir, off));
    EXPECT_EQ(dbcall('l', *f, kItemNoLock), 0);   // l: 0 counts as one attempt
    EXPECT_TRUE(byte_locked(dir, off));
    EXPECT_EQ(dbcall('n', *f, 0), 0);
    EXPECT_FALSE(byte_locked(dir, off));
    EXPECT_EQ(dbcall('l', *f, 0), 0);
    EXPECT_EQ(dbcall('d', *f, 0), 0);
    EXPECT_FALSE(byte_locked(dir, off));
    ASSERT_EQ(dbcall('l', *f, 0), 0);
    EXPECT_EQ(dbcall('k', *f, 0), 0);
    EXPECT_FALSE(byte_locked(dir, off));
    EXPECT_EQ(dbcall('c', *f, 0), 0);
}

// A second open in the process that holds the database open exclusively is
// refused like any other, and the exclusive open stays whole.
TEST(ItemLocks, ExclusiveOpenAndASecondOpenInTheSameProcess) {
    tt::TempDir dir;
    ax::make_db(dir, "NAMES");
    ax::make_lock(dir, {"NAMES"});
    const std::uint32_t excl = lock_entry_offset(0) + kLockEntExclusive;
    auto first = item(dir, "NAMES"), second = item(dir, "NAMES");
    std::vector<unsigned char> b1(ax::kNamesData), b2(ax::kNamesData);
    first->record = b1;
    second->record = b2;
    ASSERT_EQ(dbcall('o', *first, kOpenExclusive), 0);
    for (int arg : {kOpenShared, kOpenExclusive}) {
        SCOPED_TRACE(arg);
        EXPECT_EQ(dbcall('o', *second, arg), kDbcallInUse);
        EXPECT_EQ(second->is_open, 0);
        EXPECT_TRUE(byte_locked(dir, excl));
        LockFileView v = ax::read_lock(dir);
        EXPECT_EQ(v.attach, 1);
        EXPECT_EQ(v.entries[0].open_count, 0);
    }
    EXPECT_EQ(dbcall('c', *first, 0), 0);
    EXPECT_FALSE(byte_locked(dir, excl));
    EXPECT_EQ(dbcall('o', *second, kOpenShared), 0);
    EXPECT_EQ(dbcall('c', *second, 0), 0);
    EXPECT_EQ(ax::read_lock(dir).attach, 0);
}

// Lock files the layer does not use: the directory goes without locks, the
// file is left as it is, and t hands out the process counter.
TEST(ItemLocks, DirectoriesUsedWithoutLocks) {
    struct Case {
        const char* what;
        std::string bytes;   // lock file ("" none)
        bool no_sharing;
    };
    std::string listed, err;
    ASSERT_TRUE(lock_file_image({"NAMES"}, listed, err));
    std::string locked_out = listed;
    locked_out[2] = locked_out[3] = '\xff';
    // A damaged one past the header: locked out all the same.
    std::string locked_out_damaged = locked_out;
    locked_out_damaged[0] = locked_out_damaged[1] = '\xff';
    std::string other;
    ASSERT_TRUE(lock_file_image({"OTHER"}, other, err));
    const std::vector<Case> cases = {
        {"no lock file", "", false},
        {"attach count -1", locked_out, false},
        {"attach count -1, N negative", locked_out_damaged, false},
        {"not listed", other, false},
        {"no file sharing", listed, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tt::TempDir dir;
        ax::make_db(dir, "NAMES");
        if (!c.bytes.empty())
            tt::write_file(dir / kLockFileName, c.bytes);
        dos_set_sharing(!c.no_sharing);
        auto f = item(dir, "NAMES");
        std::vector<unsigned char> buf = ax::names_rec("A");
        f->record = buf;
        EXPECT_EQ(dbcall('o', *f, kOpenExclusive), 0);
        EXPECT_EQ(f->lock, nullptr);
        EXPECT_EQ(dbcall('w', *f, 0), 0);
        EXPECT_EQ(dbcall('f', *f, kItemLockOnce), 0);
        const std::uint16_t counter = lock_process_counter();
        EXPECT_EQ(dbcall('t', *f, 0), std::abs(static_cast<std::int16_t>(counter)));
        EXPECT_EQ(lock_process_counter(), static_cast<std::uint16_t>(counter + 1));
        EXPECT_EQ(dbcall('c', *f, 0), 0);
        EXPECT_EQ(lock_attached(f->dir), nullptr);
        if (!c.bytes.empty()) {
            EXPECT_EQ(tt::read_file(dir / kLockFileName), c.bytes);
        }
        dos_set_sharing(true);
    }
}

// A lock file that is there but cannot be read as one: every open of the
// directory's databases is refused with 98 and its reason, shared or
// exclusive, and nothing is written (the lock file, the database).
TEST(ItemLocks, DamagedLockFilesRefuseTheOpen) {
    for (const dl::DamagedLock& c : dl::damaged_lock_files({"NAMES", "OTHER"})) {
        SCOPED_TRACE(c.what);
        tt::TempDir dir;
        ax::make_db(dir, "NAMES");
        const std::string path = dir / kLockFileName;
        dl::put(c, path);
        const std::string before = dl::state(path);
        auto f = item(dir, "NAMES");
        std::vector<unsigned char> buf = ax::names_rec("A");
        f->record = buf;
        for (int arg : {kOpenShared, kOpenExclusive}) {
            EXPECT_EQ(dbcall('o', *f, arg), kDbcallLockUnusable);
            EXPECT_EQ(dbcall_last_status(), kDbcallLockUnusable);
            EXPECT_EQ(lock_unusable_reason(), c.why);
            EXPECT_EQ(f->is_open, 0);
            EXPECT_EQ(f->db, nullptr);
            EXPECT_EQ(f->lock, nullptr);
            EXPECT_EQ(lock_attached(f->dir), nullptr);
            EXPECT_EQ(dbcall('w', *f, 0), kDbcallNotOpen);
        }
        // The layer's other calls refuse too, should a file opened unlocked
        // meet the damaged lock file later.
        EXPECT_EQ(lock_write(*f), kLockUnusable);
        EXPECT_EQ(lock_item(*f, 1), -1);
        EXPECT_EQ(dl::state(path), before);
        EXPECT_EQ(tt::read_file(dir / "NAMES"), "");
        // Made again, the lock file serves.
        if (c.kind == dl::Kind::Directory)
            ::rmdir(path.c_str());
        else
            ::unlink(path.c_str());
        ax::make_lock(dir, {"NAMES", "OTHER"});
        ASSERT_EQ(dbcall('o', *f, kOpenShared), 0);
        EXPECT_NE(f->lock, nullptr);
        EXPECT_EQ(lock_unusable_reason(), "");
        EXPECT_EQ(dbcall('w', *f, 0), 0);
        EXPECT_EQ(dbcall('c', *f, 0), 0);
        // A file opened while there was no lock file meets the damaged one
        // at its next change: refused (99), nothing written.
        ::unlink(path.c_str());
        ASSERT_EQ(dbcall('o', *f, kOpenShared), 0);
        EXPECT_EQ(f->lock, nullptr);
        dl::put(c, path);
        const std::string data = tt::read_file(dir / "NAMES");
        buf = ax::names_rec("B");
        EXPECT_EQ(dbcall('w', *f, 0), kDbcallInUse);
        EXPECT_EQ(dbcall('t', *f, 0), kDbcallInUse);
        f->position = 1;
        EXPECT_EQ(dbcall('l', *f, 0), kDbcallInUse);
        EXPECT_EQ(tt::read_file(dir / "NAMES"), data);
        EXPECT_EQ(dbcall('c', *f, 0), 0);
    }
}

// The reasons come from the checks on the bytes alone, the same ones
// lock-status names.
TEST(LockLayout, DamageOfTheBytes) {
    std::string good, err;
    ASSERT_TRUE(lock_file_image({"NAMES", "OTHER"}, good, err));
    EXPECT_EQ(lock_file_damage(good), "");
    EXPECT_EQ(lock_file_damage(good + "trailing bytes"), "");
    std::string locked_out = good.substr(0, 2) + "\xff\xff";
    EXPECT_EQ(lock_file_damage(locked_out), "");   // nobody reads further
    for (const dl::DamagedLock& c : dl::damaged_lock_files({"NAMES", "OTHER"})) {
        if (c.kind != dl::Kind::Bytes)
            continue;
        SCOPED_TRACE(c.what);
        EXPECT_EQ(lock_file_damage(c.bytes), c.why);
    }
    // lock-init writes no file the layer would refuse.
    for (const char* bad : {"NA\x01ES", "A\x7f"})
        EXPECT_FALSE(lock_file_image({bad}, good, err)) << bad;
    EXPECT_EQ(err, "database name \"A\x7f\" holds a control character");
    EXPECT_TRUE(lock_file_image({"NAME \x80\xff"}, good, err));
    EXPECT_EQ(lock_file_damage(good), "");
}

// An open that found no lock entry looks for it again at each command: a
// lock file made meanwhile serves its item locks and write byte. Its close
// gives those back and its attach, but takes no open count: the open never
// added one (the count there is somebody else's).
TEST(ItemLocks, LockFileMadeAfterAnUnlockedOpen) {
    tt::TempDir dir;
    ax::make_db(dir, "NAMES");
    auto f = item(dir, "NAMES");
    std::vector<unsigned char> buf = ax::names_rec("A");
    f->record = buf;
    ASSERT_EQ(dbcall('o', *f, kOpenShared), 0);
    EXPECT_EQ(f->lock, nullptr);
    ax::make_lock(dir, {"NAMES"});
    ax::poke8(dir, lock_entry_offset(0) + kLockEntOpenCount, 1);   // somebody else's open
    const std::string before = tt::read_file(dir / kLockFileName);
    EXPECT_EQ(dbcall('w', *f, 0), 0);
    EXPECT_EQ(dbcall('f', *f, kItemLockOnce), 0);
    EXPECT_NE(lock_attached(f->dir), nullptr);
    EXPECT_TRUE(byte_locked(dir, lock_item_offset(1, 1, 0, 1)));
    LockFileView v = ax::read_lock(dir);
    EXPECT_EQ(v.attach, 1);
    EXPECT_EQ(v.entries[0].open_count, 1);
    EXPECT_EQ(dbcall('c', *f, 0), 0);
    EXPECT_FALSE(byte_locked(dir, lock_item_offset(1, 1, 0, 1)));
    EXPECT_EQ(lock_attached(f->dir), nullptr);
    EXPECT_EQ(tt::read_file(dir / kLockFileName), before);
    // The next open is recorded.
    ASSERT_EQ(dbcall('o', *f, kOpenShared), 0);
    EXPECT_NE(f->lock, nullptr);
    EXPECT_EQ(ax::read_lock(dir).entries[0].open_count, 2);
    EXPECT_EQ(dbcall('c', *f, 0), 0);
    EXPECT_EQ(tt::read_file(dir / kLockFileName), before);
}

// A database the lock file does not list, beside one that is open through
// it: its commands find no entry, and the other's context stays attached.
TEST(ItemLocks, UnlistedBesideAListedDatabase) {
    tt::TempDir dir;
    ax::make_db(dir, "NAMES");
    ax::make_db(dir, "OTHER");
    ax::make_lock(dir, {"NAMES"});
    auto listed = item(dir, "NAMES"), other = item(dir, "OTHER");
    std::vector<unsigned char> b1 = ax::names_rec("A"), b2 = ax::names_rec("B");
    listed->record = b1;
    other->record = b2;
    ASSERT_EQ(dbcall('o', *listed, kOpenShared), 0);
    ASSERT_EQ(dbcall('o', *other, kOpenShared), 0);
    EXPECT_EQ(other->lock, nullptr);
    EXPECT_EQ(lock_find_entry(*other).ctx, nullptr);
    ASSERT_EQ(dbcall('w', *other, 0), 0);
    EXPECT_EQ(dbcall('f', *other, kItemLockOnce), 0);
    EXPECT_EQ(lock_find_entry(*other).ctx, nullptr);
    EXPECT_EQ(listed->lock->held_count, 0);
    EXPECT_EQ(dbcall('w', *listed, 0), 0);
    EXPECT_EQ(lock_find_entry(*listed).ctx, listed->lock);
    EXPECT_EQ(lock_attached(listed->dir), listed->lock);
    EXPECT_EQ(ax::read_lock(dir).attach, 1);
    EXPECT_EQ(dbcall('c', *other, 0), 0);
    EXPECT_EQ(ax::read_lock(dir).attach, 1);
    EXPECT_EQ(ax::read_lock(dir).entries[0].open_count, 1);
    EXPECT_EQ(dbcall('c', *listed, 0), 0);
    EXPECT_EQ(ax::read_lock(dir).attach, 0);
    EXPECT_EQ(ax::read_lock(dir).entries[0].open_count, 0);
}

// A wait that no other process can end (the write byte held through
// another handle of this same process: the directory spelt another way)
// gives 99 at once, and the engine is not called.
TEST(ItemLocks, WriteByteThatCanNeverBeHadGives99) {
    tt::TempDir dir;
    ax::make_db(dir, "NAMES");
    ax::make_lock(dir, {"NAMES"});
    auto holder = item_file_new("NAMES", dir.path + "/./");
    ASSERT_EQ(lock_write(*holder), 0);
    LockContext* held_by = lock_attached(holder->dir);
    ASSERT_NE(held_by, nullptr);
    auto f = item(dir, "NAMES");
    std::vector<unsigned char> buf = ax::names_rec("A");
    f->record = buf;
    ASSERT_EQ(dbcall('o', *f, kOpenShared), 0);
    ASSERT_NE(f->lock, held_by);
    for (char c : std::string("wudt")) {
        SCOPED_TRACE(std::string(1, c));
        f->position = 1;
        EXPECT_EQ(dbcall(c, *f, 0), kDbcallInUse);
        EXPECT_EQ(dbcall_last_status(), kDbcallInUse);
    }
    EXPECT_EQ(tt::read_file(dir / "NAMES"), "");
    EXPECT_EQ(ax::read_lock(dir).entries[0].counter, 0);
    EXPECT_EQ(unlock_write(*holder), 0);
    EXPECT_EQ(dbcall('w', *f, 0), 0);
    EXPECT_EQ(dbcall('c', *f, 0), 0);
    lock_release(held_by);
    EXPECT_EQ(ax::read_lock(dir).attach, 0);
}

TEST(ItemLocks, LongDirectoryPrefixIsLocked) {
    tt::TempDir dir;
    std::string sub = dir.path;
    while (sub.size() <= 100) {
        sub += "/a-rather-long-directory-name";
        tt::make_dir(sub);
    }
    schema::Dict d;
    std::string err;
    ASSERT_TRUE(schema::parse(ax::kNames, d, err));
    ASSERT_TRUE(schema::create_files(sub + "/NAMES", d, err)) << err;
    std::string bytes;
    ASSERT_TRUE(lock_file_image({"NAMES"}, bytes, err));
    tt::write_file(sub + "/" + kLockFileName, bytes);
    auto f = item_file_new("NAMES", sub + "/");
    ASSERT_GT(f->dir.size(), 68u);
    std::vector<unsigned char> buf(ax::kNamesData);
    f->record = buf;
    ASSERT_EQ(dbcall('o', *f, kOpenShared), 0);
    EXPECT_NE(f->lock, nullptr);
    LockFileView v;
    ASSERT_TRUE(lock_file_decode(tt::read_file(sub + "/" + kLockFileName), v, err));
    EXPECT_EQ(v.attach, 1);
    EXPECT_EQ(v.entries[0].open_count, 1);
    EXPECT_EQ(dbcall('c', *f, 0), 0);
    ASSERT_TRUE(lock_file_decode(tt::read_file(sub + "/" + kLockFileName), v, err));
    EXPECT_EQ(v.attach, 0);
    EXPECT_EQ(v.entries[0].open_count, 0);
}

TEST(ItemLocks, ContextsOfTwoDirectoriesKeepTheirOwnHeldTables) {
    tt::TempDir d1, d2;
    ax::make_lock(d1, {"A"});
    ax::make_lock(d2, {"A"});
    auto a1 = item(d1, "A"), a2 = item(d2, "A");
    ASSERT_EQ(lock_item(*a1, 1), 0);
    LockContext* c1 = lock_attached(a1->dir);
    ASSERT_EQ(lock_item(*a2, 2), 0);
    LockContext* c2 = lock_attached(a2->dir);
    ASSERT_NE(c1, c2);
    ASSERT_EQ(lock_item(*a1, 3), 0);
    EXPECT_EQ(lock_find_entry(*a1).ctx, c1);
    EXPECT_EQ(c1->held_count, 2);
    EXPECT_EQ(c2->held_count, 1);
    lock_release(c1);
    lock_release(c2);
    EXPECT_EQ(ax::read_lock(d1).attach, 0);
    EXPECT_EQ(ax::read_lock(d2).attach, 0);
}

// The lock calls of each command, which the benchmarks count too: on a
// listed database the ones it needs (the first t, before the open, also
// attaches the lock file: its header locked and unlocked, and its attach
// slot taken; an open takes an open slot, a close gives it back, and the
// last close gives up the attach slot too; an item held already is not
// locked again); without a lock file none; on a database
// the lock file does not list, each look for its entry attaches the file
// and gives it up again (4 calls), and t looks three times.
TEST(ItemLocks, LockCallsOfEachCommand) {
    enum Dir { kListed, kNoLockFile, kUnlisted };
    struct Step {
        char command;
        int arg;
        long calls[3];   // by Dir
    };
    const Step steps[] = {
        {'t', 0, {5, 0, 12}},
        {'o', kOpenShared, {5, 0, 4}},
        {'w', 0, {2, 0, 4}},
        {'f', kItemNoLock, {0, 0, 0}},
        {'f', kItemLockOnce, {1, 0, 4}},
        {'f', kItemLockRetry, {0, 0, 4}},
        {'u', 0, {3, 0, 4}},
        {'l', kItemLockRetry, {1, 0, 4}},
        {'n', 0, {1, 0, 4}},
        {'l', 0, {1, 0, 4}},
        {'k', 0, {1, 0, 4}},
        {'p', kItemLockOnce, {1, 0, 4}},
        {'d', 0, {3, 0, 4}},
        {'t', 0, {2, 0, 12}},
        {'z', 0, {0, 0, 0}},
        {'y', 0, {0, 0, 0}},
        {'c', 0, {6, 0, 4}},
        {'o', kOpenExclusive, {7, 0, 4}},
        {'c', 0, {7, 0, 4}},
    };
    for (Dir d : {kListed, kNoLockFile, kUnlisted}) {
        SCOPED_TRACE(d);
        tt::TempDir dir;
        ax::make_db(dir, "NAMES");
        if (d == kListed)
            ax::make_lock(dir, {"NAMES", "OTHER"});
        if (d == kUnlisted)
            ax::make_lock(dir, {"OTHER"});
        auto f = item(dir, "NAMES");
        std::vector<unsigned char> buf = ax::names_rec("A", "Ann");
        f->record = buf;
        for (const Step& s : steps) {
            SCOPED_TRACE(std::string(1, s.command) + " " + std::to_string(s.arg));
            dos_io_reset_counts();
            dbcall(s.command, *f, s.arg);
            EXPECT_EQ(static_cast<long>(dos_io_counts().locks), s.calls[d]);
        }
    }
}

// The live slots lie beyond every item lock byte of the largest lock file
// and every byte a 32-bit DOS lock reaches.
TEST(LiveSlots, Layout) {
    EXPECT_EQ(lock_attach_slot(0), std::uint64_t{1} << 32);
    EXPECT_EQ(lock_attach_slot(65535), (std::uint64_t{1} << 32) + 65535);
    EXPECT_EQ(lock_open_slot(0, 0), (std::uint64_t{1} << 32) + 65536);
    EXPECT_EQ(lock_open_slot(2, 5), (std::uint64_t{1} << 32) + 65536 + 512 + 5);
    EXPECT_EQ(lock_live_end(3), lock_open_slot(3, 0));
    const std::uint64_t last_item = lock_item_offset(32767, lock_shift(32767), 32766, 0x7fffffff);
    EXPECT_LT(last_item, kLockLiveBase);
}

// Each recorded open holds an open slot of its entry until its close; two
// ItemFiles of one database in one process share the context's handle and
// hold two slots; the last close gives up the attach slot too. Under classic
// locks as well, where the process's own slots are no conflict to its tests.
TEST(LiveSlots, EachOpenHoldsASlotUntilItsClose) {
    for (bool ofd : {true, false}) {
        SCOPED_TRACE(ofd ? "OFD locks" : "classic locks");
        dos_set_ofd_locks(ofd);
        tt::TempDir dir;
        ax::make_db(dir, "NAMES");
        ax::make_lock(dir, {"OTHER", "NAMES"});
        ax::LockHolder other(dir);
        // What another open file's test sees (a classic test never sees its
        // own process's locks).
        const auto others_hold = [&](std::uint64_t off, std::uint64_t len, long want) {
            if (ofd) {
                EXPECT_EQ(other.held(off, len), want);
            }
        };
        auto a = item(dir, "NAMES"), b = item(dir, "NAMES");
        ASSERT_EQ(dbcall('o', *a, kOpenShared), 0);
        ASSERT_EQ(dbcall('o', *b, kOpenShared), 0);
        LockContext* c = a->lock;
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(b->lock, c);
        EXPECT_GE(c->attach_slot, 0);
        ASSERT_EQ(c->open_slots.size(), 2u);
        EXPECT_EQ(c->open_slots[0].first, 1);
        EXPECT_EQ(c->open_slots[1].first, 1);
        EXPECT_NE(c->open_slots[0].second, c->open_slots[1].second);
        EXPECT_EQ(lock_live_openers(*c, 1), 2);
        EXPECT_EQ(lock_live_openers(*c, 0), 0);
        others_hold(lock_open_slot(1, 0), kLockOpenSlots, 2);
        others_hold(lock_attach_slot(0), kLockAttachSlots, 1);
        EXPECT_EQ(ax::read_lock(dir).entries[1].open_count, 2);
        EXPECT_EQ(dbcall('c', *a, 0), 0);
        EXPECT_EQ(c->open_slots.size(), 1u);
        EXPECT_EQ(lock_live_openers(*c, 1), 1);
        others_hold(lock_open_slot(1, 0), kLockOpenSlots, 1);
        EXPECT_EQ(dbcall('c', *b, 0), 0);
        EXPECT_EQ(lock_attached(dir.path + "/"), nullptr);
        others_hold(kLockLiveBase, lock_live_end(2) - kLockLiveBase, 0);
        // An exclusive open holds one too; refused, it gives it back.
        ASSERT_EQ(dbcall('o', *a, kOpenExclusive), 0);
        others_hold(lock_open_slot(1, 0), kLockOpenSlots, 1);
        EXPECT_EQ(dbcall('o', *b, kOpenExclusive), kDbcallInUse);
        EXPECT_EQ(a->lock->open_slots.size(), 1u);
        EXPECT_EQ(dbcall('c', *a, 0), 0);
        ax::poke8(dir, lock_entry_offset(1) + kLockEntOpenCount, 1);
        EXPECT_EQ(dbcall('o', *a, kOpenExclusive), kDbcallInUse);
        others_hold(kLockLiveBase, lock_live_end(2) - kLockLiveBase, 0);
        dos_set_ofd_locks(true);
    }
}

// Slots that others hold are passed over, from the process's own on; with
// every slot of the entry held the open goes on without one.
TEST(LiveSlots, HeldSlotsArePassedOverAndAFullTableOpensWithout) {
    tt::TempDir dir;
    ax::make_db(dir, "NAMES");
    ax::make_lock(dir, {"NAMES"});
    const int own = dos_process_id() % kLockOpenSlots;
    {
        ax::LockHolder other(dir);
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(other.hold(lock_open_slot(0, (own + i) % kLockOpenSlots)));
        auto f = item(dir, "NAMES");
        ASSERT_EQ(dbcall('o', *f, kOpenShared), 0);
        ASSERT_EQ(f->lock->open_slots.size(), 1u);
        EXPECT_EQ(f->lock->open_slots[0].second, (own + 3) % kLockOpenSlots);
        EXPECT_EQ(lock_live_openers(*f->lock, 0), 4);
        EXPECT_EQ(dbcall('c', *f, 0), 0);
    }
    ax::LockHolder other(dir);
    ASSERT_TRUE(other.hold(lock_open_slot(0, 0), kLockOpenSlots));
    auto f = item(dir, "NAMES");
    ASSERT_EQ(dbcall('o', *f, kOpenShared), 0);
    EXPECT_TRUE(f->lock->open_slots.empty());
    EXPECT_EQ(lock_live_openers(*f->lock, 0), kLockOpenSlots);
    EXPECT_EQ(ax::read_lock(dir).entries[0].open_count, 1);
    EXPECT_EQ(dbcall('c', *f, 0), 0);
    EXPECT_EQ(ax::read_lock(dir).entries[0].open_count, 0);
}

// The count of held slots: every holder's bytes within the range asked,
// found whatever order the host names the holders in; one host call when
// none is held.
TEST(LiveSlots, CountOfHeldSlots) {
    struct Held {
        int holder;   // 0 or 1: two open files
        int slot;     // of entry 1, or beyond it (256 and up: entry 2)
        int len;
    };
    struct Case {
        const char* what;
        std::vector<Held> held;
        long count;
    };
    const Case cases[] = {
        {"none", {}, 0},
        {"one", {{0, 5, 1}}, 1},
        {"both ends", {{0, 0, 1}, {1, 255, 1}}, 2},
        {"scattered, two holders", {{0, 3, 1}, {1, 7, 1}, {0, 200, 3}, {1, 100, 1}}, 6},
        {"adjacent ones merged", {{0, 10, 1}, {0, 11, 1}, {0, 12, 1}}, 3},
        {"reaching into the next entry", {{1, 250, 20}}, 6},
        {"the next entry only", {{0, 256, 4}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tt::TempDir dir;
        ax::make_lock(dir, {"A", "B", "C"});
        ax::LockHolder h0(dir), h1(dir), asker(dir);
        for (const Held& h : c.held)
            ASSERT_TRUE((h.holder == 0 ? h0 : h1).hold(lock_open_slot(1, 0) + h.slot, h.len));
        dos_io_reset_counts();
        EXPECT_EQ(asker.held(lock_open_slot(1, 0), kLockOpenSlots), c.count);
        if (c.count == 0) {
            EXPECT_EQ(dos_io_counts().locks, 1u);
        }
    }
}

}   // namespace

// A share that dropped this client's locks (a PC cut off the network past
// the server's lease) fails every read of the lock file through it: the
// release of the write byte asks the lock file once on a network file
// system, gives the byte back all the same, and reports the loss; on a
// local one it asks nothing.
TEST(WriteByte, ALossWhileHeldIsReportedAtTheRelease) {
    for (bool network : {true, false}) {
        SCOPED_TRACE(network ? "network" : "local");
        dos_pretend_network(network);
        tt::TempDir dir;
        ax::make_db(dir, "NAMES");
        ax::make_lock(dir, {"NAMES"});
        auto f = item(dir, "NAMES");
        ASSERT_EQ(dbcall('o', *f, kOpenShared), 0);
        const std::uint64_t write_byte = lock_entry_offset(0) + kLockEntWrite;
        for (bool lost : {false, true}) {
            SCOPED_TRACE(lost ? "lost" : "kept");
            ASSERT_EQ(dbcall_hold_write(*f), kDbcallDone);
            EXPECT_TRUE(lock_write_kept(*f));
            dos_io_reset_counts();
            if (lost)
                dos_fail_read_at(1);
            EXPECT_EQ(lock_write_kept(*f), !(lost && network));
            EXPECT_EQ(dos_io_counts().reads, network ? 1u : 0u);
            if (lost)
                dos_fail_read_at(1);
            EXPECT_EQ(dbcall_release_write(*f), lost && network ? kDbcallInUse : kDbcallDone);
            dos_fail_read_at(0);
            ax::LockHolder other(dir);
            EXPECT_TRUE(other.hold(write_byte)) << "the byte was not given back";
        }
        EXPECT_EQ(dbcall('c', *f, 0), 0);
        dos_pretend_network(false);
    }
}
