// The index rebuild: repairs a database whose index file is damaged,
// missing or out of step with its data file (for example after the
// process was killed in the middle of an insert, update or delete).
//
// Every index is built anew from the data file's active records, by
// db_build_indexes (below), into a new file beside the index file
// (NAME.i.new), which is then renamed over NAME.i: until that rename the
// old index stays in place, so a rebuild that is itself interrupted loses
// nothing. Deleted records that the free-record chain misses (a kill
// between the two record writes of a delete, or of an insert that reuses a
// deleted record) are linked onto the chain, deleted and empty records
// that still hold data (a rewrite in place that a kill cut at a page
// boundary) are cleared, and a part of a record at the end of the data file (an append
// torn by a kill; its record was never stored) is cut off; no other byte
// of the data file changes. The caller holds the database exclusively.
//
// While it runs, the rebuild holds a lock on byte 0 of NAME.i.new: a
// NAME.i.new whose byte is free was left by a rebuild that was killed (the
// next rebuild removes it; the verifier's report names it), and a rebuild
// that finds the byte held leaves the file to the one that holds it and
// fails. An index file that is missing or cut short (which the engine's
// open refuses while the data file holds records, 1029) is rebuilt like
// any other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "db/db.h"
#include "db/progress.h"

// The memory the index build may take for the keys' entries by default.
constexpr std::size_t kBuildMemory = std::size_t{1} << 30;
// What the sort of a key's entries takes beside them, per entry: a copy
// of each and its place in the order.
constexpr std::size_t kBuildSortExtra = 16;

struct DbBuildResult {
    bool ok = false;
    std::string error;   // why the build failed
    long records = 0;    // active records indexed
    long entries = 0;    // index entries written, all keys
};

// Builds every index of the open descriptor db from the active records of
// its data file into its index file, whose every root slot must be 0 (a new
// index file, or one whose trees are all empty; its free-block list is
// left as it is). Each key's entries are gathered in a pass over the data
// file, then sorted and written bottom-up as nearly full nodes (dxbuild,
// db/dx.h). The entries of the keys built together (keylen bytes each)
// and what the sort of the largest of them takes (as much again, and
// kBuildSortExtra bytes an entry) are held in memory, at most `memory`
// bytes counted from the records the data file holds: the keys
// are shared out over as few passes as keep within it, and a key that
// alone would not fit is built in the first pass by the tree insert, entry
// by entry, instead. The caller holds the database exclusively. deleted,
// when given, receives the numbers of the deleted records, in order, and
// of the deleted and empty ones that still hold data past their status
// (and a chained deleted record's link).
// Progress: the data file read, each pass.
struct DbDeletedSeen {
    std::vector<std::int32_t> all;
    std::vector<std::int32_t> holding;
};
DbBuildResult db_build_indexes(DbFile* db, const DbProgress* progress = nullptr, std::size_t memory = kBuildMemory,
                               DbDeletedSeen* deleted = nullptr);

// Whether db is a sequential or indexed file whose data file holds no
// record (record 0 aside) and whose every index is empty (root slot 0):
// one that records can go into by dappendn and then db_build_indexes.
bool db_empty(DbFile* db);

// Gives the records of a database that was empty (db_empty) and has had
// records appended by dappendn their index entries, built bottom-up by
// db_build_indexes. Where that fails (a full disk, say), the indexes are
// made empty again (every root slot 0, the index file cut back to its size
// before) and the records get their entries one by one (dindexn) instead,
// up to the first that cannot have them: it and those after it are cut off
// the data file, as a failed insert leaves it. The caller has the database
// to itself. kept: the records the file keeps; ok false with the failure's
// error pending (errno as it left it).
struct DbIndexLoaded {
    bool ok = false;
    std::int32_t kept = 0;
};
DbIndexLoaded db_index_appended(DbFile* db);

struct DbReindexResult {
    bool opened = false;   // false: the database could not be opened at all
    bool ok = false;
    std::string error;            // why the rebuild failed (nothing was replaced)
    long records = 0;             // active records indexed
    long entries = 0;             // index entries written, all keys
    long relinked = 0;            // deleted records put on the free-record chain
    long cleared = 0;             // deleted and empty records cleared of leftover data
    bool chain_damaged = false;   // the chain itself is damaged: left as it is
};

// Reports its progress (the data file read) to `progress` when one is given;
// memory as db_build_indexes takes it.
DbReindexResult db_reindex(const char* name, const DbProgress* progress = nullptr, std::size_t memory = kBuildMemory);
// The byte of NAME.i.new that a running rebuild holds locked.
constexpr unsigned kFreshLockByte = 0;
