// Words and paths for a POSIX shell: each word, run through sh as the
// argument of printf, comes back byte for byte; a plain word stays as it is.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "dos/dos.h"
#include "tests/common/testutil.h"

namespace {

std::string read_back_by_sh(const std::string& word) {
    tt::RunOptions o;
    o.args = {"-c", "printf '%s' " + word};
    o.no_stdin = true;
    tt::RunResult r = tt::run("/bin/sh", o);
    EXPECT_EQ(r.exit_code, 0) << word << "\n" << r.err;
    return r.out;
}

TEST(DosShellWord, ReadBackByTheShell) {
    struct Case {
        const char* text;
        const char* word;   // nullptr: whatever quoting, but not the text itself
    };
    const Case cases[] = {
        {"/srv/tolvane/TOLDATA/TOLMAIL/HARBOR", "/srv/tolvane/TOLDATA/TOLMAIL/HARBOR"},
        {"/a-b_c.d,e:f@g%h+i", "/a-b_c.d,e:f@g%h+i"},
        {"", "''"},
        {"/in st/HARBOR", "'/in st/HARBOR'"},
        {"/it's", "'/it'\\''s'"},
        {"''", "''\\'''\\'''"},
        {"/$HOME/`x`/$(y)", "'/$HOME/`x`/$(y)'"},
        {"~/a", "'~/a'"},
        {"a=b", "'a=b'"},
        {"/x;y&z|w<v>u(t)*?[s]{r}!#\"\\", nullptr},
        {"/tab\there\nnewline", nullptr},
        {"/caf\xc3\xa9", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string word = dos_shell_word(c.text);
        if (c.word != nullptr) {
            EXPECT_EQ(word, c.word);
        } else {
            EXPECT_NE(word, c.text);
        }
        EXPECT_EQ(read_back_by_sh(word), c.text);
    }
}

// A DOS path becomes the absolute host path of its drive's mapping; a drive
// without one, or a host path holding a backslash (a separator to the kit's
// programs), has no word.
TEST(DosShellWord, PathOfADrive) {
    tt::TempDir d;
    tt::make_dir(d / "in st");
    ASSERT_EQ(::setenv("TOLVANE_DRIVE_F", (d / "in st").c_str(), 1), 0);
    ::unsetenv("TOLVANE_DRIVE_G");
    std::string word;
    EXPECT_TRUE(dos_shell_path("F:\\TOLDATA\\HARBOR", word));
    EXPECT_EQ(word, "'" + d.path + "/in st/TOLDATA/HARBOR'");
    EXPECT_FALSE(dos_shell_path("G:\\TOLDATA\\HARBOR", word));
    EXPECT_EQ(word, "");
    tt::make_dir(d / "back\\slash");
    ASSERT_EQ(::setenv("TOLVANE_DRIVE_F", (d / "back\\slash").c_str(), 1), 0);
    EXPECT_FALSE(dos_shell_path("F:\\HARBOR", word));
    ::unsetenv("TOLVANE_DRIVE_F");
}

}   // namespace
