// The bottom-up build of one key's tree from all its entries at once: the
// entries sorted in the key's order, the leaves written in that order after
// the index file's last block, each level above them after the level below,
// and the root slot last. See dxbuild in db/dx.h.
#include <algorithm>
#include <cstring>
#include <vector>

#include "db/dx.h"

DB_IDENT("dxbuild", "1.0");

namespace {

// Whether the current key orders consistently (no real part: a value that
// is no number compares equal to every value) and its first part has an
// order-keeping 8-byte image (prefix below).
bool by_prefix(const DbFile* db) {
    const DbKeyPart* parts = db->curparts;
    for (int j = 0; j < kDbKeyParts && parts[j].length >= 1; ++j)
        if (parts[j].type == kTypeReal || parts[j].type == kTypeRealEven)
            return false;
    const DbKeyPart& p = parts[0];
    switch (p.type) {
    case kTypeText:
    case kTypeString:
    case kTypeChar:
        return p.count == 1;
    case kTypeInt:
    case kTypeIntEven:
    case kTypeInt8:
    case kTypeInt9:
        return p.count == 1 && (p.length == 2 || p.length == 4);
    default:
        return false;
    }
}

// The first part's value as a number that orders as the part does: values
// that compare equal give equal numbers, and a smaller number is a smaller
// value (a text by its first 8 characters, blank-padded, as signed
// characters; a NUL-terminated string by its first 8 bytes).
std::uint64_t prefix(const DbKeyPart& p, const unsigned char* v) {
    if (p.type == kTypeChar)
        return static_cast<std::uint64_t>(v[0] ^ 0x80u) << 56;
    if (p.type != kTypeText && p.type != kTypeString) {
        const std::int32_t x = p.length == 2 ? get_le16s(v) : get_le32s(v);
        return static_cast<std::uint64_t>(static_cast<std::uint32_t>(x) ^ 0x80000000u) << 32;
    }
    std::uint64_t out = 0;
    bool ended = false;
    for (int i = 0; i < 8; ++i) {
        unsigned byte = 0;   // beyond the part: the same for every value
        if (i < p.length) {
            ended = ended || v[i] == 0;
            if (p.type == kTypeString)
                byte = ended ? 0 : v[i];
            else
                byte = (ended ? ' ' : v[i]) ^ 0x80u;   // signed order, blanks after the end
        }
        out = out << 8 | byte;
    }
    return out;
}

// Sorts by the first part's prefix, and by the whole entry where prefixes
// are equal, then moves the entries into their order.
void sort_by_prefix(const DbFile* db, std::vector<unsigned char>& a, std::size_t n) {
    const std::size_t len = static_cast<std::size_t>(db->keylen);
    struct Keyed {
        std::uint64_t prefix;
        std::uint32_t at;
    };
    std::vector<Keyed> keyed(n);
    for (std::size_t i = 0; i < n; ++i)
        keyed[i] = {prefix(db->curparts[0], a.data() + i * len + 4), static_cast<std::uint32_t>(i)};
    std::sort(keyed.begin(), keyed.end(), [&](const Keyed& x, const Keyed& y) {
        if (x.prefix != y.prefix)
            return x.prefix < y.prefix;
        return dxcmp(db, a.data() + x.at * len, a.data() + y.at * len, 1) < 0;
    });
    std::vector<unsigned char> sorted(n * len);
    for (std::size_t i = 0; i < n; ++i)
        std::memcpy(sorted.data() + i * len, a.data() + keyed[i].at * len, len);
    a.swap(sorted);
}

// Sorts n entries of the current key (keylen bytes each) in a by dxcmp with
// the record number as the tie-break. Entries in order already cost a look
// at each pair; a key that orders consistently is sorted by its prefix
// (few full comparisons), any other by a merge sort, which reads and
// writes only within its arrays even when the order is not consistent
// (real values that are no number order with nothing).
void sort_entries(const DbFile* db, std::vector<unsigned char>& a, std::size_t n) {
    const std::size_t len = static_cast<std::size_t>(db->keylen);
    auto cmp = [db](const unsigned char* x, const unsigned char* y) { return dxcmp(db, x, y, 1); };
    // Input that is in order already (records inserted in key order) costs
    // one look at each pair.
    std::size_t i = 1;
    while (i < n && cmp(a.data() + (i - 1) * len, a.data() + i * len) < 0)
        ++i;
    if (i >= n)
        return;
    if (by_prefix(db)) {
        sort_by_prefix(db, a, n);
        return;
    }

    // Runs of kRun entries by insertion, then merges of runs twice as long
    // each pass, between a and tmp in turn.
    constexpr std::size_t kRun = 16;
    unsigned char held[kDbBlockSize];   // an entry fits in a block
    for (std::size_t lo = 0; lo < n; lo += kRun) {
        const std::size_t hi = std::min(n, lo + kRun);
        for (std::size_t k = lo + 1; k < hi; ++k) {
            unsigned char* e = a.data() + k * len;
            std::size_t j = k;
            while (j > lo && cmp(a.data() + (j - 1) * len, e) > 0)
                --j;
            if (j == k)
                continue;
            std::memcpy(held, e, len);
            std::memmove(a.data() + (j + 1) * len, a.data() + j * len, (k - j) * len);
            std::memcpy(a.data() + j * len, held, len);
        }
    }
    if (n <= kRun)
        return;
    std::vector<unsigned char> tmp(n * len);
    unsigned char* src = a.data();
    unsigned char* dst = tmp.data();
    for (std::size_t w = kRun; w < n; w *= 2) {
        for (std::size_t lo = 0; lo < n; lo += 2 * w) {
            const std::size_t mid = std::min(n, lo + w), hi = std::min(n, lo + 2 * w);
            if (mid == hi || cmp(src + (mid - 1) * len, src + mid * len) < 0) {
                std::memcpy(dst + lo * len, src + lo * len, (hi - lo) * len);
                continue;
            }
            std::size_t x = lo, y = mid, o = lo;
            while (x < mid && y < hi) {
                // Equal entries keep their order: the left run's first.
                const bool right = cmp(src + y * len, src + x * len) < 0;
                std::memcpy(dst + o * len, src + (right ? y++ : x++) * len, len);
                ++o;
            }
            std::memcpy(dst + o * len, src + x * len, (mid - x) * len);
            o += mid - x;
            std::memcpy(dst + o * len, src + y * len, (hi - y) * len);
        }
        std::swap(src, dst);
    }
    if (src != a.data())
        a.swap(tmp);
}

// The nodes of one level, numbered from `first` in key order, gathered into
// writes of kBatch blocks (a host call each).
struct Writer {
    static constexpr std::size_t kBatch = 2048;   // 1 MiB
    DbFile* db;
    std::int64_t next;        // the block the next node gets
    std::int64_t first = 0;   // the block of buf's first node
    std::vector<unsigned char> buf{};
    bool ok = true;

    // A zeroed block for the next node, and its number in b.
    unsigned char* take(std::int64_t& b) {
        if (buf.size() >= kBatch * kDbBlockSize)
            flush();
        if (buf.empty()) {
            buf.reserve(kBatch * kDbBlockSize);
            first = next;
        }
        b = next++;
        buf.resize(buf.size() + kDbBlockSize);
        return buf.data() + buf.size() - kDbBlockSize;
    }
    void flush() {
        if (!buf.empty() && ok) {
            const std::int64_t off = first * kDbBlockSize;
            ok = diowrite(db->ishare, buf.data(), buf.size(), off) == static_cast<ssize_t>(buf.size());
        }
        buf.clear();
    }
};

// The number of nodes a level of k entries takes: one (the root) when they
// fit in a node, else as few as hold them when one entry goes up between
// each two neighbours. Shared out evenly, every node then holds at least
// N / 2: with m nodes for k + 1 > N + 1 entries, k - m + 1 >= m N / 2.
std::int64_t nodes_for(std::int64_t k, int per) { return k <= per ? 1 : (k + 1 + per) / (per + 1); }

}   // namespace

int dxbuild(DbFile* db, int k, std::vector<unsigned char>& entries) {
    const int keyno = db->keyno;
    struct Reselect {
        DbFile* db;
        int k;
        ~Reselect() { dselkey(db, k); }
    } reselect{db, keyno};
    const std::size_t len = static_cast<std::size_t>(dselkey(db, k));
    const int per = db->pernode;
    auto failed = [&] {
        dseterr(kOpAddKey, kDbIndexUpdate, db->name.get(), k);
        return 0;
    };
    std::int32_t root = 0;
    if (db->ishare == nullptr || !dxslot(db, k, root) || root != 0)
        return failed();
    const std::size_t n = entries.size() / len;
    if (n == 0)
        return 1;
    sort_entries(db, entries, n);

    const std::int64_t size = diofresh(db->ishare);
    if (size < 0)
        return failed();
    Writer w{db, std::max<std::int64_t>(kDxSlotBlocks, (size + kDbBlockSize - 1) / kDbBlockSize)};
    // Level by level from the leaves: each node takes its share of the
    // level's entries, the entry after it goes up to the level above, and
    // an inner node's children are the next nodes of the level below.
    std::vector<unsigned char> level, up;
    const unsigned char* items = entries.data();
    std::int64_t count = static_cast<std::int64_t>(n);
    std::int64_t below = 0;   // the first node of the level below, 0 at the leaves
    for (;;) {
        const std::int64_t m = nodes_for(count, per);
        const std::int64_t content = count - (m - 1);
        const std::int64_t base = content / m, extra = content % m;
        up.clear();
        up.reserve(static_cast<std::size_t>(m - 1) * len);
        std::int64_t at = 0, child = below, levelfirst = w.next;
        for (std::int64_t j = 0; j < m; ++j) {
            const int used = static_cast<int>(base + (j < extra ? 1 : 0));
            std::int64_t b;
            unsigned char* node = w.take(b);
            std::memset(node, 0, kDbBlockSize);
            dxsetused(node, used);
            if (below != 0)
                for (int i = 0; i <= used; ++i)
                    dxsetptr(node, i, static_cast<std::int32_t>(child++));
            std::memcpy(dxentry(db, node, 0), items + static_cast<std::size_t>(at) * len,
                        static_cast<std::size_t>(used) * len);
            at += used;
            if (j + 1 < m) {
                up.insert(up.end(), items + static_cast<std::size_t>(at) * len,
                          items + static_cast<std::size_t>(at + 1) * len);
                ++at;
            }
        }
        if (w.next > INT32_MAX)
            return failed();
        if (m == 1) {
            root = static_cast<std::int32_t>(levelfirst);
            break;
        }
        level.swap(up);
        items = level.data();
        count = m - 1;
        below = levelfirst;
    }
    w.flush();
    // The tree is whole on disk before the slot names it.
    if (!w.ok || !dxsetslot(db, k, root))
        return failed();
    return 1;
}
