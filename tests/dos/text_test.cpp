// DOS text mode, both ways.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dos/dos.h"
#include "tests/common/testutil.h"

namespace {

// Collects what successive dos_tgets calls return, each piece holding at most size - 1 characters.
// A failed open is recorded with EXPECT, since ASSERT cannot be used in a function that returns a
// value.
std::vector<std::string> read_lines(const std::string& path, std::size_t size) {
    std::vector<std::string> lines;
    DosTextPtr f = dos_topen(path, "r");
    EXPECT_TRUE(f);
    if (!f)
        return lines;
    std::string line;
    while (dos_tgets(*f, line, size))
        lines.push_back(line);
    dos_tclose(f);
    return lines;
}

TEST(TextMode, WritingTurnsLineFeedsIntoCrLf) {
    tt::TempDir t;
    DosTextPtr f = dos_topen(t / "out.txt", "w");
    ASSERT_TRUE(f);
    // Each line feed gains a carriage return even when one already precedes it, so "two\r\n" is
    // stored as "two\r\r\n".
    EXPECT_EQ(dos_tputs(*f, "one\ntwo\r\n"), 0);
    // The result counts characters before translation: "n=5\n" is 4, though 5 bytes reach the
    // file.
    EXPECT_EQ(dos_tprintf(*f, "%s=%d\n", "n", 5), 4);
    EXPECT_EQ(dos_tclose(f), 0);
    EXPECT_EQ(tt::read_file(t / "out.txt"), "one\r\ntwo\r\r\nn=5\r\n");

    DosTextPtr a = dos_topen(t / "out.txt", "a");
    ASSERT_TRUE(a);
    dos_tputs(*a, "end\n");
    EXPECT_EQ(dos_tclose(a), 0);
    EXPECT_EQ(tt::read_file(t / "out.txt"), "one\r\ntwo\r\r\nn=5\r\nend\r\n");
}

struct ReadCase {
    const char* name;
    std::string bytes;
    std::size_t size;
    std::vector<std::string> lines;
};

TEST(TextMode, ReadingTurnsCrLfIntoLineFeedsAndStopsAtCtrlZ) {
    // The literals are split after \x1a because a following "c" or "abc" would be read as more hex
    // digits. With 4095 x's the carriage return is byte 4096 and its line feed byte 4097, so the
    // pair straddles a 4096-byte boundary; size 5000 keeps that line in one piece.
    const ReadCase cases[] = {
        {"crlf", "l1\r\nl2\n\r\nlast", 80, {"l1\n", "l2\n", "\n", "last"}},
        {"lone cr stays", "a\rb\r\n", 80, {"a\rb\n"}},
        {"ctrl-z ends the file",
         "a\r\nb\x1a"
         "c\r\n",
         80,
         {"a\n", "b"}},
        {"ctrl-z first",
         "\x1a"
         "abc",
         80,
         {}},
        {"pieces of size - 1", "abcdefgh\r\n", 4, {"abc", "def", "gh\n"}},
        {"cr lf across the read chunk", std::string(4095, 'x') + "\r\nz", 5000, {std::string(4095, 'x') + "\n", "z"}},
        {"empty", "", 80, {}},
    };
    tt::TempDir t;
    for (const auto& c : cases) {
        tt::write_file(t / "in.txt", c.bytes);
        EXPECT_EQ(read_lines(t / "in.txt", c.size), c.lines) << c.name;
    }
}

TEST(TextMode, FgetsFormAndFailures) {
    tt::TempDir t;
    tt::write_file(t / "in.txt", "hello\r\n");
    DosTextPtr f = dos_topen(t / "in.txt", "r");
    ASSERT_TRUE(f);
    // Room for three characters and the terminating NUL, so "hello\n" arrives as "hel" and "lo\n".
    char buf[4];
    ASSERT_NE(dos_tgets(*f, buf, sizeof buf), nullptr);
    EXPECT_STREQ(buf, "hel");
    ASSERT_NE(dos_tgets(*f, buf, sizeof buf), nullptr);
    EXPECT_STREQ(buf, "lo\n");
    EXPECT_EQ(dos_tgets(*f, buf, sizeof buf), nullptr);
    dos_tclose(f);

    EXPECT_FALSE(dos_topen(t / "missing.txt", "r"));
    EXPECT_FALSE(dos_topen(t / "x", "q"));

    // A write that cannot be stored is reported at the close.
    DosTextPtr full = dos_topen("/dev/full", "w");
    // Opening /dev/full succeeds; only writing to it fails, for lack of space.
    ASSERT_TRUE(full);
    dos_tputs(*full, "data\n");
    EXPECT_EQ(dos_tclose(full), -1);
}

TEST(TextMode, StandardInputLinesAndKeysShareOneBuffer) {
    tt::RunOptions o;
    o.args = {"mixed"};
    // The key read must continue right behind the line: it gets "K", code 75, even if "Krest" was
    // already buffered with the line.
    o.input = "line\r\nKrest";
    tt::RunResult r = tt::run(tt::bin("dos_probe"), o);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "L=1[line\n]\nK=75\n");
}

// The operator sees what was written before a line is read from the
// terminal, even when it does not end with a line feed.
TEST(TextMode, OutputIsShownBeforeAStandardInputLineIsRead) {
    tt::RunOptions o;
    o.args = {"prompt"};
    // The answer is sent only once "ID? " has appeared, so a prompt held back in a buffer would
    // end in this timeout.
    o.timeout_sec = 10;
    tt::PtyResult r = tt::run_pty(tt::bin("dos_probe"), o, {{"ID? ", "abc\r"}});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0);
    // The first "abc" is the terminal's echo, the second the line read; the terminal shows each
    // line feed as "\r\n".
    EXPECT_EQ(r.out, "ID? abc\r\nL=1[abc\r\n]\r\n");
}

}   // namespace
