// Fixtures of the access layer tests: a small indexed database, lock files
// written and read as bytes.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "access/lock.h"
#include "dos/le.h"
#include "tests/common/testutil.h"
#include "tests/dump_load_check/files.h"

namespace ax {

// 40-byte records, data from byte 2: ID 0..7, NAME 8..27, AGE 28..29.
constexpr char kNames[] =
    "reclen 40\ndataoff 2\norg indexed\n"
    "field ID type=text length=8\nfield NAME type=text length=20\nfield AGE type=int length=2\n"
    "key 0 ID\nkey 1 NAME\n";
constexpr std::size_t kNamesData = 38;

inline std::string make_db(const tt::TempDir& dir, const std::string& name, const std::string& text = kNames) {
    return vf::make_db(dir, name, text);
}

// Writes dir/TOLVANE.LOK for these names.
inline void make_lock(const tt::TempDir& dir, const std::vector<std::string>& names) {
    std::string bytes, err;
    ASSERT_TRUE(lock_file_image(names, bytes, err)) << err;
    tt::write_file(dir / kLockFileName, bytes);
}

inline LockFileView read_lock(const tt::TempDir& dir) {
    LockFileView v;
    std::string err;
    EXPECT_TRUE(lock_file_decode(tt::read_file(dir / kLockFileName), v, err)) << err;
    return v;
}

// Sets a 16-bit field of the lock file at off.
inline void poke16(const tt::TempDir& dir, std::size_t off, std::int16_t v) {
    std::string b = tt::read_file(dir / kLockFileName);
    put_le16(reinterpret_cast<unsigned char*>(b.data()) + off, static_cast<std::uint16_t>(v));
    tt::write_file(dir / kLockFileName, b);
}
inline void poke8(const tt::TempDir& dir, std::size_t off, unsigned char v) {
    std::string b = tt::read_file(dir / kLockFileName);
    b[off] = static_cast<char>(v);
    tt::write_file(dir / kLockFileName, b);
}

// A record buffer: ID and NAME at their offsets.
inline std::vector<unsigned char> names_rec(const std::string& id, const std::string& name = "") {
    std::vector<unsigned char> r(kNamesData, 0);
    std::copy(id.begin(), id.end(), r.begin());
    std::copy(name.begin(), name.end(), r.begin() + 8);
    return r;
}

inline std::string text_at(const std::vector<unsigned char>& r, std::size_t off, std::size_t n) {
    std::string s(reinterpret_cast<const char*>(r.data()) + off, n);
    return s.substr(0, s.find('\0'));
}

// Bytes of dir's lock file held through an open file of its own (OFD
// locks), as another process or a DOS program holds them: with no live
// slot unless it takes one. Given back at the end of the scope.
struct LockHolder {
    int fd;
    explicit LockHolder(const tt::TempDir& dir) : fd(::open((dir / kLockFileName).c_str(), O_RDWR)) {}
    ~LockHolder() {
        if (fd >= 0)
            ::close(fd);
    }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;
    bool hold(std::uint64_t off, std::uint64_t len = 1, short type = F_WRLCK) const {
        struct flock fl = {};
        fl.l_type = type;
        fl.l_whence = SEEK_SET;
        fl.l_start = static_cast<off_t>(off);
        fl.l_len = static_cast<off_t>(len);
        return ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
    }
    bool give_back(std::uint64_t off, std::uint64_t len = 1) const { return hold(off, len, F_UNLCK); }
    // Slots of [off, off + len) that other open files hold.
    long held(std::uint64_t off, std::uint64_t len) const { return lock_count_held(fd, off, len); }
};

}   // namespace ax
