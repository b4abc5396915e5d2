// Index block and root slot transfer, the check of every block read, and
// the building of index entries.
#include <cstring>

#include "db/dx.h"
#include "dos/dos.h"

// Transfers go through the shared index handle at explicit offsets and return 1 or 0; callers such
// as readnode turn a 0 into a recorded error. A searcher takes a block count from dxnblocks, reads
// with dxread and tests with dxnodeok. If the test fails, it calls dxgrew and tests again, since
// the file may have grown meanwhile.
DB_IDENT("dxio", "1.3");

int dxread(DbFile* db, unsigned char* buf, std::int32_t b) {
    ssize_t r = b < 0 ? 0 : dioread(db->ishare, buf, kDbBlockSize, static_cast<std::int64_t>(b) * kDbBlockSize);
    if (r == kDbBlockSize)
        return 1;
    // A short read must never leave an earlier block's bytes behind.
    std::size_t got = r > 0 ? static_cast<std::size_t>(r) : 0;
    std::memset(buf + got, 0, kDbBlockSize - got);
    return 0;
}

int dxwrite(DbFile* db, const unsigned char* buf, std::int32_t b) {
    // The blocks below kDxSlotBlocks are refused, so a bad block number cannot overwrite the root
    // slots.
    if (b < kDxSlotBlocks)
        return 0;
    ssize_t w = diowrite(db->ishare, buf, kDbBlockSize, static_cast<std::int64_t>(b) * kDbBlockSize);
    return w == kDbBlockSize ? 1 : 0;
}

int dxslot(DbFile* db, int slot, std::int32_t& value) {
    unsigned char b[4] = {};
    ssize_t r = dioreadhead(db->ishare, b, sizeof b, 4 * static_cast<std::int64_t>(slot));
    // Cleared first, so a failed read also leaves 0, which dxfind takes as an empty tree only when
    // 1 is returned.
    value = 0;
    if (r == 0)
        return 1;   // beyond the end of a short file: empty
    if (r != static_cast<ssize_t>(sizeof b))
        return 0;
    value = get_le32s(b);
    return 1;
}

int dxsetslot(DbFile* db, int slot, std::int32_t value) {
    unsigned char b[4];
    put_le32(b, static_cast<std::uint32_t>(value));
    ssize_t w = diowrite(db->ishare, b, sizeof b, 4 * static_cast<std::int64_t>(slot));
    return w == static_cast<ssize_t>(sizeof b) ? 1 : 0;
}

namespace {

// Rounds up, so a partial last block counts: one byte past two blocks gives 3.
std::int64_t blocks_of(std::int64_t size) { return size < 0 ? -1 : (size + kDbBlockSize - 1) / kDbBlockSize; }

}   // namespace

std::int64_t dxnblocks(DbFile* db) { return blocks_of(dioknown(db->ishare)); }

bool dxgrew(DbFile* db, std::int64_t& nblocks) {
    std::int64_t was = nblocks;
    std::int64_t now = blocks_of(diofresh(db->ishare));
    // A failed size query keeps the old count; a smaller size is stored, yet returns false.
    if (now >= 0)
        nblocks = now;
    return nblocks > was;
}

bool dxnodeok(const DbFile* db, const unsigned char* node, std::int64_t nblocks) {
    int used = dxused(node);
    if (used < 1 || used > db->pernode)
        return false;
    bool leaf = dxptr(node, 0) == 0;
    if (leaf) {
        // A leaf with 3 entries must have 4 zero links, 16 bytes from offset 2.
        static constexpr unsigned char kNoChildren[kDbBlockSize] = {};
        return std::memcmp(node + 2, kNoChildren, 4 * static_cast<std::size_t>(used + 1)) == 0;
    }
    // Inclusive, because used entries separate used + 1 children.
    for (int i = 0; i <= used; ++i) {
        std::int32_t p = dxptr(node, i);
        if (p < kDxSlotBlocks || p >= nblocks)
            return false;
    }
    return true;
}

void dxmakeentry(const DbFile* db, int k, const unsigned char* rec, std::int32_t recno, unsigned char* entry) {
    put_le32(entry, static_cast<std::uint32_t>(recno));
    int off = 4;
    const DbKeyPart* parts = &db->keyparts[k * kDbKeyParts];
    // Parts are packed without gaps: lengths 10 and 4 land at offsets 4 and 14, where dxcmp
    // expects them.
    for (int j = 0; j < kDbKeyParts && parts[j].length >= 1; ++j) {
        std::memcpy(entry + off, rec + db->dataoff + parts[j].offset, static_cast<std::size_t>(parts[j].length));
        off += parts[j].length;
    }
}
