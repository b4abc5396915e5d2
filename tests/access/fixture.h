// Fixtures of the access layer tests: a small indexed database, lock files
// written and read as bytes.
#pragma once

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

}   // namespace ax
