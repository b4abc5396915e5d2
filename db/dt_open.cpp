// The dictionary loader: NAME.d into a DbDict.
#include <fcntl.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <string>

#include "db/db.h"
#include "dos/dos.h"
#include "dos/le.h"

DB_IDENT("dt_open", "1.4");

namespace {

// Sequential reads of the dictionary through a buffer, so a dictionary of
// many small blocks costs few system calls.
struct DictReader {
    int fd = -1;
    std::int64_t off = 0;   // file offset of buf[0]
    unsigned char buf[4096];
    std::size_t have = 0;   // valid bytes in buf
    std::size_t pos = 0;    // next byte in buf
    int err = 0;            // errno of a failed read, 0 at end of file

    // Copies n bytes to dst (or drops them when dst is null); false when
    // fewer than n bytes remain.
    bool take(unsigned char* dst, std::size_t n) {
        while (n > 0) {
            if (pos == have) {
                off += static_cast<std::int64_t>(have);
                have = pos = 0;
                ssize_t r = dos_pread(fd, buf, sizeof buf, off);
                if (r <= 0) {
                    err = r < 0 ? errno : 0;
                    return false;
                }
                have = static_cast<std::size_t>(r);
            }
            std::size_t k = have - pos < n ? have - pos : n;
            if (dst != nullptr) {
                std::memcpy(dst, buf + pos, k);
                dst += k;
            }
            pos += k;
            n -= k;
        }
        return true;
    }

    bool word(unsigned& v) {
        unsigned char b[2];
        if (!take(b, 2))
            return false;
        v = get_le16(b);
        return true;
    }

    // One length-prefixed block into a record of size bytes (zeroed first):
    // the stored bytes that fit are kept, the rest of the block is skipped.
    bool block(unsigned char* rec, std::size_t size) {
        unsigned len;
        if (!word(len))
            return false;
        std::memset(rec, 0, size);
        std::size_t keep = len < size ? len : size;
        return take(rec, keep) && take(nullptr, len - keep);
    }
};

DbDict* fail(DbDict* dict, int code, std::int32_t value) {
    dseterr(kOpDtOpen, code, nullptr, value);
    dtclose(dict);
    return nullptr;
}

DbDict* load(DictReader& in) {
    DbDict* dict = new (std::nothrow) DbDict;
    if (dict == nullptr) {
        dseterr(kOpDtOpen, kDbDictMem, nullptr, 0);
        return nullptr;
    }
    unsigned version;
    if (!in.word(version) || version != 2)
        return fail(dict, kDbBadDict, 0);

    unsigned lh;
    if (!in.word(lh))
        return fail(dict, kDbDictRead, in.err);
    std::size_t keep = lh < sizeof dict->header ? lh : sizeof dict->header;
    if (lh == 0 || !in.take(dict->header, keep) || !in.take(nullptr, lh - keep))
        return fail(dict, kDbDictRead, in.err);
    const unsigned char* h = dict->header;
    dict->nrecs = get_le32s(h + kDbHdrNrecs);
    dict->reclen = get_le16s(h + kDbHdrReclen);
    dict->dataoff = get_le16s(h + kDbHdrDataoff);
    dict->org = get_le16s(h + kDbHdrOrg);
    dict->hashfn = get_le16s(h + kDbHdrHashfn);
    dict->probe = get_le16s(h + kDbHdrProbe);
    dict->nkeys = get_le16s(h + kDbHdrNkeys);
    dict->nfields = get_le16s(h + kDbHdrNfields);
    dict->flags = get_le16s(h + kDbHdrFlags);

    // Negative counts read no blocks; dopen refuses such a dictionary.
    int nfields = dict->nfields > 0 ? dict->nfields : 0;
    dict->fields.reset(new (std::nothrow) DbField[nfields > 0 ? nfields : 1]);
    if (!dict->fields)
        return fail(dict, kDbDictMem, 0);
    for (int i = 0; i < nfields; ++i) {
        unsigned char rec[kDbFieldRecSize];
        if (!in.block(rec, sizeof rec))
            return fail(dict, kDbDictRead, in.err);
        DbField& f = dict->fields[i];
        std::memcpy(f.name, rec, 15);
        f.name[15] = '\0';
        f.info1 = get_le16s(rec + kDbFldInfo1);
        f.type = get_le16s(rec + kDbFldType);
        f.length = get_le16s(rec + kDbFldLength);
        f.offset = get_le16s(rec + kDbFldOffset);
        f.count = get_le16s(rec + kDbFldCount);
        f.elemsize = get_le16s(rec + kDbFldElemsize);
        f.flag0 = rec[kDbFldFlags] & 1;
        f.flag1 = (rec[kDbFldFlags] >> 1) & 1;
        f.flag2 = (rec[kDbFldFlags] >> 2) & 1;
        f.info2 = get_le16s(rec + kDbFldInfo2);
    }

    int nkeys = dict->nkeys >= 0 ? dict->nkeys + 1 : 0;
    dict->keys.reset(new (std::nothrow) std::int16_t[(nkeys > 0 ? nkeys : 1) * kDbKeyParts]());
    if (!dict->keys)
        return fail(dict, kDbDictMem, 0);
    for (int k = 0; k < nkeys; ++k) {
        unsigned char rec[kDbKeyRecSize];
        if (!in.block(rec, sizeof rec))
            return fail(dict, kDbDictRead, in.err);
        for (int j = 0; j < kDbKeyParts; ++j)
            dict->keys[k * kDbKeyParts + j] = get_le16s(rec + 2 * j);
    }
    return dict;
}

}   // namespace

namespace {

// Length of the last part of a path (after its drive and directories).
std::size_t last_part(const char* name, std::size_t len) {
    std::size_t start = len >= 2 && name[1] == ':' ? 2 : 0;
    for (std::size_t i = start; i < len; ++i)
        if (name[i] == '/' || name[i] == '\\')
            start = i + 1;
    return len - start;
}

}   // namespace

DbDict* dt_open(const char* name, const char* mode) {
    // The path must fit the host's limits with its ".d": the whole path with
    // its terminator, and the file name itself.
    std::size_t len = std::strlen(name);
    if (len + 3 > PATH_MAX || last_part(name, len) + 2 > NAME_MAX) {
        dseterr(kOpDtOpen, kDbDictMem, nullptr, 0);
        return nullptr;
    }
    std::string path = std::string(name, len) + ".d";
    // Only a regular file is a dictionary: a FIFO or device would block or
    // never end.
    int fd = dos_open_file(path, O_RDONLY);
    if (fd < 0) {
        dseterr(kOpDtOpen, kDbNoFile, name, errno);
        return nullptr;
    }
    DbDict* dict = nullptr;
    if (mode == nullptr || mode[0] != 'r') {
        dseterr(kOpDtOpen, kDbDictMode, nullptr, 0);
    } else {
        DictReader in;
        in.fd = fd;
        dict = load(in);
    }
    dos_close(fd);
    return dict;
}
