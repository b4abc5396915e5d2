// Fixtures of the index and change tests: open descriptors, caller's
// records, a readable picture of an index file, I/O figures, and the
// verifier's verdict.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "db/db.h"
#include "db/dx.h"
#include "db/verify.h"
#include "dos/dos.h"
#include "dos/le.h"
#include "tests/common/findings.h"
#include "tests/records/fixture.h"

namespace e2 {

// An open descriptor, closed at the end of the scope.
struct Db {
    DbFile* db = nullptr;
    Db() = default;
    Db(const std::string& path, const char* mode = "u") { open(path, mode); }
    ~Db() { close(); }
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;
    void open(const std::string& path, const char* mode = "u") {
        close();
        db = dopen(path.c_str(), mode);
        EXPECT_NE(db, nullptr) << fx::err();
    }
    void close() {
        if (db != nullptr)
            dclose(db);
        db = nullptr;
    }
    operator DbFile*() const { return db; }
    DbFile* operator->() const { return db; }
};

// A caller's record of `len` bytes holding `text` at the start.
inline std::string user(int len, const std::string& text = "") {
    std::string u(static_cast<std::size_t>(len), '\0');
    u.replace(0, text.size(), text);
    return u;
}

// Three keys, as an application's records have them: ID, NAME and N.
constexpr char kThree[] =
    "reclen 40\ndataoff 1\norg indexed\nfield ID type=int length=4\nfield NAME type=text length=10\n"
    "field N type=int length=2\nkey 0 ID\nkey 1 NAME\nkey 2 N\n";

// A caller's record of kThree.
inline std::string three(int id, const std::string& name, int n) {
    std::string u = user(39);
    put_le32(reinterpret_cast<unsigned char*>(u.data()), static_cast<std::uint32_t>(id));
    u.replace(4, name.size(), name);
    put_le16(reinterpret_cast<unsigned char*>(u.data()) + 14, static_cast<std::uint16_t>(n));
    return u;
}

// The one-letter text of an entry's key (its first key byte), or "?".
inline char letter(const unsigned char* e) { return e[4] >= ' ' ? static_cast<char>(e[4]) : '?'; }

// A picture of an index file whose keys are texts of one part: the root
// slot of key k, the free list head and the file length, then every block
// from 2 as "b=[A1,B2]" (letter and record number), with "(p0,p1..)" for
// an inner node and "b=free>n" for a free block.
inline std::string shape(const std::string& index, int keylen, int k = 0) {
    std::string f = tt::read_file(index);
    auto at = [&](std::size_t off) { return reinterpret_cast<const unsigned char*>(f.data()) + off; };
    int per = (506 / (keylen + 4)) / 2 * 2;
    std::string s = "slot=" + std::to_string(get_le32s(at(4 * static_cast<std::size_t>(k)))) +
                    " free=" + std::to_string(get_le32s(at(508))) + " len=" + std::to_string(f.size()) + ";";
    for (std::size_t b = 2; (b + 1) * 512 <= f.size(); ++b) {
        const unsigned char* n = at(b * 512);
        int used = get_le16s(n);
        s += " " + std::to_string(b) + "=";
        if (used < 0) {
            s += "free>" + std::to_string(get_le32s(n + 2));
            continue;
        }
        s += "[";
        for (int i = 0; i < used && i < per; ++i) {
            const unsigned char* e = n + 6 + 4 * per + i * keylen;
            s += (i > 0 ? "," : "") + std::string(1, letter(e)) + std::to_string(get_le32s(e));
        }
        s += "]";
        if (get_le32s(n + 2) != 0) {
            s += "(";
            for (int i = 0; i <= used; ++i)
                s += (i > 0 ? "," : "") + std::to_string(get_le32s(n + 2 + 4 * i));
            s += ")";
        }
    }
    return s;
}

// Reads and writes of the platform layer since the last reset: the
// transfers the format needs, whether a read reached the host (pread) or
// was served from a mapping.
struct Io {
    std::uint64_t reads, writes;
    bool operator==(const Io&) const = default;
};
inline std::ostream& operator<<(std::ostream& o, const Io& io) {
    return o << io.reads << " reads, " << io.writes << " writes";
}
inline Io io_since_reset() {
    DosIoCounts c = dos_io_counts();
    return {c.reads + c.mapped, c.writes + c.stored};
}

// The verifier finds nothing wrong with the database.
inline ::testing::AssertionResult sound(const std::string& path) {
    DbVerifyReport r = db_verify(path.c_str());
    if (!r.opened)
        return ::testing::AssertionFailure() << "cannot be checked: " << shown(r);
    if (r.findings.empty())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << shown(r);
}

// Takes record n as current through key k and deletes it: n, or -1.
inline std::int32_t delete_record(DbFile* db, std::int32_t n, int k = 0) {
    if (dsetpos(n, k, db) != n)
        return -1;
    return ddelete(db);
}

}   // namespace e2
