// The verifier decodes the dictionary and orders index entries with code
// of its own, so that a fault of the engine's is not hidden by the same
// fault in the check. Here the copies are held to one another: on many
// generated and damaged dictionaries the engine's open, the verifier and
// the schema tool give one verdict, and on generated pairs of entries of
// every field type and key shape the two key orders agree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "db/db.h"
#include "db/dx.h"
#include "db/verify.h"
#include "dos/le.h"
#include "tests/common/dictionary_agreement.h"
#include "tests/common/testutil.h"
#include "tools/schema.h"

namespace {

using Rng = std::mt19937;

int pick(Rng& rng, int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
template <class T, std::size_t N>
T pick(Rng& rng, const T (&from)[N]) {
    return from[static_cast<std::size_t>(pick(rng, 0, static_cast<int>(N) - 1))];
}

// Bytes as hex, for a failure's message.
template <class Bytes>
std::string hex(const Bytes& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (auto c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        out += kDigits[u >> 4];
        out += kDigits[u & 15];
    }
    return out;
}

// A dictionary of the kind the engine opens, or close to it: every value
// near the limits now and then.
schema::Dict random_dict(Rng& rng) {
    schema::Dict d;
    static constexpr std::int16_t kOrgs[] = {1, 3, 5, 5, 1, 3, 5, 1, 5, 3, 5, 1, 0, 4, -1};
    d.org = pick(rng, kOrgs);
    d.reclen = static_cast<std::int16_t>(pick(rng, 0, 15) == 0 ? pick(rng, -2, 8) : pick(rng, 4, 600));
    d.dataoff = static_cast<std::int16_t>(pick(rng, 0, 15) == 0 ? pick(rng, -1, 3) : pick(rng, 1, 4));
    d.nrecs = pick(rng, 0, 9) == 0 ? pick(rng, -3, 1) : pick(rng, 1, 5000);
    d.flags = static_cast<std::int16_t>(pick(rng, 0, 3));
    d.probe = static_cast<std::int16_t>(pick(rng, 0, 2));
    d.hashfn = static_cast<std::int16_t>(pick(rng, 0, 2));
    const int area = std::max(1, d.reclen - d.dataoff);
    const int nfields = pick(rng, 0, 6);
    int at = 0;
    static constexpr std::int16_t kTypes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 10};
    for (int n = 1; n <= nfields; ++n) {
        schema::Field f;
        f.name = "F" + std::to_string(n);
        f.type = pick(rng, kTypes);
        f.length = static_cast<std::int16_t>(pick(rng, 0, 12) == 0 ? pick(rng, -1, area + 2)
                                                                   : pick(rng, 1, std::max(1, (area - at) / 2)));
        f.offset = static_cast<std::int16_t>(pick(rng, 0, 12) == 0 ? pick(rng, -1, area) : at);
        f.count = static_cast<std::int16_t>(pick(rng, 0, 4) == 0 ? pick(rng, -1, 4) : 1);
        f.elemsize =
            static_cast<std::int16_t>(f.count > 1 ? f.length / f.count + (pick(rng, 0, 9) == 0 ? 1 : 0) : f.length);
        at = f.offset + std::max<int>(f.length, 0);
        d.fields.push_back(f);
    }
    d.nkeys = static_cast<std::int16_t>(pick(rng, 0, 12) == 0 ? pick(rng, -1, 130) : pick(rng, 0, 3));
    if (d.nkeys > 8 && pick(rng, 0, 1) == 0)
        d.nkeys = 127;
    for (int k = 0; k <= std::min<int>(d.nkeys, 8); ++k) {
        schema::KeyParts parts{};
        const int n = pick(rng, 0, 3);
        for (int j = 0; j < n; ++j)
            parts[static_cast<std::size_t>(j)] = static_cast<std::int16_t>(
                pick(rng, 0, 15) == 0 ? pick(rng, -1, nfields + 2) : pick(rng, 1, std::max(1, nfields)));
        d.keys.push_back(parts);
    }
    return d;
}

// One damage of a dictionary file's bytes.
std::string mutated(std::string b, Rng& rng) {
    if (b.empty())
        return b;
    auto word_at = [&](std::size_t at, int v) {
        if (at + 2 <= b.size())
            put_le16(reinterpret_cast<unsigned char*>(b.data()) + at, static_cast<std::uint16_t>(v));
    };
    static constexpr int kValues[] = {0, 1, 2, -1, 127, 32767, -32768, 245, 246, 506};
    const std::size_t at = static_cast<std::size_t>(pick(rng, 0, static_cast<int>(b.size()) - 1));
    switch (pick(rng, 0, 6)) {
    case 0:
        b.resize(at);
        break;   // cut short
    case 1:
        b[at] = static_cast<char>(b[at] ^ (1 << pick(rng, 0, 7)));
        break;   // a bit flipped
    case 2:
        word_at(4 + kDbHdrNfields, pick(rng, -1, 8));
        break;   // the field count
    case 3:
        word_at(4 + kDbHdrNkeys, pick(rng, -1, 9));
        break;   // the key count
    case 4:
        word_at(at & ~std::size_t{1}, pick(rng, kValues));
        break;   // any word: an offset, a length
    case 5:
        word_at(2, pick(rng, 0, 40));
        break;   // the header's length
    default:
        b += std::string(static_cast<std::size_t>(pick(rng, 1, 40)), static_cast<char>(pick(rng, 0, 255)));
        break;
    }
    return b;
}

TEST(Agreement, OpenCheckAndSchemaJudgeADictionaryAlike) {
    tt::TempDir dir;
    const std::string name = dir / "DB";
    Rng rng(20);
    long opened = 0, refused = 0;
    for (int i = 0; i < 4000; ++i) {
        std::string bytes;
        if (i % 10 == 0) {
            bytes.resize(static_cast<std::size_t>(pick(rng, 0, 120)));
            for (char& c : bytes)
                c = static_cast<char>(pick(rng, 0, 255));
            if (bytes.size() >= 2 && pick(rng, 0, 1) == 0)
                bytes[0] = 2, bytes[1] = 0;
        } else {
            bytes = schema::encode(random_dict(rng));
            for (int m = pick(rng, -2, 2); m > 0; --m)
                bytes = mutated(bytes, rng);
        }
        const std::string said = agree::disagreement(name, bytes);
        EXPECT_EQ(said, "") << "dictionary " << i << ": " << hex(bytes);
        if (DbFile* db = dopen(name.c_str(), "u"); db != nullptr) {
            ++opened;
            dclose(db);
        } else {
            ++refused;
        }
        derror();
    }
    // Both verdicts are well represented.
    EXPECT_GT(opened, 1000);
    EXPECT_GT(refused, 1000);
}

// Key values that order near each other: equal prefixes, blanks and NULs,
// bytes from 0x80 up, numbers about 0 and at their limits, reals that do
// not order at all.
void random_value(Rng& rng, int type, int size, unsigned char* out, const unsigned char* other) {
    if (other != nullptr && pick(rng, 0, 2) == 0) {
        std::memcpy(out, other, static_cast<std::size_t>(size));   // equal, or equal up to one byte
        if (pick(rng, 0, 1) == 0)
            out[pick(rng, 0, size - 1)] = static_cast<unsigned char>(pick(rng, 0, 255));
        return;
    }
    static constexpr unsigned char kBytes[] = {0, ' ', 'A', 'B', 'a', 0x7F, 0x80, 0xE9, 0xFF, '0'};
    static constexpr std::int32_t kInts[] = {0, 1, -1, 20000, -20000, 32767, -32768, INT32_MAX, INT32_MIN, 65535};
    const double kReals[] = {0.0,
                             -0.0,
                             1.5,
                             -1.5,
                             1e300,
                             -1e300,
                             std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(),
                             std::nan(""),
                             1e-310};
    switch (type) {
    case kTypeInt:
    case kTypeIntEven:
    case kTypeInt8:
    case kTypeInt9: {
        std::int32_t v = pick(rng, 0, 1) == 0 ? pick(rng, kInts) : pick(rng, -70000, 70000);
        unsigned char b[4];
        put_le32(b, static_cast<std::uint32_t>(v));
        for (int i = 0; i < size; ++i)
            out[i] = i < 4 ? b[i] : static_cast<unsigned char>(pick(rng, 0, 255));
        return;
    }
    case kTypeReal:
    case kTypeRealEven: {
        double v = pick(rng, kReals);
        unsigned char b[8];
        if (size == 4) {
            float f = static_cast<float>(v);
            std::memcpy(b, &f, 4);
        } else {
            std::memcpy(b, &v, 8);   // the host is little-endian, as the files are
        }
        for (int i = 0; i < size; ++i)
            out[i] = i < 8 ? b[size == 4 ? i : (size < 8 ? 8 - size + i : i)]
                           : static_cast<unsigned char>(pick(rng, 0, 255));
        return;
    }
    default:
        for (int i = 0; i < size; ++i)
            out[i] = pick(rng, 0, 3) == 0 ? static_cast<unsigned char>(pick(rng, 0, 255)) : pick(rng, kBytes);
    }
}

TEST(Agreement, BothKeyOrdersSortEveryPairAlike) {
    Rng rng(20);
    static constexpr int kTypes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 10, -1};
    static constexpr int kSizes[] = {1, 2, 3, 4, 5, 6, 8, 9, 12};
    long pairs = 0, equal = 0;
    for (int shape = 0; shape < 3000; ++shape) {
        DbKeyPart parts[kDbKeyParts] = {};
        const int nparts = pick(rng, 0, 5) == 0 ? pick(rng, 4, kDbKeyParts) : pick(rng, 1, 3);
        int keylen = 4;
        for (int j = 0; j < nparts; ++j) {
            DbKeyPart& p = parts[j];
            p.type = static_cast<std::int16_t>(pick(rng, kTypes));
            if (shape % 4 == 3)
                p.type = 1;               // keys of texts only, which the engine compares its short way
            if (pick(rng, 0, 4) == 0) {   // an array part
                p.count = static_cast<std::int16_t>(pick(rng, 2, 3));
                p.elemsize = static_cast<std::int16_t>(pick(rng, kSizes));
                p.length = static_cast<std::int16_t>(p.count * p.elemsize + pick(rng, 0, 2));
            } else {
                p.count = 1;
                p.length = static_cast<std::int16_t>(pick(rng, kSizes));
                p.elemsize = p.length;
            }
            p.offset = static_cast<std::int16_t>(keylen - 4);
            keylen += p.length;
        }
        DbFile db;
        db.curparts = parts;
        // The same key made current as an open makes it (dselkey), which
        // notes what the key is made of.
        DbFile sel;
        sel.keyparts.reset(new DbKeyPart[kDbKeyParts]);
        std::copy(parts, parts + kDbKeyParts, sel.keyparts.get());
        dselkey(&sel, 0);
        for (int n = 0; n < 20; ++n) {
            std::vector<unsigned char> a(static_cast<std::size_t>(keylen)), b(a.size());
            put_le32(a.data(), static_cast<std::uint32_t>(pick(rng, -3, 3)));
            put_le32(b.data(),
                     static_cast<std::uint32_t>(pick(rng, 0, 1) == 0 ? get_le32s(a.data()) : pick(rng, -3, 3)));
            for (int j = 0, off = 4; j < nparts; off += parts[j].length, ++j) {
                const DbKeyPart& p = parts[j];
                const int size = p.count == 1 ? p.length : p.elemsize;
                for (int e = 0; e < (p.count == 1 ? 1 : p.count); ++e) {
                    const int at = off + e * size;
                    random_value(rng, p.type, size, a.data() + at, nullptr);
                    random_value(rng, p.type, size, b.data() + at, a.data() + at);
                }
                for (int at = off + (p.count == 1 ? p.length : p.count * p.elemsize); at < off + p.length; ++at)
                    a[static_cast<std::size_t>(at)] = static_cast<unsigned char>(pick(rng, 0, 255));
            }
            auto sign = [](int c) { return (c > 0) - (c < 0); };
            const int engine = sign(dxcmp(&db, a.data(), b.data(), 1));
            const int selected = sign(dxcmp(&sel, a.data(), b.data(), 1));
            const int check = sign(db_verify_entry_order(parts, kDbKeyParts, a.data(), b.data()));
            ++pairs;
            equal += engine == 0 ? 1 : 0;
            if (engine != check || selected != check) {
                ADD_FAILURE() << "shape " << shape << " pair " << n << ": the engine orders " << engine << " ("
                              << selected << ")"
                              << ", the check " << check << "\na " << hex(a) << "\nb " << hex(b);
                return;
            }
        }
    }
    EXPECT_GT(equal, pairs / 100);   // ties too, down to the record numbers
}

}   // namespace
