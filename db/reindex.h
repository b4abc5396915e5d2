// The index rebuild: repairs a database whose index file is damaged,
// missing or out of step with its data file (for example after the
// process was killed in the middle of an insert, update or delete).
//
// Every index is built anew, through the engine's own tree insert, from
// the data file's active records into a new file beside the index file
// (NAME.i.new), which is then renamed over NAME.i: until that rename the
// old index stays in place, so a rebuild that is itself interrupted loses
// nothing. Deleted records that the free-record chain misses (a kill
// between the two record writes of a delete, or of an insert that reuses a
// deleted record) are linked onto the chain; no other byte of the data
// file changes. The caller holds the database exclusively.
//
// While it runs, the rebuild holds a lock on byte 0 of NAME.i.new: a
// NAME.i.new whose byte is free was left by a rebuild that was killed (the
// next rebuild removes it; the verifier's report names it), and a rebuild
// that finds the byte held leaves the file to the one that holds it and
// fails. An index file that is missing or cut short (which the engine's
// open refuses while the data file holds records, 1029) is rebuilt like
// any other.
#pragma once

#include <string>

#include "db/progress.h"

struct DbReindexResult {
    bool opened = false;     // false: the database could not be opened at all
    bool ok = false;
    std::string error;       // why the rebuild failed (nothing was replaced)
    long records = 0;        // active records indexed
    long entries = 0;        // index entries written, all keys
    long relinked = 0;       // deleted records put on the free-record chain
    bool chain_damaged = false;   // the chain itself is damaged: left as it is
};

// Reports its progress (the data file read) to `progress` when one is given.
DbReindexResult db_reindex(const char* name, const DbProgress* progress = nullptr);
// The byte of NAME.i.new that a running rebuild holds locked.
constexpr unsigned kFreshLockByte = 0;
