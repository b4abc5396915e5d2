// toldb stat NAME: what a database's headers and file sizes tell at once,
// without a scan of its records or its trees.
#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "db/dx.h"
#include "dos/dos.h"
#include "dos/le.h"
#include "tools/records_json.h"
#include "tools/schema.h"
#include "tools/toldb_cli.h"
#include "tools/toldb_records.h"

namespace {

// Passed to both cli_parse and cli_usage_error. The first line of kStatHelp repeats it, so a
// change to the options has to be made in both texts.
constexpr char kStatUsage[] = "usage: toldb stat [--json] NAME\n";
constexpr char kStatHelp[] =
    "usage: toldb stat [--json] NAME\n"
    "\n"
    "Prints what the files of database NAME tell at once, reading only the\n"
    "dictionary, the files' sizes, record 0 and the index's root table and the\n"
    "first block of each level: the organisation, record length, the records\n"
    "the data file has room for (a count of slots, active, deleted and empty\n"
    "alike), the index file's blocks, and for each key its fields, entry\n"
    "length, root block, depth and the entries in its root. The heads of the\n"
    "free-record chain and of the free-block list are shown; their lengths are\n"
    "not kept in the files (toldb check counts them). With --json the same as\n"
    "one JSON object.\n"
    "\n"
    "Exit codes: 0 done, 1 a damaged dictionary or index header, 2 bad command\n"
    "line, 3 a file cannot be read or the output cannot be written.\n";

using Json = recjson::Json;

// The words go into the JSON object as well as the text report, so a program reading the JSON sees
// a change here. A number outside the three cases still gets a word.
const char* org_name(int org) {
    switch (org) {
    case kOrgSequential:
        return "sequential";
    case kOrgHashed:
        return "hashed";
    case kOrgIndexed:
        return "indexed";
    default:
        return "unknown";
    }
}

// A database file opened for reading: a regular file only.
struct Reader {
    // Below 0 no file is held, and the destructor closes nothing.
    int fd = -1;
    // Stays -1 until an open succeeds, so read() refuses every range before that.
    std::int64_t size = -1;
    // The descriptor belongs to this object. A copy would close it a second time, which is why
    // depth_of takes its Reader by reference.
    ~Reader() {
        if (fd >= 0)
            dos_close(fd);
    }
    // False with errno set when it cannot be opened.
    bool open(const std::string& path) {
        DosFileFacts facts;   // the size from the open's own check
        // The regular-file demand makes a directory or device fail here, with the errno that why()
        // puts into words.
        fd = dos_open_file(path, O_RDONLY, 0, kDosRegularFile, &facts);
        if (fd < 0)
            return false;
        size = facts.size;
        return true;
    }
    // All or nothing: a range reaching past the size noted at open is refused without a read, and
    // a short transfer counts as failure. With a size of 1024, 512 bytes at offset 512 pass and at
    // offset 513 do not.
    bool read(std::int64_t off, unsigned char* buf, std::size_t n) const {
        return off >= 0 && off + static_cast<std::int64_t>(n) <= size &&
               dos_pread(fd, buf, n, off) == static_cast<ssize_t>(n);
    }
};

// Takes its reason from errno, so it has to be called straight after the failed open, before
// another call can change errno.
std::string why(const std::string& path) {
    return "cannot read " + path + ": " + (errno == EINVAL ? "not a regular file" : std::strerror(errno));
}

// Descends key's tree by its first pointers: the depth (0 for an empty
// index) or -1 when a block on the way is no sound node.
int depth_of(const Reader& ix, std::int32_t root, int& root_used) {
    root_used = 0;
    // Root 0 means a key without entries, which is no damage; root_used stays 0 with it.
    if (root == 0)
        return 0;
    const std::int64_t blocks = ix.size / kDbBlockSize;
    std::int32_t b = root;
    // The bound also ends the walk when damaged pointers lead round in a circle; running out of
    // levels gives -1.
    for (int depth = 1; depth <= kDxMaxDepth; ++depth) {
        unsigned char node[kDbBlockSize];
        // Block numbers below kDxSlotBlocks belong to the slot tables and cannot be nodes. The
        // number is checked before it becomes a file offset.
        if (b < kDxSlotBlocks || b >= blocks || !ix.read(static_cast<std::int64_t>(b) * kDbBlockSize, node, sizeof node))
            return -1;
        // A node on the path must hold at least one entry, since an empty tree is told by root 0
        // and not by an empty node.
        const int used = dxused(node);
        if (used < 1)
            return -1;
        if (depth == 1)
            root_used = used;
        // Following the first pointer alone reads one block per level. A first pointer of 0 marks
        // the leaf, so a root that is itself a leaf gives depth 1.
        b = dxptr(node, 0);
        if (b == 0)
            return depth;
    }
    return -1;
}

}  // namespace

int toldb_stat(const std::vector<std::string>& args) {
    // 256 lies above every one-byte character, so this option's id cannot equal a short option's
    // letter.
    enum { kJson = 256 };
    static constexpr CliOption kOptions[] = {{"json", kJson, false}};
    CliArgs a;
    if (!cli_parse("stat", kStatUsage, args, kOptions, a))
        return kExitUsage;
    if (a.help)
        return toldb_help(kStatHelp);
    if (a.operands.size() != 1)
        return cli_usage_error("stat", kStatUsage, a.operands.empty() ? "NAME wanted" : "too many operands");
    // A reference, because toldb_bad_name may shorten the name: HARBOR.d can become HARBOR, and
    // all paths and messages below use the result.
    std::string& name = a.operands[0];
    if (int rc = toldb_bad_name(name, false); rc != 0)
        return rc;
    schema::Dict d;
    if (int rc = toldb_load_dict(name, d); rc != 0)
        return rc;
    std::string err;
    // A dictionary can decode and still be unusable. This comes before the record length is used
    // as a divisor below.
    if (!schema::check(d, err)) {
        std::fprintf(stderr, "toldb: %s.d: the engine refuses this dictionary: %s\n", name.c_str(), err.c_str());
        return kExitBad;
    }
    Reader data;
    if (!data.open(name)) {
        std::fprintf(stderr, "toldb: %s\n", why(name).c_str());
        return kExitFile;
    }
    const bool rec0 = (d.flags & kDbFlagRec0) != 0;
    const std::int64_t whole = data.size / d.reclen;
    // Record 0 is not counted as a slot where the dictionary has one. With 100-byte records, a
    // 1050-byte file gives 10 whole records, 9 slots and 50 bytes over; an empty file would give
    // -1 and is held at 0.
    const std::int64_t slots = whole - (rec0 ? 1 : 0) > 0 ? whole - (rec0 ? 1 : 0) : 0;
    const std::int64_t partial = data.size % d.reclen;

    // The report is gathered here once and the text form reads much of it back by key, so a
    // renamed key must be changed in both places.
    Json out;
    out["name"] = name;
    out["organisation"] = org_name(d.org);
    out["record_length"] = d.reclen;
    out["data_offset"] = d.dataoff;
    out["field_count"] = d.fields.size();
    if (d.org == kOrgHashed)
        out["hash_slots"] = d.nrecs;
    out["data_file_bytes"] = data.size;
    out["records"] = slots;
    out["partial_record_bytes"] = partial;
    // The free-record chain's head: record 0's number at dataoff.
    if (rec0 && d.org != kOrgHashed) {
        std::vector<unsigned char> r0(static_cast<std::size_t>(d.reclen));
        // A record 0 that cannot be read or does not begin with 'a' gives a head of 0, which the
        // text form shows as empty.
        if (data.read(0, r0.data(), r0.size()) && r0[0] == 'a')
            out["free_record_chain_head"] = get_le32s(r0.data() + d.dataoff);
        else
            out["free_record_chain_head"] = 0;
    }

    const bool indexed = d.org == kOrgIndexed || d.nkeys > 0;
    int rc = kExitOk;
    std::string damage;
    if (indexed) {
        Reader ix;
        if (!ix.open(name + ".i")) {
            std::fprintf(stderr, "toldb: %s\n", why(name + ".i").c_str());
            return kExitFile;
        }
        // Zeroed, so that the values taken from it are defined when the file is too short to be
        // read.
        unsigned char slots_block[kDbBlockSize] = {};
        if (ix.size < 2 * kDbBlockSize || !ix.read(0, slots_block, sizeof slots_block)) {
            damage = "the index file is shorter than its two slot blocks (toldb check, toldb reindex)";
        }
        out["index_file_bytes"] = ix.size;
        out["index_blocks"] = ix.size / kDbBlockSize;
        out["free_block_list_head"] = get_le32s(slots_block + 4 * kDxFreeSlot);
        Json keys = Json::array();
        // Key numbers start at 0 for the indexed organisation and at 1 otherwise, and nkeys is the
        // highest number, not a count: with nkeys 3 that is 0 to 3 or 1 to 3. The first damage
        // ends the loop.
        for (int k = d.org == kOrgIndexed ? 0 : 1; k <= d.nkeys && damage.empty(); ++k) {
            Json key;
            key["key"] = k;
            Json parts = Json::array();
            // Starts at 4 and grows by each field's length: fields of 10 and 6 bytes give an entry
            // of 20.
            int keylen = 4;
            const schema::KeyParts kp = static_cast<std::size_t>(k) < d.keys.size() ? d.keys[static_cast<std::size_t>(k)]
                                                                                    : schema::KeyParts{};
            for (std::int16_t n : kp) {
                // The first number below 1 ends the key's list of fields. Field numbers count from
                // 1, hence the - 1 below.
                if (n < 1)
                    break;
                if (static_cast<std::size_t>(n) <= d.fields.size()) {
                    parts.push_back(d.fields[static_cast<std::size_t>(n) - 1].name);
                    keylen += d.fields[static_cast<std::size_t>(n) - 1].length;
                }
            }
            key["fields"] = parts;
            key["entry_length"] = keylen;
            // Rounded down to an even number: an entry of 20 bytes gives 506 / 24 = 21, shown as
            // 20.
            key["entries_per_block"] = (506 / (keylen + 4)) / 2 * 2;
            // The root table holds four little-endian bytes per key, so key 3's root is at byte
            // 12.
            const std::int32_t root = get_le32s(slots_block + 4 * k);
            key["root_block"] = root;
            int used = 0;
            const int depth = depth_of(ix, root, used);
            if (depth < 0) {
                // A damaged key stays in the report with a null depth and no root_entries; the
                // text form relies on the null to tell it apart.
                key["depth"] = nullptr;
                damage = "key " + std::to_string(k) + ": its tree is damaged (toldb check)";
            } else {
                key["depth"] = depth;
                key["root_entries"] = used;
            }
            keys.push_back(key);
        }
        out["keys"] = keys;
    }
    // Damage does not stop the report: what was gathered is still printed, and only the exit code
    // changes.
    if (!damage.empty()) {
        std::fprintf(stderr, "toldb: %s: %s\n", name.c_str(), damage.c_str());
        rc = kExitBad;
    }

    std::string text;
    if (a.has(kJson)) {
        text = out.dump() + "\n";
    } else {
        auto line = [&](const std::string& label, const std::string& value) { text += label + ": " + value + "\n"; };
        line("database", name);
        line("organisation", out["organisation"].get<std::string>());
        line("record length", std::to_string(d.reclen) + " bytes, data from byte " + std::to_string(d.dataoff) + ", " +
                                  std::to_string(d.fields.size()) + " fields");
        if (d.org == kOrgHashed)
            line("hash slots", std::to_string(d.nrecs));
        line("records", std::to_string(slots) + " (data file " + std::to_string(data.size) + " bytes" +
                            (partial != 0 ? ", " + std::to_string(partial) + " bytes of a partial record" : "") +
                            "; active, deleted and empty alike)");
        // The entry is absent for hashed databases and those without record 0, so its presence
        // decides whether the line is printed.
        if (out.contains("free_record_chain_head")) {
            const std::int32_t h = out["free_record_chain_head"].get<std::int32_t>();
            line("free-record chain", h == 0 ? "empty" : "head record " + std::to_string(h));
        }
        if (indexed) {
            line("index blocks", std::to_string(out["index_blocks"].get<std::int64_t>()) + " (index file " +
                                     std::to_string(out["index_file_bytes"].get<std::int64_t>()) + " bytes)");
            const std::int32_t h = out["free_block_list_head"].get<std::int32_t>();
            line("free-block list", h == 0 ? "empty" : "head block " + std::to_string(h));
            for (const Json& key : out["keys"]) {
                std::string fields;
                for (const Json& f : key["fields"])
                    fields += (fields.empty() ? "" : " ") + dos_cp437_to_utf8(f.get<std::string>());
                std::string what = fields + ", entry " + std::to_string(key["entry_length"].get<int>()) + " bytes, ";
                // The null test must come first, since a damaged key has no depth or root_entries
                // to convert.
                if (key["depth"].is_null())
                    what += "root block " + std::to_string(key["root_block"].get<std::int32_t>()) + ", damaged";
                else if (key["root_block"].get<std::int32_t>() == 0)
                    what += "empty";
                else
                    what += "root block " + std::to_string(key["root_block"].get<std::int32_t>()) + ", depth " +
                            std::to_string(key["depth"].get<int>()) + ", " +
                            std::to_string(key["root_entries"].get<int>()) + " entries in the root";
                line("key " + std::to_string(key["key"].get<int>()), what);
            }
        }
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
    // A failed write outranks damage: the code is then 3 even when rc is kExitBad.
    return toldb_output_ok() ? rc : 3;
}
