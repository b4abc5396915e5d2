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

#include <string>
#include <vector>

#include "db/progress.h"

struct DbVerifyReport {
    bool opened = false;               // false: the database could not be opened or read at all
    std::vector<std::string> problems; // one line of text per damage found; empty when sound
    std::vector<std::string> notes;    // facts (record counts, index depth, leaked blocks are problems)
    bool index_damage_only = false;    // every problem is one the index rebuild (db_reindex) repairs
    long damaged_records = 0;          // records whose status byte is neither active, deleted nor empty
    bool dictionary_damage = false;    // the dictionary is one the engine cannot use: nothing else was checked
};

// Checks the database NAME (data file NAME, dictionary NAME.d, index NAME.i). Never prints;
// reports its progress to `progress` when one is given.
DbVerifyReport db_verify(const char* name, const DbProgress* progress = nullptr);
