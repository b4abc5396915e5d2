// DOS text mode: "\n" is written as CR LF; on reading, CR LF becomes "\n"
// and a 1Ah byte ends the file.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "dos/dos.h"
#include "dos/internal.h"

namespace {

constexpr std::size_t kChunk = 4096;
constexpr char kCtrlZ = 0x1A;

// Makes sure at least one unread byte is buffered; false at end of input.
bool fill(DosText& f) {
    if (f.pos < f.buf.size())
        return true;
    f.buf.clear();
    f.pos = 0;
    // As the C library does before it reads standard input: what the
    // program wrote so far (a prompt without a line end) is shown first.
    if (&f == &dos_tstdin())
        std::fflush(stdout);
    char tmp[kChunk];
    ssize_t n;
    do {
        n = ::read(f.fd, tmp, sizeof tmp);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        f.failed = true;
    if (n <= 0)
        return false;
    f.buf.assign(tmp, static_cast<std::size_t>(n));
    return true;
}

// Next character in text mode, -1 at the end.
int text_char(DosText& f) {
    if (f.at_end || !fill(f))
        return -1;
    char c = f.buf[f.pos];
    if (c == kCtrlZ) {
        f.at_end = true;
        return -1;
    }
    ++f.pos;
    if (c == '\r' && fill(f) && f.buf[f.pos] == '\n') {
        ++f.pos;
        return '\n';
    }
    return static_cast<unsigned char>(c);
}

bool flush(DosText& f) {
    std::size_t done = 0;
    while (done < f.buf.size()) {
        // The crash trial may end the process in the middle of this write
        // (half its bytes written, as a kill during a large write can cut
        // it at a page) or right after it.
        const bool tear = dos_crash_tears_next();
        const std::size_t want = f.buf.size() - done;
        ssize_t n = ::write(f.fd, f.buf.data() + done, tear ? want / 2 : want);
        if (tear)
            dos_crash_now();
        if (n < 0 && errno == EINTR)
            continue;
        dos_crash_point();
        if (n <= 0) {
            f.failed = true;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    f.buf.clear();
    return !f.failed;
}

}   // namespace

DosText::~DosText() {
    if (writing)
        flush(*this);
    if (owns_fd && fd >= 0)
        ::close(fd);
}

namespace {

DosTextPtr text_open(std::string_view path, const char* mode, bool regular_only) {
    int flags;
    bool writing = true;
    switch (mode != nullptr ? mode[0] : '\0') {
    case 'r':
        flags = O_RDONLY;
        writing = false;
        break;
    case 'w':
        flags = O_WRONLY | O_CREAT | O_TRUNC;
        break;
    case 'a':
        flags = O_WRONLY | O_CREAT | O_APPEND;
        break;
    default:
        errno = EINVAL;
        return nullptr;
    }
    // O_TRUNC is ignored for a FIFO or a device, which dos_open_file then refuses.
    int fd = regular_only ? dos_open_file(path, flags, 0666) : dos_open(path, flags, 0666);
    if (fd < 0)
        return nullptr;
    auto f = std::make_unique<DosText>();
    f->fd = fd;
    f->writing = writing;
    return f;
}

}   // namespace

DosTextPtr dos_topen(std::string_view path, const char* mode) { return text_open(path, mode, false); }

DosTextPtr dos_topen_file(std::string_view path, const char* mode) { return text_open(path, mode, true); }

bool dos_tgets(DosText& f, std::string& line, std::size_t size) {
    line.clear();
    if (size < 2)
        return false;
    while (line.size() < size - 1) {
        int c = text_char(f);
        if (c < 0)
            break;
        line.push_back(static_cast<char>(c));
        if (c == '\n')
            break;
    }
    return !line.empty();
}

char* dos_tgets(DosText& f, char* buf, int size) {
    if (buf == nullptr || size < 1)
        return nullptr;
    std::string line;
    if (!dos_tgets(f, line, static_cast<std::size_t>(size))) {
        if (size == 1)
            buf[0] = '\0';
        return nullptr;
    }
    line.copy(buf, line.size());
    buf[line.size()] = '\0';
    return buf;
}

int dos_tputs(DosText& f, std::string_view text) {
    if (!f.writing) {
        errno = EBADF;
        return -1;
    }
    for (char c : text) {
        if (c == '\n')
            f.buf.push_back('\r');
        f.buf.push_back(c);
    }
    if (f.buf.size() >= kChunk && !flush(f))
        return -1;
    return f.failed ? -1 : 0;
}

int dos_tprintf(DosText& f, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (n < 0) {
        va_end(ap);
        return -1;
    }
    std::string s(static_cast<std::size_t>(n) + 1, '\0');
    std::vsnprintf(s.data(), s.size(), fmt, ap);
    va_end(ap);
    s.resize(static_cast<std::size_t>(n));
    return dos_tputs(f, s) == 0 ? n : -1;
}

int dos_tclose(DosTextPtr& f) {
    if (!f)
        return -1;
    bool ok = true;
    if (f->writing)
        ok = flush(*f);
    if (f->owns_fd && f->fd >= 0 && ::close(f->fd) != 0)
        ok = false;
    f->fd = -1;
    f->writing = false;
    ok = ok && !f->failed;
    f.reset();
    return ok ? 0 : -1;
}

DosText& dos_tstdin() {
    static DosText in = [] {
        DosText t;
        t.fd = STDIN_FILENO;
        t.owns_fd = false;
        return t;
    }();
    return in;
}

int dos_stdin_raw_byte() {
    DosText& in = dos_tstdin();
    if (!fill(in))
        return -1;
    return static_cast<unsigned char>(in.buf[in.pos++]);
}
