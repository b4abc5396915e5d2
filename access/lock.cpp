// Item locks on the directory's lock file (layout in access/lock.h).
#include "access/lock.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "db/db.h"
#include "dos/dos.h"
#include "dos/le.h"

namespace {

// The lock files this process has attached, in the order of attaching: one
// per directory, shared by every ItemFile there, since the attach count in
// the file counts processes, not files.
std::vector<std::unique_ptr<LockContext>> g_contexts;
// The counter of databases without a lock entry: one for the process, as
// the t command hands it out.
std::uint16_t g_counter = 0;
// Why the last attach found the lock file unusable: dbcall reports only
// its status (98), and a tool tells the operator why afterwards.
std::string g_unusable;
// Set once by a program with an operator (lock_set_wait_notice); dbcall's
// arguments have no room to carry them to the waits.
void (*g_wait_notice)(const ItemFile&, const char*) = nullptr;
bool (*g_wait_stop)() = nullptr;

// The counts this process recorded, for a stop signal's handler to give
// back: a fixed table, since the handler must not allocate. off is the
// open count's byte, or kGiveAttach for the attach count. Changed only
// while g_busy is set, when a signal's handling waits for the change.
struct GiveBack {
    int fd;
    std::uint32_t off;
};
constexpr std::uint32_t kGiveAttach = UINT32_MAX;
constexpr int kMaxGiveBacks = 1024;   // beyond, a count is not given back on a signal
GiveBack g_give[kMaxGiveBacks];
volatile std::sig_atomic_t g_give_n = 0;
volatile std::sig_atomic_t g_busy = 0;
volatile std::sig_atomic_t g_pending = 0;

void give_back_all() {
    for (int i = g_give_n - 1; i >= 0; --i) {
        const GiveBack g = g_give[i];
        const bool attach = g.off == kGiveAttach;
        const std::uint32_t off = attach ? 0 : g.off;
        const std::uint32_t len = attach ? kLockHeaderSize : 1;
        if (dos_lock_signal_safe(g.fd, off, len, true) != 0)
            continue;
        unsigned char b[kLockHeaderSize];
        if (dos_pread(g.fd, b, len, off) == static_cast<ssize_t>(len)) {
            if (attach) {
                const int was = get_le16s(b + kLockHdrAttach);
                if (was > 0) {
                    put_le16(b + kLockHdrAttach, static_cast<std::uint16_t>(was - 1));
                    dos_pwrite(g.fd, b, len, off);
                }
            } else if (b[0] > 0) {
                --b[0];
                dos_pwrite(g.fd, b, 1, off);
            }
        }
        dos_lock_signal_safe(g.fd, off, len, false);
    }
    g_give_n = 0;
}

void on_stop_signal(int sig) {
    if (g_busy != 0) {
        if (g_pending == 0)
            g_pending = sig;
        return;
    }
    give_back_all();
    dos_end_by_signal(sig);
}

// A change of a count and of the table, which a signal does not cut.
struct Busy {
    Busy() {
        g_busy = g_busy + 1;
        std::atomic_signal_fence(std::memory_order_seq_cst);
    }
    ~Busy() {
        std::atomic_signal_fence(std::memory_order_seq_cst);
        g_busy = g_busy - 1;
        if (g_busy == 0 && g_pending != 0) {
            give_back_all();
            dos_end_by_signal(g_pending);
        }
    }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;
};

void record_give(int fd, std::uint32_t off) {
    const int n = g_give_n;
    if (n < kMaxGiveBacks) {
        g_give[n] = GiveBack{fd, off};
        g_give_n = n + 1;
    }
}

void forget_give(int fd, std::uint32_t off) {
    const int n = g_give_n;
    for (int i = n - 1; i >= 0; --i) {
        if (g_give[i].fd == fd && g_give[i].off == off) {
            g_give[i] = g_give[n - 1];
            g_give_n = n - 1;
            return;
        }
    }
}

// The first slot tried is the process's own, so that processes seldom meet
// on one: typically one host call.
bool holds_open_slot(const LockContext& c, int k, int i) {
    return std::find(c.open_slots.begin(), c.open_slots.end(), std::pair<int, int>(k, i)) != c.open_slots.end();
}

void take_open_slot(LockContext& c, int k) {
    const int start = dos_process_id() % kLockOpenSlots;
    for (int j = 0; j < kLockOpenSlots; ++j) {
        const int i = (start + j) % kLockOpenSlots;
        if (holds_open_slot(c, k, i))
            continue;   // two ItemFiles of one database share the handle
        const int r = dos_lock64(c.fd, lock_open_slot(k, i), 1);
        if (r == 0) {
            c.open_slots.emplace_back(k, i);
            return;
        }
        if (r != kDosErrLockViolation)
            return;   // no locks up there: the open goes on without a slot
    }
    // All 256 held: more live openers than the count holds; the open goes
    // on without a slot (lock-clear refuses while any slot is held).
}

void give_back_open_slot(LockContext& c, int k) {
    for (auto it = c.open_slots.rbegin(); it != c.open_slots.rend(); ++it) {
        if (it->first == k) {
            dos_unlock64(c.fd, lock_open_slot(k, it->second), 1);
            c.open_slots.erase(std::next(it).base());
            return;
        }
    }
}

int take_attach_slot(int fd) {
    const int start = dos_process_id() % kLockAttachSlots;
    for (int j = 0; j < kLockAttachSlots; ++j) {
        const int i = (start + j) % kLockAttachSlots;
        const int r = dos_lock64(fd, lock_attach_slot(i), 1);
        if (r == 0)
            return i;
        if (r != kDosErrLockViolation)
            return -1;
    }
    return -1;
}

// Waits on another process's brief hold are polled at this pace; a wait
// that lasts a second is told about (or, at the exclusive byte, refused).
constexpr auto kPollPause = std::chrono::microseconds(500);
constexpr auto kWaitNotice = std::chrono::seconds(1);

// Tries a byte without waiting until it is granted, the answer is anything
// but another process's hold, or `limit` has passed: the last answer.
int poll_byte(int fd, std::uint32_t off, std::chrono::steady_clock::duration limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int r = region_lock(fd, off, 1, false);
        if (r != kDosErrLockViolation || std::chrono::steady_clock::now() >= until ||
            (g_wait_stop != nullptr && g_wait_stop()))
            return r;
        dos_sleep_us(kPollPause.count());
    }
}

bool write_held(const LockContext& c, int k) {
    return std::find(c.write_holds.begin(), c.write_holds.end(), k) != c.write_holds.end();
}

// The write byte of entry k, waited for. With a notice set, the first
// second is polled, so that a longer wait can be told about before the
// blocking wait.
int take_write_byte(const ItemFile& f, LockContext& c, int k) {
    const std::uint32_t off = lock_entry_offset(k) + kLockEntWrite;
    if (g_wait_notice == nullptr)
        return region_lock(c.fd, off, 1, true);
    int r = poll_byte(c.fd, off, kWaitNotice);
    if (r != kDosErrLockViolation || (g_wait_stop != nullptr && g_wait_stop()))
        return r;   // a stop signal: the wait ends untold
    g_wait_notice(f, "write lock");
    return region_lock(c.fd, off, 1, true);
}

// A byte no database name holds: one that damage put there.
bool control_byte(char c) {
    const unsigned char b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
}

// Directory prefixes and database names compare without regard to case.
bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'a' && x <= 'z')
            x = static_cast<unsigned char>(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z')
            y = static_cast<unsigned char>(y - 'a' + 'A');
        if (x != y)
            return false;
    }
    return true;
}

// A name of the table (13 bytes, zero-terminated unless damaged).
std::string_view table_name(const LockContext& c, int k) {
    const char* p = c.names.get() + kLockNameSize * k;
    std::size_t len = 0;
    while (len < static_cast<std::size_t>(kLockNameSize) && p[len] != '\0')
        ++len;
    return {p, len};
}

bool read_exact(int fd, void* buf, std::size_t n, std::uint32_t off) {
    return dos_pread(fd, buf, n, off) == static_cast<ssize_t>(n);
}

}   // namespace

// Reads [off, off + n) of a lock file of `entries` entries, as pread does.
// A server that checks reads against other clients' locks (an SMB share
// with strict locking, a Windows server) refuses a read over a byte another
// process holds (EACCES): the bytes are then read piece by piece around the
// lock bytes of each entry, and a lock byte that cannot be read reads as 0
// (the exclusive and write bytes hold nothing; an open count is locked only
// while a process changes it). One call, or five an entry after a refusal.
ssize_t lock_pread(int fd, void* buf, std::size_t n, std::uint32_t off, int entries) {
    ssize_t r = dos_pread(fd, buf, n, off);
    if (r >= 0 || errno != EACCES)
        return r;
    auto* out = static_cast<unsigned char*>(buf);
    const std::uint32_t table_end = lock_entry_offset(entries);
    std::size_t done = 0;
    while (done < n) {
        const std::uint32_t at = off + static_cast<std::uint32_t>(done);
        std::size_t piece = n - done;
        bool lock_byte = false;
        if (at < kLockHeaderSize) {
            piece = std::min<std::size_t>(piece, kLockHeaderSize - at);
        } else if (at < table_end) {
            const std::uint32_t f = (at - kLockHeaderSize) % kLockEntrySize;
            if (f < kLockEntOpenCount) {
                piece = std::min<std::size_t>(piece, kLockEntOpenCount - f);
            } else if (f < kLockEntCounter) {
                piece = 1;
                lock_byte = true;
            } else {
                piece = std::min<std::size_t>(piece, kLockEntrySize - f);
            }
        }
        ssize_t got = dos_pread(fd, out + done, piece, at);
        // The header is held only while an attach or release changes it.
        for (int tries = 0; got < 0 && errno == EACCES && at < kLockHeaderSize && tries < 1000; ++tries) {
            dos_sleep_us(1000);
            got = dos_pread(fd, out + done, piece, at);
        }
        if (got < 0 && errno == EACCES && lock_byte) {
            out[done] = 0;
            got = 1;
        }
        if (got < 0)
            return -1;
        done += static_cast<std::size_t>(got);
        if (static_cast<std::size_t>(got) < piece)
            break;   // the end of the file
    }
    return static_cast<ssize_t>(done);
}

namespace {

bool write_exact(int fd, const void* buf, std::size_t n, std::uint32_t off) {
    return dos_pwrite(fd, buf, n, off) == static_cast<ssize_t>(n);
}

// Error 1 (no file sharing) counts as granted everywhere but at attach.
bool granted(int r) { return r == 0 || r == kDosErrInvalidFunction; }

void drop_context(LockContext* ctx) {
    for (auto it = g_contexts.begin(); it != g_contexts.end(); ++it) {
        if (it->get() == ctx) {
            g_contexts.erase(it);
            break;
        }
    }
}

// Adds delta to the one-byte open count of entry k under its lock: the new
// count, or -1 when it cannot be read or written.
int change_open_count(LockContext& c, int k, int delta) {
    const std::uint32_t off = lock_entry_offset(k) + kLockEntOpenCount;
    if (!granted(region_lock(c.fd, off, 1, true)))
        return -1;
    unsigned char count = 0;
    int result = -1;
    if (read_exact(c.fd, &count, 1, off)) {
        int v = count + delta;
        if (v < 0)
            v = 0;   // counts never go below 0
        if (v <= kLockOpenCountMax) {
            unsigned char b = static_cast<unsigned char>(v);
            if (b == count || write_exact(c.fd, &b, 1, off))
                result = v;
        } else {
            result = v;   // refused by the caller, nothing written
        }
    }
    region_unlock(c.fd, off, 1);
    return result;
}

// Gives back the item locks of the entry's database.
void give_back_items(const LockEntry& e) {
    LockContext& c = *e.ctx;
    const std::uint32_t base = lock_entry_offset(c.n);
    const std::uint32_t mask = (std::uint32_t{1} << c.shift) - 1;
    int kept = 0;
    for (int i = 0; i < c.held_count; ++i) {
        if (((c.held[i] - base) & mask) == static_cast<std::uint32_t>(e.k))
            region_unlock(c.fd, c.held[i], 1);   // dropped whatever DOS says
        else
            c.held[kept++] = c.held[i];
    }
    c.held_count = kept;
}

}   // namespace

int region_lock(int fd, std::uint32_t off, std::uint32_t len, bool wait) {
    for (;;) {
        int r = wait ? dos_lock_wait(fd, off, len) : dos_lock(fd, off, len);
        if (r != kDosErrLockViolation)
            return r;
        // Refused: when this handle holds the range itself, give it back and
        // try again; otherwise the refusal stands.
        if (dos_unlock(fd, off, len) != 0)
            return r;
    }
}

int region_unlock(int fd, std::uint32_t off, std::uint32_t len) { return dos_unlock(fd, off, len); }

namespace {

// The file cannot be used: the reason kept for the caller, nothing attached.
LockContext* unusable(int fd, bool header_locked, std::string why) {
    if (header_locked)
        region_unlock(fd, 0, kLockHeaderSize);
    if (fd >= 0)
        dos_close(fd);
    g_unusable = std::move(why);
    return nullptr;
}

}   // namespace

bool dangling_link(const std::string& path) { return dos_name_check(path, kDosAnyName) == DosFileVerdict::kSymlink; }

const char* lock_file_kind(DosFileVerdict verdict) {
    switch (verdict) {
    case DosFileVerdict::kDirectory:
        return "a directory, not a lock file";
    case DosFileVerdict::kFifo:
        return "a FIFO, not a lock file";
    case DosFileVerdict::kDevice:
    case DosFileVerdict::kSocket:
        return "not a regular file";
    default:
        return nullptr;
    }
}

LockContext* lock_attach(const std::string& dir, std::string_view name) {
    g_unusable.clear();
    // No length limit on dir: the 80-byte DOS path buffer is not ours, and a
    // directory that other processes lock must never be used unlocked.
    DosFileFacts kind;
    int fd = dos_open_file(dir + kLockFileName, O_RDWR, 0, kDosRegularFile, &kind);
    if (const char* not_lock = fd < 0 ? lock_file_kind(kind.verdict) : nullptr)
        return unusable(-1, false, not_lock);
    if (fd < 0) {
        // No lock file (or no such directory): used without locking, as the
        // layer is meant to. A lock file that is there but cannot be opened
        // protects nobody, and so refuses.
        // A name that is there as a link to a missing file is no missing
        // lock file: the link may lead into a mount that this host lacks,
        // while the processes that reach the file lock it.
        if (errno == ENOENT && dangling_link(dir + kLockFileName))
            return unusable(-1, false, kDanglingLock);
        if (errno == ENOENT || errno == ENOTDIR)
            return nullptr;
        return unusable(-1, false, std::strerror(errno));
    }
    int r = region_lock(fd, 0, kLockHeaderSize, true);
    if (r == kDosErrInvalidFunction) {   // no file sharing: the directory goes unlocked
        dos_close(fd);
        return nullptr;
    }
    if (r != 0)
        return unusable(fd, false, "its header cannot be locked (DOS error " + std::to_string(r) + ")");
    unsigned char hdr[kLockHeaderSize];
    ssize_t got = dos_pread(fd, hdr, sizeof hdr, 0);
    if (got < 0)
        return unusable(fd, true, std::strerror(errno));
    const std::int16_t attach = got == kLockHeaderSize ? get_le16s(hdr + kLockHdrAttach) : 0;
    if (got == kLockHeaderSize && attach == kLockLockedOut) {   // locked out on purpose: nobody attaches
        region_unlock(fd, 0, kLockHeaderSize);
        dos_close(fd);
        return nullptr;
    }
    // The header and every entry, each checked before the file is used.
    const int n = got == kLockHeaderSize ? get_le16s(hdr + kLockHdrCount) : 0;
    std::string bytes(reinterpret_cast<const char*>(hdr), static_cast<std::size_t>(got));
    if (n > 0) {
        bytes.resize(lock_entry_offset(n));
        ssize_t e =
            lock_pread(fd, bytes.data() + kLockHeaderSize, bytes.size() - kLockHeaderSize, lock_entry_offset(0), n);
        if (e < 0)
            return unusable(fd, true, std::strerror(errno));
        bytes.resize(kLockHeaderSize + static_cast<std::size_t>(e));
    }
    if (std::string why = lock_file_damage(bytes); !why.empty())
        return unusable(fd, true, why);
    std::unique_ptr<LockContext> c(new (std::nothrow) LockContext);
    if (c) {
        c->held.reset(new (std::nothrow) std::uint32_t[3 * n + 1]);
        c->names.reset(new (std::nothrow) char[kLockNameSize * (n + 1)]());
    }
    if (!c || !c->held || !c->names)
        return unusable(fd, true, "out of memory for its " + std::to_string(n) + " entries");
    for (int k = 0; k < n; ++k)
        std::memcpy(c->names.get() + kLockNameSize * k, bytes.data() + lock_entry_offset(k), kLockNameSize);
    c->n = n;
    c->shift = lock_shift(n);
    c->fd = fd;
    c->network = dos_on_network(fd);
    c->dir = dir;
    bool listed = name.empty();
    for (int k = 0; k < n && !listed; ++k)
        listed = same_name(table_name(*c, k), name);
    {
        Busy busy;
        // Taken under the header lock, before the count goes up: toldb
        // lock-clear, which holds the header, never sees the count without
        // its slot.
        if (listed)
            c->attach_slot = take_attach_slot(fd);
        // Never past 32767: a count that wrapped would end at -1, the lock-out.
        if (attach < INT16_MAX)
            put_le16(hdr + kLockHdrAttach, static_cast<std::uint16_t>(attach + 1));
        write_exact(fd, hdr, sizeof hdr, 0);
        record_give(fd, kGiveAttach);
        region_unlock(fd, 0, kLockHeaderSize);
    }
    g_contexts.push_back(std::move(c));
    return g_contexts.back().get();
}

LockContext* lock_attached(std::string_view dir) {
    for (auto& p : g_contexts)
        if (same_name(p->dir, dir))
            return p.get();
    return nullptr;
}

const std::string& lock_unusable_reason() { return g_unusable; }

void lock_release(LockContext* ctx) {
    if (ctx == nullptr || ctx->use_count > 0)
        return;
    for (int i = 0; i < ctx->held_count; ++i)
        region_unlock(ctx->fd, ctx->held[i], 1);
    ctx->held_count = 0;
    {
        Busy busy;
        bool counted = false;
        // Waited for even after a stop signal: a program that has no
        // handler giving counts back (tolstart) would leave the attach
        // counted. The header is held only while a count changes.
        const volatile std::sig_atomic_t* const stop = dos_wait_break();
        dos_set_wait_break(nullptr);
        const int got = region_lock(ctx->fd, 0, kLockHeaderSize, true);
        dos_set_wait_break(stop);
        if (granted(got)) {
            counted = true;
            unsigned char hdr[kLockHeaderSize];
            if (read_exact(ctx->fd, hdr, sizeof hdr, 0)) {
                // One down, but never below 0: a count that damage (or a
                // lock-out written meanwhile) made negative comes back to 0.
                const int was = get_le16s(hdr + kLockHdrAttach);
                const int attach = was - 1 < 0 ? 0 : was - 1;
                if (attach != was) {
                    put_le16(hdr + kLockHdrAttach, static_cast<std::uint16_t>(attach));
                    write_exact(ctx->fd, hdr, sizeof hdr, 0);
                }
            }
            region_unlock(ctx->fd, 0, kLockHeaderSize);
        }
        // A wait that a stop signal ended leaves the count to its handler.
        if (counted || g_pending == 0)
            forget_give(ctx->fd, kGiveAttach);
    }
    // The slot after the count came down (the open slots went at the closes).
    if (ctx->attach_slot >= 0)
        dos_unlock64(ctx->fd, lock_attach_slot(ctx->attach_slot), 1);
    dos_close(ctx->fd);
    drop_context(ctx);
}

LockEntry lock_find_entry(ItemFile& f) {
    LockContext* c = f.lock;
    if (c == nullptr)
        c = lock_attached(f.dir);
    if (c == nullptr)
        c = lock_attach(f.dir, f.name);
    if (c == nullptr)
        return {nullptr, g_unusable.empty() ? -1 : kLockUnusable};
    for (int k = 0; k < c->n; ++k) {
        std::string_view t = table_name(*c, k);
        if (t.empty())
            break;
        if (same_name(t, f.name))
            return {c, k};
    }
    // Not listed: the next call looks for the context again.
    lock_release(c);
    return {};
}

namespace {

// The guard bytes of f's database files, taken with its write byte (entry
// k) on a network file system; a refusal leaves that file unguarded.
void guard_files(const ItemFile& f, LockContext& c, int k) {
    if (!c.network || f.db == nullptr)
        return;
    for (int fd : {f.db->fd, f.db->ifd})
        if (fd >= 0 && dos_lock64(fd, kLockGuardByte, 1) == 0)
            c.guards.emplace_back(k, fd);
}

void unguard_files(LockContext& c, int k) {
    for (auto g = c.guards.begin(); g != c.guards.end();) {
        if (g->first == k) {
            dos_unlock64(g->second, kLockGuardByte, 1);
            g = c.guards.erase(g);
        } else {
            ++g;
        }
    }
}

}   // namespace

int lock_open_file(ItemFile& f, bool exclusive) {
    const LockEntry e = lock_find_entry(f);
    if (e.k == kLockUnusable)
        return kLockUnusable;
    if (!e.listed())
        return 0;
    LockContext* c = e.ctx;
    const int k = e.k;
    const std::uint32_t excl = lock_entry_offset(k) + kLockEntExclusive;
    // Without region_lock's give-back-and-retry: a refusal because this
    // process holds the byte is its own exclusive open, which a second open
    // must not end (dos_lock refuses a byte this process holds at once).
    // An exclusive open tries once: while others open, it is refused
    // anyway. A shared open waits out another opener's moment on the byte;
    // a process that has the database open exclusively keeps it longer than
    // the wait.
    int r = dos_lock(c->fd, excl, 1);
    if (r == kDosErrLockViolation && !exclusive) {
        const auto until = std::chrono::steady_clock::now() + kWaitNotice;
        while (r == kDosErrLockViolation && std::chrono::steady_clock::now() < until &&
               !(g_wait_stop != nullptr && g_wait_stop())) {
            dos_sleep_us(kPollPause.count());
            r = dos_lock(c->fd, excl, 1);
        }
    }
    if (granted(r)) {
        // The slot first, while the exclusive byte keeps toldb lock-clear
        // out: a count never goes up without its live slot.
        take_open_slot(*c, k);
        Busy busy;
        // Exclusive: accepted while nobody has it open shared. Shared: one
        // more open, unless the one-byte count is full.
        int count = change_open_count(*c, k, exclusive ? 0 : 1);
        if (count < 0 || count > kLockOpenCountMax)
            r = kDosErrLockViolation;
        else
            r = exclusive ? count : 0;
        if (r == 0 && !exclusive)
            record_give(c->fd, lock_entry_offset(k) + kLockEntOpenCount);
        if (!exclusive || r != 0)
            region_unlock(c->fd, excl, 1);
        if (r != 0)
            give_back_open_slot(*c, k);
    }
    if (r != 0) {
        // A refused open leaves nothing attached for it.
        f.lock = nullptr;
        lock_release(c);
        return r;
    }
    ++c->use_count;
    f.lock = c;
    return 0;
}

void lock_close_file(ItemFile& f) {
    const LockEntry e = lock_find_entry(f);
    if (!e.listed())
        return;
    give_back_items(e);
    LockContext* c = e.ctx;
    const int k = e.k;
    if (f.lock == nullptr) {
        // The open was not recorded (the entry was not there then): its
        // item locks are given back, but the open count and the use count
        // are others', and taking one would let an exclusive open in beside
        // their shared ones, or free a context they still use.
        lock_release(c);
        return;
    }
    if (write_held(*c, k)) {
        unguard_files(*c, k);
        region_unlock(c->fd, lock_entry_offset(k) + kLockEntWrite, 1);
        c->write_holds.erase(std::find(c->write_holds.begin(), c->write_holds.end(), k));
    }
    {
        Busy busy;
        if (change_open_count(*c, k, -1) >= 0 || g_pending == 0)
            forget_give(c->fd, lock_entry_offset(k) + kLockEntOpenCount);
    }
    give_back_open_slot(*c, k);                                          // after the count came down
    region_unlock(c->fd, lock_entry_offset(k) + kLockEntExclusive, 1);   // refused after a shared open
    --c->use_count;
    lock_release(c);
    f.lock = nullptr;
}

int lock_write(ItemFile& f) { return lock_write(f, lock_find_entry(f)); }

int lock_write(const ItemFile& f, const LockEntry& e) {
    if (e.k == kLockUnusable)
        return kLockUnusable;
    if (!e.listed() || write_held(*e.ctx, e.k))
        return 0;
    int r = take_write_byte(f, *e.ctx, e.k);
    if (r == 0)
        guard_files(f, *e.ctx, e.k);
    return granted(r) ? 0 : r;
}

int unlock_write(ItemFile& f) { return unlock_write(lock_find_entry(f)); }

namespace {

// A read of the entry's counter (never locked), through the handle that
// holds the byte: a network client that lost its locks fails it.
bool still_held(const LockContext& c, int k) {
    unsigned char b[2];
    return !c.network || read_exact(c.fd, b, sizeof b, lock_entry_offset(k) + kLockEntCounter);
}

}   // namespace

int unlock_write(const LockEntry& e) {
    if (!e.listed() || write_held(*e.ctx, e.k))
        return 0;
    const bool kept = still_held(*e.ctx, e.k);
    unguard_files(*e.ctx, e.k);
    const int r = region_unlock(e.ctx->fd, lock_entry_offset(e.k) + kLockEntWrite, 1);
    return kept ? r : kLockLost;
}

bool lock_write_kept(ItemFile& f) {
    const LockEntry e = lock_find_entry(f);
    return !e.listed() || still_held(*e.ctx, e.k);
}

int lock_write_hold(ItemFile& f) {
    const LockEntry e = lock_find_entry(f);
    if (e.k == kLockUnusable)
        return kLockUnusable;
    if (!e.listed() || write_held(*e.ctx, e.k))
        return 0;
    int r = take_write_byte(f, *e.ctx, e.k);
    if (!granted(r))
        return r;
    if (r == 0)
        guard_files(f, *e.ctx, e.k);
    // Error 1 (no file sharing) holds nothing, but a release would only be
    // refused: the hold is noted all the same.
    e.ctx->write_holds.push_back(e.k);
    return 0;
}

int lock_write_release(ItemFile& f) {
    const LockEntry e = lock_find_entry(f);
    if (!e.listed() || !write_held(*e.ctx, e.k))
        return 0;
    LockContext& c = *e.ctx;
    c.write_holds.erase(std::find(c.write_holds.begin(), c.write_holds.end(), e.k));
    const bool kept = still_held(c, e.k);
    unguard_files(c, e.k);
    const int r = region_unlock(c.fd, lock_entry_offset(e.k) + kLockEntWrite, 1);
    return kept ? r : kLockLost;
}

void lock_set_wait_notice(void (*notice)(const ItemFile& f, const char* what), bool (*stop)()) {
    g_wait_notice = notice;
    g_wait_stop = stop;
}

int lock_item(ItemFile& f, std::int32_t p) {
    const LockEntry e = lock_find_entry(f);
    if (e.k == kLockUnusable)
        return -1;
    if (!e.listed())
        return 0;
    LockContext& c = *e.ctx;
    const int k = e.k;
    if (c.held_count >= 3 * c.n)
        return -1;
    const std::uint32_t off = lock_item_offset(c.n, c.shift, k, p);
    for (int i = 0; i < c.held_count; ++i)
        if (c.held[i] == off)
            return 0;
    int r = region_lock(c.fd, off, 1, false);
    if (!granted(r))
        return r;
    c.held[c.held_count++] = off;
    return 0;
}

int unlock_item(ItemFile& f, std::int32_t p) { return unlock_item(lock_find_entry(f), p); }

int unlock_item(const LockEntry& e, std::int32_t p) {
    if (!e.listed())
        return 0;
    LockContext& c = *e.ctx;
    const std::uint32_t off = lock_item_offset(c.n, c.shift, e.k, p);
    for (int i = 0; i < c.held_count; ++i) {
        if (c.held[i] != off)
            continue;
        int r = region_unlock(c.fd, off, 1);
        if (r == 0) {
            for (int j = i + 1; j < c.held_count; ++j)
                c.held[j - 1] = c.held[j];
            --c.held_count;
        }
        return r;
    }
    return 0;
}

int unlock_all_items(ItemFile& f) {
    const LockEntry e = lock_find_entry(f);
    if (!e.listed())
        return -1;
    give_back_items(e);
    return e.k;
}

std::int16_t next_ticket(ItemFile& f) {
    const LockEntry e = lock_find_entry(f);
    if (e.listed()) {
        const std::uint32_t off = lock_entry_offset(e.k) + kLockEntCounter;
        unsigned char b[2];
        // A counter cut off by the file's end is no counter: the process
        // counter serves, and the file is not grown.
        if (read_exact(e.ctx->fd, b, sizeof b, off)) {
            std::int16_t v = get_le16s(b);
            put_le16(b, static_cast<std::uint16_t>(v + 1));
            write_exact(e.ctx->fd, b, sizeof b, off);
            return v;
        }
    }
    return static_cast<std::int16_t>(g_counter++);
}

std::uint16_t& lock_process_counter() { return g_counter; }

long lock_count_held(int fd, std::uint64_t off, std::uint64_t len) {
    // The host names any one holder, not the lowest: the ranges on both
    // sides of it are asked again.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> todo{{off, off + len}};
    long held = 0;
    while (!todo.empty()) {
        const auto [a, b] = todo.back();
        todo.pop_back();
        if (a >= b)
            continue;
        DosLockHolder h;
        const int r = dos_lock_test64(fd, a, b - a, &h);
        if (r == 0)
            continue;
        if (r != kDosErrLockViolation)
            return -1;
        const std::uint64_t from = std::max(h.off, a);
        const std::uint64_t to = h.len > b - std::min(h.off, b) ? b : h.off + h.len;
        if (from >= to)
            return -1;   // a holder outside the range asked: no answer to trust
        held += static_cast<long>(to - from);
        todo.emplace_back(a, from);
        todo.emplace_back(to, b);
    }
    return held;
}

long lock_live_openers(const LockContext& c, int k) {
    // The handle's own slots are no conflict to a test: counted apart.
    const long others = lock_count_held(c.fd, lock_open_slot(k, 0), kLockOpenSlots);
    if (others < 0)
        return -1;
    return others + std::count_if(c.open_slots.begin(), c.open_slots.end(),
                                  [k](const std::pair<int, int>& s) { return s.first == k; });
}

bool lock_entry_state(ItemFile& f, LockEntryState& out) {
    const LockEntry e = lock_find_entry(f);
    if (!e.listed())
        return false;
    LockContext* c = e.ctx;
    const std::uint32_t at = lock_entry_offset(e.k);
    unsigned char count = 0;
    out.counted = read_exact(c->fd, &count, 1, at + kLockEntOpenCount);
    out.open_count = count;
    out.exclusive_held = dos_lock_test(c->fd, at + kLockEntExclusive, 1) == kDosErrLockViolation;
    out.live = lock_live_openers(*c, e.k);
    lock_release(c);
    return true;
}

void lock_give_back_on_signals(std::initializer_list<int> sigs) {
    // A signal that comes while a count is being changed ends that change's
    // wait for a byte (held by another process for good, say): the count
    // is then given back by the handling that follows.
    dos_set_wait_break(&g_pending);
    dos_catch_signals(sigs, on_stop_signal);
}

bool lock_file_image(const std::vector<std::string>& names, std::string& bytes, std::string& err) {
    if (names.size() > 32767) {
        err = "too many databases (at most 32767)";
        return false;
    }
    const int n = static_cast<int>(names.size());
    std::string out(kLockHeaderSize + static_cast<std::size_t>(kLockEntrySize) * n, '\0');
    auto* p = reinterpret_cast<unsigned char*>(out.data());
    put_le16(p + kLockHdrCount, static_cast<std::uint16_t>(n));
    put_le16(p + kLockHdrAttach, 0);
    for (int k = 0; k < n; ++k) {
        const std::string& name = names[static_cast<std::size_t>(k)];
        if (name.empty() || name.size() >= static_cast<std::size_t>(kLockNameSize) ||
            name.find('\0') != std::string::npos) {
            err = "database name \"" + name + "\" must have 1 to " + std::to_string(kLockNameSize - 1) + " characters";
            return false;
        }
        // Entries that no database could ever match, and what the access
        // layer takes for damage.
        if (std::any_of(name.begin(), name.end(), control_byte)) {
            err = "database name \"" + name + "\" holds a control character";
            return false;
        }
        if (name.find_first_of("/\\:") != std::string::npos) {
            err = "database name \"" + name + "\" must be a file name (no /, \\ or :)";
            return false;
        }
        for (int j = 0; j < k; ++j) {
            if (same_name(names[static_cast<std::size_t>(j)], name)) {
                err = "database name \"" + name + "\" is given twice";
                return false;
            }
        }
        std::memcpy(p + lock_entry_offset(k) + kLockEntName, name.data(), name.size());
    }
    bytes = std::move(out);
    return true;
}

std::string lock_file_damage(std::string_view bytes) {
    if (bytes.size() < static_cast<std::size_t>(kLockHeaderSize))
        return "header cut short (" + std::to_string(bytes.size()) + " of " + std::to_string(kLockHeaderSize) +
               " bytes)";
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const int n = get_le16s(p + kLockHdrCount);
    const int attach = get_le16s(p + kLockHdrAttach);
    if (attach == kLockLockedOut)
        return "";   // locked out on purpose: nobody reads further
    if (n <= 0)
        return "no entries (the number of entries is " + std::to_string(n) + ")";
    const std::size_t whole = (bytes.size() - kLockHeaderSize) / kLockEntrySize;
    if (whole < static_cast<std::size_t>(n))
        return std::to_string(n) + " entries, but the file holds " + std::to_string(whole) + " (" +
               std::to_string(bytes.size()) + " bytes)";
    std::vector<std::pair<std::string, int>> names;   // upper case, for the twice-given test
    names.reserve(static_cast<std::size_t>(n));
    for (int k = 0; k < n; ++k) {
        const char* e = bytes.data() + lock_entry_offset(k) + kLockEntName;
        const std::string which = "entry " + std::to_string(k + 1) + " of " + std::to_string(n) + ": ";
        const std::size_t len = strnlen(e, kLockNameSize);
        if (len == static_cast<std::size_t>(kLockNameSize))
            return which + "name not ended by a zero byte";
        if (len == 0)
            return which + "empty name";
        std::string upper(e, len);
        for (char& ch : upper) {
            const unsigned char b = static_cast<unsigned char>(ch);
            if (control_byte(ch) || ch == '/' || ch == '\\' || ch == ':') {
                char hex[8];
                std::snprintf(hex, sizeof hex, "%02X", b);
                return which + "name holds the byte " + hex + "h";
            }
            if (b >= 'a' && b <= 'z')
                ch = static_cast<char>(b - 'a' + 'A');
        }
        names.emplace_back(std::move(upper), k);
    }
    std::sort(names.begin(), names.end());
    for (std::size_t i = 1; i < names.size(); ++i)
        if (names[i].first == names[i - 1].first)
            return "entries " + std::to_string(names[i - 1].second + 1) + " and " +
                   std::to_string(names[i].second + 1) + " name one database";
    return "";
}

bool lock_file_decode(std::string_view bytes, LockFileView& out, std::string& err) {
    if (bytes.size() < static_cast<std::size_t>(kLockHeaderSize)) {
        err = "short header (" + std::to_string(bytes.size()) + " bytes)";
        return false;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    out = {};
    out.n = get_le16s(p + kLockHdrCount);
    out.attach = get_le16s(p + kLockHdrAttach);
    if (out.n < 0) {
        err = "negative number of entries (" + std::to_string(out.n) + ")";
        return false;
    }
    for (int k = 0; k < out.n && lock_entry_offset(k + 1) <= bytes.size(); ++k) {
        const unsigned char* e = p + lock_entry_offset(k);
        LockEntryView v;
        std::size_t len = 0;
        while (len < static_cast<std::size_t>(kLockNameSize) && e[kLockEntName + len] != 0)
            ++len;
        v.name.assign(reinterpret_cast<const char*>(e + kLockEntName), len);
        v.open_count = e[kLockEntOpenCount];
        v.counter = get_le16s(e + kLockEntCounter);
        out.entries.push_back(std::move(v));
    }
    return true;
}
