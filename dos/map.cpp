// Read-only shared mappings of open files, and the guard that turns a
// fault on a page past the end of a file (cut short by another process
// after it was mapped) into an error instead of a crash.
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

}  // namespace

const unsigned char* dos_map(int fd, std::size_t len) {
    if (!install_guard())
        return nullptr;
    ++dos_counters().maps;
    void* p = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0);
    return p == MAP_FAILED ? nullptr : static_cast<const unsigned char*>(p);
}

const unsigned char* dos_remap(const unsigned char* base, std::size_t oldlen, std::size_t len) {
    ++dos_counters().maps;
    void* p = ::mremap(const_cast<unsigned char*>(base), oldlen, len, MREMAP_MAYMOVE);
    if (p != MAP_FAILED)
        return static_cast<const unsigned char*>(p);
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

ssize_t dos_map_read(void* dst, const unsigned char* src, std::size_t n) {
    ++dos_counters().mapped;
    if (dos_read_fault())
        return -1;
    if (n == 0)
        return 0;
    g_lo = src;
    g_n = n;
    if (sigsetjmp(g_env, 0) != 0) {
        errno = EFAULT;
        return -1;
    }
    g_guarded = 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    std::memcpy(dst, src, n);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    g_guarded = 0;
    return static_cast<ssize_t>(n);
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
