// Reads for the tools' scans of a whole file (check, reindex, dump): large
// sequential pieces, a few kept at hand, so that a scan makes one host call
// a piece instead of one a record or block. On a share every call is a round
// trip to the server.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// Reads n bytes at off with one call (fewer at the end of the file), the
// bytes counted below; -1 on an error.
ssize_t db_scan_pread(int fd, unsigned char* buf, std::size_t n, std::int64_t off);
// The bytes the scans' reads have brought in since the last reset: tests
// hold a whole-file pass to about the files' lengths with them.
std::uint64_t db_scan_bytes_read();
void db_scan_reset_bytes_read();

class DbScanReader {
public:
    static constexpr std::size_t kPiece = 1 << 20;
    // fd is read with dos_pread; `slots` pieces are kept (direct-mapped).
    DbScanReader(int fd, std::size_t slots) : fd_(fd), slots_(slots == 0 ? 1 : slots) {}
    // Reads n bytes at off into buf (fewer at the end of the file); -1 on
    // an error.
    ssize_t read(std::int64_t off, unsigned char* buf, std::size_t n);

private:
    struct Slot {
        std::int64_t id = -1;                     // piece number, -1 none
        std::size_t got = 0;                      // bytes the piece holds
        std::unique_ptr<unsigned char[]> bytes;   // kPiece, not cleared first
    };
    // The piece with this number, read when not at hand; null on an error.
    const Slot* piece(std::int64_t id);
    int fd_;
    std::vector<Slot> slots_;
};
