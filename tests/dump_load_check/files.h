// Hand-made database files for the verifier and toldb tests: dictionaries
// from schema text, record images, and index files built block by block.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dos/le.h"
#include "tests/common/testutil.h"
#include "tools/schema.h"

namespace vf {

// Creates database dir/name from a schema text (dictionary, empty data
// file, empty index when it has one); returns its path.
inline std::string make_db(const tt::TempDir& dir, const std::string& name, const std::string& text) {
    schema::Dict d;
    std::string err;
    EXPECT_TRUE(schema::parse(text, d, err)) << err;
    std::string path = dir / name;
    EXPECT_TRUE(schema::create_files(path, d, err)) << err;
    return path;
}

// One record: status byte, zeros to dataoff, data, zeros to reclen.
inline std::string rec(int reclen, int dataoff, char status, const std::string& data = "") {
    std::string r(static_cast<std::size_t>(reclen), '\0');
    r[0] = status;
    r.replace(static_cast<std::size_t>(dataoff), data.size(), data);
    return r;
}

inline std::string le32(std::int32_t v) {
    std::string s(4, '\0');
    put_le32(reinterpret_cast<unsigned char*>(s.data()), static_cast<std::uint32_t>(v));
    return s;
}

// An index file for keys of one entry length, built in memory.
struct IndexFile {
    int keylen;
    int per;   // entries per block
    std::string bytes = std::string(1024, '\0');

    explicit IndexFile(int keylen_) : keylen(keylen_), per((506 / (keylen_ + 4)) / 2 * 2) {}

    unsigned char* at(std::size_t off) {
        if (bytes.size() < off + 512)
            bytes.resize((off + 512 + 511) / 512 * 512, '\0');
        return reinterpret_cast<unsigned char*>(bytes.data()) + off;
    }
    void slot(int k, std::int32_t v) {
        put_le32(reinterpret_cast<unsigned char*>(bytes.data()) + 4 * k, static_cast<std::uint32_t>(v));
    }
    // An entry: record number and key bytes, zero-padded to keylen.
    std::string entry(std::int32_t recno, const std::string& key) const {
        std::string e = le32(recno) + key;
        e.resize(static_cast<std::size_t>(keylen), '\0');
        return e;
    }
    // Node block b; ptrs empty for a leaf.
    void node(std::int32_t b, const std::vector<std::string>& entries, const std::vector<std::int32_t>& ptrs = {}) {
        unsigned char* p = at(512 * static_cast<std::size_t>(b));
        std::fill(p, p + 512, 0);
        put_le16(p, static_cast<std::uint16_t>(entries.size()));
        for (std::size_t i = 0; i < ptrs.size(); ++i)
            put_le32(p + 2 + 4 * i, static_cast<std::uint32_t>(ptrs[i]));
        for (std::size_t i = 0; i < entries.size(); ++i)
            std::copy(entries[i].begin(), entries[i].end(), p + 6 + 4 * per + i * static_cast<std::size_t>(keylen));
    }
    void set_used(std::int32_t b, int used) {
        put_le16(at(512 * static_cast<std::size_t>(b)), static_cast<std::uint16_t>(used));
    }
    void free_block(std::int32_t b, std::int32_t next) {
        unsigned char* p = at(512 * static_cast<std::size_t>(b));
        std::fill(p, p + 512, 0);
        put_le16(p, 0xFFFF);
        put_le32(p + 2, static_cast<std::uint32_t>(next));
    }
};

// An indexed file whose key is one 100-byte text: four entries a block.
constexpr char kTreeSchema[] = "reclen 101\ndataoff 1\norg indexed\nfield NAME type=text length=100\nkey 0 NAME\n";

// Records 1..5 hold A..E; the tree is a root (block 4) holding C over the
// leaves A, B (block 2) and D, E (block 3). Tests damage it, then write it.
struct Tree {
    std::vector<std::string> recs;
    IndexFile ix{104};
    Tree() {
        for (char c = 'A'; c <= 'E'; ++c)
            recs.push_back(rec(101, 1, 'a', std::string(1, c)));
        ix.slot(0, 4);
        ix.node(2, {e(1, "A"), e(2, "B")});
        ix.node(3, {e(4, "D"), e(5, "E")});
        ix.node(4, {e(3, "C")}, {2, 3});
    }
    std::string e(int n, const std::string& k) const { return ix.entry(n, k); }
    // Writes the database dir/tree; returns its path.
    std::string write(const tt::TempDir& dir) const {
        std::string db = make_db(dir, "tree", kTreeSchema);
        std::string data;
        for (const std::string& r : recs)
            data += r;
        tt::write_file(db, data);
        tt::write_file(db + ".i", ix.bytes);
        return db;
    }
};

}   // namespace vf
