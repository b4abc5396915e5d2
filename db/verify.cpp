// The database verifier (see verify.h). It reads the three files with its
// own calls (not the platform layer's counted and fault-injectable ones),
// so running it between engine operations changes no figure a test counts.
#include "db/verify.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.h"
#include "dos/dos.h"
#include "dos/le.h"

DB_IDENT("verify", "1.0");

namespace {

constexpr int kMaxDepth = 35;          // the index lock list's limit
constexpr int kLinesPerKind = 20;      // problem lines of one kind before a summary
constexpr int kFreeSlot = 127;         // root table slot of the free-block list

// ---------------------------------------------------------------------------
// Reading whole files.

enum class ReadResult { Ok, Missing, Error };

ReadResult read_file(const std::string& name, std::string& out, std::string& why) {
    std::string host;
    if (!dos_host_path(name, host)) {
        why = name + ": no such drive";
        return ReadResult::Missing;
    }
    int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        why = name + ": " + std::strerror(errno);
        return errno == ENOENT ? ReadResult::Missing : ReadResult::Error;
    }
    out.clear();
    char buf[65536];
    for (;;) {
        ssize_t r = ::pread(fd, buf, sizeof buf, static_cast<off_t>(out.size()));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            why = name + ": " + std::strerror(errno);
            ::close(fd);
            return ReadResult::Error;
        }
        if (r == 0)
            break;
        out.append(buf, static_cast<std::size_t>(r));
    }
    ::close(fd);
    return ReadResult::Ok;
}

const unsigned char* ubytes(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

// ---------------------------------------------------------------------------
// The dictionary, decoded here from its bytes (layout in db/db.h), with the
// limits the engine's open applies.

struct Part {
    int length = 0;
    int offset = 0;   // within the caller's data
    int type = 0;
    int count = 0;
    int elemsize = 0;
};

struct Dict {
    std::int32_t nrecs = 0;
    int reclen = 0;
    int dataoff = 0;
    int org = 0;
    int hashfn = 0;
    int probe = 0;
    int nkeys = 0;
    int nfields = 0;
    int flags = 0;
    struct Field {
        int type, length, offset, count, elemsize;
    };
    std::vector<Field> fields;
    std::vector<std::vector<Part>> keys;   // key k's parts
};

// Reads one length-prefixed block into a record of `size` bytes (longer
// blocks are cut, shorter ones leave zeros). False when the file ends.
bool next_block(const std::string& f, std::size_t& at, unsigned char* rec, std::size_t size) {
    if (at + 2 > f.size())
        return false;
    std::size_t len = get_le16(ubytes(f) + at);
    at += 2;
    if (at + len > f.size())
        return false;
    std::memset(rec, 0, size);
    std::memcpy(rec, f.data() + at, std::min(len, size));
    at += len;
    return true;
}

bool decode_dict(const std::string& f, Dict& d, std::string& why) {
    const unsigned char* p = ubytes(f);
    if (f.size() < 2 || get_le16(p) != 2) {
        why = "version word is not 2";
        return false;
    }
    std::size_t at = 2;
    unsigned char head[kDbHeaderSize] = {};
    if (at + 2 <= f.size() && get_le16(p + at) == 0) {
        why = "empty header";
        return false;
    }
    if (!next_block(f, at, head, sizeof head)) {
        why = "header cut short";
        return false;
    }
    d.nrecs = get_le32s(head + kDbHdrNrecs);
    d.reclen = get_le16s(head + kDbHdrReclen);
    d.dataoff = get_le16s(head + kDbHdrDataoff);
    d.org = get_le16s(head + kDbHdrOrg);
    d.hashfn = get_le16s(head + kDbHdrHashfn);
    d.probe = get_le16s(head + kDbHdrProbe);
    d.nkeys = get_le16s(head + kDbHdrNkeys);
    d.nfields = get_le16s(head + kDbHdrNfields);
    d.flags = get_le16s(head + kDbHdrFlags);
    if (d.reclen <= 0 || d.dataoff < 0 || d.dataoff > d.reclen || d.nkeys < 0 || d.nkeys > kDbMaxKey ||
        d.nfields < 0 || (d.org == kOrgHashed && d.nrecs < 1) ||
        ((d.flags & kDbFlagRec0) != 0 && d.org != kOrgHashed && d.dataoff + 4 > d.reclen)) {
        why = "header values the engine refuses";
        return false;
    }
    const long area = d.reclen - d.dataoff;
    for (int n = 1; n <= d.nfields; ++n) {
        unsigned char rec[kDbFieldRecSize];
        if (!next_block(f, at, rec, sizeof rec)) {
            why = "field " + std::to_string(n) + " cut short";
            return false;
        }
        Dict::Field fl{get_le16s(rec + kDbFldType), get_le16s(rec + kDbFldLength), get_le16s(rec + kDbFldOffset), get_le16s(rec + kDbFldCount),
                       get_le16s(rec + kDbFldElemsize)};
        if (fl.offset < 0 || fl.length < 0 || fl.offset + static_cast<long>(fl.length) > area ||
            (fl.count >= 1 && (fl.elemsize < 0 || fl.offset + fl.count * static_cast<long>(fl.elemsize) > area))) {
            why = "field " + std::to_string(n) + " lies outside the data area";
            return false;
        }
        d.fields.push_back(fl);
    }
    for (int k = 0; k <= d.nkeys; ++k) {
        unsigned char rec[kDbKeyRecSize];
        if (!next_block(f, at, rec, sizeof rec)) {
            why = "key " + std::to_string(k) + " cut short";
            return false;
        }
        std::vector<Part> parts;
        int keylen = 4;
        for (int j = 0; j < kDbKeyParts; ++j) {
            int n = get_le16s(rec + 2 * j);
            if (n < 1)
                break;
            if (n > d.nfields) {
                why = "key " + std::to_string(k) + " names no field";
                return false;
            }
            const Dict::Field& fl = d.fields[static_cast<std::size_t>(n - 1)];
            if (fl.count > 1 && fl.count * static_cast<long>(fl.elemsize) > fl.length) {
                why = "key " + std::to_string(k) + ": array part wider than its field";
                return false;
            }
            if (fl.length < 1)
                break;
            parts.push_back(Part{fl.length, fl.offset, fl.type, fl.count, fl.elemsize});
            keylen += fl.length;
        }
        if (kDbBlockSize - 6 < 2 * (keylen + 4)) {
            why = "key " + std::to_string(k) + " too long for an index block";
            return false;
        }
        d.keys.push_back(std::move(parts));
    }
    return true;
}

// ---------------------------------------------------------------------------
// Key value comparison, by field type.

int sign(long long v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

// Blank-padded texts of at most n characters, characters signed.
int text_cmp(const unsigned char* a, const unsigned char* b, int n) {
    int i = 0;
    for (; i < n && a[i] != 0 && b[i] != 0; ++i) {
        int ca = static_cast<signed char>(a[i]), cb = static_cast<signed char>(b[i]);
        if (ca != cb)
            return ca - cb;
    }
    if (i == n)
        return 0;
    if (a[i] != 0) {
        for (; i < n && a[i] != 0; ++i)
            if (a[i] != ' ')
                return static_cast<signed char>(a[i]) - 32;
    } else {
        for (; i < n && b[i] != 0; ++i)
            if (b[i] != ' ')
                return 32 - static_cast<signed char>(b[i]);
    }
    return 0;
}

// A signed little-endian integer of the field's width: 16 bits at size 2,
// else 32 bits; sizes below 4 other than 2 read only the bytes present.
long long int_value(const unsigned char* p, int size) {
    if (size == 2)
        return get_le16s(p);
    if (size >= 4)
        return get_le32s(p);
    std::uint32_t v = 0;
    for (int i = 0; i < size; ++i)
        v |= static_cast<std::uint32_t>(p[i]) << (8 * i);
    int bits = 8 * size;
    return static_cast<long long>(v ^ (1u << (bits - 1))) - (1ll << (bits - 1));
}

// A real of the field's width: single at size 4, else double; a part
// shorter than 8 bytes (other than 4) holds a double's high-order bytes, a
// longer one a double in its first 8.
double real_value(const unsigned char* p, int size) {
    if (size == 4) {
        std::uint32_t bits = get_le32(p);
        float f;
        std::memcpy(&f, &bits, sizeof f);
        return f;
    }
    int m = std::min(size, 8);
    std::uint64_t bits = 0;
    for (int i = 0; i < m; ++i)
        bits |= static_cast<std::uint64_t>(p[i]) << (8 * (8 - m + i));
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

int value_cmp(int type, const unsigned char* a, const unsigned char* b, int size) {
    if (type == kTypeChar)   // its first byte at any size
        return static_cast<signed char>(a[0]) - static_cast<signed char>(b[0]);
    if (size < 1)
        return 0;
    switch (type) {
    case kTypeText:
        return text_cmp(a, b, size);
    case kTypeInt:
    case kTypeIntEven:
    case kTypeInt8:
    case kTypeInt9:
        return sign(int_value(a, size) - int_value(b, size));
    case kTypeReal:
    case kTypeRealEven:
    {
        double x = real_value(a, size), y = real_value(b, size);
        return x < y ? -1 : x > y ? 1 : 0;   // unordered pairs compare equal
    }
    case kTypeString:
        for (int i = 0; i < size; ++i) {
            if (a[i] != b[i])
                return a[i] < b[i] ? -1 : 1;
            if (a[i] == 0)
                break;
        }
        return 0;
    default:
        return 0;
    }
}

// Two entries of a key: the key values part by part, then the record numbers.
int entry_cmp(const std::vector<Part>& parts, const unsigned char* a, const unsigned char* b) {
    int off = 4;
    for (const Part& p : parts) {
        int c = 0;
        if (p.count == 1) {
            c = value_cmp(p.type, a + off, b + off, p.length);
        } else {
            for (int e = 0, at = off; e < p.count && c == 0; ++e, at += p.elemsize)
                c = value_cmp(p.type, a + at, b + at, p.elemsize);
        }
        if (c != 0)
            return c;
        off += p.length;
    }
    return sign(static_cast<long long>(get_le32s(a)) - get_le32s(b));
}

// ---------------------------------------------------------------------------
// Problem lines, at most kLinesPerKind of each kind, then a count.

struct Problems {
    std::vector<std::string>& out;
    std::map<std::string, long> counts;
    bool data_damage = false;   // a problem the index rebuild cannot repair
    void add(const std::string& kind, const std::string& line) {
        // Of the data file's problems, the rebuild repairs only deleted
        // records missing from the free-record chain (it links them in).
        static const std::set<std::string> data_kinds = {"data file", "record data", "record status",
                                                         "free-record chain", "hashed slot"};
        if (data_kinds.count(kind) != 0)
            data_damage = true;
        if (++counts[kind] <= kLinesPerKind)
            out.push_back(line);
    }
    void finish() {
        for (const auto& [kind, n] : counts)
            if (n > kLinesPerKind)
                out.push_back(kind + ": " + std::to_string(n - kLinesPerKind) + " more");
    }
};

std::string hex2(unsigned v) {
    static constexpr char digits[] = "0123456789ABCDEF";
    return std::string("0x") + digits[(v >> 4) & 15] + digits[v & 15];
}

// ---------------------------------------------------------------------------
// The data file.

struct Data {
    const Dict& d;
    const std::string& bytes;
    int base = 1;              // number of the first record: 0 when record 0 is reserved
    std::int32_t last = 0;     // highest record number the file holds (or hashed slot)
    bool chained = false;      // keeps a free-record chain in record 0

    const unsigned char* rec(std::int32_t n) const {
        std::size_t at = static_cast<std::size_t>(n - base) * static_cast<std::size_t>(d.reclen);
        if (n < base || at + static_cast<std::size_t>(d.reclen) > bytes.size())
            return nullptr;   // beyond the file (or a partial last record)
        return ubytes(bytes) + at;
    }
    int status(std::int32_t n) const {
        const unsigned char* r = rec(n);
        return r != nullptr ? r[0] : 0;
    }
    bool active(std::int32_t n) const {
        if (chained && n == 0)
            return false;
        return status(n) == 'a';
    }
    // Key k's entry for record n: record number, then the parts' bytes.
    std::string entry(const std::vector<Part>& parts, std::int32_t n) const {
        std::string e(4, '\0');
        put_le32(reinterpret_cast<unsigned char*>(e.data()), static_cast<std::uint32_t>(n));
        const unsigned char* r = rec(n);
        for (const Part& p : parts)
            e.append(reinterpret_cast<const char*>(r + d.dataoff + p.offset), static_cast<std::size_t>(p.length));
        return e;
    }
};

std::uint32_t home_slot(const Dict& d, const std::string& key) {
    std::uint32_t h = 0;
    for (unsigned char c : key) {
        std::uint32_t c7 = c & 0x7Fu;
        if (d.hashfn == 0)
            h = 2 * h + c7;
        else if (d.hashfn == 2)
            h = ((h << 5) | (h >> 27)) ^ c7;
    }
    if ((h & 0x80000000u) != 0)
        h = 0u - h;   // the magnitude, read as unsigned
    return h % static_cast<std::uint32_t>(d.nrecs) + 1;
}

void check_data(const Data& data, Problems& pr, std::vector<std::string>& notes) {
    const Dict& d = data.d;
    const std::size_t size = data.bytes.size();
    if (size % static_cast<std::size_t>(d.reclen) != 0)
        pr.add("data file", "data file: length " + std::to_string(size) + " is not a whole number of " +
                                std::to_string(d.reclen) + "-byte records");
    if (d.org == kOrgHashed) {
        std::size_t slots = static_cast<std::size_t>(d.nrecs) + (data.base == 0 ? 1 : 0);
        if (size > slots * static_cast<std::size_t>(d.reclen))
            pr.add("data file", "data file: " + std::to_string(size) + " bytes, longer than its " +
                                    std::to_string(d.nrecs) + " slots");
    }
    long counts[3] = {0, 0, 0};   // active, deleted, empty
    for (std::int32_t n = 1; n <= data.last; ++n) {   // record 0, the anchor, with the chain below
        const unsigned char* r = data.rec(n);
        if (r == nullptr)
            continue;
        int st = r[0];
        if (st == 'a') {
            ++counts[0];
        } else if (st == 'd' || st == 0) {
            ++counts[st == 'd' ? 1 : 2];
            // Deleted and empty records keep no caller's data; a chained
            // deleted record holds its link at dataoff.
            int from = d.dataoff + (data.chained && st == 'd' ? 4 : 0);
            bool clean = std::all_of(r + from, r + d.reclen, [](unsigned char c) { return c == 0; });
            if (!clean)
                pr.add("record data", "record " + std::to_string(n) + ": " + (st == 'd' ? "deleted" : "empty") +
                                          " but holds data");
        } else {
            pr.add("record status", "record " + std::to_string(n) + ": status byte " + hex2(static_cast<unsigned>(st)));
        }
    }
    if (d.org == kOrgSequential) {
        // A scan of key 0 stops at the first empty record: none may come
        // before an active one.
        std::int32_t gap = 0;
        for (std::int32_t n = 1; n <= data.last && gap >= 0; ++n) {
            if (data.rec(n) != nullptr && data.status(n) == 0 && gap == 0)
                gap = n;
            else if (gap > 0 && data.status(n) == 'a') {
                pr.add("record status", "record " + std::to_string(gap) + ": empty, but active records follow (a scan "
                                                                             "of key 0 stops there)");
                gap = -1;
            }
        }
    }
    notes.push_back("data file: " + std::to_string(counts[0]) + " active, " + std::to_string(counts[1]) +
                    " deleted, " + std::to_string(counts[2]) + " empty records");

    if (data.chained && data.rec(0) != nullptr) {
        // The free-record chain from the anchor: in range, deleted, no cycle,
        // and every deleted record on it.
        const unsigned char* anchor = data.rec(0);
        std::vector<char> on_chain(static_cast<std::size_t>(data.last) + 1, 0);
        long length = 0;
        if (anchor[0] == 'a') {
            std::int32_t n = get_le32s(anchor + d.dataoff);
            std::string from = "the anchor";
            while (n != 0) {
                if (n < 1 || n > data.last) {
                    pr.add("free-record chain", "free-record chain: link " + std::to_string(n) + " from " + from +
                                                    " lies outside records 1.." + std::to_string(data.last));
                    break;
                }
                if (on_chain[static_cast<std::size_t>(n)] != 0) {
                    pr.add("free-record chain", "free-record chain: cycle, record " + std::to_string(n) +
                                                    " reached again from " + from);
                    break;
                }
                on_chain[static_cast<std::size_t>(n)] = 1;
                ++length;
                int st = data.status(n);
                if (st != 'd') {
                    pr.add("free-record chain", "free-record chain: record " + std::to_string(n) + " (from " + from +
                                                    ") is " + (st == 'a' ? "active" : "not deleted"));
                    break;
                }
                from = "record " + std::to_string(n);
                n = get_le32s(data.rec(n) + d.dataoff);
            }
        } else if (anchor[0] != 0) {
            pr.add("free-record chain", "free-record chain: anchor status byte " + hex2(anchor[0]));
        } else if (!std::all_of(anchor, anchor + d.reclen, [](unsigned char c) { return c == 0; })) {
            pr.add("free-record chain", "free-record chain: empty anchor holds data");
        }
        for (std::int32_t n = 1; n <= data.last; ++n)
            if (data.status(n) == 'd' && on_chain[static_cast<std::size_t>(n)] == 0)
                pr.add("free-record leak", "record " + std::to_string(n) + ": deleted but not on the free-record chain");
        notes.push_back("free-record chain: " + std::to_string(length) + " records");
    }

    if (d.org == kOrgHashed) {
        // Each active record lies on its key's probe sequence, before any
        // empty slot and within the probe limit.
        const std::int32_t plimit = d.nrecs / 2 + 1;
        for (std::int32_t n = 1; n <= data.last; ++n) {
            if (!data.active(n))
                continue;
            std::string key = data.entry(d.keys[0], n).substr(4);
            std::int32_t s = static_cast<std::int32_t>(home_slot(d, key));
            std::int32_t incr = 1;
            const std::int32_t home = s;
            for (std::int32_t count = 0; s != n; ++count) {
                if (data.status(s) == 0) {
                    pr.add("hashed slot", "record " + std::to_string(n) + ": the probe sequence from home slot " +
                                              std::to_string(home) + " meets empty slot " + std::to_string(s) +
                                              " first");
                    break;
                }
                if (count + 1 >= plimit) {
                    pr.add("hashed slot", "record " + std::to_string(n) + ": beyond the probe limit from home slot " +
                                              std::to_string(home));
                    break;
                }
                if (d.probe == kProbeQuadratic) {
                    s = static_cast<std::int32_t>((static_cast<std::int64_t>(s) + incr - 1) % d.nrecs + 1);
                    incr += 2;
                } else {
                    s = s % d.nrecs + 1;
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------
// The index file.

struct Index {
    const std::string& bytes;
    std::int32_t blocks = 0;                 // whole blocks in the file
    std::vector<int> owner;                  // per block: key, kFreeSlot, or -1 unreached

    std::int32_t slot(int k) const {
        std::size_t at = 4 * static_cast<std::size_t>(k);
        return at + 4 <= bytes.size() ? get_le32s(ubytes(bytes) + at) : 0;
    }
    const unsigned char* block(std::int32_t b) const {
        return ubytes(bytes) + static_cast<std::size_t>(b) * kDbBlockSize;
    }
};

struct TreeWalk {
    const Index& ix;
    std::vector<int>& owner;
    Problems& pr;
    int key;
    const std::vector<Part>& parts;
    int keylen, per, minfill;
    std::string where;                       // "key K"
    std::vector<const unsigned char*> entries;   // in key order
    int leaf_depth = -1;
    long nodes = 0;
    bool depth_reported = false, leaf_reported = false;

    const unsigned char* entry(const unsigned char* node, int i) const { return node + 6 + 4 * per + i * keylen; }
    std::int32_t ptr(const unsigned char* node, int i) const { return get_le32s(node + 2 + 4 * i); }

    // A pointer (or root) that must name a node block of this file.
    bool node_block(std::int32_t b, const std::string& from) {
        if (b < 2 || b >= ix.blocks) {
            pr.add(where + " pointer", where + ": " + from + " points to block " + std::to_string(b) +
                                           ", outside node blocks 2.." + std::to_string(ix.blocks - 1));
            return false;
        }
        if (owner[static_cast<std::size_t>(b)] != -1) {
            int o = owner[static_cast<std::size_t>(b)];
            pr.add(where + " shared block", where + ": block " + std::to_string(b) + " (from " + from +
                                                ") is reached twice, already " +
                                                (o == kFreeSlot ? "on the free-block list" : "in key " + std::to_string(o)));
            return false;
        }
        owner[static_cast<std::size_t>(b)] = key;
        return true;
    }

    void walk(std::int32_t b, int depth, const std::string& from) {
        if (!node_block(b, from))
            return;
        ++nodes;
        const unsigned char* node = ix.block(b);
        const std::string at = where + ": block " + std::to_string(b);
        int used = get_le16s(node);
        if (used == -1) {
            pr.add(where + " node", at + ": a free block in the tree");
            return;
        }
        if (used < 1 || used > per) {
            pr.add(where + " node", at + ": used " + std::to_string(used) + " outside 1.." + std::to_string(per));
            return;
        }
        if (depth > 0 && used < minfill)
            pr.add(where + " fill", at + ": " + std::to_string(used) + " entries, fewer than " + std::to_string(minfill));
        const bool leaf = ptr(node, 0) == 0;
        for (int i = 1; i <= used; ++i) {
            if ((ptr(node, i) == 0) != leaf) {
                pr.add(where + " node", at + ": pointer " + std::to_string(i) + " is " +
                                            (leaf ? "set in a leaf" : "0 in an inner node"));
                return;
            }
        }
        if (leaf) {
            if (leaf_depth < 0) {
                leaf_depth = depth;
            } else if (depth != leaf_depth && !leaf_reported) {
                leaf_reported = true;
                pr.add(where + " depth", at + ": a leaf at depth " + std::to_string(depth + 1) + ", others at " +
                                             std::to_string(leaf_depth + 1));
            }
            for (int i = 0; i < used; ++i)
                entries.push_back(entry(node, i));
            return;
        }
        if (depth + 1 >= kMaxDepth) {
            if (!depth_reported)
                pr.add(where + " depth", at + ": the tree is deeper than " + std::to_string(kMaxDepth) + " levels");
            depth_reported = true;
            return;
        }
        for (int i = 0; i <= used; ++i) {
            walk(ptr(node, i), depth + 1, "block " + std::to_string(b) + " pointer " + std::to_string(i));
            if (i < used)
                entries.push_back(entry(node, i));
        }
    }
};

std::string recno_of(const unsigned char* e) { return std::to_string(get_le32s(e)); }

void check_key(const Dict& d, const Data& data, Index& ix, int k, Problems& pr, std::vector<std::string>& notes) {
    const std::vector<Part>& parts = d.keys[static_cast<std::size_t>(k)];
    int keylen = 4;
    for (const Part& p : parts)
        keylen += p.length;
    int per = (506 / (keylen + 4)) / 2 * 2;
    TreeWalk w{ix, ix.owner, pr, k, parts, keylen, per, per / 2, "key " + std::to_string(k), {}};
    std::int32_t root = ix.slot(k);
    if (root != 0)
        w.walk(root, 0, "the root slot");

    // Entries strictly ascending in key order.
    for (std::size_t i = 1; i < w.entries.size(); ++i)
        if (entry_cmp(parts, w.entries[i - 1], w.entries[i]) >= 0)
            pr.add(w.where + " order", w.where + ": entry for record " + recno_of(w.entries[i]) +
                                           " is out of order after the entry for record " + recno_of(w.entries[i - 1]));

    // The entries are exactly the active records' values of the key.
    std::vector<std::string> stored, expected;
    stored.reserve(w.entries.size());
    for (const unsigned char* e : w.entries)
        stored.emplace_back(reinterpret_cast<const char*>(e), static_cast<std::size_t>(keylen));
    for (std::int32_t n = 1; n <= data.last; ++n)
        if (data.active(n))
            expected.push_back(data.entry(parts, n));
    std::sort(stored.begin(), stored.end());
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> extra, missing;
    std::set_difference(stored.begin(), stored.end(), expected.begin(), expected.end(), std::back_inserter(extra));
    std::set_difference(expected.begin(), expected.end(), stored.begin(), stored.end(), std::back_inserter(missing));
    for (const std::string& e : missing)
        pr.add(w.where + " missing", w.where + ": active record " + recno_of(ubytes(e)) + " has no entry");
    for (const std::string& e : extra) {
        std::int32_t n = get_le32s(ubytes(e));
        std::string what = !data.active(n)                           ? " is not an active record"
                           : std::binary_search(expected.begin(), expected.end(), e) ? " is stored twice"
                                                                                     : " holds other values than the record";
        pr.add(w.where + " extra", w.where + ": entry for record " + std::to_string(n) + what);
    }

    notes.push_back(w.where + ": " + std::to_string(w.entries.size()) + " entries in " + std::to_string(w.nodes) +
                    " blocks, depth " + std::to_string(w.leaf_depth + 1));
}

void check_index(const Dict& d, const Data& data, Index& ix, Problems& pr, std::vector<std::string>& notes) {
    const std::size_t size = ix.bytes.size();
    if (size < 2 * kDbBlockSize)
        pr.add("index file", "index file: length " + std::to_string(size) + ", shorter than its two slot blocks");
    else if (size % kDbBlockSize != 0)
        pr.add("index file", "index file: length " + std::to_string(size) + " is not a whole number of blocks");
    ix.blocks = static_cast<std::int32_t>(std::min<std::size_t>(size / kDbBlockSize, INT32_MAX));
    ix.owner.assign(static_cast<std::size_t>(std::max(ix.blocks, 0)), -1);

    const int first = d.org == kOrgIndexed ? 0 : 1;
    for (int k = 0; k < kFreeSlot; ++k)
        if ((k < first || k > d.nkeys) && ix.slot(k) != 0)
            pr.add("root table", "root table: slot " + std::to_string(k) + " holds " + std::to_string(ix.slot(k)) +
                                     " but key " + std::to_string(k) + " has no index");
    for (int k = first; k <= d.nkeys; ++k)
        check_key(d, data, ix, k, pr, notes);

    // The free-block list: blocks of this file, marked free, no cycle.
    long nfree = 0;
    std::string from = "slot 127";
    for (std::int32_t b = ix.slot(kFreeSlot); b != 0;) {
        if (b < 2 || b >= ix.blocks) {
            pr.add("free-block list", "free-block list: link " + std::to_string(b) + " from " + from +
                                          " lies outside node blocks 2.." + std::to_string(ix.blocks - 1));
            break;
        }
        int o = ix.owner[static_cast<std::size_t>(b)];
        if (o != -1) {
            pr.add("free-block list", "free-block list: block " + std::to_string(b) + " (from " + from +
                                          ") is reached twice, already " +
                                          (o == kFreeSlot ? "on the list (a cycle)" : "in key " + std::to_string(o)));
            break;
        }
        ix.owner[static_cast<std::size_t>(b)] = kFreeSlot;
        ++nfree;
        const unsigned char* blk = ix.block(b);
        if (get_le16s(blk) != -1) {
            pr.add("free-block list", "free-block list: block " + std::to_string(b) + " (from " + from +
                                          ") is not marked free");
            break;
        }
        if (!std::all_of(blk + 6, blk + kDbBlockSize, [](unsigned char c) { return c == 0; }))
            pr.add("free-block list", "free-block list: block " + std::to_string(b) + " holds stale bytes");
        from = "block " + std::to_string(b);
        b = get_le32s(blk + 2);
    }

    long leaked = 0;
    for (std::int32_t b = 2; b < ix.blocks; ++b) {
        if (ix.owner[static_cast<std::size_t>(b)] == -1) {
            ++leaked;
            pr.add("leaked block", "index file: block " + std::to_string(b) + " is leaked (no tree or free list reaches it)");
        }
    }
    notes.push_back("index file: " + std::to_string(ix.blocks) + " blocks, " + std::to_string(nfree) + " free, " +
                    std::to_string(leaked) + " leaked");
}

}  // namespace

DbVerifyReport db_verify(const char* name) {
    DbVerifyReport rep;
    const std::string base = name != nullptr ? name : "";
    std::string dict_bytes, why;
    if (read_file(base + ".d", dict_bytes, why) != ReadResult::Ok) {
        rep.problems.push_back("dictionary " + why);
        return rep;
    }
    Dict d;
    if (!decode_dict(dict_bytes, d, why)) {
        rep.problems.push_back("dictionary " + base + ".d: " + why);
        return rep;
    }
    std::string data_bytes;
    if (read_file(base, data_bytes, why) != ReadResult::Ok) {
        rep.problems.push_back("data file " + why);
        return rep;
    }
    const bool has_index = d.org == kOrgIndexed || d.nkeys > 0;
    std::string index_bytes;
    ReadResult ir = ReadResult::Ok;
    if (has_index && (ir = read_file(base + ".i", index_bytes, why)) == ReadResult::Error) {
        rep.problems.push_back("index file " + why);
        return rep;
    }
    rep.opened = true;

    Data data{d, data_bytes};
    data.base = (d.flags & kDbFlagRec0) != 0 ? 0 : 1;
    data.chained = data.base == 0 && d.org != kOrgHashed;
    std::int64_t whole = static_cast<std::int64_t>(data_bytes.size() / static_cast<std::size_t>(d.reclen));
    std::int64_t last = whole - 1 + data.base;
    if (d.org == kOrgHashed)
        last = std::min<std::int64_t>(last, d.nrecs);
    data.last = static_cast<std::int32_t>(std::clamp<std::int64_t>(last, 0, INT32_MAX - 1));

    Problems pr{rep.problems, {}};
    check_data(data, pr, rep.notes);
    if (has_index) {
        if (ir == ReadResult::Missing) {
            pr.add("index file", "index file " + base + ".i is missing");
        } else {
            Index ix{index_bytes, 0, {}};
            check_index(d, data, ix, pr, rep.notes);
        }
    }
    pr.finish();
    rep.index_damage_only = !rep.problems.empty() && !pr.data_damage;
    return rep;
}
