// The database verifier: an independent check of a database's files.
//
// It decodes the dictionary (with the limits the engine's open applies), the
// data file, the index root table, the node blocks, their entries and the
// free-block list itself, from the formats documented in db/db.h, without
// going through the engine's record or index routines. It reads only:
// nothing is written.
//
// What it checks:
//   data file   length a whole number of records; every status byte is
//               'a', 'd' or 0 (each record that fails is named); the free-record chain (records in range,
//               each on the chain deleted, no cycle); a hashed file keeps
//               to its nrecs slots.
//   each index  every node fully read, 1 <= used <= entries per block,
//               a leaf exactly when its first pointer is 0, pointers inside
//               the file and past the two slot blocks; entries strictly in
//               order within and between nodes; every node but the root at
//               least half full; all leaves at one depth; no block reached
//               twice (from any key or the free list).
//   free list   each block inside the file and marked free; no cycle.
//   leaks       blocks from 2 to the end that no tree and no free list
//               reaches.
//   dictionary  what the engine's open refuses (its limits, an org other
//               than 1, 3 and 5, dataoff 0) is damage of the dictionary;
//               nothing else is checked then.
//   leftovers   NAME.i.new of an index rebuild: named in the notes, as
//               being written now or left by a rebuild that was killed.
//   agreement   each key's entries are exactly the active records' values
//               of that key, one entry per record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "db/progress.h"

// What the verifier finds, one kind for each line `toldb check` can print.
// The numbers of a finding are in DbFinding; the comment names those each
// kind uses ("from" is where a pointer or link was read: 0 for the root
// slot, slot 127 or the anchor, else the block or record that holds it).
enum class DbFindingKind : std::uint8_t {
    // A file that cannot be opened or read at all (file; detail: the host's
    // words, the file's name first). The check stops there.
    kCannotOpen,
    // The dictionary is one the engine cannot use (nothing else is checked).
    kDictVersion,   // the version word is not 2
    kDictEmptyHeader,
    kDictHeaderShort,
    kDictHeaderRefused,   // reclen, dataoff, nkeys, nfields, nrecs or flags
    kDictOrg,             // value: the org
    kDictDataoffZero,
    kDictFieldShort,     // value: the field number
    kDictFieldOutside,   // value: the field number
    kDictKeyShort,       // key
    kDictKeyNoField,     // key
    kDictKeyArrayWide,   // key
    kDictKeyTooLong,     // key
    // The data file.
    kDataPartialRecord,    // value: the file's length; limit: reclen
    kDataBeyondSlots,      // value: the file's length; limit: nrecs
    kDataTooManyRecords,   // value: the file's length
    kDataReadFailed,       // error
    kDeletedHoldsData,     // record
    kEmptyHoldsData,       // record
    kStatusByte,           // record; value: the status byte
    kEmptyBeforeActive,    // record (of a sequential file)
    kChainLinkOutside,     // value: the link; from; limit: the last record
    kChainCycle,           // record; from
    kChainActive,          // record; from
    kChainNotDeleted,      // record; from
    kChainAnchorStatus,    // value: the anchor's status byte
    kChainAnchorData,
    kOffChain,            // record: deleted, not on the free-record chain
    kHashedEmptyFirst,    // record; from: the home slot; value: the empty slot
    kHashedBeyondLimit,   // record; from: the home slot
    // The index file.
    kIndexShort,          // value: the file's length
    kIndexPartialBlock,   // value: the file's length
    kIndexMissing,
    kIndexReadFailed,
    kRootSlotUnused,     // key: the slot; block: what it holds
    kPointerOutside,     // key; block; from, from_pointer; limit: the last block
    kBlockTwice,         // key; block; from, from_pointer; value: the key that has it
    kBlockOnFreeList,    // key; block; from, from_pointer
    kFreeBlockInTree,    // key; block
    kUsedOutside,        // key; block; value: used; limit: entries per block
    kUnderfull,          // key; block; value: used; limit: the least fill
    kPointerInLeaf,      // key; block; value: the pointer's number
    kZeroPointer,        // key; block; value: the pointer's number
    kLeafDepth,          // key; block; value: its depth; limit: the others' depth
    kTooDeep,            // key; block; limit: the most levels
    kEntryOrder,         // key; record; value: the record of the entry before
    kEntryMissing,       // key; record
    kEntryNotActive,     // key; record
    kEntryOtherValues,   // key; record
    kEntryTwice,         // key; record
    kFreeLinkOutside,    // value: the link; from; limit: the last block
    kFreeListCycle,      // block; from
    kFreeListInTree,     // block; from; value: the key that has it
    kFreeNotMarked,      // block; from
    kFreeStaleBytes,     // block
    kLeakedBlock,        // block
    // More findings of one group than are named (of: a kind of the group;
    // key, for a key's group; value: how many more).
    kMore,
};

// The file a finding of kCannotOpen is about.
enum class DbVerifiedFile : std::uint8_t { kDictionary, kData, kIndex };

struct DbFinding {
    DbFindingKind kind = DbFindingKind::kCannotOpen;
    int key = 0;
    std::int64_t block = 0;
    std::int64_t record = 0;
    std::int64_t value = 0;
    std::int64_t limit = 0;
    std::int64_t from = 0;
    int from_pointer = -1;   // the pointer's number in block `from`; -1 a root slot
    int error = 0;           // the C error number of a failed read
    DbFindingKind of = DbFindingKind::kCannotOpen;
    DbVerifiedFile file = DbVerifiedFile::kDictionary;
    std::string detail{};
    bool operator==(const DbFinding&) const = default;
};

// The line `toldb check` prints for a finding (after "damage: ", or in
// "cannot check NAME: ..."), of the database NAME.
std::string db_finding_text(const DbFinding& f, const std::string& name);

struct DbVerifyReport {
    bool opened = false;                 // false: the database could not be opened or read at all
    std::vector<DbFinding> findings{};   // the damage found, in the order found; empty when sound
    std::vector<std::string> notes{};    // facts (record counts, index depth, leaked blocks are findings)
    bool index_damage_only = false;      // every finding is one the index rebuild (db_reindex) repairs
    long damaged_records = 0;            // records whose status byte is neither active, deleted nor empty
    bool dictionary_damage = false;      // the dictionary is one the engine cannot use: nothing else was checked
};

// The verifier's own order of two index entries (record number, then the
// parts' values) of a key made of `parts` (those before the first of
// length below 1 count): negative, 0 or positive. The engine's order is
// dxcmp's; the two are kept apart on purpose, and tests compare them.
struct DbKeyPart;
int db_verify_entry_order(const DbKeyPart* parts, int nparts, const unsigned char* a, const unsigned char* b);

// Test seam: the memory the check may keep the index file in, and as much
// again for the records' keys; past it, the check reads a block or a
// record at a time where it needs one (the same findings, more calls).
// 0 restores the default (256 MiB).
void db_verify_bound_memory(std::size_t bytes);

// Checks the database NAME (data file NAME, dictionary NAME.d, index NAME.i). Never prints;
// reports its progress to `progress` when one is given.
DbVerifyReport db_verify(const char* name, const DbProgress* progress = nullptr);
