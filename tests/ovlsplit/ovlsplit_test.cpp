// End-to-end tests of ovlsplit: the built program runs in a fresh directory;
// the tests compare the part files, the exact output bytes (progress lines
// rewritten in place with "\r") and the exit code.
#include "tests/common/testutil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kBlock = 1024;
const std::string kRebuilding = "\nRebuilding OVERLAY file.\n";

// Bytes that differ within a block and from block to block, so that a cut in
// the wrong place or a block written twice shows in the parts.
std::string overlay_bytes(std::size_t size, unsigned seed = 0) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>((i * 7 + i / kBlock * 13 + seed) & 0xff);
    return s;
}

std::string progress(const std::string& label, long count) {
    return "Writing output file " + label + ":" + std::to_string(count) + "\r";
}

// The whole output of a split of `size` bytes at `blocks` blocks: one ONE
// line per block (repeating the count once the input has ended), the
// separator, one TWO line per block of the rest.
std::string split_output(long blocks, std::size_t size) {
    std::string out;
    std::size_t one = 0;
    for (long i = 0; i < blocks; ++i) {
        one = std::min(one + kBlock, size);
        out += progress("ONE", static_cast<long>(one));
    }
    out += "\n";
    for (std::size_t two = 0; one + two < size;) {
        two = std::min(two + kBlock, size - one);
        out += progress("TWO", static_cast<long>(two));
    }
    return out;
}

tt::RunResult run_ovlsplit(const std::string& cwd, std::vector<std::string> args, long fsize_limit = -1) {
    tt::RunOptions opts;
    opts.args = std::move(args);
    opts.cwd = cwd;
    opts.no_stdin = true;
    opts.fsize_limit = fsize_limit;
    tt::RunResult r = tt::run(tt::bin("ovlsplit"), opts);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.err, "");
    return r;
}

class OvlsplitTest : public ::testing::Test {
protected:
    tt::TempDir dir;

    tt::RunResult run(std::vector<std::string> args) { return run_ovlsplit(dir.path, std::move(args)); }
    void put(const std::string& name, const std::string& bytes) { tt::write_file(dir / name, bytes); }
    std::string get(const std::string& name) { return tt::read_file(dir / name); }
    bool has(const std::string& name) { return tt::exists(dir / name); }
};

// ---------------------------------------------------------------------------
// Split

// Exact output and parts of the three kinds of split point: inside the file,
// past its end (one read per block even after the end, repeating the count;
// part two empty) and zero (part one empty, only the separator before TWO).
// The last progress line ends in "\r" without a newline.
struct ExactSplit {
    const char* arg;
    std::size_t size;
    const char* out;
    std::size_t cut;   // size of part one
};

const ExactSplit kExactSplits[] = {
    {"2", 3000,
     "Writing output file ONE:1024\rWriting output file ONE:2048\r\n"
     "Writing output file TWO:952\r",
     2048},
    {"4", 2500,
     "Writing output file ONE:1024\rWriting output file ONE:2048\r"
     "Writing output file ONE:2500\rWriting output file ONE:2500\r\n",
     2500},
    {"0", 2100,
     "\nWriting output file TWO:1024\rWriting output file TWO:2048\r"
     "Writing output file TWO:2100\r",
     0},
};

TEST_F(OvlsplitTest, SplitOutputAndParts) {
    for (const ExactSplit& c : kExactSplits) {
        SCOPED_TRACE(c.arg);
        const std::string input = overlay_bytes(c.size);
        put("DKPACK.OVL", input);
        tt::RunResult r = run({c.arg});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, c.out);
        ASSERT_TRUE(has("DKPACK.OV1") && has("DKPACK.OV2"));
        EXPECT_EQ(get("DKPACK.OV1"), input.substr(0, c.cut));
        EXPECT_EQ(get("DKPACK.OV2"), input.substr(c.cut));
        EXPECT_EQ(get("DKPACK.OVL"), input);
    }
}

TEST_F(OvlsplitTest, NewPartsAreReadWriteForAllTheUmaskAllows) {
    put("DKPACK.OVL", overlay_bytes(1500));
    EXPECT_EQ(run({"1"}).exit_code, 0);
    mode_t mask = umask(0);
    umask(mask);
    for (const char* name : {"DKPACK.OV1", "DKPACK.OV2"}) {
        struct stat st;
        ASSERT_EQ(stat((dir / name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask) << name;
    }
}

// How the first argument becomes a block count, and where that cuts. The
// count is a 16-bit integer: longer numbers keep their low 16 bits, and a
// negative count copies nothing into part one.
struct SplitCase {
    const char* arg;
    std::size_t size;   // of DKPACK.OVL
    long blocks;        // the count the argument gives
};

const SplitCase kSplitCases[] = {
    {"0", 3000, 0},
    {"abc", 3000, 0},
    {"", 3000, 0},
    {"1", 3000, 1},
    {"3", 3072, 3},   // exactly at the end
    {"3", 3073, 3},   // one byte left for part two
    {"1", 0, 1},      // empty overlay
    {"  +3", 4000, 3},
    {" -2", 3000, -2},   // a sign after blanks: not an option
    {"\t5x", 6000, 5},
    {"2 7", 6000, 2},
    {"+-2", 3000, 0},
    {"65537", 3000, 1},
    {"\t-65535", 3000, 1},
    {"70000", 4464 * kBlock + 100, 4464},
    {"99999999999999999999", 3000, -1},   // 10^20 - 1: low 16 bits all set
    {"100000000000000000001", 3000, 1},   // 10^20 + 1
};

TEST_F(OvlsplitTest, SplitTable) {
    for (const SplitCase& c : kSplitCases) {
        SCOPED_TRACE(std::string("argument \"") + c.arg + "\", size " + std::to_string(c.size));
        const std::string input = overlay_bytes(c.size, static_cast<unsigned>(c.size));
        put("DKPACK.OVL", input);
        // Parts from an earlier run, longer than the new ones: replaced.
        put("DKPACK.OV1", std::string(8000, 'x'));
        put("DKPACK.OV2", std::string(8000, 'y'));
        tt::RunResult r = run({c.arg});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, split_output(c.blocks, c.size));
        const std::size_t cut = std::min(static_cast<std::size_t>(std::max(c.blocks, 0L)) * kBlock, c.size);
        const std::string one = get("DKPACK.OV1");
        const std::string two = get("DKPACK.OV2");
        EXPECT_EQ(one.size(), cut);
        EXPECT_TRUE(one + two == input) << "the parts joined are not the overlay";
    }
}

TEST_F(OvlsplitTest, LowerCaseOverlayIsFoundAndPartsGetUpperCaseNames) {
    const std::string input = overlay_bytes(1500);
    put("dkpack.ovl", input);
    tt::RunResult r = run({"1"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "Writing output file ONE:1024\r\nWriting output file TWO:476\r");
    EXPECT_EQ(get("DKPACK.OV1"), input.substr(0, 1024));
    EXPECT_EQ(get("DKPACK.OV2"), input.substr(1024));
}

TEST_F(OvlsplitTest, ExistingPartsInOtherCaseAreReplaced) {
    const std::string input = overlay_bytes(1500);
    put("DKPACK.OVL", input);
    put("dkpack.ov1", "old one");
    put("Dkpack.Ov2", "old two");
    tt::RunResult r = run({"1"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(get("dkpack.ov1"), input.substr(0, 1024));
    EXPECT_EQ(get("Dkpack.Ov2"), input.substr(1024));
    EXPECT_FALSE(has("DKPACK.OV1"));
    EXPECT_FALSE(has("DKPACK.OV2"));
}

// ---------------------------------------------------------------------------
// Rebuild

TEST_F(OvlsplitTest, RebuildAppendsPartTwoToPartOne) {
    const struct { std::size_t one, two; } sizes[] = {{2048, 952}, {1500, 2100}, {10, 0}, {0, 3072}, {0, 0}};
    for (const auto& s : sizes) {
        SCOPED_TRACE(std::to_string(s.one) + " + " + std::to_string(s.two));
        const std::string one = overlay_bytes(s.one, 1);
        const std::string two = overlay_bytes(s.two, 2);
        put("DKPACK.OV1", one);
        put("DKPACK.OV2", two);
        tt::RunResult r = run({});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, kRebuilding);
        EXPECT_TRUE(get("DKPACK.OV1") == one + two);
        EXPECT_TRUE(get("DKPACK.OV2") == two);
        EXPECT_FALSE(has("DKPACK.OVL"));
    }
}

TEST_F(OvlsplitTest, RebuildFindsLowerCaseParts) {
    put("dkpack.ov1", "first ");
    put("dkpack.ov2", "second");
    tt::RunResult r = run({});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, kRebuilding);
    EXPECT_EQ(get("dkpack.ov1"), "first second");
    EXPECT_FALSE(has("DKPACK.OV1"));
}

TEST_F(OvlsplitTest, TwoOrMoreArgumentsSplitThenRebuild) {
    const std::vector<std::vector<std::string>> calls = {{"2", "x"}, {"2", "x", "y"}};
    for (const auto& args : calls) {
        SCOPED_TRACE(std::to_string(args.size()) + " arguments");
        const std::string input = overlay_bytes(3000);
        put("DKPACK.OVL", input);
        tt::RunResult r = run(args);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out,
                  "Writing output file ONE:1024\rWriting output file ONE:2048\r\n"
                  "Writing output file TWO:952\r" +
                      kRebuilding);
        EXPECT_TRUE(get("DKPACK.OV1") == input);
        EXPECT_TRUE(get("DKPACK.OV2") == input.substr(2048));
        EXPECT_TRUE(get("DKPACK.OVL") == input);
    }
}

// An option-like argument anywhere ("--help" once split at 0 blocks and
// emptied DKPACK.OV1) gets the usage and exit code 9 before any file is
// opened: every file stays as it was and none is created.
TEST_F(OvlsplitTest, OptionLikeArgumentGetsTheUsageAndTouchesNoFile) {
    // clang-format off
    const std::vector<std::vector<std::string>> calls = {
        {"--help"}, {"-h"}, {"-"}, {"-2"}, {"--"}, {"/?"}, {"/help"}, {"/"},
        {"2", "--help"}, {"2", "x", "/y"}, {"-2", "x"},
    };
    // clang-format on
    for (const bool with_parts : {true, false}) {
        for (const auto& args : calls) {
            SCOPED_TRACE(args.back() + (with_parts ? ", parts present" : ", no parts"));
            tt::TempDir d;
            tt::write_file(d / "DKPACK.OVL", overlay_bytes(3000));
            if (with_parts) {
                tt::write_file(d / "DKPACK.OV1", "one");
                tt::write_file(d / "DKPACK.OV2", "two");
            }
            tt::RunResult r = run_ovlsplit(d.path, args);
            EXPECT_EQ(r.exit_code, 9);
            EXPECT_EQ(r.out.rfind("Usage: ovlsplit [BLOCKS [x]]\n", 0), 0u) << r.out;
            EXPECT_EQ(r.out.find("Rebuilding"), std::string::npos);
            if (with_parts) {
                EXPECT_EQ(tt::read_file(d / "DKPACK.OV1"), "one");
                EXPECT_EQ(tt::read_file(d / "DKPACK.OV2"), "two");
                EXPECT_EQ(tt::names_in(d.path).size(), 3u);
            } else {
                EXPECT_EQ(tt::names_in(d.path), std::vector<std::string>{"DKPACK.OVL"});
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Failures: one message, exit code 9 at once, and what was written stays.

enum class Kind { Absent, File, Directory, DevFull, Unreadable, Fifo, DevZero };

struct Entry {
    Kind kind = Kind::Absent;
    std::size_t size = 0;   // of a File
};

const Entry kNone{Kind::Absent, 0};
const Entry kDir{Kind::Directory, 0};
const Entry kFull{Kind::DevFull, 0};   // a link to /dev/full: every write fails
// A link to /proc/self/mem: it opens, and reading its first pages fails.
const Entry kUnreadable{Kind::Unreadable, 0};
// Where a file belongs, a FIFO would block the open and /dev/zero never ends.
const Entry kFifo{Kind::Fifo, 0};
const Entry kZero{Kind::DevZero, 0};
Entry file(std::size_t size) { return {Kind::File, size}; }

constexpr long kNoLimit = -1;
constexpr long kUnchecked = -1;
constexpr long kMissing = -2;

struct FailureCase {
    const char* name;
    std::vector<std::string> args;
    Entry ovl, ov1, ov2;   // DKPACK.OVL, DKPACK.OV1, DKPACK.OV2 before the run
    long fsize_limit;      // file size limit of the run, in bytes
    std::string out;
    long ov1_after, ov2_after;   // sizes afterwards, kMissing or kUnchecked
};

// clang-format off
const FailureCase kFailureCases[] = {
    {"overlay missing", {"1"}, kNone, kNone, kNone, kNoLimit,
     "Cannot open DKPACK.OVL for READING.\n", kMissing, kMissing},
    {"overlay is a directory", {"1"}, kDir, kNone, kNone, kNoLimit,
     "Cannot open DKPACK.OVL for READING.\n", kMissing, kMissing},
    {"overlay unreadable, read for part one", {"1"}, kUnreadable, kNone, kNone, kNoLimit,
     "READ error:DKPACK.OVL.\n", 0, 0},
    {"overlay unreadable, read for part two", {"0"}, kUnreadable, kNone, kNone, kNoLimit,
     "\nREAD error:DKPACK.OVL.\n", 0, 0},
    {"part one cannot be created", {"1"}, file(2000), kDir, kNone, kNoLimit,
     "Cannot open DKPACK.OV1 for WRITING.\n", kUnchecked, kMissing},
    {"part two cannot be created", {"1"}, file(2000), file(500), kDir, kNoLimit,
     "Cannot open DKPACK.OV2 for WRITING.\n", 0, kUnchecked},
    {"part two on a full device", {"1"}, file(2000), kNone, kFull, kNoLimit,
     "Writing output file ONE:1024\r\nWRITE error:DKPACK.OV2.\n", 1024, kUnchecked},
    {"split fails before the rebuild", {"1", "x"}, file(2000), kNone, kFull, kNoLimit,
     "Writing output file ONE:1024\r\nWRITE error:DKPACK.OV2.\n", 1024, kUnchecked},
    {"part one written short in the split", {"2"}, file(2000), kNone, kNone, 1500,
     "Writing output file ONE:1024\rWRITE error:DKPACK.OV1.\n", 1500, 0},
    // The short write is the last write: without the check, the split would
    // end with exit code 0 and a part two 300 bytes short.
    {"part two written short in the split", {"1"}, file(1024 + 1800), kNone, kNone, 1500,
     "Writing output file ONE:1024\r\nWriting output file TWO:1024\rWRITE error:DKPACK.OV2.\n",
     1024, 1500},
    {"overlay is a FIFO", {"1"}, kFifo, kNone, kNone, kNoLimit,
     "Cannot open DKPACK.OVL for READING.\n", kMissing, kMissing},
    {"overlay is a device that never ends", {"1"}, kZero, kNone, kNone, kNoLimit,
     "Cannot open DKPACK.OVL for READING.\n", kMissing, kMissing},
    {"part one is a FIFO", {"1"}, file(2000), kFifo, kNone, kNoLimit,
     "Cannot open DKPACK.OV1 for WRITING.\n", kUnchecked, kMissing},
    {"part two is a FIFO", {"1"}, file(2000), file(500), kFifo, kNoLimit,
     "Cannot open DKPACK.OV2 for WRITING.\n", 0, kUnchecked},
    {"part one missing", {}, kNone, kNone, file(100), kNoLimit,
     kRebuilding + "Cannot open DKPACK.OV1 for WRITING.\n", kMissing, 100},
    {"part one is a directory", {}, kNone, kDir, file(100), kNoLimit,
     kRebuilding + "Cannot open DKPACK.OV1 for WRITING.\n", kUnchecked, 100},
    {"part two missing", {}, kNone, file(100), kNone, kNoLimit,
     kRebuilding + "Cannot open DKPACK.OV2 for READING.\n", 100, kMissing},
    {"part two is a directory", {}, kNone, file(100), kDir, kNoLimit,
     kRebuilding + "Cannot open DKPACK.OV2 for READING.\n", 100, kUnchecked},
    {"part one is a FIFO in the rebuild", {}, kNone, kFifo, file(100), kNoLimit,
     kRebuilding + "Cannot open DKPACK.OV1 for WRITING.\n", kUnchecked, 100},
    {"part two is a FIFO in the rebuild", {}, kNone, file(100), kFifo, kNoLimit,
     kRebuilding + "Cannot open DKPACK.OV2 for READING.\n", 100, kUnchecked},
    {"part two is a device that never ends", {}, kNone, file(100), kZero, kNoLimit,
     kRebuilding + "Cannot open DKPACK.OV2 for READING.\n", 100, kUnchecked},
    {"part two unreadable", {}, kNone, file(100), kUnreadable, kNoLimit,
     kRebuilding + "READ error:DKPACK.OV2.\n", 100, kUnchecked},
    {"part one on a full device", {}, kNone, kFull, file(100), kNoLimit,
     kRebuilding + "WRITE error:DKPACK.OV1.\n", kUnchecked, 100},
    // A single append that comes back short: the rebuilt overlay would be
    // cut off without a word.
    {"part one appended short in the rebuild", {}, kNone, file(1000), file(800), 1500,
     kRebuilding + "WRITE error:DKPACK.OV1.\n", 1500, 800},
};
// clang-format on

TEST(Ovlsplit, FailureTable) {
    for (const FailureCase& c : kFailureCases) {
        SCOPED_TRACE(c.name);
        tt::TempDir case_dir;
        auto make = [&](const char* name, const Entry& e) {
            const std::string path = case_dir / name;
            // clang-format off
            switch (e.kind) {
                case Kind::Absent: break;
                case Kind::File: tt::write_file(path, overlay_bytes(e.size)); break;
                case Kind::Directory: tt::make_dir(path); break;
                case Kind::DevFull: ASSERT_EQ(symlink("/dev/full", path.c_str()), 0); break;
                case Kind::Unreadable: ASSERT_EQ(symlink("/proc/self/mem", path.c_str()), 0); break;
                case Kind::Fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
                case Kind::DevZero: ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0); break;
            }
            // clang-format on
        };
        make("DKPACK.OVL", c.ovl);
        make("DKPACK.OV1", c.ov1);
        make("DKPACK.OV2", c.ov2);
        tt::RunResult r = run_ovlsplit(case_dir.path, c.args, c.fsize_limit);
        EXPECT_EQ(r.exit_code, 9);
        EXPECT_EQ(r.out, c.out);
        auto check = [&](const char* name, long after) {
            if (after == kUnchecked)
                return;
            if (after == kMissing) {
                EXPECT_FALSE(tt::exists(case_dir / name)) << name;
            } else {
                EXPECT_TRUE(tt::exists(case_dir / name)) << name;
                EXPECT_EQ(static_cast<long>(tt::read_file(case_dir / name).size()), after) << name;
            }
        };
        check("DKPACK.OV1", c.ov1_after);
        check("DKPACK.OV2", c.ov2_after);
    }
}

// ---------------------------------------------------------------------------
// Two names of one file

TEST_F(OvlsplitTest, PartThatIsTheOverlayIsRefusedBeforeAnyTruncation) {
    const std::string overlay(3000, 'x');
    struct Case {
        const char* link;     // the part that is a link
        const char* target;   // to this file
        std::vector<std::string> args;
        const char* out;
    } cases[] = {
        {"DKPACK.OV1", "DKPACK.OVL", {"1"}, "DKPACK.OV1 is the same file as DKPACK.OVL.\n"},
        {"DKPACK.OV2", "DKPACK.OVL", {"1"}, "DKPACK.OV2 is the same file as DKPACK.OVL.\n"},
        {"DKPACK.OV2", "DKPACK.OV1", {"1"}, "DKPACK.OV2 is the same file as DKPACK.OV1.\n"},
        {"DKPACK.OV2", "DKPACK.OV1", {}, "\nRebuilding OVERLAY file.\nDKPACK.OV1 is the same file as DKPACK.OV2.\n"},
    };
    for (const auto& c : cases) {
        for (bool hard : {false, true}) {
            SCOPED_TRACE(std::string(c.link) + (hard ? " hard link to " : " -> ") + c.target);
            tt::TempDir d;
            tt::write_file(d / "DKPACK.OVL", overlay);
            tt::write_file(d / "DKPACK.OV1", "part one");
            std::remove((d / c.link).c_str());
            if (hard)
                ASSERT_EQ(::link((d / c.target).c_str(), (d / c.link).c_str()), 0);
            else
                ASSERT_EQ(::symlink(c.target, (d / c.link).c_str()), 0);
            auto r = run_ovlsplit(d.path, c.args);
            EXPECT_EQ(r.exit_code, 9);
            EXPECT_EQ(r.out.substr(r.out.size() - std::min(r.out.size(), std::strlen(c.out))), c.out) << r.out;
            EXPECT_EQ(tt::read_file(d / "DKPACK.OVL"), overlay);
            // Nothing was truncated: part one as it was, unless it is the overlay.
            if (std::string(c.link) != "DKPACK.OV1") {
                EXPECT_EQ(tt::read_file(d / "DKPACK.OV1"), "part one");
            }
        }
    }
}

TEST_F(OvlsplitTest, ClosedStandardStreamsTakeNoPart) {
    put("DKPACK.OVL", std::string(2000, 'y'));
    tt::RunOptions opts;
    opts.args = {"1"};
    opts.cwd = dir.path;
    opts.closed_fds = {0, 1, 2};
    auto r = tt::run(tt::bin("ovlsplit"), opts);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(get("DKPACK.OV1"), std::string(1024, 'y'));
    EXPECT_EQ(get("DKPACK.OV2"), std::string(976, 'y'));
}

}   // namespace
