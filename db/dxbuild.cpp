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

// Sorts n entries of the current key (keylen bytes each) in a by dxcmp with
// the record number as the tie-break. A merge sort: it streams through the
// entries (no scattered reads of a large array), is stable, and reads and
// writes only within the arrays even when the order is not consistent (a
// real part holding a value that is no number compares equal to every
// value, so such entries order with nothing).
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
    std::int64_t next;       // the block the next node gets
    std::int64_t first = 0;  // the block of buf's first node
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

}  // namespace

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
