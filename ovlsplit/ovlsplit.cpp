// ovlsplit: cuts the overlay DKPACK.OVL into DKPACK.OV1 (the first N blocks
// of 1024 bytes) and DKPACK.OV2 (the rest), so that the parts fit on
// diskettes, and joins them again by appending DKPACK.OV2 to DKPACK.OV1.
//
//   ovlsplit            rebuild only
//   ovlsplit N          split only
//   ovlsplit N x ...    split, then rebuild (later arguments only counted)
//
// An argument that begins with '-' or '/' is an option in anybody's eyes
// ("--help", "/?") and in no batch procedure of the product: it gets the
// usage, before any file is opened, instead of a split at 0 blocks.
//
// Every message goes to standard output; exit code 0 on success, 9 after
// any failure, at once, with nothing retried.
#include "dos/dos.h"

#include <fcntl.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr char kOverlay[] = "DKPACK.OVL";
constexpr char kPartOne[] = "DKPACK.OV1";
constexpr char kPartTwo[] = "DKPACK.OV2";
constexpr std::size_t kBlockSize = 1024;
constexpr int kExitFailure = 9;

// Output is buffered; exit() flushes it, so the message is the last thing on
// standard output, after every progress line.
[[noreturn]] void fail(const char* message) {
    std::fputs(message, stdout);
    std::exit(kExitFailure);
}

// The block count as the C library's atoi reads it into a 16-bit int:
// blanks and tabs, an optional sign, digits up to the first non-digit (none
// gives 0). Only the low 16 bits of the written value are kept; counting in
// an unsigned 16-bit value gives exactly those bits for any length of digits.
std::int16_t parse_block_count(const char* text) {
    while (*text == ' ' || *text == '\t')
        ++text;
    bool negative = false;
    if (*text == '+' || *text == '-')
        negative = *text++ == '-';
    std::uint16_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text)
        value = static_cast<std::uint16_t>(value * 10u + static_cast<unsigned>(*text - '0'));
    if (negative)
        value = static_cast<std::uint16_t>(0u - value);
    return static_cast<std::int16_t>(value);
}

// A write that takes fewer bytes than asked (a full disk, a file size limit)
// loses the rest, so it counts as a failed write just as an error does.
bool write_all(int fd, const unsigned char* buf, std::size_t n) {
    ssize_t written = dos_write(fd, buf, n);
    return written >= 0 && static_cast<std::size_t>(written) == n;
}

// The running count is rewritten in place on the screen: flushed at once so
// that a terminal shows it while the copy goes on.
void show_progress(const char* label, std::int32_t count) {
    std::printf("%s%ld\r", label, static_cast<long>(count));
    std::fflush(stdout);
}

// The running count is a 32-bit long: past 2 GiB it goes negative, as the
// count of the DOS program did, instead of overflowing.
std::int32_t add_count(std::int32_t count, ssize_t got) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(count) + static_cast<std::uint32_t>(got));
}

// Two names of one file (a link, say) would make the program destroy its
// own input: truncate the overlay, or append a part to itself without end.
bool same_file(int a, int b) {
    DosFileFacts fa, fb;
    return dos_file_check(a, {}, kDosAnyFile, &fa) == DosFileVerdict::kOk &&
           dos_file_check(b, {}, kDosAnyFile, &fb) == DosFileVerdict::kOk && fa.same_file(fb);
}

void refuse_same(int out, const char* out_name, int in, const char* in_name) {
    if (!same_file(out, in))
        return;
    std::printf("%s is the same file as %s.\n", out_name, in_name);
    std::exit(kExitFailure);
}

// A FIFO or socket in a part's place would make the program wait for a
// reader, or take bytes nobody keeps: refused like a part that cannot be
// created. (A device, the null device say, is written as it is.)
bool streams_away(int fd) {
    const DosFileVerdict v = dos_file_check(fd, {}, kDosWrittenPart);
    return v == DosFileVerdict::kFifo || v == DosFileVerdict::kSocket;
}

// Opened without truncating and without waiting, so that it can be compared
// with the inputs first; emptied by truncate_part once it is known to be a
// file of its own.
int open_part(const char* name, int flags, const char* message) {
    int fd = dos_open(name, flags | O_NONBLOCK, 0666);
    if (fd < 0 || streams_away(fd))
        fail(message);
    return fd;
}

// An input is a regular file: a FIFO would block, a device (/dev/zero) may
// never end.
int open_input(const char* name, const char* message) {
    int fd = dos_open_file(name, O_RDONLY);
    if (fd < 0)
        fail(message);
    return fd;
}

// As O_TRUNC would: a device (the null device, say) is left as it is.
void truncate_part(int fd, const char* message) {
    if (dos_file_check(fd, {}, kDosRegularFile) == DosFileVerdict::kOk && dos_truncate(fd, 0) != 0)
        fail(message);
}

void split(std::int16_t blocks) {
    constexpr char kOneFailed[] = "Cannot open DKPACK.OV1 for WRITING.\n";
    constexpr char kTwoFailed[] = "Cannot open DKPACK.OV2 for WRITING.\n";
    int in = open_input(kOverlay, "Cannot open DKPACK.OVL for READING.\n");
    int one = open_part(kPartOne, O_WRONLY | O_CREAT, kOneFailed);
    refuse_same(one, kPartOne, in, kOverlay);
    int two = dos_open(kPartTwo, O_WRONLY | O_CREAT | O_NONBLOCK, 0666);
    if (two < 0 || streams_away(two)) {
        truncate_part(one, kOneFailed);   // part one was created before part two failed
        fail(kTwoFailed);
    }
    // Every name compared before anything is truncated.
    refuse_same(two, kPartTwo, in, kOverlay);
    refuse_same(two, kPartTwo, one, kPartOne);   // the rebuild appends one to the other
    truncate_part(one, kOneFailed);
    truncate_part(two, kTwoFailed);
    unsigned char buf[kBlockSize];

    // One read per block, even past the end of the input: those reads give
    // 0 bytes and repeat the count on the progress line.
    std::int32_t count = 0;
    for (int i = 0; i < blocks; ++i) {
        ssize_t got = dos_read(in, buf, sizeof buf);
        if (got < 0)
            fail("READ error:DKPACK.OVL.\n");
        count = add_count(count, got);
        if (!write_all(one, buf, static_cast<std::size_t>(got)))
            fail("WRITE error:DKPACK.OV1.\n");
        show_progress("Writing output file ONE:", count);
    }
    std::fputs("\n", stdout);

    count = 0;
    ssize_t got;
    while ((got = dos_read(in, buf, sizeof buf)) > 0) {
        count = add_count(count, got);
        if (!write_all(two, buf, static_cast<std::size_t>(got)))
            fail("WRITE error:DKPACK.OV2.\n");
        show_progress("Writing output file TWO:", count);
    }
    if (got < 0)
        fail("READ error:DKPACK.OVL.\n");

    dos_close(in);
    dos_close(one);
    dos_close(two);
}

[[noreturn]] void rebuild() {
    std::fputs("\nRebuilding OVERLAY file.\n", stdout);
    int one = open_part(kPartOne, O_RDWR | O_APPEND, "Cannot open DKPACK.OV1 for WRITING.\n");
    int two = open_input(kPartTwo, "Cannot open DKPACK.OV2 for READING.\n");
    refuse_same(one, kPartOne, two, kPartTwo);
    unsigned char buf[kBlockSize];
    for (;;) {
        ssize_t got = dos_read(two, buf, sizeof buf);
        if (got < 0)
            fail("READ error:DKPACK.OV2.\n");
        if (got == 0)
            break;
        if (!write_all(one, buf, static_cast<std::size_t>(got)))
            fail("WRITE error:DKPACK.OV1.\n");
    }
    dos_close(one);
    dos_close(two);
    std::exit(0);
}

bool looks_like_option(const char* arg) { return arg[0] == '-' || arg[0] == '/'; }

[[noreturn]] void usage() {
    fail(
        "Usage: ovlsplit [BLOCKS [x]]\n"
        "  ovlsplit            rebuild: append DKPACK.OV2 to DKPACK.OV1\n"
        "  ovlsplit BLOCKS     split DKPACK.OVL: its first BLOCKS blocks of 1024 bytes\n"
        "                      to DKPACK.OV1, the rest to DKPACK.OV2\n"
        "  ovlsplit BLOCKS x   split, then rebuild\n");
}

}   // namespace

int main(int argc, char** argv) {
    dos_startup();
    for (int i = 1; i < argc; ++i)
        if (looks_like_option(argv[i]))
            usage();
    if (argc > 1) {
        split(parse_block_count(argv[1]));
        if (argc == 2)
            return 0;
    }
    rebuild();
}
