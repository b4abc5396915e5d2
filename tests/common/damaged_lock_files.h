// Lock files TOLVANE.LOK that are there but cannot be read as one, for the
// tests that each must be a clear refusal (never an unlocked run): the
// bytes (or the kind of file in their place) and the reason the access
// layer gives. Built by hand from the lock file's layout (access/lock.h), so
// that tests without the access layer can use them.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/common/testutil.h"

namespace dl {

enum class Kind { Bytes, Fifo, Directory, Device, DanglingLink };

struct DamagedLock {
    std::string what;
    Kind kind = Kind::Bytes;
    std::string bytes;
    std::string why;   // the reason the access layer and toldb give
};

inline std::string le16(int v) { return std::string{static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff)}; }

// A lock entry: the name in 13 bytes, open count, the two lock bytes and
// the counter, all 0.
inline std::string entry(const std::string& name13) {
    std::string e = name13.substr(0, 13);
    e.resize(18, '\0');
    return e;
}

// A sound lock file for these names, with n in the header.
inline std::string lock_bytes(const std::vector<std::string>& names, int n) {
    std::string b = le16(n) + le16(0);
    for (const std::string& name : names)
        b += entry(name);
    return b;
}

// The damaged lock files for a directory whose databases are `names` (the
// first is the one a test opens).
inline std::vector<DamagedLock> damaged_lock_files(const std::vector<std::string>& names) {
    const int n = static_cast<int>(names.size());
    const std::string good = lock_bytes(names, n);
    auto with_first = [&](const std::string& name13) {
        std::vector<std::string> v = names;
        v[0] = name13;
        return lock_bytes(v, n);
    };
    const std::string of = " of " + std::to_string(n) + ": ";
    std::string lower = names[0];
    for (char& c : lower)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return {
        {"empty file", Kind::Bytes, "", "header cut short (0 of 4 bytes)"},
        {"header cut short", Kind::Bytes, good.substr(0, 3), "header cut short (3 of 4 bytes)"},
        {"N is 0", Kind::Bytes, le16(0) + good.substr(2), "no entries (the number of entries is 0)"},
        {"N is -1", Kind::Bytes, le16(-1) + good.substr(2), "no entries (the number of entries is -1)"},
        {"N is -32768", Kind::Bytes, le16(-32768) + good.substr(2), "no entries (the number of entries is -32768)"},
        {"more entries than the file holds", Kind::Bytes, le16(n + 1) + good.substr(2),
         std::to_string(n + 1) + " entries, but the file holds " + std::to_string(n) + " (" +
             std::to_string(good.size()) + " bytes)"},
        {"last entry cut short", Kind::Bytes, good.substr(0, good.size() - 5),
         std::to_string(n) + " entries, but the file holds " + std::to_string(n - 1) + " (" +
             std::to_string(good.size() - 5) + " bytes)"},
        {"N far beyond the file", Kind::Bytes, le16(32767) + good.substr(2),
         "32767 entries, but the file holds " + std::to_string(n) + " (" + std::to_string(good.size()) + " bytes)"},
        {"name not ended", Kind::Bytes, with_first(std::string(13, 'X')),
         "entry 1" + of + "name not ended by a zero byte"},
        {"empty name", Kind::Bytes, with_first(""), "entry 1" + of + "empty name"},
        {"control byte in a name", Kind::Bytes, with_first(names[0].substr(0, 1) + "\x1b" + names[0].substr(1)),
         "entry 1" + of + "name holds the byte 1Bh"},
        {"backslash in a name", Kind::Bytes, with_first("A\\" + names[0]), "entry 1" + of + "name holds the byte 5Ch"},
        {"one database twice", Kind::Bytes, lock_bytes({names[0], lower}, 2), "entries 1 and 2 name one database"},
        {"a FIFO", Kind::Fifo, "", "a FIFO, not a lock file"},
        {"a directory", Kind::Directory, "", "a directory, not a lock file"},
        {"a device", Kind::Device, "", "not a regular file"},   // a link to the null device
        // A link into a mount that is not there (on this host, say): the
        // processes that reach the file lock it, this one would not.
        {"a link to a missing file", Kind::DanglingLink, "", "a symbolic link to a missing file"},
    };
}

// Puts the damaged lock file at path (which must not exist).
inline void put(const DamagedLock& c, const std::string& path) {
    switch (c.kind) {
    case Kind::Bytes:
        tt::write_file(path, c.bytes);
        break;
    case Kind::Fifo:
        ::mkfifo(path.c_str(), 0600);
        break;
    case Kind::Directory:
        tt::make_dir(path);
        break;
    case Kind::Device:
        if (::symlink("/dev/null", path.c_str()) != 0)
            ADD_FAILURE() << "symlink " << path;
        break;
    case Kind::DanglingLink:
        if (::symlink((path + ".gone/TOLVANE.LOK").c_str(), path.c_str()) != 0)
            ADD_FAILURE() << "symlink " << path;
        break;
    }
}

// What is at path now, to show that nothing changed it.
inline std::string state(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return "missing";
    if (S_ISFIFO(st.st_mode))
        return "fifo";
    if (S_ISDIR(st.st_mode))
        return "directory";
    if (S_ISLNK(st.st_mode)) {
        char target[4096];
        ssize_t n = ::readlink(path.c_str(), target, sizeof target);
        return "link to " + std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    return tt::read_file(path);
}

}   // namespace dl
