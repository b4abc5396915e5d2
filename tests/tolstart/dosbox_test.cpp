// TOLSTDRV.BAT run by a real DOS command interpreter: DOSBox, headless,
// with the system portion of a sample installation mounted as drive C.
// Skipped (and said so) where DOSBox is not installed.
#include <gtest/gtest.h>

#include <algorithm>
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tests/tolstart/installation.h"

namespace {

// Tries the PATH directories in order and returns the first path that access() reports as
// executable, or "" when there is none, which the test takes as the sign to skip.
std::string find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        // An empty element, as in "/bin::/usr/bin", stands for the current directory, so it gives
        // "./dosbox".
        std::string p = (dir.empty() ? "." : dir) + "/" + name;
        if (::access(p.c_str(), X_OK) == 0)
            return p;
    }
    return "";
}

TEST(TolstartDosbox, DriverBatchCreatesTheUsersDirectories) {
    std::string dosbox = find_program("dosbox");
    if (dosbox.empty())
        GTEST_SKIP() << "DOSBox is not installed (Debian package dosbox): TOLSTDRV.BAT not run";

    Installation in;
    // Bob's name carries % < and >, which a DOS command interpreter treats specially, so it would
    // upset the batch if it got into a command unguarded. Carl's name is left empty, and the last
    // empty line ends the input.
    tt::RunResult r = in.run("anne\nAnne Smith\nbob\nBob 100% <Jones>\ncarl\n\n\n");
    ASSERT_EQ(r.exit_code, 0) << r.out;

    const std::string conf = in.tmp / "dosbox.conf";
    // The batch runs under command /c so that control comes back to the autoexec lines and exit is
    // reached; started directly, it would not return to them.
    tt::write_file(conf,
                   "[sdl]\nfullscreen=false\n"
                   "[mixer]\nnosound=true\n"
                   "[speaker]\npcspeaker=false\n"
                   "[cpu]\ncycles=max\n"
                   "[autoexec]\n"
                   "mount c \"" +
                       in.system +
                       "\"\n"
                       "c:\n"
                       "command /c TOLSTDRV.BAT C D E\n"
                       "exit\n");
    tt::RunOptions o;
    o.args = {"-conf", conf, "-exit"};
    // SDL's dummy drivers need no display or sound card, and a HOME in the temporary directory
    // keeps the user's own DOSBox settings out.
    o.env = {{"SDL_VIDEODRIVER", "dummy"}, {"SDL_AUDIODRIVER", "dummy"}, {"HOME", in.tmp.path}};
    o.no_stdin = true;
    o.timeout_sec = 60;
    tt::RunResult box = tt::run(dosbox, o);
    ASSERT_FALSE(box.timed_out);
    ASSERT_EQ(box.exit_code, 0) << box.out << box.err;

    const std::vector<std::string> live = tt::names_in(in.system + "/live");
    // Pinned by name first: the comparisons below use this list, and with an empty one they would
    // prove nothing.
    ASSERT_EQ(live, (std::vector<std::string>{"USER.CFG", "WELCOME.TXT"}));
    EXPECT_EQ(tt::names_in(in.system + "/TOLDATA"),
              (std::vector<std::string>{"ADMIN", "ANNE", "BOB", "CARL", "MARY", "PETER", "TOLMAIL"}));
    for (const char* id : {"ANNE", "BOB", "CARL"}) {
        SCOPED_TRACE(id);
        const std::string dir = in.system + "/TOLDATA/" + id;
        EXPECT_EQ(tt::names_in(dir), live);
        for (const std::string& f : live)
            EXPECT_EQ(tt::read_file(dir + "/" + f), tt::read_file(in.system + "/live/" + f));
    }
    // install3 was started from the root of drive C with the batch's
    // arguments and G.
    EXPECT_EQ(tt::read_file(in.system + "/INSTALL3.ARG"), "C D E G\r\n");
}

}   // namespace
