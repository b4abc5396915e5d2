// The key index: B-trees of all keys of a database in one index file, the
// search and update operations on them, and the locks they take.
//
// ---------------------------------------------------------------------------
// Index file NAME.i: 512-byte blocks, block b at byte 512 * b (offsets are
// computed in 64 bits). All integers little-endian.
//
//   block     content
//   0         root table: 128 slots of 32-bit signed numbers
//   1         reserved: zeros, never read as a node, never allocated
//   2 ...     nodes of the keys' trees and free blocks, in any order
//
// Root table (block 0):
//   offset    size  content
//   4 * k     4     slot of key k (0..126): block of its root node, 0 empty
//   508       4     slot 127: head of the free-block list, 0 empty
//
// Node of a key with entry length L (keylen) and N entries per block
// (pernode = (506 / (L + 4)) / 2 * 2, even, at least 2):
//   offset         size       content
//   0              2          used: entries in use, signed; 1..N in a node
//   2              4 (N + 1)  ptr[0..N]: child blocks, 32-bit signed
//   6 + 4 N        L N        entry[0..N-1]
//   6 + (L + 4) N  rest       unused
// ptr[i] holds the entries between entry[i-1] and entry[i]. A node is a
// leaf exactly when ptr[0] is 0, and then every pointer is 0. Only
// entry[0..used-1] and ptr[0..used] mean anything. Every node but the root
// holds N / 2 entries or more; all leaves are at one depth.
//
// Entry (L bytes):
//   offset    size       content
//   0         4          record number, 32-bit signed (1 or more)
//   4         L - 4      the key's part values in part order, each its
//                        field's length, copied from the record
// Entries are ordered by their values, part by part under the field types'
// rules, and then by record number; no two entries of an index are equal.
// An entry with record number 0 sorts before every stored entry of equal
// values, so it searches for the first of them.
//
// Free block:
//   offset    size  content
//   0         2     used = -1 (FF FF)
//   2         4     next free block, 0 ends the list
//   6         506   zeros
// The list is last in, first out; slot 127 is its head.
//
// A new index file is 1024 zero bytes: every index empty, no free block,
// the next block appended is block 2.
//
// What the engine accepts from the file: every block it reads is checked
// (a full read; 1 <= used <= N; a leaf exactly when ptr[0] is 0; pointers
// past the slot blocks and inside the file; no deeper than kDxMaxDepth).
// A block that fails is damage: a search fails with 1018, an
// update with 1028, and nothing is written. A free list whose head or links
// leave the file, or that reaches a block not marked free, is dropped (its
// blocks leak) and new blocks are appended.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "db/db.h"
#include "dos/le.h"

constexpr int kDxSlotBlocks = 2;   // blocks 0 and 1 are never nodes
constexpr int kDxFreeSlot = 127;   // slot of the free-block list head
// The deepest level below the root that a descent follows: a node met
// deeper is damage (a cycle). A sound tree is far shallower: with two
// children a node at the least, 2^31 records take 31 levels, and the lock
// list's places (kDxMaxLocks) hold its root slot and a block a level.
constexpr int kDxMaxDepth = 34;

// Node fields. `node` is a 512-byte block.
inline int dxused(const unsigned char* node) { return get_le16s(node); }
inline void dxsetused(unsigned char* node, int used) { put_le16(node, static_cast<std::uint16_t>(used)); }
inline std::int32_t dxptr(const unsigned char* node, int i) { return get_le32s(node + 2 + 4 * i); }
inline void dxsetptr(unsigned char* node, int i, std::int32_t b) {
    put_le32(node + 2 + 4 * i, static_cast<std::uint32_t>(b));
}
// entry[i] of a node of the current key.
inline unsigned char* dxentry(const DbFile* db, unsigned char* node, int i) {
    return node + 6 + 4 * db->pernode + i * db->keylen;
}
inline const unsigned char* dxentry(const DbFile* db, const unsigned char* node, int i) {
    return node + 6 + 4 * db->pernode + i * db->keylen;
}
inline std::int32_t dxrecno(const unsigned char* entry) { return get_le32s(entry); }

// ---------------------------------------------------------------------------
// Block and slot transfer (one read or write call each).

// Reads block b into buf (zeroed first): 1 when all 512 bytes came, else 0.
int dxread(DbFile* db, unsigned char* buf, std::int32_t b);
// Writes buf as block b: 1 when all 512 bytes went, else 0. Never writes
// below block 2.
int dxwrite(DbFile* db, const unsigned char* buf, std::int32_t b);
// Slot `slot` of the root table into value: 1, or 0 on a read error. A slot
// beyond the end of a short file reads as 0.
int dxslot(DbFile* db, int slot, std::int32_t& value);
// Writes the slot: 1, or 0 when not all 4 bytes were written.
int dxsetslot(DbFile* db, int slot, std::int32_t value);
// Blocks in the index file (a partial last block counts) as last seen, or
// -1. Anything beyond it is refused only after dxgrew.
std::int64_t dxnblocks(DbFile* db);
// Asks the host for the index file's size again: true when nblocks grew
// (another process appended blocks), so that a refused check may pass now.
bool dxgrew(DbFile* db, std::int64_t& nblocks);
// Whether a block read from the file is a sound node of the current key.
bool dxnodeok(const DbFile* db, const unsigned char* node, std::int64_t nblocks);

// Builds key k's entry for record number recno from a record image.
void dxmakeentry(const DbFile* db, int k, const unsigned char* rec, std::int32_t recno, unsigned char* entry);

// ---------------------------------------------------------------------------
// Comparison and search, under the current key.

// Blank-padded texts of at most n characters (signed characters).
int strbcmp(const char* a, const char* b, int n);
// One value of a field type, size bytes each.
int dxcmpf(int type, const unsigned char* a, const unsigned char* b, int size);
// Entries a and b; with tie 1 the record numbers decide between equal values.
int dxcmp(const DbFile* db, const unsigned char* a, const unsigned char* b, int tie);
// Binary search of e in a node with at least one entry: 1 when present (at
// pos), else 0 with pos the number of entries less than e.
int dxsearch(const DbFile* db, const unsigned char* e, const unsigned char* node, int& pos);

// Results of the searches besides a record number.
constexpr std::int32_t kDxNone = -1;   // no entry qualifies
constexpr std::int32_t kDxFail = -2;   // a read failed or a block is damaged (1018 recorded)

enum DxFindMode { kDxFirstNotLess = 1, kDxLastLess = 3 };
enum DxDir { kDxForward = 2, kDxBack = 3 };

// Record number of the first entry not less than e (mode 1) or of the last
// entry less than e (mode 3), with the index position set on it; kDxNone
// (position unchanged) or kDxFail. opno names the operation for errors.
std::int32_t dxfind(DbFile* db, const unsigned char* e, DxFindMode mode, int opno);
// Position after the last entry: 1, or 0 with 1018 recorded.
int dxlast(DbFile* db, int opno);
// The next or previous entry from the position: its record number with the
// position moved onto it, kDxNone (position unchanged) or kDxFail.
std::int32_t dxstep(DbFile* db, DxDir dir, int opno);

// ---------------------------------------------------------------------------
// Updates. Each tree update is all or nothing: it reads what it needs,
// prepares every block in memory, takes every new block before the first
// write, and on a failed write puts back what it had written.

// Inserts e into the current key's tree: 1, -1 when an equal entry is
// there (nothing changed), 0 on an I/O failure or damage (nothing changed).
int dxinsert(DbFile* db, const unsigned char* e);
// Deletes e: 1, -2 when absent (nothing changed), 0 on failure.
int dxdelete(DbFile* db, const unsigned char* e);

// Record level; the record is `current`, its image in recbuf. 1, or 0 with
// 1028 recorded (operation 29 adding, 28 removing, the key as value); on a
// failure the keys already changed are changed back. In every case the key
// number that was current is selected again.
int dxaddkeys(DbFile* db);
int dxdelkeys(DbFile* db);
// Moves the entries of record `current` whose values differ between the
// stored image oldrec and the new image newrec.
int dxupdkeys(DbFile* db, const unsigned char* oldrec, const unsigned char* newrec);
// Select key k and insert or delete e: 1, or 0 with 1028 recorded.
int dxaddkey(DbFile* db, const unsigned char* e, int k);
int dxdelkey(DbFile* db, const unsigned char* e, int k);

// Builds key k's tree at once from all its entries, bottom-up: `entries`
// holds them (each key k's keylen bytes, made by dxmakeentry, one per
// record, in any order) and is sorted in key order on return. The nodes
// are written after the index file's last block, the leaves in key order
// and each level above after the one below, every node as full as an even
// share of its level's entries allows (all full but a few holding one
// less; at least N / 2 each but the root), and then the root slot is set.
// The key's index must be empty (root slot 0) and the caller must hold
// the database exclusively; the free-block list is left as it is. 1, or 0
// with 1028 recorded (operation 29, k as value): the root slot is then
// still 0, and blocks written before the failure are reached by nothing.
int dxbuild(DbFile* db, int k, std::vector<unsigned char>& entries);

// ---------------------------------------------------------------------------
// Locks, on the descriptor's DbIndexLocks (db.h says why they lock nothing).

// Locks (op 1) or unlocks (op 0) len bytes of the index file from the
// handle's position (locks.pos), 0 meaning to the end of the file: -1 when
// held elsewhere (try again), anything else when done.
int dlockrange(DbFile* db, int op, std::int32_t len);
int dxlockblk(DbFile* db, std::int32_t b);
int dxunlockblk(DbFile* db, std::int32_t b);
int dxlockroot(DbFile* db);
int dxunlockroot(DbFile* db);
// The append range, from the end of the file at offset end (returned).
std::int64_t dxlockend(DbFile* db, std::int64_t end);
void dxunlockend(DbFile* db, std::int64_t at);
// The lock list of a tree update: remember a block number, or -1 for the
// current key's root slot (a 36th is not kept); give back every one
// remembered; how many are remembered.
void dxremember(DbFile* db, std::int32_t v);
void dxrelease(DbFile* db);
int dxlockcount(const DbFile* db);

// ---------------------------------------------------------------------------
// Shared by the finds.

// The current key still has its part list (a failed dseti clears it):
// 1, or 0 with 1026 recorded under opno and no current record.
int dxkeyok(DbFile* db, int opno);
// Ends an index find with the record number a search gave: the record
// read into user, or -1 with `code` (kDxNone) or the search's error
// (kDxFail) and no current record.
std::int32_t dxgot(DbFile* db, void* user, std::int32_t r, int opno, int code);
// dfindni and dfindpi: a step needs a current record, a key, and an index
// position that this key set (else 1033 and no current record).
std::int32_t dxstepfind(void* user, DbFile* db, DxDir dir, int opno);

// Undo steps keep the error of the failure that made them necessary.
struct DxKeepError {
    DbError saved = dberr;
    ~DxKeepError() { dberr = saved; }
};

// ---------------------------------------------------------------------------
// The reused buffers of one descriptor (DbFile::scratch). One operation on a
// descriptor runs at a time, and each part serves one step of it.

// One block of a tree update (dix.cpp).
struct DxBlk {
    std::int32_t b = 0;
    int depth = 0;           // level below the root; new blocks -1
    bool fresh = false;      // taken for a new node
    bool appended = false;   // fresh, beyond the old end of the file
    bool dirty = false;
    bool freed = false;
    unsigned char before[kDbBlockSize];   // as read (free block image when taken from the list)
    unsigned char cur[kDbBlockSize];
};

struct DbScratch {
    // dinsert: the record as it is stored, to put back into recbuf.
    std::vector<unsigned char> image;
    // dinsertn, dappendn: a run of records written in one call.
    std::vector<unsigned char> run;

    // ddelete: the images of the records it writes, and the writes made
    // (each with the image before, for the undo).
    struct Write {
        std::int32_t n;
        const std::vector<unsigned char>* before;
    };
    std::vector<unsigned char> active, gone, anchor, newanchor, zero;
    std::vector<Write> done;

    // A tree update (dix.cpp): its blocks (and the spare ones of earlier
    // updates), its lists and write plans, and the undo log of its commit.
    struct Undo {
        DxBlk* blk;   // null for a slot
        int slot;
        std::int32_t value;
    };
    std::vector<std::unique_ptr<DxBlk>> blocks, spare;
    std::vector<DxBlk*> freed, fresh, changed, sorted;
    std::vector<std::pair<DxBlk*, DxBlk*>> gives;
    std::vector<char> before, picked;   // order_writes: i written before j; taken
    std::vector<int> waits;
    std::vector<Undo> log;
};

// The descriptor's buffers, made at the first call.
DbScratch& dbscratch(DbFile* db);

// dupdate and ddelete: the current record must be in hand, must not be the
// free-record anchor, and must be active; it is read into recbuf. 1, or 0
// with the error recorded under opno.
int dxcurrec(DbFile* db, int opno);
