// Shared mappings of open files, and the guard that turns a fault on a
// page past the end of a file (cut short by another process after it was
// mapped) into an error instead of a crash, for reads and stores alike.
//
// Why a guard and not a size check before every read: asking the size is
// a host call, and a read through a mapping is meant to cost none. The
// guard costs nothing until a page faults: sigsetjmp without saving the
// signal mask makes no call, and the handler runs with SA_NODEFER so the
// jump out of it leaves SIGBUS unblocked.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/vfs.h>

#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstring>

#include "dos/dos.h"
#include "dos/internal.h"

namespace {

sigjmp_buf g_env;
volatile sig_atomic_t g_guarded = 0;
const unsigned char* volatile g_lo = nullptr;
volatile std::size_t g_n = 0;
struct sigaction g_prev;
bool g_installed = false;
bool g_pretend_network = false;

void on_sigbus(int sig, siginfo_t* info, void* ctx) {
    auto* at = static_cast<const unsigned char*>(info->si_addr);
    if (g_guarded != 0 && at >= g_lo && at < g_lo + g_n) {
        g_guarded = 0;
        siglongjmp(g_env, 1);
    }
    // Not a read of ours: what the program had before.
    if ((g_prev.sa_flags & SA_SIGINFO) != 0 && g_prev.sa_sigaction != nullptr) {
        g_prev.sa_sigaction(sig, info, ctx);
        return;
    }
    // Ignoring a fault would run the faulting access again without end:
    // the host ends the program then, and so do we.
    if (g_prev.sa_handler != SIG_DFL && g_prev.sa_handler != SIG_IGN) {
        g_prev.sa_handler(sig);
        return;
    }
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

bool install_guard() {
    if (g_installed)
        return true;
    struct sigaction sa = {};
    sa.sa_sigaction = on_sigbus;
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    ++dos_counters().maps;
    if (::sigaction(SIGBUS, &sa, &g_prev) != 0)
        return false;
    // A fault while SIGBUS is blocked (a mask the program inherited) ends
    // the program whatever the handler.
    sigset_t bus;
    sigemptyset(&bus);
    sigaddset(&bus, SIGBUS);
    ++dos_counters().maps;
    if (::sigprocmask(SIG_UNBLOCK, &bus, nullptr) != 0)
        return false;
    g_installed = true;
    return true;
}

// File system magic numbers (statfs f_type) of the network file systems.
constexpr std::uint32_t kNetworkFs[] = {
    0x6969,       // nfs, nfs4
    0xFF534D42,   // cifs
    0xFE534D42,   // smb3 (smb2)
    0x517B,       // smbfs
};

}   // namespace

unsigned char* dos_map(int fd, std::size_t len, bool writable) {
    if (!install_guard())
        return nullptr;
    ++dos_counters().maps;
    void* p = ::mmap(nullptr, len, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
    return p == MAP_FAILED ? nullptr : static_cast<unsigned char*>(p);
}

unsigned char* dos_remap(const unsigned char* base, std::size_t oldlen, std::size_t len) {
    ++dos_counters().maps;
    void* p = ::mremap(const_cast<unsigned char*>(base), oldlen, len, MREMAP_MAYMOVE);
    if (p != MAP_FAILED)
        return static_cast<unsigned char*>(p);
    int err = errno;
    dos_unmap(base, oldlen);
    errno = err;
    return nullptr;
}

void dos_unmap(const unsigned char* base, std::size_t len) {
    if (base == nullptr)
        return;
    ++dos_counters().unmaps;
    ::munmap(const_cast<unsigned char*>(base), len);
}

namespace {

// Runs fn(arg) with a fault on [lo, lo + n) turned into a false return.
bool guarded(const unsigned char* lo, std::size_t n, void (*fn)(void*), void* arg) {
    g_lo = lo;
    g_n = n;
    if (sigsetjmp(g_env, 0) != 0) {
        errno = EFAULT;
        return false;
    }
    g_guarded = 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    fn(arg);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    g_guarded = 0;
    return true;
}

struct Copy {
    void* dst;
    const void* src;
    std::size_t n;
};

void copy(void* arg) {
    auto* c = static_cast<Copy*>(arg);
    std::memcpy(c->dst, c->src, c->n);
}

struct Word {
    unsigned char* dst;
    std::uint64_t word;
};

void store_word(void* arg) {
    auto* w = static_cast<Word*>(arg);
    __atomic_store_n(reinterpret_cast<std::uint64_t*>(w->dst), w->word, __ATOMIC_RELAXED);
}

}   // namespace

ssize_t dos_map_read(void* dst, const unsigned char* src, std::size_t n) {
    ++dos_counters().mapped;
    if (dos_read_fault())
        return -1;
    if (n == 0)
        return 0;
    Copy c{dst, src, n};
    return guarded(src, n, copy, &c) ? static_cast<ssize_t>(n) : -1;
}

ssize_t dos_map_store(unsigned char* dst, const void* src, std::size_t n) {
    dos_store_seam();
    ++dos_counters().stored;
    if (dos_write_fault())
        return -1;
    if (n == 0)
        return 0;
    const bool tear = dos_crash_tears_next();
    Copy c{dst, src, tear ? n / 2 : n};
    if (!guarded(dst, n, copy, &c))
        return -1;
    if (tear)
        dos_crash_now();
    dos_crash_point();
    return static_cast<ssize_t>(n);
}

ssize_t dos_map_store_word(unsigned char* dst, std::uint64_t word) {
    dos_store_seam();
    ++dos_counters().stored;
    if (dos_write_fault())
        return -1;
    Word w{dst, word};
    if (!guarded(dst, sizeof word, store_word, &w))
        return -1;
    dos_crash_point();
    return static_cast<ssize_t>(sizeof word);
}

bool dos_map_copy(void* dst, const unsigned char* src, std::size_t n) {
    Copy c{dst, src, n};
    return n == 0 || guarded(src, n, copy, &c);
}

bool dos_map_guarded(const unsigned char* lo, std::size_t n, void (*fn)(void*), void* arg) {
    ++dos_counters().mapped;
    if (dos_read_fault())
        return false;
    return guarded(lo, n, fn, arg);
}

bool dos_on_network(int fd) {
    if (g_pretend_network)
        return true;
    struct statfs st;
    ++dos_counters().sizes;
    if (::fstatfs(fd, &st) != 0)
        return false;
    for (std::uint32_t magic : kNetworkFs)
        if (static_cast<std::uint32_t>(st.f_type) == magic)
            return true;
    return false;
}

void dos_pretend_network(bool on) { g_pretend_network = on; }

bool dos_cohere(int fd) {
    if (g_pretend_network)
        return true;
    if (!dos_on_network(fd))
        return false;
    dos_counters().sizes += 2;
    int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0 && (fl & O_DIRECT) == 0)
        ::fcntl(fd, F_SETFL, fl | O_DIRECT);   // refused: by call, which the share must then not cache
    return true;
}
