// Fixtures of the engine tests: databases made with the schema writer,
// record images, and a look at the last-error record.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "db/db.h"
#include "tests/common/testutil.h"
#include "tools/schema.h"

namespace fx {

// The dictionary of a schema text; fails the test when the text is bad.
inline schema::Dict dict(const std::string& text) {
    schema::Dict d;
    std::string err;
    EXPECT_TRUE(schema::parse(text, d, err)) << err;
    return d;
}

// Creates database dir/name (dictionary, empty data file, index when it
// has one) and returns its path.
inline std::string make(const tt::TempDir& dir, const std::string& name, const schema::Dict& d) {
    std::string path = dir / name;
    std::string err;
    EXPECT_TRUE(schema::create_files(path, d, err)) << err;
    return path;
}
inline std::string make(const tt::TempDir& dir, const std::string& name, const std::string& text) {
    return make(dir, name, dict(text));
}

// Writes just the dictionary bytes of path.
inline void write_dict(const std::string& path, const std::string& bytes) { tt::write_file(path + ".d", bytes); }

// One record image: status byte, zero prefix up to dataoff, then data,
// zero-padded to reclen.
inline std::string rec(int reclen, int dataoff, char status, const std::string& data = "") {
    std::string r(static_cast<std::size_t>(reclen), '\0');
    r[0] = status;
    r.replace(static_cast<std::size_t>(dataoff), data.size(), data);
    return r;
}

// The pending error as "code/opno", and clears it.
inline std::string err() {
    std::string s = std::to_string(dberr.code) + "/" + std::to_string(dberr.opno);
    return derror() == 0 ? "none" : s;
}

inline std::string err_object() { return std::string(dberr.object, strnlen(dberr.object, sizeof dberr.object)); }

// Closes a descriptor at the end of the scope.
struct Closer {
    DbFile* db;
    ~Closer() {
        if (db != nullptr)
            dclose(db);
    }
};

// A small sequential file: 20-byte records, data from byte 2.
constexpr char kSeq[] =
    "reclen 20\ndataoff 2\norg sequential\n"
    "field A type=text length=8\nfield B type=int length=2\nfield C type=char length=1\n";

}   // namespace fx
