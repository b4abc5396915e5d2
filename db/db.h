// The record database engine: fixed-length records in sequential, hashed
// or indexed files, described by a data dictionary, with B-tree indexes for
// up to 127 keys in one index file.
//
// A database NAME is three files: the data file NAME, the dictionary NAME.d
// and, when the dictionary defines indexes, the index file NAME.i.
//
// Results: operations return a record number, a pointer or 1, and -1, null
// or 0 on failure; the reason is left in the process-wide last-error record
// `dberr` and fetched with derror(). The engine prints nothing.
//
// ---------------------------------------------------------------------------
// Dictionary file NAME.d (16-bit little-endian numbers unless noted): a
// sequence of length-prefixed blocks.
//
//   offset     size      content
//   0          2         version, must be 2
//   2          2         header length Lh
//   4          Lh        header record (below); bytes not stored read as 0
//   ...        2 + Lf    per field, nfields times: length Lf, field record
//   ...        2 + Lk    per key 0..nkeys: length Lk, key record
//
// Header record:
//   0   32-bit signed  nrecs    hash table size of a hashed file
//   4   16             reclen   record length in bytes
//   6   16             dataoff  offset of the caller's data in a record
//   8   16             org      1 sequential, 3 hashed, 5 indexed
//   10  16             hashfn   hash function of a hashed file
//   12  16             probe    1 linear, 2 quadratic
//   14  16             nkeys    largest key number
//   16  16             nfields  number of fields (numbered 1..nfields)
//   18  16             flags    bit 0: record 0 reserved
//   20  Lh - 20        kept, not interpreted (up to the 100-byte header)
//
// Field record (32 bytes):
//   0   16 bytes  name, NUL-padded (15 characters kept)
//   16  16        info1
//   18  16        type (1..9, see DbFieldType)
//   20  16        length: total size of the field
//   22  16        offset within the caller's data (from dataoff)
//   24  16        count: number of array elements (1: plain field)
//   26  16        elemsize: size of one element
//   28  8         flag bits 0, 1, 2 -> flag0, flag1, flag2
//   29  8         unused
//   30  16        info2
//
// Key record (16 bytes): eight field numbers in order of significance; the
// list ends at the first number below 1 or after the eighth.
//
// What the loader accepts (a dictionary may come damaged from the field):
// a stored block longer than its record is read up to the record's size and
// the rest skipped; a shorter one leaves the remaining bytes 0. At open, a
// dictionary is refused (1006) when reclen is 0 or negative, dataoff lies
// beyond reclen, org is none of 1, 3 and 5, nkeys is negative or above 126, nfields is negative, a
// hashed file has no slots (nrecs below 1), a reserved record 0 of a
// sequential or indexed file has no room for the chain head at dataoff, a
// field or one of its array elements lies outside the data area, an array
// key part's elements do not fit its length, or a key's index entries do
// not fit two to an index block (keylen above 249). Opened for writing
// (modes w, u, a), a dictionary with dataoff 0 is refused too (1006): the
// status byte would take the caller's first byte.
//
// Every file of a database must be a regular file: a FIFO, device or
// directory under one of the names fails the open (1002) without waiting.
//
// ---------------------------------------------------------------------------
// Data file NAME: an array of reclen-byte records, no header.
//   byte 0                  status: 'a' active, 'd' deleted, 0 empty
//   1 .. dataoff-1          rest of the record prefix
//   dataoff .. reclen-1     the caller's data
// Record n starts at (n - 1) * reclen, or at n * reclen when flags bit 0
// is set (record 0 reserved). Free-record chain (sequential and indexed files
// with flags bit 0): record 0 is the anchor, status 'a' with the 32-bit head
// of the chain at dataoff; each deleted record on the chain is status 'd'
// with the next record's number at dataoff (0 ends the chain).
//
// Index file NAME.i: the B-trees of all keys and their free blocks; its
// layout is documented in db/dx.h. A new index is 1024 zero bytes. The
// open makes it when it is missing and the data file holds no records;
// while the data file holds records, an index that is missing or shorter
// than those two blocks (a link to a file of size 0 included) fails the
// open with 1029: a new empty index would leave every record without its
// entries (the index rebuild, db/reindex.h, mends it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

// Each engine module carries its identification string.
#define DB_IDENT(module, version) [[gnu::used]] static const char db_ident_[] = "@(#)" module "\t" version

// ---------------------------------------------------------------------------
// Error codes.
enum DbErrCode : std::int16_t {
    kDbNoDescMem = 1001,        // no memory for a new DbFile
    kDbNoFile = 1002,           // a file cannot be found, opened or reached
    kDbNoDict = 1003,           // dblist on a descriptor without a dictionary
    kDbNoCreate = 1004,         // creating the data file or an index file
    kDbBadMode = 1005,          // open mode not r, a, u, w
    kDbBadDict = 1006,          // dictionary unusable
    kDbNoKeyMem = 1007,         // no memory for the key part tables
    kDbNotOpen = 1008,          // descriptor not open, or its shared file
    kDbNotFound = 1009,         // no record found
    kDbNoRead = 1010,           // read on a descriptor without read access
    kDbEmptyIndex = 1011,       // dfindli on an empty index
    kDbFull = 1012,             // hashed search reached its probe limit
    kDbNoWrite = 1013,          // write on a read-only descriptor
    kDbNoCurrent = 1014,        // ddelete / dupdate without a current record
    kDbKeyChange = 1015,        // dupdate would change key 0
    kDbNotActive = 1016,        // the record is not active
    kDbRange = 1017,            // record number out of range
    kDbShortIo = 1018,          // short record read or write
    kDbNoListMem = 1019,        // no memory for a field list
    kDbIndexInit = 1021,        // writing a new index file's blocks failed
    kDbNoField = 1023,          // dblist: name not in the dictionary
    kDbNoMem = 1024,            // no memory for a name, buffer or shared entry
    kDbKey0NotIndexed = 1025,   // dseti(0) on a file that is not indexed
    kDbBadKey = 1026,           // key number out of range
    kDbNoIndex = 1027,          // index operation without indexes
    kDbIndexUpdate = 1028,      // an index update failed
    kDbIndexLost = 1029,        // the index file is missing, or shorter than an
                                // empty index, while the data file holds records
    kDbNoPosition = 1033,       // dfindni / dfindpi without a current position
    kDbDictMode = 1034,         // dictionary requested in a mode other than read
    kDbDictMem = 1035,          // no memory loading the dictionary; name too long
    kDbDictRead = 1036,         // dictionary read failed or came up short
};

// Operation numbers (who raised the error).
enum DbOpNo : std::int16_t {
    kOpCheck = 0,   // descriptor / access check, current-position check
    kOpBlist = 1,
    kOpDelete = 3,
    kOpRecord = 4,   // positioning, reading or writing a record by number
    kOpFindi = 6,
    kOpFindk = 7,
    kOpFindni = 9,
    kOpInsert = 13,
    kOpLocate = 14,
    kOpOpen = 15,
    kOpGetrec = 16,
    kOpSetiKey = 20,   // dseti: key number out of range
    kOpSeti0 = 21,     // dseti: key 0 of a file that is not indexed
    kOpWrite = 22,
    kOpUpdate = 23,
    kOpDelKey = 28,
    kOpAddKey = 29,
    kOpFindpi = 34,
    kOpFindli = 35,
    kOpSetpos = 38,
    kOpDtOpen = 39,
};

// The process-wide last-error record; all fields start at zero.
struct DbError {
    std::int16_t code = 0;
    std::int16_t opno = 0;
    char object[40] = {};        // zero-padded; 40 characters fill it unterminated
    std::int32_t value = 0;      // C error number, record number, key number or -1
    std::uint16_t pending = 0;   // 1 while recorded and not yet fetched
};
extern DbError dberr;

// Records an error. object may be null. Never fails.
void dseterr(int opno, int code, const char* object, std::int32_t value);
// 0 when nothing is pending; otherwise clears pending and returns the code.
int derror();
// What a code means, in a few words: the engine's codes 1001 to 1036 and
// the statuses of the database access layer (access/dbcall.h), which hands
// the engine's codes on as its own and adds -1, 97, 98 and 99. Null for a
// number that is neither.
const char* dberrwords(int code);
// MS-DOS error number -> C library error number.
int dostoerrno(int doserr);

// ---------------------------------------------------------------------------
// Dictionary.

enum DbOrg : std::int16_t { kOrgSequential = 1, kOrgHashed = 3, kOrgIndexed = 5 };
enum DbProbe : std::int16_t { kProbeLinear = 1, kProbeQuadratic = 2 };
constexpr int kDbFlagRec0 = 1;   // flags bit 0: record 0 reserved

enum DbFieldType : std::int16_t {
    kTypeText = 1,   // blank-padded text
    kTypeInt = 2,    // 16-bit at size 2, else 32-bit
    kTypeReal = 3,   // single at size 4, else double
    kTypeIntEven = 4,
    kTypeRealEven = 5,
    kTypeChar = 6,     // one signed character
    kTypeString = 7,   // NUL-terminated
    kTypeInt8 = 8,
    kTypeInt9 = 9,
};

constexpr int kDbHeaderSize = 100;   // the header kept in memory
constexpr int kDbHeaderUsed = 20;    // bytes of it the engine interprets
constexpr int kDbFieldRecSize = 32;
constexpr int kDbKeyRecSize = 16;

// Offsets in the header record and in a field record (table above).
constexpr int kDbHdrNrecs = 0;
constexpr int kDbHdrReclen = 4;
constexpr int kDbHdrDataoff = 6;
constexpr int kDbHdrOrg = 8;
constexpr int kDbHdrHashfn = 10;
constexpr int kDbHdrProbe = 12;
constexpr int kDbHdrNkeys = 14;
constexpr int kDbHdrNfields = 16;
constexpr int kDbHdrFlags = 18;
static_assert(kDbHdrFlags + 2 == kDbHeaderUsed);
constexpr int kDbFldNameSize = 16;
constexpr int kDbFldInfo1 = kDbFldNameSize;
constexpr int kDbFldType = 18;
constexpr int kDbFldLength = 20;
constexpr int kDbFldOffset = 22;
constexpr int kDbFldCount = 24;
constexpr int kDbFldElemsize = 26;
constexpr int kDbFldFlags = 28;    // 8-bit
constexpr int kDbFldUnused = 29;   // 8-bit
constexpr int kDbFldInfo2 = 30;
static_assert(kDbFldInfo2 + 2 == kDbFieldRecSize);
constexpr int kDbKeyParts = 8;
constexpr int kDbMaxKey = 126;   // slot 127 of the root table is not a key

// Field descriptor, as the lookups return it.
struct DbField {
    char name[16] = {};
    std::int16_t type = 0;
    std::int16_t length = 0;
    std::int16_t offset = 0;
    std::int16_t flag0 = 0;
    std::int16_t count = 0;
    std::int16_t elemsize = 0;
    std::int16_t flag1 = 0;
    std::int16_t info2 = 0;
    std::int16_t info1 = 0;
    std::int16_t flag2 = 0;
};

// A loaded dictionary; owned by the DbFile that loaded it, freed by dtclose.
struct DbDict {
    // Header values, decoded from `header`.
    std::int32_t nrecs = 0;
    std::int16_t reclen = 0;
    std::int16_t dataoff = 0;
    std::int16_t org = 0;
    std::int16_t hashfn = 0;
    std::int16_t probe = 0;
    std::int16_t nkeys = 0;
    std::int16_t nfields = 0;
    std::int16_t flags = 0;
    unsigned char header[kDbHeaderSize] = {};   // the header record as stored
    std::unique_ptr<DbField[]> fields;          // field n at index n - 1
    std::unique_ptr<std::int16_t[]> keys;       // key k at keys[8 * k]
};

// name + ".d"; mode must begin with 'r'. Null on failure.
DbDict* dt_open(const char* name, const char* mode);
// Frees the dictionary; null is accepted. Returns 0.
int dtclose(DbDict* dict);
// The dictionary itself (its header), null for null.
DbDict* dtfindh(DbDict* dict);
// The eight field numbers of key k (a static area overwritten by the next
// call), or null.
const std::int16_t* dtfindk(DbDict* dict, int k);
// A copy of field n (a static area of its own), or null.
const DbField* dtfindn(DbDict* dict, int n);
// A copy of the named field, "NAME" or "NAME[i]" for element i (from 1) of
// an array (a static area of its own), or null.
const DbField* dtfind(DbDict* dict, const char* name);
// offset aligned for a field of this type.
int dalign(int offset, int type, int elemsize);
// offset rounded up to even when size >= 2.
int align(int offset, int size);

// Byte helpers of the engine.
void clrb(void* p, std::size_t n);
void movb(void* dst, const void* src, std::size_t n);

// ---------------------------------------------------------------------------
// Open databases.

// One part of a key: from the field the key names.
struct DbKeyPart {
    std::int16_t length = 0;
    std::int16_t offset = 0;   // within the caller's data
    std::int16_t type = 0;
    std::int16_t count = 0;
    std::int16_t elemsize = 0;
};

// One entry of a field list made by dblist.
struct DbListEntry {
    std::int16_t length = 0;
    std::int16_t recpos = 0;    // field offset + dataoff, from the record start
    std::int32_t userpos = 0;   // offset in the caller's record (a long list
                                // of names may pass 32767)
    std::int16_t type = 0;
};

// How the engine reads and writes one open file; the record and block
// transfer (dioread and the rest) owns it. On a local file system reads go
// through a shared mapping, which sees every write on this host at once,
// so nothing is cached across operations, and writes within the file's
// size are stored through it when the handle is open for writing (what
// extends the file stays pwrite). On a network file system (nfs, nfs4,
// cifs, smb3) the file is read and written coherently, never through a
// mapping: by call on a handle that bypasses the client's cache
// (dos_cohere), each size asked of the server (dos_filesize_server), so
// that a read sees every change another client completed, and a write is
// on the server before the writer gives its lock back. TOLVANE_IO=coherent
// forces that mode anywhere, TOLVANE_IO=pread reads by pread and writes by
// pwrite through the client's cache (which between network clients is not
// coherent).
enum DbIoHow { kIoUnknown = 0, kIoMap = 1, kIoPread = 2, kIoCoherent = 3 };
struct DbIo {
    int how = kIoUnknown;           // chosen at the first read
    unsigned char* map = nullptr;   // the mapping, maplen bytes from offset 0
    std::size_t maplen = 0;
    bool writable = false;                  // the mapping takes stores
    bool stored = false;                    // stored through since the file's times were set
    std::int64_t touched = INT64_MIN / 2;   // dos_coarse_ns() when they were last set
    std::int64_t size = -1;                 // the file's size as last seen, -1 not yet
    std::uint64_t asked = 0;                // the operation that last asked the host for it
    std::uint64_t cuts = 0;                 // dos_cuts() then: after a cut it is no bound
    // Read by call: the file's first block as read in operation headop
    // (headlen bytes of it), kept up to date by this process's writes.
    unsigned char head[512];
    int headlen = 0;
    std::uint64_t headop = 0;
    std::uint64_t headcuts = 0;
    // A record store's read of the words it lies in, kept for its capacity.
    std::vector<unsigned char> words;
    DbIo() = default;
    DbIo(const DbIo&) = delete;
    DbIo& operator=(const DbIo&) = delete;
    ~DbIo();   // unmaps
};

// One operating-system file the engine holds open, shared by every open
// that names the same file.
struct DbShared {
    int fd = -1;
    DbIo io;
    std::string path;   // the file's identity: its host path, names as on disk
    int rw = 0;         // 0 read-only handle, 2 read-write
    int refs = 0;
    DbShared* next = nullptr;
};
extern DbShared* dbshared;   // the list, newest first

// Access bits of DbFile::mode.
constexpr int kModeRead = 1;     // 'r'
constexpr int kModeWrite = 2;    // 'w'
constexpr int kModeUpdate = 4;   // 'u'
constexpr int kModeAppend = 8;   // 'a'

// What dcheck is asked to check.
constexpr int kNeedRead = 1;
constexpr int kNeedWrite = 2;
constexpr int kNeedIndex = 16;

constexpr int kDbBlockSize = 512;

// The range locks of a descriptor's index (db/dx.h): the position a lock
// starts at, and the locks a tree update remembered on its way down, a
// block number or -1 for the current key's root slot, given back together.
// They lock nothing: dlockrange grants every range at once, because the
// writers of a database are kept apart above the engine, by the access
// layer's item locks (its write lock on the directory's lock file), and a
// process has one thread. The index operations still take and give back
// each range where the locking order puts it (root slot first, a child
// before its parent is given back, a neighbour only while the parent is
// held), so a primitive that did lock would need nothing else changed.
constexpr int kDxMaxLocks = 35;   // places in the lock list
struct DbIndexLocks {
    std::int64_t pos = 0;   // where the next range starts (the index handle's position)
    std::int32_t held[kDxMaxLocks] = {};
    int count = 0;
};

// The buffers that an insert, a delete and a tree update reuse from one
// call to the next (db/dx.h), one set a descriptor, made at its first use:
// once the first few operations have run, they allocate nothing.
struct DbScratch;
struct DbScratchFree {
    void operator()(DbScratch* s) const;
};

// The descriptor of one open database.
struct DbFile {
    std::unique_ptr<char[]> name;   // the data file name given to dopen
    int fd = -1;                    // data file handle (from dshare)
    std::int16_t reclen = 0;
    std::int16_t dataoff = 0;
    std::int32_t nrecs = 0;                     // hashed: table size; else last dnrec
    DbDict* dict = nullptr;                     // owned
    std::unique_ptr<DbListEntry[]> fieldlist;   // null: the whole data area
    int nfieldlist = 0;                         // entries of fieldlist
    std::unique_ptr<unsigned char[]> recbuf;    // reclen bytes
    int mode = 0;                               // kMode* bits
    int valid = 0;                              // the record at current is in hand
    std::int32_t current = 0;                   // -1: no current position
    std::int32_t pincr = 0;                     // hashed search: quadratic increment
    std::int32_t pcount = 0;                    // hashed search: probes made
    std::int32_t plimit = 0;                    // hashed search: probe limit, 0 none
    std::int16_t flags = 0;
    std::int16_t org = 0;
    std::int16_t hashfn = 0;
    std::int16_t probe = 0;
    std::int16_t nkeys = 0;
    std::unique_ptr<DbKeyPart[]> keyparts;      // key k's parts at keyparts[8 * k]
    int ifd = -1;                               // index file handle (from ishare)
    int keyno = 0;                              // current key
    int pernode = 0;                            // entries per index block, current key
    int keylen = 0;                             // 4 + key length, current key
    std::int32_t iblock = 0;                    // index position: block
    std::unique_ptr<unsigned char[]> nodebuf;   // copy of that block (512)
    int ipos = -1;                              // index position: entry, -1 none
    int ikey = -1;                              // index position: the key that set it
    const DbKeyPart* curparts = nullptr;        // parts of the current key, or null
    int curtext = 0;                            // its parts when each is one text, else 0 (dxcmp's short way)
    DbFile* next = nullptr;                     // list of open databases
    DbShared* dshare = nullptr;
    DbShared* ishare = nullptr;                          // null without an index
    std::unique_ptr<DbScratch, DbScratchFree> scratch;   // see dbscratch
    DbIndexLocks locks;                                  // the index's range locks (they lock nothing)
    ~DbFile();
};
extern DbFile* dbfiles;   // open databases, newest first

// A database has an index when it is indexed or has secondary keys.
inline bool db_has_index(const DbFile* db) { return db->org == kOrgIndexed || db->nkeys > 0; }

// How an open treats the database's files; the default is every open's.
struct DbOpenOptions {
    // The index rebuild's open: an index lost as 1029 describes is not
    // refused, and a missing one is not made; the descriptor then has no
    // index file (ishare null), and every operation on it but dclose, dnrec
    // and dblist fails with 1029 until the rebuild gives it one.
    bool keep_lost_index = false;
};

// Opens database name in mode "r", "u", "a" or "w" (first character counts),
// with the default options.
DbFile* dopen(const char* name, const char* mode);
DbFile* dopen(const char* name, const char* mode, const DbOpenOptions& options);
// Whether two of a database's three names (the data file name, name.d,
// name.i) are one file, through a hard or a symbolic link: every write
// would then land in the other. True with their suffixes ("", ".d" or
// ".i"), the first the earlier in that order. dopen refuses such a
// database (1002 with the second name).
bool dsamefiles(const char* name, const char*& first, const char*& second);
// Closes the descriptor and frees all it owns: 1, or -1.
int dclose(DbFile* db);
// Makes the caller's record the listed fields (null-terminated array of
// names, subscripts allowed) packed in order. Returns its length, or -1.
std::int32_t dblist(const char* const* names, DbFile* db);

// Internal: descriptor check (need: kNeed* bits). 1 or 0.
int dcheck(DbFile* db, int need);
// Internal: makes key k current without checks; returns keylen.
int dselkey(DbFile* db, int k);
// Internal: shared file table. rw: 0 read-only is enough, 2 read-write.
DbShared* dshopen(const char* name, int rw);
int dshfd(const DbShared* entry);   // the handle, -1 when no longer listed
int dshclose(int fd);               // fd, or -1 when no entry has it

// ---------------------------------------------------------------------------
// Records.

// Reads active record n into the caller's record: n, or -1.
std::int32_t dgetrec(void* user, std::int32_t n, DbFile* db);
// Number of records, or -1.
std::int32_t dnrec(DbFile* db);
// Internal: the number the next append of a sequential or indexed file
// takes, or -1; leaves nrecs as dnrec does. A file that ends in a part of a
// record holds an append a kill tore at a page boundary: that record was
// never stored (its insert never returned), so the append takes its number
// and writes it whole, where one after it would leave it torn for good.
std::int32_t dnext(DbFile* db);

// Internal: every record and block transfer of the engine, with the
// results of pread and pwrite whichever way the file is read.
ssize_t dioread(DbShared* f, void* buf, std::size_t n, std::int64_t off);
ssize_t diowrite(DbShared* f, const void* buf, std::size_t n, std::int64_t off);
// A change made through the file's mapping leaves its times as they were:
// each operation that may have stored calls this as it ends, and the times
// of a file stored through are set to now (one host call), at most once
// per kDioTouchGapNs: a change within that time of the last setting leaves
// it due, and the setting is made by the first changing operation after
// the gap, when the file is closed (dshclose, diosettle) or at exit. So a
// file's modification time is never older than its last change once the
// program has closed it or ended; a kill in between can leave it older by
// less than the gap and one tick of the coarse clock (about 8 ms).
constexpr std::int64_t kDioTouchGapNs = 4000000;
void diotouch(DbShared* f);
// Sets the file's times now if a setting is due (close, exit).
void diosettle(DbShared* f);
// Ends a changing operation on db's files (diotouch) however it returns.
struct DioTouchAtEnd {
    DbFile* db;
    ~DioTouchAtEnd();
};
// Where [off, off + n) can be read in place: its address in the file's
// mapping, when the file is read through one and the bytes lie within the
// size seen; else null (read it with dioread). Reads there go through
// dos_map_guarded, since another process may cut the file short.
const unsigned char* diomapped(DbShared* f, std::int64_t off, std::size_t n);
// A read within the file's first 512 bytes (the index file's root table),
// as dioread. Where files are read by call, the block is read once an
// operation and each later read of it is served from that copy.
ssize_t dioreadhead(DbShared* f, void* buf, std::size_t n, std::int64_t off);
// The file's size, asked of the host now (and kept as the size last seen),
// or -1.
std::int64_t diosize(DbShared* f);
// The size last seen (asked when not seen yet): a bound that a caller
// checks again with diofresh before it refuses anything beyond it, since
// another process may have grown the file.
std::int64_t dioknown(DbShared* f);
// The size as the host gives it in this operation: asked at most once per
// operation (the engine's own writes keep it up to date after that).
std::int64_t diofresh(DbShared* f);
// A new operation begins (dcheck): sizes asked before it are only seen.
void dionewop();

// Internal primitives on the record buffer.
// Byte position of record n, or -1 when n is out of range.
std::int64_t dseek(DbFile* db, std::int32_t n, bool reading);
int drdrec(DbFile* db, std::int32_t n);   // 1, or 0 with the error recorded
int dwrrec(DbFile* db, std::int32_t n);   // 1, or 0 with the error recorded
// Record n, just read into the buffer, goes to the caller as dgetrec ends:
// n, now current and in hand, or -1 (1016) when it is not active.
std::int32_t dtakerec(DbFile* db, void* user, std::int32_t n);
enum DbMoveDir { kToRecord = 0, kToUser = 1 };
void dmove(DbFile* db, void* user, DbMoveDir dir);
// The direction into the record buffer, from a caller's record it only reads.
inline void dmove(DbFile* db, const void* user) { dmove(db, const_cast<void*>(user), kToRecord); }

// ---------------------------------------------------------------------------
// Finds, positioning, changes.

int dseti(int k, DbFile* db);                   // keylen, or -1
std::int32_t dfindi(void* user, DbFile* db);    // first key >= user's
std::int32_t dfindni(void* user, DbFile* db);   // next in key order
std::int32_t dfindpi(void* user, DbFile* db);   // previous in key order
std::int32_t dfindli(void* user, DbFile* db);   // last in key order
std::int32_t dfindk(void* user, DbFile* db);    // key 0 equal
std::int32_t dsetpos(std::int32_t n, int k, DbFile* db);
std::int32_t dinsert(const void* user, DbFile* db);
// Inserts count records, the i-th at users + i * stride: as many dinsert
// calls would, but appends are written together (one write for the run of
// them, then their keys), in one operation for the sizes and the times.
// The number stored; below count, the next one failed with its error
// pending, and it and those after it are not stored.
int dinsertn(const void* users, std::size_t stride, int count, DbFile* db);
// Appends count records as dinsertn takes them, in one write and without
// their index entries, which db_build_indexes (db/reindex.h) or dindexn
// adds afterwards: for a load into an empty database. Appends only (a
// deleted record is never reused); sequential and indexed files. The
// number stored (below count: the write failed, error recorded); first,
// when given, receives the number of the first.
int dappendn(const void* users, std::size_t stride, int count, DbFile* db, std::int32_t* first = nullptr);
// Adds the index entries of the count active records from record `from`
// on, one record after the other, as an insert adds them: the number of
// records done (below count: the next failed, its error recorded).
int dindexn(std::int32_t from, int count, DbFile* db);
std::int32_t dupdate(const void* user, DbFile* db);
std::int32_t ddelete(DbFile* db);

// Internal: the locate routine and the current position check.
enum DbLocMode { kLocFirst = 0, kLocNext = 1 };
std::int32_t dloc(DbFile* db, int k, DbLocMode mode);
// The same, with the first deleted record this call met in deleted (-1 none).
std::int32_t dloc(DbFile* db, int k, DbLocMode mode, std::int32_t& deleted);
int dcurok(DbFile* db);
