// Entry order, the search inside a block, and the searches of an index:
// find an entry, go to the end, step to the next or previous entry.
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

}  // namespace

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

}  // namespace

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

// The search of dxfind; a block the caller has just read (held, block
// heldb, or 0) is taken as it is instead of being read again.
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
    for (int depth = 0;; ++depth) {
        if (b == heldb && depth <= kDxMaxDepth) {
            std::memcpy(node, held, kDbBlockSize);
        } else if (!readnode(db, node, b, nblocks, depth, opno)) {
            r = kDxFail;
            break;
        }
        int pos;
        int found = dxsearch(db, e, node, pos);
        int s = mode == kDxFirstNotLess ? pos : pos - 1;
        if (s >= 0 && s < dxused(node)) {
            setpos(db, node, b, s);
            r = posrec(db, node, s, opno);
            if (r == kDxFail)
                break;
        }
        if (mode == kDxFirstNotLess && found)
            break;
        std::int32_t child = dxptr(node, pos);
        if (child == 0)
            break;
        dxlockblk(db, child);
        dxunlockblk(db, b);
        b = child;
    }
    dxunlockblk(db, b);
    return r;
}

}  // namespace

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

std::int32_t dxstep(DbFile* db, DxDir dir, int opno) {
    if (db->iblock < 1)
        return kDxNone;
    std::int64_t nblocks = dxnblocks(db);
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
