// The status box and the path file writer called directly, for the forms
// the install flow itself never uses.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "install/pathfile.h"
#include "install/screens.h"
#include "params/params.h"
#include "tests/common/testutil.h"

const param_ident program_ident = {1, 0, "", ""};

namespace {

template <typename F>
std::string captured(F&& f) {
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    f();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

const std::string kTop = "\xC9" + std::string(78, '\xCD') + "\xBB";
const std::string kBottom = "\xC8" + std::string(78, '\xCD') + "\xBC";

TEST(StatusBoxCalls, OpenWriteClose) {
    // Without a format and no box open: only the top edge.
    EXPECT_EQ(captured([] { status_box(nullptr); }), kTop);
    // That box holds no line yet, so it does not count as open: a text opens
    // another. An empty text gives one empty line.
    EXPECT_EQ(captured([] { status_box("%s", ""); }), kTop + "\xBA INSTALL.BAT:  " + std::string(63, ' ') + "\xBA");
    EXPECT_EQ(captured([] { status_box("next %d", 2); }), "\xBA       next 2" + std::string(65, ' ') + "\xBA");
    EXPECT_EQ(captured([] { status_box(nullptr); }), kBottom);
    // A new box starts with the title again.
    std::string text(61, 't');
    EXPECT_EQ(captured([&] { status_box("%s", text.c_str()); }), kTop + "\xBA INSTALL.BAT:  " + text + "  \xBA");
    EXPECT_EQ(captured([] { status_box(nullptr); }), kBottom);
}

struct Env {
    std::string name;
    Env(std::string n, const std::string& value) : name(std::move(n)) { setenv(name.c_str(), value.c_str(), 1); }
    ~Env() { unsetenv(name.c_str()); }
};

TEST(PathFileCalls, LoudReportsWhatIsMissing) {
    tt::TempDir dir;
    tt::make_dir(dir / "f");
    Env f("TOLVANE_DRIVE_F", dir / "f");
    std::string mail = "F:\\";
    int result = 0;
    EXPECT_EQ(captured([&] { result = write_path_file("F:", mail, true); }), "CANNOT set system path\n");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(mail, "F:\\TOLPATH.SYS");
    EXPECT_EQ(tt::read_file(dir / "f/TOLPATH.SYS"), "CANNOT set system path\r\nF:\\\r\n");

    // A drive that does not exist: neither line can be found, nor the file made.
    mail = "Q:\\";
    EXPECT_EQ(captured([&] { result = write_path_file("Q:", mail, true); }),
              "CANNOT set system path\nCANNOT set directory path\nCANNOT open path file\n");
    EXPECT_EQ(result, -1);
    mail = dir / "f/";   // a host directory takes the file though
    EXPECT_EQ(captured([&] { result = write_path_file("Q:", mail, false); }), "");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(tt::read_file(dir / "f/TOLPATH.SYS"), "CANNOT set system path\r\nCANNOT set directory path\r\n");
}

}   // namespace
