// Entry order, the search inside a block, and the searches of an index:
// find an entry, go to the end, step to the next or previous entry.
// The lock calls (dxlockroot and the rest) lock nothing: see DbIndexLocks.
#include <cerrno>
#include <cstring>

#include "db/dx.h"
#include "dos/dos.h"

DB_IDENT("dxloc", "1.4");

namespace {

// An integer part: 16-bit at size 2, else 32-bit; a part of 1 or 3 bytes
// is the signed number those bytes hold, one of more than 4 its first 4.
std::int32_t intval(const unsigned char* p, int size) {
    if (size == 2)
        return get_le16s(p);
    if (size >= 4)
        return get_le32s(p);
    std::uint32_t v = 0;
    for (int i = 0; i < size; ++i)
        v |= static_cast<std::uint32_t>(p[i]) << (8 * i);
    int shift = 32 - 8 * size;   // sign-extend from the top byte present
    return static_cast<std::int32_t>(v << shift) >> shift;
}

// A real part: single at size 4, else double. A part shorter than 8 bytes
// (other than 4) holds the high-order bytes of a double, one longer holds
// it in its first 8.
double realval(const unsigned char* p, int size) {
    if (size == 4) {
        std::uint32_t bits = get_le32(p);
        float f;
        std::memcpy(&f, &bits, sizeof f);
        return f;
    }
    std::uint64_t bits = 0;
    int m = size < 8 ? size : 8;
    for (int i = 0; i < m; ++i)
        bits |= static_cast<std::uint64_t>(p[i]) << (8 * (8 - m + i));
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

template <class T>
int order(T x, T y) {
    return (x > y) - (x < y);   // an unordered pair of reals is equal
}

void setpos(DbFile* db, const unsigned char* node, std::int32_t b, int i) {
    std::memcpy(db->nodebuf.get(), node, kDbBlockSize);
    db->iblock = b;
    db->ipos = i;
    db->ikey = db->keyno;
}

// Reads block b as a node of the current key; false with 1018 (the block
// as value) when the read is short or the block is not a sound node.
bool readnode(DbFile* db, unsigned char* node, std::int32_t b, std::int64_t& nblocks, int depth, int opno) {
    if (depth <= kDxMaxDepth && b >= kDxSlotBlocks && (b < nblocks || (dxgrew(db, nblocks) && b < nblocks)) &&
        dxread(db, node, b) && (dxnodeok(db, node, nblocks) || (dxgrew(db, nblocks) && dxnodeok(db, node, nblocks))))
        return true;
    dseterr(opno, kDbShortIo, db->name.get(), b);
    return false;
}

// The root of the current key, or kDxFail with 1018 recorded.
std::int32_t readroot(DbFile* db, int opno) {
    std::int32_t b;
    if (dxslot(db, db->keyno, b))
        return b;
    dseterr(opno, kDbShortIo, db->name.get(), 0);
    return kDxFail;
}

}   // namespace

namespace {

// Every step must move strictly onwards in key order, so that a walk over
// a damaged tree cannot go round in a circle.
bool onward(const DbFile* db, const unsigned char* from, const unsigned char* to, DxDir dir) {
    int c = dxcmp(db, to, from, 1);
    return dir == kDxForward ? c > 0 : c < 0;
}

std::int32_t damaged(DbFile* db, int opno) {
    dseterr(opno, kDbShortIo, db->name.get(), db->iblock);
    return kDxFail;
}

// The record number of entry i of the position's block, just set. A number
// below 1 names no record and would read as a failure code: damage.
std::int32_t posrec(DbFile* db, const unsigned char* node, int i, int opno) {
    std::int32_t r = dxrecno(dxentry(db, node, i));
    return r >= 1 ? r : damaged(db, opno);
}

}   // namespace

int dxcmpf(int type, const unsigned char* a, const unsigned char* b, int size) {
    // A character is its first byte at any size; the caller's part always
    // holds that byte.
    if (type == kTypeChar)
        return static_cast<signed char>(a[0]) - static_cast<signed char>(b[0]);
    if (size <= 0)
        return 0;
    switch (type) {
    case kTypeText:
        return strbcmp(reinterpret_cast<const char*>(a), reinterpret_cast<const char*>(b), size);
    case kTypeInt:
    case kTypeIntEven:
    case kTypeInt8:
    case kTypeInt9:
        return order(intval(a, size), intval(b, size));
    case kTypeReal:
    case kTypeRealEven:
        return order(realval(a, size), realval(b, size));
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

int dxcmp(const DbFile* db, const unsigned char* a, const unsigned char* b, int tie) {
    int off = 4;
    int c = 0;
    const DbKeyPart* parts = db->curparts;
    if (db->curtext > 0) {   // texts only, the common key: part by part
        for (int j = 0; j < db->curtext && c == 0; off += parts[j].length, ++j)
            c = strbcmp(reinterpret_cast<const char*>(a + off), reinterpret_cast<const char*>(b + off),
                        parts[j].length);
        return c != 0 || tie != 1 ? c : order(dxrecno(a), dxrecno(b));
    }
    for (int j = 0; j < kDbKeyParts && parts[j].length >= 1 && c == 0; ++j) {
        const DbKeyPart& p = parts[j];
        if (p.count == 1) {
            c = dxcmpf(p.type, a + off, b + off, p.length);
        } else {
            for (int e = 0, at = off; e < p.count && c == 0; ++e, at += p.elemsize)
                c = dxcmpf(p.type, a + at, b + at, p.elemsize);
        }
        // Each part's value takes its whole length in the entry.
        off += p.length;
    }
    if (c == 0 && tie == 1)
        c = order(dxrecno(a), dxrecno(b));
    return c;
}

int dxsearch(const DbFile* db, const unsigned char* e, const unsigned char* node, int& pos) {
    int lo = 1, hi = dxused(node);
    do {
        int mid = (lo + hi) / 2;
        int c = dxcmp(db, e, dxentry(db, node, mid - 1), 1);
        if (c <= 0)
            hi = mid - 1;
        if (c >= 0)
            lo = mid + 1;
    } while (hi >= lo);
    pos = hi;
    return lo - hi > 1 ? 1 : 0;
}

namespace {

// One level of a find: the block checked and searched, where it lies in
// the mapping (under the fault guard) or as a copy.
struct Level {
    const DbFile* db;
    const unsigned char* e;
    const unsigned char* node;
    std::int64_t nblocks;
    DxFindMode mode;
    bool check = true;   // check the block first (false: a copy already checked)
    bool sound = false;
    int found = 0, pos = 0, s = -1, used = 0;
    std::int32_t recno = 0, child = 0;
};

void search_level(void* arg) {
    auto* l = static_cast<Level*>(arg);
    l->sound = !l->check || dxnodeok(l->db, l->node, l->nblocks);
    if (!l->sound)
        return;
    l->used = dxused(l->node);
    l->found = dxsearch(l->db, l->e, l->node, l->pos);
    l->s = l->mode == kDxFirstNotLess ? l->pos : l->pos - 1;
    l->recno = l->s >= 0 && l->s < l->used ? dxrecno(dxentry(l->db, l->node, l->s)) : 0;
    l->child = dxptr(l->node, l->pos);
}

// Block b searched in place (kSearched), or not: kCopy when it is not
// mapped, faults (cut short by another process) or is no sound node, and
// the caller reads it, which says why; kFailed when the read failed.
enum InPlace { kSearched, kCopy, kFailed };
InPlace in_place(DbFile* db, Level& l, std::int32_t b, int depth) {
    if (depth > kDxMaxDepth || b < kDxSlotBlocks || b >= l.nblocks)
        return kCopy;
    const std::int64_t off = static_cast<std::int64_t>(b) * kDbBlockSize;
    l.node = diomapped(db->ishare, off, kDbBlockSize);
    if (l.node == nullptr)
        return kCopy;
    if (!dos_map_guarded(l.node, kDbBlockSize, search_level, &l))
        return errno == EFAULT ? kCopy : kFailed;
    return l.sound ? kSearched : kCopy;
}

// The search of dxfind; a block the caller has just read (held, block
// heldb, or 0) is taken as it is instead of being read again. Blocks are
// searched where they lie in the mapping; only the block that becomes the
// position is copied, once, at the end.
std::int32_t find_from(DbFile* db, const unsigned char* e, DxFindMode mode, int opno, std::int32_t heldb,
                       const unsigned char* held) {
    std::int64_t nblocks = dxnblocks(db);
    dxlockroot(db);
    std::int32_t b = readroot(db, opno);
    if (b == kDxFail || b == 0) {
        dxunlockroot(db);
        return b == 0 ? kDxNone : kDxFail;
    }
    dxlockblk(db, b);
    dxunlockroot(db);
    unsigned char node[kDbBlockSize];
    std::int32_t r = kDxNone;
    std::int32_t pending = 0;   // a mapped block to become the position (entry pendpos)
    int pendpos = -1;
    for (int depth = 0;; ++depth) {
        Level l{db, e, nullptr, nblocks, mode};
        const InPlace how = b != heldb ? in_place(db, l, b, depth) : kCopy;
        if (how == kFailed) {
            dseterr(opno, kDbShortIo, db->name.get(), b);
            r = kDxFail;
            pending = 0;
            break;
        }
        const bool mapped = how == kSearched;
        if (!mapped) {
            if (b == heldb && depth <= kDxMaxDepth) {
                std::memcpy(node, held, kDbBlockSize);
            } else if (!readnode(db, node, b, nblocks, depth, opno)) {
                r = kDxFail;
                pending = 0;
                break;
            }
            l.node = node;
            l.check = false;   // read and checked, or held: taken as it is
            search_level(&l);
        }
        if (l.s >= 0 && l.s < l.used) {
            if (mapped && l.recno >= 1) {
                pending = b;
                pendpos = l.s;
                r = l.recno;
            } else {
                pending = 0;
                if (mapped && !dos_map_copy(node, l.node, kDbBlockSize)) {
                    dseterr(opno, kDbShortIo, db->name.get(), b);
                    r = kDxFail;
                    break;
                }
                setpos(db, node, b, l.s);
                r = posrec(db, node, l.s, opno);
                if (r == kDxFail)
                    break;
            }
        }
        if (mode == kDxFirstNotLess && l.found)
            break;
        std::int32_t child = l.child;
        if (child == 0)
            break;
        dxlockblk(db, child);
        dxunlockblk(db, b);
        b = child;
    }
    if (pending != 0) {
        // The one copy: the block searched in place becomes the position.
        const unsigned char* at =
            diomapped(db->ishare, static_cast<std::int64_t>(pending) * kDbBlockSize, kDbBlockSize);
        if (at == nullptr || !dos_map_copy(db->nodebuf.get(), at, kDbBlockSize)) {
            dseterr(opno, kDbShortIo, db->name.get(), pending);
            r = kDxFail;
        } else {
            db->iblock = pending;
            db->ipos = pendpos;
            db->ikey = db->keyno;
        }
    }
    dxunlockblk(db, b);
    return r;
}

}   // namespace

std::int32_t dxfind(DbFile* db, const unsigned char* e, DxFindMode mode, int opno) {
    return find_from(db, e, mode, opno, 0, nullptr);
}

int dxlast(DbFile* db, int opno) {
    std::int64_t nblocks = dxnblocks(db);
    dxlockroot(db);
    std::int32_t b = readroot(db, opno);
    if (b == kDxFail) {
        dxunlockroot(db);
        return 0;
    }
    unsigned char node[kDbBlockSize] = {};
    if (b != 0)
        dxlockblk(db, b);
    dxunlockroot(db);
    for (int depth = 0; b != 0; ++depth) {
        if (!readnode(db, node, b, nblocks, depth, opno)) {
            dxunlockblk(db, b);
            return 0;
        }
        std::int32_t child = dxptr(node, dxused(node));
        if (child == 0)
            break;
        dxlockblk(db, child);
        dxunlockblk(db, b);
        b = child;
    }
    if (b != 0)
        dxunlockblk(db, b);
    setpos(db, node, b, -1);
    return 1;
}

namespace {

// A step within the position's leaf, where the leaf lies in the mapping.
struct Step {
    const DbFile* db;
    const unsigned char* node;
    const unsigned char* held;
    std::int64_t nblocks;
    DxDir dir;
    bool within = false;      // the step stays in this leaf, onto entry i
    bool backwards = false;   // ... but would not move onwards: damage
    int i = 0;
};

void step_in_place(void* arg) {
    auto* st = static_cast<Step*>(arg);
    const DbFile* db = st->db;
    const unsigned char* node = st->node;
    if (!dxnodeok(db, node, st->nblocks) || dxptr(node, 0) != 0)
        return;
    const int used = dxused(node), ipos = db->ipos;
    st->i = st->dir == kDxBack ? (ipos < 0 ? used : ipos) - 1 : ipos + 1;
    bool same = ipos == -1 || (ipos < used && dxcmp(db, dxentry(db, node, ipos), dxentry(db, st->held, ipos), 1) == 0);
    if (!same || st->i < 0 || st->i >= used)
        return;
    st->within = true;
    st->backwards = ipos >= 0 && !onward(db, dxentry(db, st->held, ipos), dxentry(db, node, st->i), st->dir);
}

}   // namespace

std::int32_t dxstep(DbFile* db, DxDir dir, int opno) {
    if (db->iblock < 1)
        return kDxNone;
    std::int64_t nblocks = dxnblocks(db);
    // The usual step, to the next entry of the same leaf: the leaf is
    // checked where it lies and copied once, as the new position.
    if (const unsigned char* at =
            db->iblock < nblocks
                ? diomapped(db->ishare, static_cast<std::int64_t>(db->iblock) * kDbBlockSize, kDbBlockSize)
                : nullptr) {
        Step st{db, at, db->nodebuf.get(), nblocks, dir};
        dxlockblk(db, db->iblock);
        bool read = dos_map_guarded(at, kDbBlockSize, step_in_place, &st);
        if (read && st.within && !st.backwards && dos_map_copy(db->nodebuf.get(), at, kDbBlockSize)) {
            dxunlockblk(db, db->iblock);
            db->ipos = st.i;
            db->ikey = db->keyno;
            return posrec(db, db->nodebuf.get(), st.i, opno);
        }
        dxunlockblk(db, db->iblock);
        if (!read && errno != EFAULT) {
            dseterr(opno, kDbShortIo, db->name.get(), db->iblock);
            return kDxFail;
        }
        if (read && st.backwards)
            return damaged(db, opno);
    }
    unsigned char node[kDbBlockSize];
    dxlockblk(db, db->iblock);
    int got = dxread(db, node, db->iblock);
    dxunlockblk(db, db->iblock);
    if (!got) {
        dseterr(opno, kDbShortIo, db->name.get(), db->iblock);
        return kDxFail;
    }
    // A block that became free or damaged in the meantime says nothing
    // about the position: find it again from the root.
    bool sound = dxnodeok(db, node, nblocks) || (dxgrew(db, nblocks) && dxnodeok(db, node, nblocks));
    int used = sound ? dxused(node) : 0;
    bool leaf = sound && dxptr(node, 0) == 0;
    const unsigned char* held = db->nodebuf.get();
    if (sound) {
        int i = dir == kDxBack ? (db->ipos < 0 ? used : db->ipos) - 1 : db->ipos + 1;
        // The bytes beyond `used` may be stale copies of deleted entries.
        bool same = db->ipos == -1 ||
                    (db->ipos < used && dxcmp(db, dxentry(db, node, db->ipos), dxentry(db, held, db->ipos), 1) == 0);
        if (same && leaf && i >= 0 && i < used) {
            if (db->ipos >= 0 && !onward(db, dxentry(db, held, db->ipos), dxentry(db, node, i), dir))
                return damaged(db, opno);
            setpos(db, node, db->iblock, i);
            return posrec(db, node, i, opno);
        }
    }
    if (db->ipos < 0)
        return kDxNone;
    unsigned char e[kDbBlockSize];
    std::memcpy(e, dxentry(db, held, db->ipos), static_cast<std::size_t>(db->keylen));
    int pos;
    if (sound && dxsearch(db, e, node, pos)) {
        int t = dir == kDxForward ? pos + 1 : pos - 1;
        if (leaf && t >= 0 && t < used) {
            if (!onward(db, e, dxentry(db, node, t), dir))
                return damaged(db, opno);
            setpos(db, node, db->iblock, t);
            return posrec(db, node, t, opno);
        }
    }
    unsigned char from[kDbBlockSize];
    std::memcpy(from, e, static_cast<std::size_t>(db->keylen));
    // From the root; the position's block, just read, is not read again.
    std::int32_t heldb = sound ? db->iblock : 0;
    std::int32_t r;
    if (dir == kDxBack) {
        r = find_from(db, e, kDxLastLess, opno, heldb, node);
    } else {
        put_le32(e, get_le32(e) + 1u);   // the first entry after e
        r = find_from(db, e, kDxFirstNotLess, opno, heldb, node);
    }
    if (r != kDxNone && r != kDxFail && !onward(db, from, dxentry(db, db->nodebuf.get(), db->ipos), dir))
        return damaged(db, opno);
    return r;
}
