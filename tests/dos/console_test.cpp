// Console services: code page 437 output, BIOS screen calls and the key
// wait, on pipes and on a pseudo-terminal.
#include <gtest/gtest.h>

#include "dos/dos.h"
#include "tests/common/testutil.h"

namespace {

std::string probe() { return tt::bin("dos_probe"); }

TEST(Console, CodePage437BoxCharactersAsUtf8) {
    EXPECT_EQ(dos_cp437_to_utf8("\xC9\xCD\xBB\xBA\xC8\xBC"), "╔═╗║╚╝");
    EXPECT_EQ(dos_cp437_to_utf8("a\x80\xE1\xFF"), "aÇß\u00A0");
    EXPECT_EQ(dos_cp437_to_utf8("plain"), "plain");
}

TEST(Console, RedirectedOutputHoldsOnlyTheTexts) {
    tt::RunOptions o;
    o.args = {"screen"};
    o.env = {{"LANG", "C.UTF-8"}};
    EXPECT_EQ(tt::run(probe(), o).out, "AB");
    o.args = {"box"};
    EXPECT_EQ(tt::run(probe(), o).out, "\xC9\xCD\xBB\n");   // raw bytes off a terminal
}

TEST(Console, TerminalGetsEscapesAndUtf8Boxes) {
    tt::RunOptions o;
    o.args = {"screen"};
    tt::PtyResult r = tt::run_pty(probe(), o, {});
    EXPECT_EQ(r.out, "A\x1b[0m\x1b[2J\x1b[3;5HB");

    o.args = {"box"};
    o.env = {{"LANG", "C.UTF-8"}};
    EXPECT_EQ(tt::run_pty(probe(), o, {}).out, "╔═╗\r\n");
    o.env = {{"LANG", "C"}, {"LC_ALL", "C"}};
    EXPECT_EQ(tt::run_pty(probe(), o, {}).out, "\xC9\xCD\xBB\r\n");
}

TEST(Console, KeyWaitOnAPipeEndsAtEndOfInput) {
    tt::RunOptions o;
    o.args = {"key", "3"};
    o.input = "a";
    tt::RunResult r = tt::run(probe(), o);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, "K=97\nK=-1\nK=-1\n");
    o.no_stdin = true;
    o.args = {"key", "1"};
    EXPECT_EQ(tt::run(probe(), o).out, "K=-1\n");
}

TEST(Console, KeyWaitOnATerminalIsRawWithoutEchoAndRestoresTheMode) {
    tt::RunOptions o;
    o.args = {"key", "2"};
    o.timeout_sec = 10;
    // No Enter: the keys arrive one by one only in raw mode.
    tt::PtyResult r = tt::run_pty(probe(), o, {{"", "x"}, {"K=120", "\x1b[A"}});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "K=120\r\nK=27\r\n");   // no echo; an extended key gives its first byte
    EXPECT_TRUE(r.modes_restored);
}

TEST(Console, InterruptDuringTheKeyWaitRestoresTheMode) {
    tt::RunOptions o;
    o.args = {"key", "1"};
    o.timeout_sec = 10;
    tt::PtyResult r = tt::run_pty(probe(), o, {{"", "\x03"}});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 128 + 2);   // SIGINT
    EXPECT_TRUE(r.modes_restored);
}

}   // namespace
