// Scans' reads in large pieces (see scanread.h).
#include "db/scanread.h"

#include <algorithm>
#include <cstring>

#include "db/db.h"
#include "dos/dos.h"

// Serves reads at any offset out of cached pieces of kPiece bytes. A read is split at piece
// boundaries, each piece is found in its slot or loaded into it, and only loads reach the host and
// add to the shared byte count.
DB_IDENT("scanread", "1.0");

namespace {
std::uint64_t g_bytes_read = 0;
}

ssize_t db_scan_pread(int fd, unsigned char* buf, std::size_t n, std::int64_t off) {
    ssize_t r = dos_pread(fd, buf, n, off);
    if (r > 0)
        g_bytes_read += static_cast<std::uint64_t>(r);
    return r;
}

std::uint64_t db_scan_bytes_read() { return g_bytes_read; }
void db_scan_reset_bytes_read() { g_bytes_read = 0; }

const DbScanReader::Slot* DbScanReader::piece(std::int64_t id) {
    // With 4 slots, pieces 1 and 5 both map to slot 1, so loading one evicts the other.
    Slot& s = slots_[static_cast<std::size_t>(id) % slots_.size()];
    if (s.id == id)
        return &s;
    // Cleared before the buffer is overwritten, so a failed read cannot leave the old number on
    // changed bytes.
    s.id = -1;
    if (!s.bytes)
        s.bytes = std::make_unique_for_overwrite<unsigned char[]>(kPiece);
    std::size_t got = 0;
    const std::int64_t at = id * static_cast<std::int64_t>(kPiece);
    // A regular file comes back short only at its end (the layer retries
    // an interrupted call), so one call a piece.
    ssize_t r = db_scan_pread(fd_, s.bytes.get(), kPiece, at);
    if (r < 0)
        return nullptr;
    got = static_cast<std::size_t>(r);
    s.id = id;
    s.got = got;
    return &s;
}

ssize_t DbScanReader::read(std::int64_t off, unsigned char* buf, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        const std::int64_t at = off + static_cast<std::int64_t>(done);
        const Slot* s = piece(at / static_cast<std::int64_t>(kPiece));
        // An error drops the count of bytes already copied into buf.
        if (s == nullptr)
            return -1;
        const std::size_t in = static_cast<std::size_t>(at % static_cast<std::int64_t>(kPiece));
        // Starting at or past the end of the file gives 0, not an error.
        if (in >= s->got)
            break;
        const std::size_t take = std::min(n - done, s->got - in);
        std::memcpy(buf + done, s->bytes.get() + in, take);
        done += take;
        if (s->got < kPiece)
            break;   // the end of the file
    }
    return static_cast<ssize_t>(done);
}
