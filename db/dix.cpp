// Index updates: insert and delete of one entry in a key's B-tree (split,
// shift, predecessor, borrow, merge, root growth and collapse, block
// allocation and release), and the record-level operations that keep all
// of a record's keys in step.
//
// A tree update runs in two phases. Planning reads every block it needs
// once (the path, the neighbours a shift or an underflow looks at, the
// free-list head and the blocks taken from it) and makes every change in
// memory; nothing is written while any read or check can still fail.
// Committing then writes: the free-list head (blocks taken), the new
// blocks, the changed blocks from the deepest level up (a block that gives
// an entry away before the one that takes it), the root slot, and last the
// released blocks and the head. A write that fails puts back the
// before-images already overwritten; blocks appended to the file meanwhile
// go onto the free list, so none is lost.
//
// The insert and delete steps keep the one-letter names of the B-tree
// algorithm they follow:
//   N    entries a node holds (pernode)
//   M    N / 2, the fewest a node other than the root holds
//   L    entry length (keylen)
//   K    the entry inserted or deleted; in an insert, after a split, the
//        median that goes up to the parent
//   U    the median of a split while the two halves are made (then K)
//   P    a parent node; Q its full child (ptr[j] of P)
//   Lb   Q's left neighbour under P, R its right one (Lb, since L is taken)
//   A, B, C  a node, its neighbour, its child; lower case (a, b, p, q, ...)
//        the block images of the node of that name
//
// The lock calls (dxlockblk and the rest) lock nothing: see DbIndexLocks.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

#include "db/dx.h"
#include "dos/dos.h"

DB_IDENT("dix", "1.7");

namespace {

// What a step of an insert or a delete reports; no two share a value.
enum Result {
    kPlaced = 1,    // insert: the entry is in
    kFull = 0,      // insert: the node is full, the entry goes up a level
    kDone = 2,      // delete: finished
    kDup = -1,      // insert: an equal entry is present
    kAbsent = -2,   // delete: no equal entry
    kUnder = -3,    // delete: the node changed has fewer than N / 2 entries
    kErr = -9,      // a read failed or a block is damaged
};

using Blk = DxBlk;

struct Txn {
    DbFile* db;
    // The blocks, lists and write plans live in the descriptor's buffers,
    // kept from one update to the next so that an update allocates nothing
    // once the first few have run.
    DbScratch& store;
    std::int64_t nblocks = 0;   // blocks in the file when the update began
    std::int64_t whole = 0;     // of them, the blocks the file holds entirely
    std::int64_t append = 0;    // next block to append
    std::vector<std::unique_ptr<Blk>>& blocks = store.blocks;
    bool rootchanged = false;
    std::int32_t root0 = 0, root = 0;
    bool freeread = false;
    bool freechanged = false;
    std::int32_t free0 = 0, freehead = 0;
    std::vector<Blk*>& freed = store.freed;   // in order of release
    // Entries or pointers moved from the first block to the second, in the
    // order the steps moved them (see order_writes): every step records
    // its moves as it makes them.
    std::vector<std::pair<Blk*, Blk*>>& gives = store.gives;
    void give(Blk* from, Blk* to) { gives.emplace_back(from, to); }

    bool appendset = false;   // append was taken from the host's size

    explicit Txn(DbFile* d) : db(d), store(dbscratch(d)) {
        blocks.clear();
        freed.clear();
        gives.clear();
        sized(dioknown(d->ishare));
    }
    ~Txn() {
        for (auto& x : blocks)
            store.spare.push_back(std::move(x));
        blocks.clear();
    }
    Txn(const Txn&) = delete;
    Txn& operator=(const Txn&) = delete;

    void sized(std::int64_t size) {
        nblocks = size < 0 ? -1 : (size + kDbBlockSize - 1) / kDbBlockSize;
        whole = size < 0 ? 0 : size / kDbBlockSize;
    }

    // The size as the host gives it now: true when the file grew since it
    // was last seen (another process appended), so a refused bound may
    // pass now.
    bool grew() {
        std::int64_t n0 = nblocks, w0 = whole;
        std::int64_t size = diofresh(db->ishare);
        if (size >= 0)
            sized(size);
        return nblocks > n0 || whole > w0;
    }

    // The next block to append, after the end of the file as the host gives
    // it in this operation (never a size merely last seen: another
    // process's blocks there would be overwritten). -1 when it cannot be had.
    std::int64_t next_append() {
        if (!appendset) {
            std::int64_t size = diofresh(db->ishare);
            if (size < 0)
                return -1;
            sized(size);
            append = std::max<std::int64_t>(kDxSlotBlocks, nblocks);
            appendset = true;
        }
        return append++;
    }

    Blk* find(std::int32_t b) {
        for (auto& x : blocks)
            if (x->b == b)
                return x.get();
        return nullptr;
    }

    Blk* add(std::int32_t b, int depth) {
        // Its images are filled by the caller (read, copied or zeroed), so
        // they are not zeroed here first.
        if (store.spare.empty()) {
            blocks.push_back(std::unique_ptr<Blk>(new Blk));
        } else {
            blocks.push_back(std::move(store.spare.back()));
            store.spare.pop_back();
        }
        Blk* x = blocks.back().get();
        x->b = b;
        x->depth = depth;
        x->fresh = x->appended = x->dirty = x->freed = false;
        return x;
    }

    // Block b as a node at this depth, read once. Null when the read fails,
    // the node is damaged, or it is met at another level (a cycle).
    Blk* get(std::int32_t b, int depth) {
        if (Blk* x = find(b))
            return x->depth == depth && !x->fresh ? x : nullptr;
        if (depth > kDxMaxDepth || b < kDxSlotBlocks || (b >= nblocks && !(grew() && b < nblocks)))
            return nullptr;
        Blk* x = add(b, depth);
        if (!dxread(db, x->before, b) ||
            !(dxnodeok(db, x->before, nblocks) || (grew() && dxnodeok(db, x->before, nblocks)))) {
            blocks.pop_back();
            return nullptr;
        }
        std::memcpy(x->cur, x->before, kDbBlockSize);
        return x;
    }

    bool readroot() {
        if (!dxslot(db, db->keyno, root0))
            return false;
        root = root0;
        return true;
    }

    void setroot(std::int32_t b) {
        root = b;
        rootchanged = true;
    }

    bool readfree() {
        if (freeread)
            return true;
        if (!dxslot(db, kDxFreeSlot, free0))
            return false;
        freehead = free0;
        freeread = true;
        return true;
    }
};

// The free-list head is locked as the root slot of key 127.
struct FreeSlotLock {
    DbFile* db;
    int saved;
    explicit FreeSlotLock(DbFile* d) : db(d), saved(d->keyno) {
        db->keyno = kDxFreeSlot;
        dxlockroot(db);
    }
    ~FreeSlotLock() {
        dxunlockroot(db);
        db->keyno = saved;
    }
};

// Every exit of a tree update gives up the locks it remembered.
struct ReleaseAtEnd {
    DbFile* db;
    ~ReleaseAtEnd() { dxrelease(db); }
};

// A new zeroed block: from the free list when its head is sound, else
// appended. 0 when the head cannot be read.
std::int32_t dxalloc(Txn& t) {
    FreeSlotLock lock(t.db);
    if (!t.readfree())
        return 0;
    std::int32_t head = t.freehead;
    if (head != 0) {
        // A head or link outside the file, a block not marked free, or one
        // met twice: the list is garbage; drop it and append.
        bool ok = head >= kDxSlotBlocks && (head < t.whole || (t.grew() && head < t.whole)) && t.find(head) == nullptr;
        Blk* x = ok ? t.add(head, -1) : nullptr;
        if (x != nullptr && !dxread(t.db, x->before, head)) {
            t.blocks.pop_back();
            return 0;
        }
        std::int32_t next = x != nullptr ? get_le32s(x->before + 2) : 0;
        if (x != nullptr && dxused(x->before) < 0 && next != head &&
            (next == 0 || (next >= kDxSlotBlocks && (next < t.whole || (t.grew() && next < t.whole))))) {
            x->fresh = true;
            x->dirty = true;
            std::memset(x->cur, 0, kDbBlockSize);
            t.freehead = next;
            t.freechanged = true;
            return head;
        }
        if (x != nullptr)
            t.blocks.pop_back();
        t.freehead = 0;
        t.freechanged = true;
    }
    std::int64_t next = t.next_append();
    if (next < 0)
        return 0;
    std::int64_t at = dxlockend(t.db, next * kDbBlockSize);
    std::int32_t n = static_cast<std::int32_t>(next);
    dxunlockend(t.db, at);
    Blk* x = t.add(n, -1);
    x->fresh = x->appended = x->dirty = true;
    std::memset(x->before, 0, kDbBlockSize);
    std::memset(x->cur, 0, kDbBlockSize);
    return n;
}

// Puts block b on the free list when the update commits. 0 when the head
// cannot be read.
int dxfree(Txn& t, Blk* x) {
    FreeSlotLock lock(t.db);
    if (!t.readfree())
        return 0;
    x->freed = true;
    t.freed.push_back(x);
    return 1;
}

// What a node holds, as tokens: each entry in use (by its record number:
// within one key a record has one entry) and each child pointer, with the
// contents of the blocks that a pointer reaches among new blocks (the image
// after) or released blocks (the image before). Sorted, without repeats.
using Tokens = std::vector<std::uint64_t>;

void node_tokens(Txn& t, const unsigned char* node, bool after, Tokens& out, int depth = 0) {
    DbFile* db = t.db;
    int used = dxused(node);
    if (used < 0 || used > db->pernode || depth > kDxMaxDepth)
        return;
    constexpr std::uint64_t kEntry = 1ull << 32, kPointer = 2ull << 32;
    for (int i = 0; i < used; ++i)
        out.push_back(kEntry | get_le32(dxentry(db, const_cast<unsigned char*>(node), i)));
    for (int i = 0; i <= used; ++i) {
        std::int32_t p = dxptr(node, i);
        if (p == 0)
            continue;
        out.push_back(kPointer | static_cast<std::uint32_t>(p));
        Blk* x = t.find(p);
        if (x != nullptr && (after ? x->fresh && !x->freed : x->freed && !x->fresh))
            node_tokens(t, after ? x->cur : x->before, after, out, depth + 1);
    }
    if (depth == 0) {
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
    }
}

bool meets(const Tokens& a, const Tokens& b) {
    for (std::size_t i = 0, j = 0; i < a.size() && j < b.size();) {
        if (a[i] == b[j])
            return true;
        if (a[i] < b[j])
            ++i;
        else
            ++j;
    }
    return false;
}

// Sorts changed so that every i with before[i][j] comes ahead of j, ties
// in their order; false (changed as it was) on a cycle.
// before[i * n + j]: i is written before j.
bool sort_givers_first(DbScratch& store, std::vector<Blk*>& changed, const std::vector<char>& before) {
    const std::size_t n = changed.size();
    std::vector<int>& waits = store.waits;
    std::vector<Blk*>& out = store.sorted;
    std::vector<char>& done = store.picked;
    waits.assign(n, 0);
    out.clear();
    done.assign(n, 0);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j)
            waits[j] += before[i * n + j];
    while (out.size() < n) {
        std::size_t pick = n;
        for (std::size_t i = 0; i < n && pick == n; ++i)
            if (done[i] == 0 && waits[i] == 0)
                pick = i;
        if (pick == n)
            return false;
        done[pick] = 1;
        out.push_back(changed[pick]);
        for (std::size_t j = 0; j < n; ++j)
            waits[j] -= before[pick * n + j];
    }
    changed.swap(out);
    return true;
}

// The order in which the changed blocks are written. A kill between two
// writes must never leave an entry (or a subtree) reachable twice, for a
// doubled entry outlives its record's delete and later names whatever
// record takes the number: a block that gives up an entry or a pointer is
// written before the block that receives it. Where nothing moves between
// them, the blocks keep their order (deepest level first), which is all a
// split (moves up the tree only) needs. Every step names its moves as it
// makes them, which costs nothing. Where the moves so named go round in a
// circle (an entry passed up and down again on one path), only the net
// moves count, and they are worked out from the blocks' images before and
// after.
void order_writes(Txn& t, std::vector<Blk*>& changed) {
    const std::size_t n = changed.size();
    if (n < 2 || t.gives.empty())
        return;
    std::vector<char>& before = t.store.before;   // before[i * n + j]: i is written before j
    before.assign(n * n, 0);
    {
        auto index = [&](const Blk* x) {
            std::size_t i = 0;
            while (i < n && changed[i] != x)
                ++i;
            return i;
        };
        for (const auto& [from, to] : t.gives) {
            std::size_t i = index(from), j = index(to);
            if (i < n && j < n && i != j)
                before[i * n + j] = 1;
        }
        if (sort_givers_first(t.store, changed, before))
            return;
    }
    std::vector<Tokens> lost(n), gained(n);
    for (std::size_t i = 0; i < n; ++i) {
        Tokens was, now;
        node_tokens(t, changed[i]->before, false, was);
        node_tokens(t, changed[i]->cur, true, now);
        std::set_difference(was.begin(), was.end(), now.begin(), now.end(), std::back_inserter(lost[i]));
        std::set_difference(now.begin(), now.end(), was.begin(), was.end(), std::back_inserter(gained[i]));
    }
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j)
            before[i * n + j] = i != j && meets(lost[i], gained[j]) ? 1 : 0;
    sort_givers_first(t.store, changed, before);   // net moves make no cycle; else as it was
}

bool commit(Txn& t) {
    DbFile* db = t.db;
    std::vector<DbScratch::Undo>& log = t.store.log;
    log.clear();
    auto wblock = [&](Blk* x, const unsigned char* img) {
        if (!dxwrite(db, img, x->b))
            return false;
        log.push_back({x, 0, 0});
        return true;
    };
    auto wslot = [&](int slot, std::int32_t v, std::int32_t old) {
        if (!dxsetslot(db, slot, v))
            return false;
        log.push_back({nullptr, slot, old});
        return true;
    };

    std::vector<Blk*>& fresh = t.store.fresh;
    std::vector<Blk*>& changed = t.store.changed;
    fresh.clear();
    changed.clear();
    for (auto& x : t.blocks) {
        if (x->freed || !x->dirty)
            continue;
        (x->fresh ? fresh : changed).push_back(x.get());
    }
    // By block number, and deepest level first (stable); a few blocks, so
    // by insertion, which needs no buffer.
    auto insertion = [](std::vector<Blk*>& v, auto ahead) {
        for (std::size_t i = 1; i < v.size(); ++i)
            for (std::size_t j = i; j > 0 && ahead(v[j], v[j - 1]); --j)
                std::swap(v[j], v[j - 1]);
    };
    insertion(fresh, [](const Blk* a, const Blk* b) { return a->b < b->b; });
    insertion(changed, [](const Blk* a, const Blk* b) { return a->depth > b->depth; });
    order_writes(t, changed);

    // A tree that loses a level: the old root gives its child everything
    // it held, so the slot leaves the old root before the child takes it
    // (else a kill between them leaves the old root reaching the merged
    // entries twice). A tree that grows gets its new root slot last.
    const Blk* newroot = t.rootchanged && t.root != 0 ? t.find(t.root) : nullptr;
    const bool lowered = newroot != nullptr && !newroot->fresh;
    bool ok = true;
    if (t.freechanged && t.freed.empty())
        ok = wslot(kDxFreeSlot, t.freehead, t.free0);
    for (Blk* x : fresh)
        ok = ok && wblock(x, x->cur);
    if (ok && lowered)
        ok = wslot(db->keyno, t.root, t.root0);
    for (Blk* x : changed)
        ok = ok && wblock(x, x->cur);
    if (ok && t.rootchanged && !lowered)
        ok = wslot(db->keyno, t.root, t.root0);
    if (ok && !t.freed.empty()) {
        std::int32_t head = t.freehead;
        unsigned char img[kDbBlockSize] = {};
        dxsetused(img, -1);
        for (Blk* x : t.freed) {
            put_le32(img + 2, static_cast<std::uint32_t>(head));
            ok = ok && wblock(x, img);
            head = x->b;
        }
        ok = ok && wslot(kDxFreeSlot, head, t.free0);
    }
    if (ok)
        return true;

    // Put back what was overwritten, newest first; best effort.
    std::vector<Blk*> grown;
    for (auto u = log.rbegin(); u != log.rend(); ++u) {
        if (u->blk == nullptr)
            dxsetslot(db, u->slot, u->value);
        else if (u->blk->appended)
            grown.push_back(u->blk);
        else
            dxwrite(db, u->blk->before, u->blk->b);
    }
    if (!grown.empty()) {
        std::int32_t head = t.free0;
        unsigned char img[kDbBlockSize] = {};
        dxsetused(img, -1);
        for (Blk* x : grown) {
            put_le32(img + 2, static_cast<std::uint32_t>(head));
            if (dxwrite(db, img, x->b))
                head = x->b;
        }
        dxsetslot(db, kDxFreeSlot, head);
    }
    // A block appended only in part (the disk filled in the middle of it)
    // is cut off: nothing names it, and the next append would pass it by,
    // leaving a block that no tree and no free list holds.
    std::int64_t size = dos_offset_size(db->ifd);
    if (size % kDbBlockSize != 0 && size / kDbBlockSize >= t.nblocks)
        dos_truncate(db->ifd, size / kDbBlockSize * kDbBlockSize);
    return false;
}

// Node helpers on the current key.
struct Tree {
    DbFile* db;
    int N, M, L;
    explicit Tree(DbFile* d) : db(d), N(d->pernode), M(d->pernode / 2), L(d->keylen) {}

    unsigned char* ent(unsigned char* node, int i) const { return dxentry(db, node, i); }
    void copyent(unsigned char* dst, const unsigned char* src) const {
        std::memcpy(dst, src, static_cast<std::size_t>(L));
    }
    // Moves n entries from index from to index to within a node.
    void moveents(unsigned char* node, int to, int from, int n) const {
        if (n > 0)
            std::memmove(ent(node, to), ent(node, from), static_cast<std::size_t>(n * L));
    }
    void moveptrs(unsigned char* node, int to, int from, int n) const {
        if (n > 0)
            std::memmove(node + 2 + 4 * to, node + 2 + 4 * from, static_cast<std::size_t>(4 * n));
    }

    // Places K with right child v at index i of a node: false when full.
    bool put(const unsigned char* K, std::int32_t v, int i, unsigned char* A) const {
        int used = dxused(A);
        if (used >= N)
            return false;
        moveents(A, i + 1, i, used - i);
        moveptrs(A, i + 2, i + 1, used - i);
        copyent(ent(A, i), K);
        dxsetptr(A, i + 1, v);
        dxsetused(A, used + 1);
        return true;
    }
};

// Passes one entry of full child Q (ptr[j] of parent P) through the parent
// to a neighbour with room, so that K (right child v) fits: kPlaced, kFull
// when neither neighbour has room, kErr.
int dxshift(Txn& t, const Tree& tr, const unsigned char* K, std::int32_t v, Blk* P, int j, Blk* Q) {
    unsigned char* p = P->cur;
    unsigned char* q = Q->cur;
    int N = tr.N;
    int pos;
    dxsearch(t.db, K, q, pos);
    if (j > 0) {
        std::int32_t l = dxptr(p, j - 1);
        Blk* Lb = l != Q->b ? t.get(l, Q->depth) : nullptr;
        if (Lb == nullptr)
            return kErr;
        dxlockblk(t.db, l);
        if (dxused(Lb->cur) < N) {
            tr.put(tr.ent(p, j - 1), dxptr(q, 0), dxused(Lb->cur), Lb->cur);
            if (pos == 0) {
                tr.copyent(tr.ent(p, j - 1), K);
                dxsetptr(q, 0, v);
            } else {
                tr.copyent(tr.ent(p, j - 1), tr.ent(q, 0));
                tr.moveents(q, 0, 1, pos - 1);
                tr.moveptrs(q, 0, 1, pos);
                tr.copyent(tr.ent(q, pos - 1), K);
                dxsetptr(q, pos, v);
            }
            P->dirty = Q->dirty = Lb->dirty = true;
            t.give(Q, P);
            t.give(P, Lb);
            t.give(Q, Lb);
            dxunlockblk(t.db, l);
            return kPlaced;
        }
        dxunlockblk(t.db, l);
    }
    if (j < dxused(p)) {
        std::int32_t r = dxptr(p, j + 1);
        Blk* R = r != Q->b ? t.get(r, Q->depth) : nullptr;
        if (R == nullptr)
            return kErr;
        dxlockblk(t.db, r);
        unsigned char* rn = R->cur;
        int used = dxused(rn);
        if (used >= N) {
            dxunlockblk(t.db, r);
            return kFull;
        }
        tr.moveents(rn, 1, 0, used);
        tr.moveptrs(rn, 1, 0, used + 1);
        dxsetused(rn, used + 1);
        tr.copyent(tr.ent(rn, 0), tr.ent(p, j));
        if (pos == N) {
            dxsetptr(rn, 0, v);
            tr.copyent(tr.ent(p, j), K);
        } else {
            dxsetptr(rn, 0, dxptr(q, N));
            tr.copyent(tr.ent(p, j), tr.ent(q, N - 1));
            dxsetused(q, N - 1);
            tr.put(K, v, pos, q);
        }
        P->dirty = Q->dirty = R->dirty = true;
        t.give(Q, P);
        t.give(P, R);
        t.give(Q, R);
        dxunlockblk(t.db, r);
        return kPlaced;
    }
    return kFull;
}

// Splits full node A around K (right child carry): A keeps the lower half,
// a new block the upper half, and K becomes the median going up with the
// new block as carry. False when no block can be had.
bool dxsplit(Txn& t, const Tree& tr, Blk* Ab, unsigned char* K, std::int32_t& carry) {
    unsigned char* a = Ab->cur;
    int h = tr.M;
    int pos;
    dxsearch(t.db, K, a, pos);
    std::int32_t nb = dxalloc(t);
    if (nb == 0)
        return false;
    unsigned char* b = t.find(nb)->cur;
    unsigned char U[kDbBlockSize];
    std::int32_t uright;
    std::int32_t v = carry;
    if (pos <= h) {
        if (pos == h) {
            tr.copyent(U, K);
            uright = v;
        } else {
            tr.copyent(U, tr.ent(a, h - 1));
            uright = dxptr(a, h);
            tr.moveents(a, pos + 1, pos, h - 1 - pos);
            tr.moveptrs(a, pos + 2, pos + 1, h - 1 - pos);
            tr.copyent(tr.ent(a, pos), K);
            dxsetptr(a, pos + 1, v);
        }
        for (int i = 1; i <= h; ++i) {
            tr.copyent(tr.ent(b, i - 1), tr.ent(a, h + i - 1));
            dxsetptr(b, i, dxptr(a, h + i));
        }
    } else {
        int p = pos - h;
        tr.copyent(U, tr.ent(a, h));
        uright = dxptr(a, h + 1);
        for (int i = 1; i <= p - 1; ++i) {
            tr.copyent(tr.ent(b, i - 1), tr.ent(a, h + i));
            dxsetptr(b, i, dxptr(a, h + i + 1));
        }
        tr.copyent(tr.ent(b, p - 1), K);
        dxsetptr(b, p, v);
        for (int i = p + 1; i <= h; ++i) {
            tr.copyent(tr.ent(b, i - 1), tr.ent(a, h + i - 1));
            dxsetptr(b, i, dxptr(a, h + i));
        }
    }
    dxsetused(a, h);
    dxsetused(b, h);
    dxsetptr(b, 0, uright);
    Ab->dirty = true;
    tr.copyent(K, U);
    carry = nb;
    return true;
}

// Places K (right child carry) in the subtree of block b.
int dxins(Txn& t, const Tree& tr, unsigned char* K, std::int32_t& carry, Blk* A) {
    int pos;
    if (dxsearch(t.db, K, A->cur, pos))
        return kDup;
    std::int32_t child = dxptr(A->cur, pos);
    if (child == 0) {
        if (!tr.put(K, 0, pos, A->cur))
            return kFull;
        A->dirty = true;
        return kPlaced;
    }
    Blk* C = t.get(child, A->depth + 1);
    if (C == nullptr)
        return kErr;
    dxlockblk(t.db, child);
    if (dxused(C->cur) < tr.N)
        dxrelease(t.db);   // nothing above a node with room can change
    dxremember(t.db, child);
    int r = dxins(t, tr, K, carry, C);
    if (r != kFull)
        return r;
    if (dxused(C->cur) != tr.N)
        return kErr;
    r = dxshift(t, tr, K, carry, A, pos, C);
    if (r != kFull)
        return r;
    if (!dxsplit(t, tr, C, K, carry))
        return kErr;
    t.give(C, A);   // the median (and through the new block, the upper half)
    if (!tr.put(K, carry, pos, A->cur))
        return kFull;
    A->dirty = true;
    return kPlaced;
}

// Repairs block a = ptr[s] of parent P, left with N / 2 - 1 entries, by
// borrowing from a neighbour or merging with it.
int dxunder(Txn& t, const Tree& tr, Blk* P, Blk* A, int s) {
    const int N = tr.N, M = tr.M;
    unsigned char* p = P->cur;
    unsigned char* a = A->cur;
    int mc = dxused(p);
    int res = kDone;
    if (dxused(a) != M - 1)
        return kErr;
    if (s < mc) {
        int s2 = s + 1;
        std::int32_t nb = dxptr(p, s2);
        Blk* B = nb != A->b ? t.get(nb, A->depth) : nullptr;
        if (B == nullptr || dxused(B->cur) < M)
            return kErr;
        dxlockblk(t.db, nb);
        unsigned char* b = B->cur;
        int mb = dxused(b);
        int k = (mb - M + 1) / 2;
        tr.copyent(tr.ent(a, M - 1), tr.ent(p, s2 - 1));
        dxsetptr(a, M, dxptr(b, 0));
        if (k > 0) {
            for (int i = 1; i <= k - 1; ++i) {
                tr.copyent(tr.ent(a, M + i - 1), tr.ent(b, i - 1));
                dxsetptr(a, M + i, dxptr(b, i));
            }
            tr.copyent(tr.ent(p, s2 - 1), tr.ent(b, k - 1));
            dxsetptr(b, 0, dxptr(b, k));
            mb -= k;
            tr.moveents(b, 0, k, mb);
            tr.moveptrs(b, 1, k + 1, mb);
            dxsetused(b, mb);
            dxsetused(a, M - 1 + k);
            B->dirty = true;
            t.give(P, A);   // the separator comes down
            t.give(B, A);   // entries and a pointer of the neighbour
            t.give(B, P);   // the new separator
        } else {
            t.give(P, A);   // the separator, and the neighbour's subtree with it
            for (int i = 1; i <= M; ++i) {
                tr.copyent(tr.ent(a, M + i - 1), tr.ent(b, i - 1));
                dxsetptr(a, M + i, dxptr(b, i));
            }
            tr.moveents(p, s2 - 1, s2, mc - s2);
            tr.moveptrs(p, s2, s2 + 1, mc - s2);
            dxsetused(a, N);
            dxsetused(p, mc - 1);
            res = mc - 1 < M ? kUnder : kDone;
            if (!dxfree(t, B))
                return kErr;
        }
        dxunlockblk(t.db, nb);
        A->dirty = true;
    } else {
        std::int32_t nb = dxptr(p, s - 1);
        Blk* B = nb != A->b ? t.get(nb, A->depth) : nullptr;
        if (B == nullptr || dxused(B->cur) < M)
            return kErr;
        dxlockblk(t.db, nb);
        unsigned char* b = B->cur;
        int mb = dxused(b) + 1;
        int k = (mb - M) / 2;
        if (k > 0) {
            tr.moveents(a, k, 0, M - 1);
            tr.moveptrs(a, 1 + k, 1, M - 1);
            tr.copyent(tr.ent(a, k - 1), tr.ent(p, s - 1));
            dxsetptr(a, k, dxptr(a, 0));
            mb -= k;
            for (int i = k - 1; i >= 1; --i) {
                tr.copyent(tr.ent(a, i - 1), tr.ent(b, i + mb - 1));
                dxsetptr(a, i, dxptr(b, i + mb));
            }
            dxsetptr(a, 0, dxptr(b, mb));
            tr.copyent(tr.ent(p, s - 1), tr.ent(b, mb - 1));
            dxsetptr(p, s, A->b);
            dxsetused(b, mb - 1);
            dxsetused(a, M - 1 + k);
            A->dirty = true;
            t.give(P, A);
            t.give(B, A);
            t.give(B, P);
        } else {
            t.give(P, B);   // the separator, and this node's subtree with it
            tr.copyent(tr.ent(b, mb - 1), tr.ent(p, s - 1));
            dxsetptr(b, mb, dxptr(a, 0));
            for (int i = 1; i <= M - 1; ++i) {
                tr.copyent(tr.ent(b, i + mb - 1), tr.ent(a, i - 1));
                dxsetptr(b, i + mb, dxptr(a, i));
            }
            dxsetused(b, N);
            dxsetused(p, mc - 1);
            res = mc - 1 < M ? kUnder : kDone;
            if (!dxfree(t, A))
                return kErr;
        }
        B->dirty = true;
        dxunlockblk(t.db, nb);
    }
    P->dirty = true;
    return res;
}

// Replaces entry R - 1 of node A by the greatest entry of subtree p.
int dxpred(Txn& t, const Tree& tr, Blk* A, std::int32_t p, int depth, int R) {
    Blk* P = t.get(p, depth);
    if (P == nullptr)
        return kErr;
    int k = dxused(P->cur);
    std::int32_t q = dxptr(P->cur, k);
    if (q != 0) {
        int res = dxpred(t, tr, A, q, depth + 1, R);
        if (res == kUnder) {
            Blk* Q = t.find(q);
            res = Q != nullptr ? dxunder(t, tr, P, Q, k) : kErr;
        }
        return res;
    }
    tr.copyent(tr.ent(A->cur, R - 1), tr.ent(P->cur, k - 1));
    dxsetused(P->cur, k - 1);
    A->dirty = P->dirty = true;
    t.give(P, A);   // the predecessor goes up
    return k - 1 < tr.M ? kUnder : kDone;
}

int dxdel(Txn& t, const Tree& tr, const unsigned char* K, Blk* A) {
    int pos;
    int found = dxsearch(t.db, K, A->cur, pos);
    std::int32_t q = dxptr(A->cur, pos);
    if (found && q == 0) {
        int used = dxused(A->cur) - 1;
        tr.moveents(A->cur, pos, pos + 1, used - pos);
        tr.moveptrs(A->cur, pos + 1, pos + 2, used - pos);
        dxsetused(A->cur, used);
        A->dirty = true;
        return used < tr.M ? kUnder : kDone;
    }
    if (!found && q == 0)
        return kAbsent;
    int res;
    if (found) {
        res = dxpred(t, tr, A, q, A->depth + 1, pos + 1);
    } else {
        Blk* C = t.get(q, A->depth + 1);
        if (C == nullptr)
            return kErr;
        dxlockblk(t.db, q);
        if (dxused(C->cur) > tr.M)
            dxrelease(t.db);
        dxremember(t.db, q);
        res = dxdel(t, tr, K, C);
    }
    if (res == kUnder) {
        Blk* C = t.find(q);
        res = C != nullptr ? dxunder(t, tr, A, C, pos) : kErr;
    }
    return res;
}

}   // namespace

namespace {

// Locks the current key's root slot (remembered, so it is released at the
// end) and reads the root: its node, or null for an empty index. False
// when the slot or the node cannot be read or the node is damaged.
bool open_root(Txn& t, Blk*& root) {
    dxlockroot(t.db);
    dxremember(t.db, -1);
    root = nullptr;
    if (t.nblocks < 0 || !t.readroot())
        return false;
    if (t.root == 0)
        return true;
    root = t.get(t.root, 0);
    if (root == nullptr)
        return false;
    dxlockblk(t.db, root->b);
    return true;
}

// A new root of one entry K between children p0 and p1 (0 in a leaf).
bool new_root(Txn& t, const Tree& tr, const unsigned char* K, std::int32_t p0, std::int32_t p1) {
    std::int32_t b = dxalloc(t);
    if (b == 0)
        return false;
    unsigned char* n = t.find(b)->cur;
    dxsetused(n, 1);
    tr.copyent(tr.ent(n, 0), K);
    dxsetptr(n, 0, p0);
    dxsetptr(n, 1, p1);
    t.setroot(b);
    return true;
}

}   // namespace

int dxinsert(DbFile* db, const unsigned char* e) {
    ReleaseAtEnd release{db};
    Txn t(db);
    Tree tr(db);
    Blk* root;
    if (!open_root(t, root))
        return 0;
    unsigned char K[kDbBlockSize];
    tr.copyent(K, e);
    if (root == nullptr)
        return new_root(t, tr, K, 0, 0) && commit(t) ? 1 : 0;
    if (dxused(root->cur) < tr.N)
        dxrelease(db);   // the root cannot split: the slot stays as it is
    dxremember(db, root->b);
    std::int32_t carry = 0;
    int r = dxins(t, tr, K, carry, root);
    if (r == kDup)
        return -1;
    if (r == kErr)
        return 0;
    // A full root splits: the tree grows by one level.
    if (r == kFull &&
        (dxused(root->cur) != tr.N || !dxsplit(t, tr, root, K, carry) || !new_root(t, tr, K, root->b, carry)))
        return 0;
    return commit(t) ? 1 : 0;
}

int dxdelete(DbFile* db, const unsigned char* e) {
    ReleaseAtEnd release{db};
    Txn t(db);
    Tree tr(db);
    Blk* root;
    if (!open_root(t, root))
        return 0;
    if (root == nullptr)
        return -2;
    if (dxused(root->cur) > tr.M)
        dxrelease(db);
    dxremember(db, root->b);
    int r = dxdel(t, tr, e, root);
    if (r == kAbsent)
        return -2;
    if (r == kErr)
        return 0;
    if (r == kUnder && dxused(root->cur) == 0) {
        // The root's only child (0 when the index became empty) becomes the
        // root: the tree is one level lower.
        std::int32_t child = dxptr(root->cur, 0);
        if (!dxfree(t, root))
            return 0;
        t.setroot(child);
    }
    return commit(t) ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Record level.

namespace {

int firstkey(const DbFile* db) { return db->org == kOrgIndexed ? 0 : 1; }

using Entry = std::vector<unsigned char>;

Entry makeentry(const DbFile* db, int k, const unsigned char* rec, std::int32_t recno) {
    int len = 4;
    const DbKeyPart* parts = &db->keyparts[k * kDbKeyParts];
    for (int j = 0; j < kDbKeyParts && parts[j].length >= 1; ++j)
        len += parts[j].length;
    Entry e(static_cast<std::size_t>(len));
    dxmakeentry(db, k, rec, recno, e.data());
    return e;
}

// Adds (add) or removes the current record's entries of every key, undoing
// the keys done when one fails.
int allkeys(DbFile* db, bool add) {
    if (!db_has_index(db))
        return 1;
    int keyno = db->keyno;
    const unsigned char* rec = db->recbuf.get();
    int ok = 1;
    int k = firstkey(db);
    // An entry fits in a block (dopen refuses a longer key).
    unsigned char e[kDbBlockSize];
    for (; k <= db->nkeys; ++k) {
        dxmakeentry(db, k, rec, db->current, e);
        if (!(add ? dxaddkey(db, e, k) : dxdelkey(db, e, k))) {
            ok = 0;
            break;
        }
    }
    if (!ok) {
        DxKeepError keep;
        for (int j = k - 1; j >= firstkey(db); --j) {
            dxmakeentry(db, j, rec, db->current, e);
            if (add)
                dxdelkey(db, e, j);
            else
                dxaddkey(db, e, j);
        }
    }
    dselkey(db, keyno);   // also after a failed dseti took the part list away
    return ok;
}

}   // namespace

int dxaddkey(DbFile* db, const unsigned char* e, int k) {
    dselkey(db, k);
    if (dxinsert(db, e) == 1)
        return 1;
    dseterr(kOpAddKey, kDbIndexUpdate, db->name.get(), k);
    return 0;
}

int dxdelkey(DbFile* db, const unsigned char* e, int k) {
    dselkey(db, k);
    if (dxdelete(db, e) == 1)
        return 1;
    dseterr(kOpDelKey, kDbIndexUpdate, db->name.get(), k);
    return 0;
}

int dxaddkeys(DbFile* db) { return allkeys(db, true); }
int dxdelkeys(DbFile* db) { return allkeys(db, false); }

int dxupdkeys(DbFile* db, const unsigned char* oldrec, const unsigned char* newrec) {
    if (!db_has_index(db))
        return 1;
    int keyno = db->keyno;
    struct Moved {
        int k;
        Entry from, to;
    };
    std::vector<Moved> moved;
    int ok = 1;
    for (int k = firstkey(db); k <= db->nkeys && ok; ++k) {
        Entry from = makeentry(db, k, oldrec, db->current);
        Entry to = makeentry(db, k, newrec, db->current);
        if (from == to)
            continue;   // an unchanged key costs no index access
        if (!dxdelkey(db, from.data(), k)) {
            ok = 0;
        } else if (!dxaddkey(db, to.data(), k)) {
            DxKeepError keep;
            dxaddkey(db, from.data(), k);
            ok = 0;
        } else {
            moved.push_back({k, std::move(from), std::move(to)});
        }
    }
    if (!ok) {
        DxKeepError keep;
        for (auto m = moved.rbegin(); m != moved.rend(); ++m) {
            dxdelkey(db, m->to.data(), m->k);
            dxaddkey(db, m->from.data(), m->k);
        }
    }
    dselkey(db, keyno);   // also after a failed dseti took the part list away
    return ok;
}
