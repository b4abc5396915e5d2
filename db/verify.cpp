// The database verifier (see verify.h). It reads the three files through
// handles of its own (never the engine's shared ones), in large pieces.
// It reads each file once, skipping the holes of sparse files: the data
// pass keeps what the index pass needs of each record in use (its number
// and status, 5 bytes, and the compared keys' values; 8 bytes more for a
// deleted record of a file with a free-record chain), and the index file
// is kept whole for the tree walks. Each of the two is bounded (256 MiB);
// past the bound a record or a block is read by itself where it is needed.
// Memory never grows with the length of the data file.
#include "db/verify.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.h"
#include "db/reindex.h"
#include "db/scanread.h"
#include "dos/dos.h"
#include "dos/le.h"

DB_IDENT("verify", "1.1");

namespace {

constexpr int kMaxDepth = 35;       // the index lock list's limit
constexpr int kLinesPerKind = 20;   // problem lines of one kind before a summary
constexpr int kFreeSlot = 127;      // root table slot of the free-block list

// The memory the check keeps the index file in, and as much again for
// what it keeps of the records (see Data): past it, a block or a record is
// read by itself where it is needed.
constexpr std::size_t kDefaultBound = std::size_t{256} << 20;
std::size_t g_bound = kDefaultBound;

// Where the check in progress reports (one check at a time: a process has
// one thread).
const DbProgress* g_progress = nullptr;
void tick(const char* phase, std::int64_t done, std::int64_t total, std::int64_t records) {
    if (g_progress != nullptr)
        g_progress->tick(phase, done, total, records);
}

// ---------------------------------------------------------------------------
// The files, read where needed: memory follows the records and blocks that
// exist, never the files' lengths (a sparse file may be huge).

enum class OpenResult { Ok, Missing, Error };

struct File {
    int fd = -1;
    std::int64_t size = 0;
    File() = default;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File() {
        if (fd >= 0)
            dos_close(fd);
    }
    // Reads n bytes at off (fewer at the end of the file); -1 on an error.
    // In pieces of a MiB, `hold` of them kept (direct-mapped: as many as
    // the file has pieces keeps it whole); with hold 0 the bytes asked for
    // alone, a call each.
    ssize_t read(std::int64_t off, unsigned char* buf, std::size_t n) const {
        if (hold == 0)
            return db_scan_pread(fd, buf, n, off);
        if (!pieces)
            pieces = std::make_unique<DbScanReader>(fd, hold);
        return pieces->read(off, buf, n);
    }
    std::size_t hold = 1;
    mutable std::unique_ptr<DbScanReader> pieces;
    // The next byte from off on that holds data (SEEK_DATA), size when none;
    // off itself where the file system cannot tell.
    std::int64_t data_from(std::int64_t off) const {
        std::int64_t r = dos_lseek(fd, off, SEEK_DATA);
        if (r >= 0)
            return r;
        return errno == ENXIO ? size : off;
    }
    // The end of the data there (SEEK_HOLE), size where the file system cannot tell.
    std::int64_t hole_from(std::int64_t off) const {
        std::int64_t r = dos_lseek(fd, off, SEEK_HOLE);
        return r >= 0 ? r : size;
    }
};

// Opens a file of the database: a regular file only, without waiting on a
// FIFO or device.
OpenResult open_file(const std::string& name, File& f, std::string& why) {
    DosFileFacts facts;
    f.fd = dos_open_file(name, O_RDONLY, 0, kDosRegularFile, &facts);
    if (f.fd < 0) {
        if (facts.verdict == DosFileVerdict::kNoDrive) {
            why = name + ": no such drive";
            return OpenResult::Missing;
        }
        why = name + ": " + (dos_kind_refused(facts.verdict) ? "not a regular file" : std::strerror(errno));
        return errno == ENOENT ? OpenResult::Missing : OpenResult::Error;
    }
    dos_cohere(f.fd);   // on a share, read from the server, past the client's cache
    f.size = facts.size;
    return OpenResult::Ok;
}

// ---------------------------------------------------------------------------
// The dictionary, decoded here from its bytes (layout in db/db.h), with the
// limits the engine's open applies.

struct Part {
    int length = 0;
    int offset = 0;   // within the caller's data
    int type = 0;
    int count = 0;
    int elemsize = 0;
};

struct Dict {
    std::int32_t nrecs = 0;
    int reclen = 0;
    int dataoff = 0;
    int org = 0;
    int hashfn = 0;
    int probe = 0;
    int nkeys = 0;
    int nfields = 0;
    int flags = 0;
    struct Field {
        int type, length, offset, count, elemsize;
    };
    std::vector<Field> fields;
    std::vector<std::vector<Part>> keys;   // key k's parts
};

// The dictionary's length-prefixed blocks in file order: only what the
// blocks name is read, so a dictionary never costs more than the format
// can describe.
struct Blocks {
    const File& f;
    std::int64_t at = 0;
    bool word(unsigned& v) {
        unsigned char b[2];
        if (at + 2 > f.size || f.read(at, b, 2) != 2)
            return false;
        at += 2;
        v = get_le16(b);
        return true;
    }
    // One block into a record of `size` bytes (longer blocks are cut,
    // shorter ones leave zeros). False when the file ends.
    bool next(unsigned char* rec, std::size_t size) {
        unsigned len;
        if (!word(len) || at + len > f.size)
            return false;
        std::memset(rec, 0, size);
        std::size_t keep = std::min<std::size_t>(len, size);
        if (f.read(at, rec, keep) != static_cast<ssize_t>(keep))
            return false;
        at += len;
        return true;
    }
};

// False with the damage found in why (its kind and numbers).
bool decode_dict(const File& f, Dict& d, DbFinding& why) {
    auto damage = [&why](DbFindingKind kind, std::int64_t value = 0, int key = 0) {
        why.kind = kind;
        why.value = value;
        why.key = key;
        return false;
    };
    Blocks in{f};
    unsigned version = 0, lh = 0;
    if (!in.word(version) || version != 2) {
        return damage(DbFindingKind::kDictVersion);
    }
    unsigned char head[kDbHeaderSize] = {};
    std::int64_t header_at = in.at;
    if (in.word(lh) && lh == 0) {
        return damage(DbFindingKind::kDictEmptyHeader);
    }
    in.at = header_at;
    if (!in.next(head, sizeof head)) {
        return damage(DbFindingKind::kDictHeaderShort);
    }
    d.nrecs = get_le32s(head + kDbHdrNrecs);
    d.reclen = get_le16s(head + kDbHdrReclen);
    d.dataoff = get_le16s(head + kDbHdrDataoff);
    d.org = get_le16s(head + kDbHdrOrg);
    d.hashfn = get_le16s(head + kDbHdrHashfn);
    d.probe = get_le16s(head + kDbHdrProbe);
    d.nkeys = get_le16s(head + kDbHdrNkeys);
    d.nfields = get_le16s(head + kDbHdrNfields);
    d.flags = get_le16s(head + kDbHdrFlags);
    if (d.reclen <= 0 || d.dataoff < 0 || d.dataoff > d.reclen || d.nkeys < 0 || d.nkeys > kDbMaxKey || d.nfields < 0 ||
        (d.org == kOrgHashed && d.nrecs < 1) ||
        ((d.flags & kDbFlagRec0) != 0 && d.org != kOrgHashed && d.dataoff + 4 > d.reclen)) {
        return damage(DbFindingKind::kDictHeaderRefused);
    }
    if (d.org != kOrgSequential && d.org != kOrgHashed && d.org != kOrgIndexed) {
        return damage(DbFindingKind::kDictOrg, d.org);
    }
    // The engine opens such a database only for reading: every write would
    // put the record's status byte over the caller's first byte.
    if (d.dataoff < 1) {
        return damage(DbFindingKind::kDictDataoffZero);
    }
    const long area = d.reclen - d.dataoff;
    for (int n = 1; n <= d.nfields; ++n) {
        unsigned char rec[kDbFieldRecSize];
        if (!in.next(rec, sizeof rec)) {
            return damage(DbFindingKind::kDictFieldShort, n);
        }
        Dict::Field fl{get_le16s(rec + kDbFldType), get_le16s(rec + kDbFldLength), get_le16s(rec + kDbFldOffset),
                       get_le16s(rec + kDbFldCount), get_le16s(rec + kDbFldElemsize)};
        if (fl.offset < 0 || fl.length < 0 || fl.offset + static_cast<long>(fl.length) > area ||
            (fl.count >= 1 && (fl.elemsize < 0 || fl.offset + fl.count * static_cast<long>(fl.elemsize) > area))) {
            return damage(DbFindingKind::kDictFieldOutside, n);
        }
        d.fields.push_back(fl);
    }
    for (int k = 0; k <= d.nkeys; ++k) {
        unsigned char rec[kDbKeyRecSize];
        if (!in.next(rec, sizeof rec)) {
            return damage(DbFindingKind::kDictKeyShort, 0, k);
        }
        std::vector<Part> parts;
        int keylen = 4;
        for (int j = 0; j < kDbKeyParts; ++j) {
            int n = get_le16s(rec + 2 * j);
            if (n < 1)
                break;
            if (n > d.nfields) {
                return damage(DbFindingKind::kDictKeyNoField, 0, k);
            }
            const Dict::Field& fl = d.fields[static_cast<std::size_t>(n - 1)];
            if (fl.count > 1 && fl.count * static_cast<long>(fl.elemsize) > fl.length) {
                return damage(DbFindingKind::kDictKeyArrayWide, 0, k);
            }
            if (fl.length < 1)
                break;
            parts.push_back(Part{fl.length, fl.offset, fl.type, fl.count, fl.elemsize});
            keylen += fl.length;
        }
        if (kDbBlockSize - 6 < 2 * (keylen + 4)) {
            return damage(DbFindingKind::kDictKeyTooLong, 0, k);
        }
        d.keys.push_back(std::move(parts));
    }
    return true;
}

// ---------------------------------------------------------------------------
// Key value comparison, by field type.

int sign(long long v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

// Blank-padded texts of at most n characters, characters signed.
int text_cmp(const unsigned char* a, const unsigned char* b, int n) {
    int i = 0;
    for (; i < n && a[i] != 0 && b[i] != 0; ++i) {
        int ca = static_cast<signed char>(a[i]), cb = static_cast<signed char>(b[i]);
        if (ca != cb)
            return ca - cb;
    }
    if (i == n)
        return 0;
    if (a[i] != 0) {
        for (; i < n && a[i] != 0; ++i)
            if (a[i] != ' ')
                return static_cast<signed char>(a[i]) - 32;
    } else {
        for (; i < n && b[i] != 0; ++i)
            if (b[i] != ' ')
                return 32 - static_cast<signed char>(b[i]);
    }
    return 0;
}

// A signed little-endian integer of the field's width: 16 bits at size 2,
// else 32 bits; sizes below 4 other than 2 read only the bytes present.
long long int_value(const unsigned char* p, int size) {
    if (size == 2)
        return get_le16s(p);
    if (size >= 4)
        return get_le32s(p);
    std::uint32_t v = 0;
    for (int i = 0; i < size; ++i)
        v |= static_cast<std::uint32_t>(p[i]) << (8 * i);
    int bits = 8 * size;
    return static_cast<long long>(v ^ (1u << (bits - 1))) - (1ll << (bits - 1));
}

// A real of the field's width: single at size 4, else double; a part
// shorter than 8 bytes (other than 4) holds a double's high-order bytes, a
// longer one a double in its first 8.
double real_value(const unsigned char* p, int size) {
    if (size == 4) {
        std::uint32_t bits = get_le32(p);
        float f;
        std::memcpy(&f, &bits, sizeof f);
        return f;
    }
    int m = std::min(size, 8);
    std::uint64_t bits = 0;
    for (int i = 0; i < m; ++i)
        bits |= static_cast<std::uint64_t>(p[i]) << (8 * (8 - m + i));
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

int value_cmp(int type, const unsigned char* a, const unsigned char* b, int size) {
    if (type == kTypeChar)   // its first byte at any size
        return static_cast<signed char>(a[0]) - static_cast<signed char>(b[0]);
    if (size < 1)
        return 0;
    switch (type) {
    case kTypeText:
        return text_cmp(a, b, size);
    case kTypeInt:
    case kTypeIntEven:
    case kTypeInt8:
    case kTypeInt9:
        return sign(int_value(a, size) - int_value(b, size));
    case kTypeReal:
    case kTypeRealEven: {
        double x = real_value(a, size), y = real_value(b, size);
        return x < y ? -1 : x > y ? 1 : 0;   // unordered pairs compare equal
    }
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

// Two entries of a key: the key values part by part, then the record numbers.
int entry_cmp(const std::vector<Part>& parts, const unsigned char* a, const unsigned char* b) {
    int off = 4;
    for (const Part& p : parts) {
        int c = 0;
        if (p.count == 1) {
            c = value_cmp(p.type, a + off, b + off, p.length);
        } else {
            for (int e = 0, at = off; e < p.count && c == 0; ++e, at += p.elemsize)
                c = value_cmp(p.type, a + at, b + at, p.elemsize);
        }
        if (c != 0)
            return c;
        off += p.length;
    }
    return sign(static_cast<long long>(get_le32s(a)) - get_le32s(b));
}

// ---------------------------------------------------------------------------
// Findings, at most kLinesPerKind of each group, then a count.

using K = DbFindingKind;

// The groups findings are counted in, by the name their count line shows
// ("key K " before the name of a key's group).
enum class Group : std::uint8_t {
    kDataFile,
    kRecordData,
    kRecordStatus,
    kFreeRecordChain,
    kFreeRecordLeak,
    kHashedSlot,
    kIndexFile,
    kRootTable,
    kPointer,
    kSharedBlock,
    kNode,
    kFill,
    kDepth,
    kOrder,
    kMissing,
    kExtra,
    kFreeBlockList,
    kLeakedBlock,
    kNone,
};
constexpr const char* kGroupNames[] = {
    "data file",
    "record data",
    "record status",
    "free-record chain",
    "free-record leak",
    "hashed slot",
    "index file",
    "root table",
    "pointer",
    "shared block",
    "node",
    "fill",
    "depth",
    "order",
    "missing",
    "extra",
    "free-block list",
    "leaked block",
    "",
};
constexpr bool keyed(Group g) { return g >= Group::kPointer && g <= Group::kExtra; }

constexpr Group group_of(K k) {
    switch (k) {
    case K::kDataPartialRecord:
    case K::kDataBeyondSlots:
    case K::kDataTooManyRecords:
    case K::kDataReadFailed:
        return Group::kDataFile;
    case K::kDeletedHoldsData:
    case K::kEmptyHoldsData:
        return Group::kRecordData;
    case K::kStatusByte:
    case K::kEmptyBeforeActive:
        return Group::kRecordStatus;
    case K::kChainLinkOutside:
    case K::kChainCycle:
    case K::kChainActive:
    case K::kChainNotDeleted:
    case K::kChainAnchorStatus:
    case K::kChainAnchorData:
        return Group::kFreeRecordChain;
    case K::kOffChain:
        return Group::kFreeRecordLeak;
    case K::kHashedEmptyFirst:
    case K::kHashedBeyondLimit:
        return Group::kHashedSlot;
    case K::kIndexShort:
    case K::kIndexPartialBlock:
    case K::kIndexMissing:
    case K::kIndexReadFailed:
        return Group::kIndexFile;
    case K::kRootSlotUnused:
        return Group::kRootTable;
    case K::kPointerOutside:
        return Group::kPointer;
    case K::kBlockTwice:
    case K::kBlockOnFreeList:
        return Group::kSharedBlock;
    case K::kFreeBlockInTree:
    case K::kUsedOutside:
    case K::kPointerInLeaf:
    case K::kZeroPointer:
        return Group::kNode;
    case K::kUnderfull:
        return Group::kFill;
    case K::kLeafDepth:
    case K::kTooDeep:
        return Group::kDepth;
    case K::kEntryOrder:
        return Group::kOrder;
    case K::kEntryMissing:
        return Group::kMissing;
    case K::kEntryNotActive:
    case K::kEntryOtherValues:
    case K::kEntryTwice:
        return Group::kExtra;
    case K::kFreeLinkOutside:
    case K::kFreeListCycle:
    case K::kFreeListInTree:
    case K::kFreeNotMarked:
    case K::kFreeStaleBytes:
        return Group::kFreeBlockList;
    case K::kLeakedBlock:
        return Group::kLeakedBlock;
    default:
        return Group::kNone;
    }
}

std::string group_name(K kind, int key) {
    const Group g = group_of(kind);
    const char* name = kGroupNames[static_cast<int>(g)];
    return keyed(g) ? "key " + std::to_string(key) + " " + name : name;
}

struct Problems {
    std::vector<DbFinding>& out;
    std::map<std::string, std::pair<long, DbFinding>> groups{};   // by name: how many, and the first
    bool data_damage = false;                                     // a finding the index rebuild cannot repair
    void add(const DbFinding& f) {
        // Of the data file's findings, the rebuild repairs only deleted
        // records missing from the free-record chain (it links them in),
        // deleted and empty records that still hold data (a rewrite a kill
        // cut at a page boundary; it clears them) and a partial record at
        // the end (a torn append, which it cuts off).
        const Group g = group_of(f.kind);
        if ((g == Group::kDataFile && f.kind != K::kDataPartialRecord) || g == Group::kRecordStatus ||
            g == Group::kFreeRecordChain || g == Group::kHashedSlot)
            data_damage = true;
        auto it = groups.try_emplace(group_name(f.kind, f.key), 0, f).first;
        // Each record with a damaged status byte is named: its data is
        // what a salvage looks for.
        if (++it->second.first <= kLinesPerKind || g == Group::kRecordStatus)
            out.push_back(f);
    }
    void finish() {
        for (const auto& [name, counted] : groups) {
            const auto& [n, first] = counted;
            if (n > kLinesPerKind && group_of(first.kind) != Group::kRecordStatus)
                out.push_back(
                    DbFinding{.kind = K::kMore, .key = first.key, .value = n - kLinesPerKind, .of = first.kind});
        }
    }
};

std::string hex2(unsigned v) {
    static constexpr char digits[] = "0123456789ABCDEF";
    return std::string("0x") + digits[(v >> 4) & 15] + digits[v & 15];
}

// ---------------------------------------------------------------------------
// The data file.

struct Data {
    const Dict& d;
    const File& f;
    int base = 1;            // number of the first record: 0 when record 0 is reserved
    std::int32_t last = 0;   // highest record number the file holds (or hashed slot)
    bool chained = false;    // keeps a free-record chain in record 0
    long damaged = 0;        // records whose status byte is neither 'a', 'd' nor 0
    // Every record whose status byte is not 0, in record order (5 bytes a
    // record; empty records, holes of a sparse file above all, take none).
    std::vector<std::int32_t> used{};
    std::vector<unsigned char> used_status{};
    // What the passes after the scan need of each record in `used`, kept
    // by the scan so that those passes read no record again: each compared
    // key's values as its entries hold them (the parts one after another),
    // and each deleted record's free-record link. Past the memory bound all
    // of it is dropped, and a record is read again by itself where needed.
    std::vector<std::vector<unsigned char>> kept{};               // per key: vlen[k] bytes a record
    std::vector<std::size_t> vlen{};                              // per key: 0 when not compared
    std::vector<std::pair<std::int32_t, std::int32_t>> links{};   // deleted record, its link
    bool rows_kept = true;
    std::size_t kept_bytes = 0, bound = 0;
    mutable std::vector<unsigned char> one_rec{}, one_row{};
    // The scan's records, a chunk of whole records (about a MiB) a call.
    static constexpr int kChunkBytes = static_cast<int>(DbScanReader::kPiece);
    struct Slot {
        std::int64_t id = -1;     // chunk number, -1 none
        std::int32_t count = 0;   // whole records read
        std::vector<unsigned char> bytes{};
    };
    mutable Slot chunk{};
    mutable bool read_failed = false;

    std::int64_t pos(std::int32_t n) const { return static_cast<std::int64_t>(n - base) * d.reclen; }
    std::int32_t per_chunk() const { return std::max(1, kChunkBytes / d.reclen); }
    // The chunk that holds record n, read when it is not at hand.
    const Slot& chunk_of(std::int32_t n) const {
        const std::int64_t c = (static_cast<std::int64_t>(n) - base) / per_chunk();
        Slot& s = chunk;
        if (s.id != c) {
            s.bytes.resize(static_cast<std::size_t>(per_chunk()) * static_cast<std::size_t>(d.reclen));
            ssize_t r = db_scan_pread(f.fd, s.bytes.data(), s.bytes.size(), c * per_chunk() * d.reclen);
            if (r < 0) {
                read_failed = true;
                r = 0;
            }
            s.id = c;
            s.count = static_cast<std::int32_t>(r / d.reclen);
        }
        return s;
    }
    // Record n's bytes, read by themselves (valid until the next call), or
    // null beyond the file (or a partial last record).
    const unsigned char* rec(std::int32_t n) const {
        if (n < base || n > last)
            return nullptr;
        one_rec.resize(static_cast<std::size_t>(d.reclen));
        ssize_t r = db_scan_pread(f.fd, one_rec.data(), one_rec.size(), pos(n));
        if (r < 0)
            read_failed = true;
        return r == d.reclen ? one_rec.data() : nullptr;
    }

    // What the scan keeps of each record: the values of each key whose
    // entries the later passes compare (key 0 only of an indexed or hashed
    // file), within `most` bytes.
    void plan_rows(std::size_t most, std::int64_t records) {
        bound = most;
        kept.resize(d.keys.size());
        vlen.assign(d.keys.size(), 0);
        std::size_t per = 0;
        for (std::size_t k = 0; k < d.keys.size(); ++k) {
            if (k > 0 || d.org != kOrgSequential)
                for (const Part& p : d.keys[k])
                    vlen[k] += static_cast<std::size_t>(p.length);
            per += vlen[k];
        }
        // Room for a record's values per record the file holds, when that
        // is within the bound (a sparse file's holes keep none).
        if (records > 0 && static_cast<std::uint64_t>(records) * per <= bound)
            for (std::size_t k = 0; k < d.keys.size(); ++k)
                kept[k].reserve(static_cast<std::size_t>(records) * vlen[k]);
    }
    // Key k's values from record r's bytes, appended to out.
    void append_values(std::size_t k, const unsigned char* r, std::vector<unsigned char>& out) const {
        for (const Part& p : d.keys[k])
            out.insert(out.end(), r + d.dataoff + p.offset, r + d.dataoff + p.offset + p.length);
    }
    // The scan keeps what the later passes need of record n (status st).
    void keep(std::int32_t n, int st, const unsigned char* r) {
        if (!rows_kept)
            return;
        const bool link = chained && st == 'd';
        std::size_t add = link ? sizeof links[0] : 0;
        for (std::size_t v : vlen)
            add += v;
        if (kept_bytes + add > bound) {
            rows_kept = false;
            for (auto& t : kept)
                std::vector<unsigned char>().swap(t);
            std::vector<std::pair<std::int32_t, std::int32_t>>().swap(links);
            return;
        }
        kept_bytes += add;
        for (std::size_t k = 0; k < d.keys.size(); ++k)
            if (vlen[k] > 0)
                append_values(k, r, kept[k]);
        if (link)
            links.emplace_back(n, get_le32s(r + d.dataoff));
    }
    // Key k's values of record used[i]: kept, or taken from the record read
    // again (valid until the next call); null when it cannot be read.
    const unsigned char* values_of(std::size_t k, std::size_t i) const {
        if (rows_kept)
            return kept[k].data() + i * vlen[k];
        const unsigned char* r = rec(used[i]);
        if (r == nullptr)
            return nullptr;
        one_row.clear();
        append_values(k, r, one_row);
        return one_row.data();
    }
    // The free-record link of deleted record n (0 when it cannot be read).
    std::int32_t link_of(std::int32_t n) const {
        if (rows_kept) {
            auto it = std::lower_bound(links.begin(), links.end(), std::make_pair(n, INT32_MIN));
            return it != links.end() && it->first == n ? it->second : 0;
        }
        const unsigned char* r = rec(n);
        return r != nullptr ? get_le32s(r + d.dataoff) : 0;
    }

    bool contiguous() const {
        return !used.empty() &&
               static_cast<std::int64_t>(used.back()) - used.front() + 1 == static_cast<std::int64_t>(used.size());
    }
    // Index of record n in `used`, or -1 when its status is 0. Without
    // empty records between those in use (the usual file), by subtraction.
    long used_index(std::int32_t n) const {
        if (contiguous())
            return n >= used.front() && n <= used.back() ? static_cast<long>(n - used.front()) : -1;
        auto it = std::lower_bound(used.begin(), used.end(), n);
        return it != used.end() && *it == n ? it - used.begin() : -1;
    }
    int status(std::int32_t n) const {
        long i = used_index(n);
        return i < 0 ? 0 : used_status[static_cast<std::size_t>(i)];
    }
    // Index of record n in `used` when it is active, else -1.
    long active_index(std::int32_t n) const {
        const long i = used_index(n);
        return i >= 0 && used_status[static_cast<std::size_t>(i)] == 'a' && !(chained && n == 0) ? i : -1;
    }
    bool active(std::int32_t n) const { return active_index(n) >= 0; }
    // Whether entry e of key k (record number, then the parts' bytes) holds
    // the values of record used[i] (zeros for a record that cannot be read).
    bool holds_values(std::size_t k, std::size_t i, const unsigned char* e) const {
        if (vlen[k] == 0)
            return true;   // a key of no parts: its entries hold the record number only
        const unsigned char* w = values_of(k, i);
        if (w != nullptr)
            return std::memcmp(e + 4, w, vlen[k]) == 0;
        return std::all_of(e + 4, e + 4 + vlen[k], [](unsigned char c) { return c == 0; });
    }
    // Key k's values of record used[i], part after part.
    std::string values(std::size_t k, std::size_t i) const {
        const unsigned char* w = vlen[k] > 0 ? values_of(k, i) : nullptr;
        return w != nullptr ? std::string(reinterpret_cast<const char*>(w), vlen[k]) : std::string(vlen[k], '\0');
    }
};

std::uint32_t home_slot(const Dict& d, const std::string& key) {
    std::uint32_t h = 0;
    for (unsigned char c : key) {
        std::uint32_t c7 = c & 0x7Fu;
        if (d.hashfn == 0)
            h = 2 * h + c7;
        else if (d.hashfn == 2)
            h = ((h << 5) | (h >> 27)) ^ c7;
    }
    if ((h & 0x80000000u) != 0)
        h = 0u - h;   // the magnitude, read as unsigned
    return h % static_cast<std::uint32_t>(d.nrecs) + 1;
}

// Walks the records the file holds (skipping its holes, which hold only
// empty records), fills data.used and checks each record's bytes.
void scan_data(Data& data, Problems& pr, long counts[3]) {
    const Dict& d = data.d;
    std::int64_t data_end = -1;   // end of the data region the scan is in
    // n is wider than a record number: the last one, 2147483647, is scanned too.
    for (std::int64_t n = 1; n <= data.last;) {   // record 0, the anchor, with the chain below
        std::int64_t at = data.pos(static_cast<std::int32_t>(n));
        if (at >= data_end) {
            std::int64_t from = data.f.data_from(at);
            if (from >= data.f.size) {
                counts[2] += data.last - n + 1;   // all holes to the end
                break;
            }
            data_end = data.f.hole_from(from);
            std::int64_t skip = std::min<std::int64_t>((from - at) / d.reclen, data.last - n + 1);
            counts[2] += skip;
            n += skip;
            if (n > data.last)
                break;
        }
        tick("data file", at, data.f.size, n - 1);
        const Data::Slot& chunk = data.chunk_of(static_cast<std::int32_t>(n));
        std::int32_t i = static_cast<std::int32_t>((n - data.base) % data.per_chunk());
        if (i >= chunk.count)
            break;   // the end of the file
        for (; i < chunk.count && n <= data.last; ++i, ++n) {
            const unsigned char* r =
                chunk.bytes.data() + static_cast<std::size_t>(i) * static_cast<std::size_t>(d.reclen);
            int st = r[0];
            if (st != 0) {
                data.used.push_back(static_cast<std::int32_t>(n));
                data.used_status.push_back(static_cast<unsigned char>(st));
                data.keep(static_cast<std::int32_t>(n), st, r);
            }
            if (st == 'a') {
                ++counts[0];
            } else if (st == 'd' || st == 0) {
                ++counts[st == 'd' ? 1 : 2];
                // Deleted and empty records keep no caller's data; a chained
                // deleted record holds its link at dataoff.
                int from = d.dataoff + (data.chained && st == 'd' ? 4 : 0);
                bool clean = std::all_of(r + from, r + d.reclen, [](unsigned char c) { return c == 0; });
                if (!clean)
                    pr.add({.kind = st == 'd' ? K::kDeletedHoldsData : K::kEmptyHoldsData, .record = n});
            } else {
                pr.add({.kind = K::kStatusByte, .record = n, .value = st});
                ++data.damaged;
            }
        }
    }
}

void check_data(Data& data, Problems& pr, std::vector<std::string>& notes) {
    const Dict& d = data.d;
    const std::int64_t size = data.f.size;
    if (size % d.reclen != 0)
        pr.add({.kind = K::kDataPartialRecord, .value = size, .limit = d.reclen});
    if (d.org == kOrgHashed) {
        std::int64_t slots = static_cast<std::int64_t>(d.nrecs) + (data.base == 0 ? 1 : 0);
        if (size > slots * d.reclen)
            pr.add({.kind = K::kDataBeyondSlots, .value = size, .limit = d.nrecs});
    } else if (size / d.reclen - data.base >= INT32_MAX) {
        pr.add({.kind = K::kDataTooManyRecords, .value = size});
    }
    long counts[3] = {0, 0, 0};   // active, deleted, empty
    scan_data(data, pr, counts);
    if (data.read_failed)
        pr.add({.kind = K::kDataReadFailed, .error = errno});
    if (d.org == kOrgSequential) {
        // A scan of key 0 stops at the first empty record: none may come
        // before an active one.
        std::int32_t expect = 1;   // the next record number if there is no gap
        for (std::size_t i = 0; i < data.used.size(); ++i) {
            std::int32_t n = data.used[i];
            if (n < 1)
                continue;
            if (n > expect) {
                auto act = std::find(data.used_status.begin() + static_cast<long>(i), data.used_status.end(), 'a');
                if (act != data.used_status.end())
                    pr.add({.kind = K::kEmptyBeforeActive, .record = expect});
                break;
            }
            expect = n + 1;
        }
    }
    notes.push_back("data file: " + std::to_string(counts[0]) + " active, " + std::to_string(counts[1]) + " deleted, " +
                    std::to_string(counts[2]) + " empty records");

    const unsigned char* anchor_bytes = data.chained ? data.rec(0) : nullptr;
    if (anchor_bytes != nullptr) {
        // The free-record chain from the anchor: in range, deleted, no cycle,
        // and every deleted record on it (a bit for each record in use).
        std::vector<unsigned char> anchor(anchor_bytes, anchor_bytes + d.reclen);
        std::vector<bool> on_chain(data.used.size(), false);
        long length = 0;
        if (anchor[0] == 'a') {
            std::int32_t n = get_le32s(anchor.data() + d.dataoff);
            std::int32_t from = 0;   // the anchor
            while (n != 0) {
                if (n < 1 || n > data.last) {
                    pr.add({.kind = K::kChainLinkOutside, .value = n, .limit = data.last, .from = from});
                    break;
                }
                long i = data.used_index(n);
                int st = i < 0 ? 0 : data.used_status[static_cast<std::size_t>(i)];
                if (st == 'd' && on_chain[static_cast<std::size_t>(i)]) {
                    pr.add({.kind = K::kChainCycle, .record = n, .from = from});
                    break;
                }
                ++length;
                if (st != 'd') {
                    pr.add({.kind = st == 'a' ? K::kChainActive : K::kChainNotDeleted, .record = n, .from = from});
                    break;
                }
                on_chain[static_cast<std::size_t>(i)] = true;
                from = n;
                n = data.link_of(n);
            }
        } else if (anchor[0] != 0) {
            pr.add({.kind = K::kChainAnchorStatus, .value = anchor[0]});
        } else if (!std::all_of(anchor.begin(), anchor.end(), [](unsigned char c) { return c == 0; })) {
            pr.add({.kind = K::kChainAnchorData});
        }
        for (std::size_t i = 0; i < data.used.size(); ++i)
            if (data.used[i] >= 1 && data.used_status[i] == 'd' && !on_chain[i])
                pr.add({.kind = K::kOffChain, .record = data.used[i]});
        notes.push_back("free-record chain: " + std::to_string(length) + " records");
    }

    if (d.org == kOrgHashed) {
        // Each active record lies on its key's probe sequence, before any
        // empty slot and within the probe limit.
        const std::int32_t plimit = d.nrecs / 2 + 1;
        for (std::size_t i = 0; i < data.used.size(); ++i) {
            const std::int32_t n = data.used[i];
            if (!data.active(n))
                continue;
            std::string key = data.values(0, i);
            std::int32_t s = static_cast<std::int32_t>(home_slot(d, key));
            std::int32_t incr = 1;
            const std::int32_t home = s;
            for (std::int32_t count = 0; s != n; ++count) {
                if (data.status(s) == 0) {
                    pr.add({.kind = K::kHashedEmptyFirst, .record = n, .value = s, .from = home});
                    break;
                }
                if (count + 1 >= plimit) {
                    pr.add({.kind = K::kHashedBeyondLimit, .record = n, .from = home});
                    break;
                }
                if (d.probe == kProbeQuadratic) {
                    s = static_cast<std::int32_t>((static_cast<std::int64_t>(s) + incr - 1) % d.nrecs + 1);
                    incr += 2;
                } else {
                    s = s % d.nrecs + 1;
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------
// The index file.

struct Index {
    const File& f;
    std::int32_t blocks = 0;                  // whole blocks in the file
    std::vector<signed char> owner{};         // per block: key, kFreeSlot, or -1 unreached
    unsigned char slots[kDbBlockSize] = {};   // the root table (block 0)
    bool read_failed = false;

    void load_slots() {
        std::memset(slots, 0, sizeof slots);
        if (f.read(0, slots, sizeof slots) < 0)
            read_failed = true;
    }
    std::int32_t slot(int k) const { return get_le32s(slots + 4 * k); }
    // Block b (a whole block of the file) into out.
    void block(std::int32_t b, unsigned char* out) const {
        if (f.read(static_cast<std::int64_t>(b) * kDbBlockSize, out, kDbBlockSize) != kDbBlockSize) {
            std::memset(out, 0, kDbBlockSize);
            const_cast<Index*>(this)->read_failed = true;
        }
    }
};

const unsigned char* ubytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

struct TreeWalk {
    const Index& ix;
    std::vector<signed char>& owner;
    Problems& pr;
    int key;
    const std::vector<Part>& parts;
    int keylen, per, minfill;
    std::string phase;   // "key K", as the progress shows it
    const Data& data;
    // Each entry as the walk meets it, in key order: checked against the
    // one before and against its record, so no entry is kept.
    std::string prev{};
    long entries = 0;
    std::vector<DbFinding> order_lines{};   // the first of them, reported after the walk
    long order_faults = 0;
    std::vector<bool> matched{};   // per record in data.used: its entry was met
    std::vector<DbFinding> extras{};
    int leaf_depth = -1;
    long nodes = 0;
    long active = 0;   // the entries expected: active records
    bool depth_reported = false, leaf_reported = false;

    const unsigned char* entry(const unsigned char* node, int i) const { return node + 6 + 4 * per + i * keylen; }
    std::int32_t ptr(const unsigned char* node, int i) const { return get_le32s(node + 2 + 4 * i); }

    // A finding of this key at block b.
    DbFinding at(K kind, std::int32_t b, std::int64_t value = 0, std::int64_t limit = 0) const {
        return {.kind = kind, .key = key, .block = b, .value = value, .limit = limit};
    }
    // A pointer (or root) that must name a node block of this file: pointer
    // from_ptr of block from (-1: the root slot).
    bool node_block(std::int32_t b, std::int32_t from, int from_ptr) {
        if (b < 2 || b >= ix.blocks) {
            DbFinding f = at(K::kPointerOutside, b, 0, ix.blocks - 1);
            f.from = from;
            f.from_pointer = from_ptr;
            pr.add(f);
            return false;
        }
        if (owner[static_cast<std::size_t>(b)] != -1) {
            int o = owner[static_cast<std::size_t>(b)];
            DbFinding f = o == kFreeSlot ? at(K::kBlockOnFreeList, b) : at(K::kBlockTwice, b, o);
            f.from = from;
            f.from_pointer = from_ptr;
            pr.add(f);
            return false;
        }
        owner[static_cast<std::size_t>(b)] = key;
        return true;
    }

    void visit(const unsigned char* e) {
        if (entries++ > 0 && entry_cmp(parts, ubytes(prev), e) >= 0 && ++order_faults <= kLinesPerKind)
            order_lines.push_back(
                {.kind = K::kEntryOrder, .key = key, .record = get_le32s(e), .value = get_le32s(ubytes(prev))});
        prev.assign(reinterpret_cast<const char*>(e), static_cast<std::size_t>(keylen));
        const std::int32_t n = get_le32s(e);
        const long i = data.active_index(n);
        if (i < 0) {
            extras.push_back({.kind = K::kEntryNotActive, .key = key, .record = n});
        } else if (!data.holds_values(static_cast<std::size_t>(key), static_cast<std::size_t>(i), e)) {
            extras.push_back({.kind = K::kEntryOtherValues, .key = key, .record = n});
        } else if (matched[static_cast<std::size_t>(i)]) {
            extras.push_back({.kind = K::kEntryTwice, .key = key, .record = n});
        } else {
            matched[static_cast<std::size_t>(i)] = true;
        }
    }

    void walk(std::int32_t b, int depth, std::int32_t from, int from_ptr) {
        if (!node_block(b, from, from_ptr))
            return;
        ++nodes;
        unsigned char node[kDbBlockSize];
        ix.block(b, node);
        int used = get_le16s(node);
        if (used == -1) {
            pr.add(at(K::kFreeBlockInTree, b));
            return;
        }
        if (used < 1 || used > per) {
            pr.add(at(K::kUsedOutside, b, used, per));
            return;
        }
        if (depth > 0 && used < minfill)
            pr.add(at(K::kUnderfull, b, used, minfill));
        const bool leaf = ptr(node, 0) == 0;
        for (int i = 1; i <= used; ++i) {
            if ((ptr(node, i) == 0) != leaf) {
                pr.add(at(leaf ? K::kPointerInLeaf : K::kZeroPointer, b, i));
                return;
            }
        }
        if (leaf) {
            tick(phase.c_str(), entries, active, entries);
            if (leaf_depth < 0) {
                leaf_depth = depth;
            } else if (depth != leaf_depth && !leaf_reported) {
                leaf_reported = true;
                pr.add(at(K::kLeafDepth, b, depth + 1, leaf_depth + 1));
            }
            for (int i = 0; i < used; ++i)
                visit(entry(node, i));
            return;
        }
        if (depth + 1 >= kMaxDepth) {
            if (!depth_reported)
                pr.add(at(K::kTooDeep, b, 0, kMaxDepth));
            depth_reported = true;
            return;
        }
        for (int i = 0; i <= used; ++i) {
            walk(ptr(node, i), depth + 1, b, i);
            if (i < used)
                visit(entry(node, i));
        }
    }
};

void check_key(const Dict& d, const Data& data, Index& ix, int k, Problems& pr, std::vector<std::string>& notes) {
    const std::vector<Part>& parts = d.keys[static_cast<std::size_t>(k)];
    int keylen = 4;
    for (const Part& p : parts)
        keylen += p.length;
    int per = (506 / (keylen + 4)) / 2 * 2;
    TreeWalk w{ix, ix.owner, pr, k, parts, keylen, per, per / 2, "key " + std::to_string(k), data};
    w.matched.assign(data.used.size(), false);
    for (std::size_t i = 0; i < data.used.size(); ++i)
        w.active += data.used_status[i] == 'a' && !(data.chained && data.used[i] == 0) ? 1 : 0;
    std::int32_t root = ix.slot(k);
    if (root != 0)
        w.walk(root, 0, 0, -1);

    // Entries strictly ascending in key order (those past the first are
    // only counted).
    for (const DbFinding& f : w.order_lines)
        pr.add(f);
    for (long i = kLinesPerKind; i < w.order_faults; ++i)
        pr.add({.kind = K::kEntryOrder, .key = k});

    // The entries are exactly the active records' values of the key.
    for (std::size_t i = 0; i < data.used.size(); ++i)
        if (!w.matched[i] && data.active(data.used[i]))
            pr.add({.kind = K::kEntryMissing, .key = k, .record = data.used[i]});
    std::stable_sort(w.extras.begin(), w.extras.end(),
                     [](const DbFinding& a, const DbFinding& b) { return a.record < b.record; });
    for (const DbFinding& f : w.extras)
        pr.add(f);

    notes.push_back(w.phase + ": " + std::to_string(w.entries) + " entries in " + std::to_string(w.nodes) +
                    " blocks, depth " + std::to_string(w.leaf_depth + 1));
}

void check_index(const Dict& d, const Data& data, Index& ix, Problems& pr, std::vector<std::string>& notes) {
    const std::int64_t size = ix.f.size;
    if (size < 2 * kDbBlockSize)
        pr.add({.kind = K::kIndexShort, .value = size});
    else if (size % kDbBlockSize != 0)
        pr.add({.kind = K::kIndexPartialBlock, .value = size});
    ix.blocks = static_cast<std::int32_t>(std::min<std::int64_t>(size / kDbBlockSize, INT32_MAX));
    ix.load_slots();
    ix.owner.assign(static_cast<std::size_t>(std::max(ix.blocks, 0)), -1);

    const int first = d.org == kOrgIndexed ? 0 : 1;
    for (int k = 0; k < kFreeSlot; ++k)
        if ((k < first || k > d.nkeys) && ix.slot(k) != 0)
            pr.add({.kind = K::kRootSlotUnused, .key = k, .block = ix.slot(k)});
    for (int k = first; k <= d.nkeys; ++k)
        check_key(d, data, ix, k, pr, notes);

    // The free-block list: blocks of this file, marked free, no cycle.
    long nfree = 0;
    std::int32_t from = 0;   // slot 127
    for (std::int32_t b = ix.slot(kFreeSlot); b != 0;) {
        if (b < 2 || b >= ix.blocks) {
            pr.add({.kind = K::kFreeLinkOutside, .value = b, .limit = ix.blocks - 1, .from = from});
            break;
        }
        int o = ix.owner[static_cast<std::size_t>(b)];
        if (o != -1) {
            if (o == kFreeSlot)
                pr.add({.kind = K::kFreeListCycle, .block = b, .from = from});
            else
                pr.add({.kind = K::kFreeListInTree, .block = b, .value = o, .from = from});
            break;
        }
        ix.owner[static_cast<std::size_t>(b)] = kFreeSlot;
        ++nfree;
        unsigned char blk[kDbBlockSize];
        ix.block(b, blk);
        if (get_le16s(blk) != -1) {
            pr.add({.kind = K::kFreeNotMarked, .block = b, .from = from});
            break;
        }
        if (!std::all_of(blk + 6, blk + kDbBlockSize, [](unsigned char c) { return c == 0; }))
            pr.add({.kind = K::kFreeStaleBytes, .block = b});
        from = b;
        b = get_le32s(blk + 2);
    }

    long leaked = 0;
    for (std::int32_t b = 2; b < ix.blocks; ++b) {
        if (ix.owner[static_cast<std::size_t>(b)] == -1) {
            ++leaked;
            pr.add({.kind = K::kLeakedBlock, .block = b});
        }
    }
    notes.push_back("index file: " + std::to_string(ix.blocks) + " blocks, " + std::to_string(nfree) + " free, " +
                    std::to_string(leaked) + " leaked");
}

// The new index file of a rebuild (db/reindex.h): being written by one
// that runs now (its lock byte held), or left by one that was killed.
void note_fresh_index(const std::string& fresh, std::vector<std::string>& notes) {
    // Opened first: where nothing is there (the usual case) that is the
    // one call. A name that cannot be opened (a symbolic link, never
    // followed) is there all the same, with the size of what it is.
    DosFileFacts st;
    int fd = dos_open_file(fresh, O_RDONLY | O_NOFOLLOW, 0, kDosAnyFile, &st);
    bool running = false;
    if (fd >= 0) {
        running = dos_lock_test(fd, kFreshLockByte, 1) == kDosErrLockViolation;
        dos_close(fd);
    } else if (errno == ENOENT || errno == ENOTDIR) {
        return;
    } else if (const DosFileVerdict there = dos_name_check(fresh, kDosAnyName, &st);
               there != DosFileVerdict::kOk && there != DosFileVerdict::kSymlink) {
        return;
    }
    if (running)
        notes.push_back(fresh + ": a toldb reindex is rebuilding the index into it now");
    else
        notes.push_back(fresh + ": " + std::to_string(st.size) +
                        " bytes left by an interrupted toldb reindex; the next reindex removes it, or remove it");
}

}   // namespace

DbVerifyReport db_verify(const char* name, const DbProgress* progress) {
    struct Reporting {
        explicit Reporting(const DbProgress* p) { g_progress = p; }
        ~Reporting() { g_progress = nullptr; }
    } reporting(progress);
    DbVerifyReport rep;
    const std::string base = name != nullptr ? name : "";
    std::string why;
    auto cannot_open = [&rep, &why](DbVerifiedFile file) {
        rep.findings.push_back({.kind = K::kCannotOpen, .file = file, .detail = why});
        return rep;
    };
    File dict_file;
    if (open_file(base + ".d", dict_file, why) != OpenResult::Ok)
        return cannot_open(DbVerifiedFile::kDictionary);
    Dict d;
    if (DbFinding damage; !decode_dict(dict_file, d, damage)) {
        // Read, and found damaged: a finding of the check, which no index
        // rebuild mends.
        rep.opened = true;
        rep.findings.push_back(damage);
        rep.dictionary_damage = true;
        return rep;
    }
    File data_file;
    if (open_file(base, data_file, why) != OpenResult::Ok)
        return cannot_open(DbVerifiedFile::kData);
    const bool has_index = d.org == kOrgIndexed || d.nkeys > 0;
    File index_file;
    OpenResult ir = OpenResult::Ok;
    if (has_index && (ir = open_file(base + ".i", index_file, why)) == OpenResult::Error)
        return cannot_open(DbVerifiedFile::kIndex);
    rep.opened = true;

    Data data{d, data_file};
    data.base = (d.flags & kDbFlagRec0) != 0 ? 0 : 1;
    data.chained = data.base == 0 && d.org != kOrgHashed;
    // The tree walks meet the blocks in key order, not file order: the
    // index file is kept whole (each piece read once), or past the bound
    // read a block at a time (each block once).
    const std::int64_t index_pieces = (index_file.size + static_cast<std::int64_t>(DbScanReader::kPiece) - 1) /
                                      static_cast<std::int64_t>(DbScanReader::kPiece);
    index_file.hold = index_file.size <= static_cast<std::int64_t>(g_bound)
                          ? static_cast<std::size_t>(std::max<std::int64_t>(index_pieces, 1))
                          : 0;
    std::int64_t whole = data_file.size / d.reclen;
    std::int64_t last = whole - 1 + data.base;
    if (d.org == kOrgHashed)
        last = std::min<std::int64_t>(last, d.nrecs);
    data.last = static_cast<std::int32_t>(std::clamp<std::int64_t>(last, 0, INT32_MAX));
    data.plan_rows(g_bound, whole);

    Problems pr{rep.findings};
    check_data(data, pr, rep.notes);
    if (has_index) {
        if (ir == OpenResult::Missing) {
            pr.add({.kind = K::kIndexMissing});
        } else {
            Index ix{index_file};
            check_index(d, data, ix, pr, rep.notes);
            if (ix.read_failed)
                pr.add({.kind = K::kIndexReadFailed});
        }
    }
    pr.finish();
    rep.damaged_records = data.damaged;
    rep.index_damage_only = !rep.findings.empty() && !pr.data_damage;
    if (has_index)
        note_fresh_index(base + ".i.new", rep.notes);
    return rep;
}

void db_verify_bound_memory(std::size_t bytes) { g_bound = bytes != 0 ? bytes : kDefaultBound; }

int db_verify_entry_order(const DbKeyPart* parts, int nparts, const unsigned char* a, const unsigned char* b) {
    std::vector<Part> own;
    for (int j = 0; j < nparts && parts[j].length >= 1; ++j)
        own.push_back(Part{parts[j].length, parts[j].offset, parts[j].type, parts[j].count, parts[j].elemsize});
    return entry_cmp(own, a, b);
}

namespace {

// Where a pointer of a tree, a link of the free-block list or a link of
// the free-record chain was read.
std::string tree_from(const DbFinding& f) {
    return f.from_pointer < 0 ? "the root slot"
                              : "block " + std::to_string(f.from) + " pointer " + std::to_string(f.from_pointer);
}
std::string free_from(const DbFinding& f) { return f.from == 0 ? "slot 127" : "block " + std::to_string(f.from); }
std::string chain_from(const DbFinding& f) { return f.from == 0 ? "the anchor" : "record " + std::to_string(f.from); }

// The words after "dictionary NAME.d: ".
std::string dictionary_damage(const DbFinding& f) {
    const std::string key = "key " + std::to_string(f.key);
    const std::string field = "field " + std::to_string(f.value);
    switch (f.kind) {
    case K::kDictVersion:
        return "version word is not 2";
    case K::kDictEmptyHeader:
        return "empty header";
    case K::kDictHeaderShort:
        return "header cut short";
    case K::kDictHeaderRefused:
        return "header values the engine refuses";
    case K::kDictOrg:
        return "org " + std::to_string(f.value) + " is none of sequential (1), hashed (3) and indexed (5)";
    case K::kDictDataoffZero:
        return "dataoff 0 (byte 0 of a record is its status)";
    case K::kDictFieldShort:
        return field + " cut short";
    case K::kDictFieldOutside:
        return field + " lies outside the data area";
    case K::kDictKeyShort:
        return key + " cut short";
    case K::kDictKeyNoField:
        return key + " names no field";
    case K::kDictKeyArrayWide:
        return key + ": array part wider than its field";
    default:
        return key + " too long for an index block";
    }
}

}   // namespace

std::string db_finding_text(const DbFinding& f, const std::string& name) {
    using std::to_string;
    const std::string record = "record " + to_string(f.record);
    const std::string key = "key " + to_string(f.key);
    const std::string block = key + ": block " + to_string(f.block);
    const std::string entry = key + ": entry for record " + to_string(f.record);
    const std::string free_block = "free-block list: block " + to_string(f.block);
    switch (f.kind) {
    case K::kCannotOpen: {
        static constexpr const char* kFiles[] = {"dictionary ", "data file ", "index file "};
        return kFiles[static_cast<int>(f.file)] + f.detail;
    }
    case K::kDictVersion:
    case K::kDictEmptyHeader:
    case K::kDictHeaderShort:
    case K::kDictHeaderRefused:
    case K::kDictOrg:
    case K::kDictDataoffZero:
    case K::kDictFieldShort:
    case K::kDictFieldOutside:
    case K::kDictKeyShort:
    case K::kDictKeyNoField:
    case K::kDictKeyArrayWide:
    case K::kDictKeyTooLong:
        return "dictionary " + name + ".d: " + dictionary_damage(f);
    case K::kDataPartialRecord:
        return "data file: length " + to_string(f.value) + " is not a whole number of " + to_string(f.limit) +
               "-byte records";
    case K::kDataBeyondSlots:
        return "data file: " + to_string(f.value) + " bytes, longer than its " + to_string(f.limit) + " slots";
    case K::kDataTooManyRecords:
        return "data file: " + to_string(f.value) + " bytes, more records than a record number can address";
    case K::kDataReadFailed:
        return "data file: a read failed: " + std::string(std::strerror(f.error));
    case K::kDeletedHoldsData:
        return record + ": deleted but holds data";
    case K::kEmptyHoldsData:
        return record + ": empty but holds data";
    case K::kStatusByte:
        return record + ": status byte " + hex2(static_cast<unsigned>(f.value));
    case K::kEmptyBeforeActive:
        return record + ": empty, but active records follow (a scan of key 0 stops there)";
    case K::kChainLinkOutside:
        return "free-record chain: link " + to_string(f.value) + " from " + chain_from(f) +
               " lies outside records 1.." + to_string(f.limit);
    case K::kChainCycle:
        return "free-record chain: cycle, " + record + " reached again from " + chain_from(f);
    case K::kChainActive:
        return "free-record chain: " + record + " (from " + chain_from(f) + ") is active";
    case K::kChainNotDeleted:
        return "free-record chain: " + record + " (from " + chain_from(f) + ") is not deleted";
    case K::kChainAnchorStatus:
        return "free-record chain: anchor status byte " + hex2(static_cast<unsigned>(f.value));
    case K::kChainAnchorData:
        return "free-record chain: empty anchor holds data";
    case K::kOffChain:
        return record + ": deleted but not on the free-record chain";
    case K::kHashedEmptyFirst:
        return record + ": the probe sequence from home slot " + to_string(f.from) + " meets empty slot " +
               to_string(f.value) + " first";
    case K::kHashedBeyondLimit:
        return record + ": beyond the probe limit from home slot " + to_string(f.from);
    case K::kIndexShort:
        return "index file: length " + to_string(f.value) + ", shorter than its two slot blocks";
    case K::kIndexPartialBlock:
        return "index file: length " + to_string(f.value) + " is not a whole number of blocks";
    case K::kIndexMissing:
        return "index file " + name + ".i is missing";
    case K::kIndexReadFailed:
        return "index file: a read failed";
    case K::kRootSlotUnused:
        return "root table: slot " + to_string(f.key) + " holds " + to_string(f.block) + " but key " +
               to_string(f.key) + " has no index";
    case K::kPointerOutside:
        return key + ": " + tree_from(f) + " points to block " + to_string(f.block) + ", outside node blocks 2.." +
               to_string(f.limit);
    case K::kBlockTwice:
        return block + " (from " + tree_from(f) + ") is reached twice, already in key " + to_string(f.value);
    case K::kBlockOnFreeList:
        return block + " (from " + tree_from(f) + ") is reached twice, already on the free-block list";
    case K::kFreeBlockInTree:
        return block + ": a free block in the tree";
    case K::kUsedOutside:
        return block + ": used " + to_string(f.value) + " outside 1.." + to_string(f.limit);
    case K::kUnderfull:
        return block + ": " + to_string(f.value) + " entries, fewer than " + to_string(f.limit);
    case K::kPointerInLeaf:
        return block + ": pointer " + to_string(f.value) + " is set in a leaf";
    case K::kZeroPointer:
        return block + ": pointer " + to_string(f.value) + " is 0 in an inner node";
    case K::kLeafDepth:
        return block + ": a leaf at depth " + to_string(f.value) + ", others at " + to_string(f.limit);
    case K::kTooDeep:
        return block + ": the tree is deeper than " + to_string(f.limit) + " levels";
    case K::kEntryOrder:
        return entry + " is out of order after the entry for record " + to_string(f.value);
    case K::kEntryMissing:
        return key + ": active " + record + " has no entry";
    case K::kEntryNotActive:
        return entry + " is not an active record";
    case K::kEntryOtherValues:
        return entry + " holds other values than the record";
    case K::kEntryTwice:
        return entry + " is stored twice";
    case K::kFreeLinkOutside:
        return "free-block list: link " + to_string(f.value) + " from " + free_from(f) +
               " lies outside node blocks 2.." + to_string(f.limit);
    case K::kFreeListCycle:
        return free_block + " (from " + free_from(f) + ") is reached twice, already on the list (a cycle)";
    case K::kFreeListInTree:
        return free_block + " (from " + free_from(f) + ") is reached twice, already in key " + to_string(f.value);
    case K::kFreeNotMarked:
        return free_block + " (from " + free_from(f) + ") is not marked free";
    case K::kFreeStaleBytes:
        return free_block + " holds stale bytes";
    case K::kLeakedBlock:
        return "index file: block " + to_string(f.block) + " is leaked (no tree or free list reaches it)";
    case K::kMore:
        return group_name(f.of, f.key) + ": " + to_string(f.value) + " more";
    }
    return {};
}
