// The user setup program's text routines, MAIL.BOX fields, ID checks and
// driver batch text, called directly.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "setup/batch.h"
#include "setup/mailbox.h"
#include "setup/newusers.h"
#include "setup/setuptext.h"

namespace {

// Checks the setup program's text helpers by calling them directly and comparing exact results,
// mostly through tables of input and expected output. The MAIL.BOX cases go through one helper
// that cuts a line into four fields and returns them as strings. The other tests pass short
// literals, with explicit lengths where a NUL byte is part of the input.
struct MailBoxFields {
    std::string mail, alt, domain, workgroup;
};

// Each next_field call returns the position where the next one starts, so the four calls must run
// in this order. The buffers have 129 bytes for a limit of 128, leaving room for the terminator.
MailBoxFields fields_of(std::string_view content) {
    std::string_view line = mail_box_line(content);
    char mail[129], alt[129];
    DomainNames n;
    std::size_t pos = next_field(line, 0, mail, 128);
    pos = next_field(line, pos, alt, 128);
    pos = next_field(line, pos, n.domain, 9);
    next_field(line, pos, n.workgroup, 9);
    return {mail, alt, n.domain, n.workgroup};
}

TEST(MailBox, Fields) {
    struct Case {
        std::string content;
        MailBoxFields want;
    };
    // Longer than the 128 limit: the excess is dropped, and the next field still starts after the
    // bar.
    const std::string long_path(140, 'p');
    // A quote inside a quoted field ends it only before a bar, so "A"B|C" gives A"B|C. In the
    // 291-character cases, 250+1+37+1+1 puts D at 290 and W at 292, out of reach; with one y fewer
    // W is the 291st and is read.
    const Case cases[] = {
        {"C:\\MAIL|D:\\MAIL|DOMAIN|WORKGRUP\r\n", {"C:\\MAIL", "D:\\MAIL", "DOMAIN", "WORKGRUP"}},
        {"\"C:\\A|B\"|D:\\X|DOM|WG", {"C:\\A|B", "D:\\X", "DOM", "WG"}},
        {"C:\\MAIL|D:\\MAIL|DOM", {"C:\\MAIL", "D:\\MAIL", "DOM", ""}},
        {"A|B|TWELVECHARSX|WG", {"A", "B", "TWELVECHA", "WG"}},
        {"A|B|C|D|E|F", {"A", "B", "C", "D"}},
        {"\"A\"B|C\"|X|D|W", {"A\"B|C", "X", "D", "W"}},
        {"\"open|to|the|end", {"open|to|the|end", "", "", ""}},
        {"\"\"|\"\"|\"D\"|\"W\"", {"", "", "D", "W"}},
        {"A||D|W", {"A", "", "D", "W"}},
        {"A|B|D|W\rrest\n", {"A", "B", "D", "W"}},
        {"A|B|D|W\nsecond|line", {"A", "B", "D", "W"}},
        {"A|B|D\x1aW", {"A", "B", "D", ""}},
        {std::string("A|B|D\0W", 7), {"A", "B", "D", ""}},
        {long_path + "|B|D|W", {std::string(128, 'p'), "B", "D", "W"}},
        {"\"" + std::string(300, 'q') + "\"|B|D|W", {std::string(128, 'q'), "", "", ""}},
        // Only the first 291 characters are read.
        {std::string(250, 'x') + "|" + std::string(37, 'y') + "|D|W",
         {std::string(128, 'x'), std::string(37, 'y'), "D", ""}},
        {std::string(250, 'x') + "|" + std::string(36, 'y') + "|D|W",
         {std::string(128, 'x'), std::string(36, 'y'), "D", "W"}},
        {"", {"", "", "", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content.substr(0, 40));
        MailBoxFields got = fields_of(c.content);
        EXPECT_EQ(got.mail, c.want.mail);
        EXPECT_EQ(got.alt, c.want.alt);
        EXPECT_EQ(got.domain, c.want.domain);
        EXPECT_EQ(got.workgroup, c.want.workgroup);
    }
}

TEST(SetupText, DirPrefix) {
    struct Case {
        const char* in;
        const char* out;
        int result;
    };
    // The result is 0 only where a backslash was appended; "C" gains its colon and still gives -1.
    const Case cases[] = {{"C:", "C:", -1},
                          {"C", "C:", -1},
                          {"C:\\MAIL\\", "C:\\MAIL\\", -1},
                          {"", "", -1},
                          {"C:\\MAIL", "C:\\MAIL\\", 0},
                          {"/srv/x/", "/srv/x/", -1},
                          {"AB", "AB\\", 0}};
    for (const Case& c : cases) {
        std::string s = c.in;
        EXPECT_EQ(dir_prefix(s), c.result) << c.in;
        EXPECT_EQ(s, c.out) << c.in;
    }
}

TEST(SetupText, FieldsAndCase) {
    char buf[8];
    // The filler shows which bytes copy_field writes: five characters and a terminator, with the
    // last two x left alone.
    std::memset(buf, 'x', sizeof buf);
    copy_field(buf, "abcdefghij", 5);
    EXPECT_EQ(std::string(buf, 8), std::string("abcde\0xx", 8));
    // The copy stops at the NUL, and the old "cde" must be zeroed too.
    copy_field(buf, std::string_view("ab\0cd", 5), 5);
    EXPECT_EQ(std::string(buf, 6), std::string("ab\0\0\0\0", 6));
    char pad[8] = "ab";
    pad_field(pad, 5, '_');
    EXPECT_EQ(std::string(pad, 6), std::string("ab___\0", 6));
    char cut[8] = "abcdefg";
    pad_field(cut, 3, '_');
    EXPECT_EQ(std::string(cut), "abc");
    std::string line = "one\rtwo\nthree";
    cut_line_end(line);
    EXPECT_EQ(line, "one");
    line = "one\ntwo\r";
    cut_line_end(line);
    EXPECT_EQ(line, "one");
    // The brace follows z in ASCII, so it catches a range one too wide; the high byte must also
    // stay.
    std::string s = "smith_1 \xe4z{";
    upcase(s);
    EXPECT_EQ(s, "SMITH_1 \xe4Z{");
}

TEST(NewUsers, IdRefused) {
    for (const char* ok : {"ANNE", "A1", "SMITH_1", "$$", "COM5", "LPT4", "CONX", "NULL", "\xe4", "A-B", "A!"})
        EXPECT_FALSE(id_refused(ok)) << ok;
    for (const char* bad :
         {"A B", "^", ".", "CON", "PRN", "AUX", "NUL", "COM1", "COM4", "LPT1", "LPT3", "A\x1f", "\x7f"})
        EXPECT_TRUE(id_refused(bad)) << bad;
    // The explicit length keeps the NUL in the ID; a plain literal would end at "A".
    EXPECT_TRUE(id_refused(std::string_view("A\0", 2)));
}

TEST(Batch, EchoName) {
    // A percent sign is doubled because a batch file reads a single one as the start of a
    // variable.
    EXPECT_EQ(echo_name("A<B>C|D%E"), "ABCD%%E");
    EXPECT_EQ(echo_name("Anne Smith"), "Anne Smith");
    EXPECT_EQ(echo_name("\r\nx\x1a\x7f\t"), "x");
    EXPECT_EQ(echo_name("%%"), "%%%%");
    EXPECT_EQ(echo_name("M\x81ller"), "M\x81ller");
}

}   // namespace
