// Drive mapping, current drive and directory, and name resolution.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "dos/dos.h"
#include "tests/dos/layer_fixture.h"

namespace {

class PathTest : public LayerTest {
protected:
    void SetUp() override {
        LayerTest::SetUp();
        tt::make_dir(at("a/Dir1"));
        tt::write_file(at("a/Dir1/File.TXT"), "x");
        tt::make_dir(at("a/CASE"));
        tt::make_dir(at("a/case"));
        tt::make_dir(at("a/Case"));
        tt::make_dir(at("f/apps"));
        tt::make_dir(at("elsewhere"));
        map('A', at("a"));
        map('F', at("f"));
    }
};

struct Resolution {
    const char* cwd;    // relative to the root; nullptr = "elsewhere"
    const char* dos;    // DOS name
    const char* host;   // expected host path relative to the root; nullptr = not resolvable
};

constexpr Resolution kResolutions[] = {
    {nullptr, "A:\\DIR1\\FILE.TXT", "a/Dir1/File.TXT"},
    {nullptr, "a:/dir1/file.txt", "a/Dir1/File.TXT"},
    {nullptr, "A:\\Dir1/File.TXT", "a/Dir1/File.TXT"},
    {nullptr, "A:FILE.TXT", "a/FILE.TXT"},         // current directory of A is its root
    {"a/Dir1", "A:FILE.TXT", "a/Dir1/File.TXT"},   // working directory under A
    {"a/Dir1", "a:file.txt", "a/Dir1/File.TXT"},
    {"a/Dir1", "A:\\FILE.TXT", "a/FILE.TXT"},   // rooted: not the current directory
    {nullptr, "A:\\NEW\\X.Y", "a/NEW/X.Y"},     // missing names keep their spelling
    {nullptr, "A:\\dir1\\New.Txt", "a/Dir1/New.Txt"},
    {nullptr, "A:\\..\\..\\f", "a/f"},   // ".." stops at the drive's root
    {nullptr, "A:\\DIR1\\..\\dir1\\.\\file.txt", "a/Dir1/File.TXT"},
    {nullptr, "A:\\case", "a/case"},   // the exact name wins
    {nullptr, "A:\\cAsE", "a/CASE"},   // else the first variant in byte order
    {nullptr, "F:\\APPS", "f/apps"},
    {nullptr, "A:", "a"},
    {nullptr, "A:\\", "a"},
    {nullptr, "Q:\\X", nullptr},   // unmapped drive
    {nullptr, "q:x", nullptr},
};

TEST_F(PathTest, ResolvesDosNames) {
    for (const auto& c : kResolutions) {
        cd(at(c.cwd ? c.cwd : "elsewhere"));
        std::string host;
        bool ok = dos_host_path(c.dos, host);
        if (c.host == nullptr) {
            EXPECT_FALSE(ok) << c.dos;
            EXPECT_EQ(host, "") << c.dos;
        } else {
            EXPECT_TRUE(ok) << c.dos;
            EXPECT_EQ(host, at(c.host)) << c.dos << " from " << (c.cwd ? c.cwd : "elsewhere");
        }
    }
}

TEST_F(PathTest, PlainHostPathsAndUnmappedC) {
    cd(at("a"));
    std::string host;
    ASSERT_TRUE(dos_host_path("dir1\\file.txt", host));
    EXPECT_EQ(host, "Dir1/File.TXT");
    ASSERT_TRUE(dos_host_path(at("a/DIR1/FILE.TXT"), host));
    EXPECT_EQ(host, at("a/Dir1/File.TXT"));
    // Unmapped C is the host root, its current directory the working one.
    ASSERT_TRUE(dos_host_path("C:\\" + at("a/dir1").substr(1), host));
    EXPECT_EQ(host, at("a/Dir1"));
    cd(at("elsewhere"));
    ASSERT_TRUE(dos_host_path("C:NOTE", host));
    EXPECT_EQ(host, at("elsewhere/NOTE"));
}

TEST_F(PathTest, CurrentDriveIsTheDeepestMappingHoldingTheWorkingDirectory) {
    std::string dir;
    cd(at("elsewhere"));
    EXPECT_EQ(dos_get_current_drive(), 2);   // C
    ASSERT_EQ(dos_get_current_dir(0, dir), 0);
    std::string expect = at("elsewhere").substr(1);
    for (char& ch : expect)
        if (ch == '/')
            ch = '\\';
    EXPECT_EQ(dir, expect);

    cd(at("a/Dir1"));
    EXPECT_EQ(dos_get_current_drive(), 0);   // A
    ASSERT_EQ(dos_get_current_dir(0, dir), 0);
    EXPECT_EQ(dir, "Dir1");
    ASSERT_EQ(dos_get_current_dir(6, dir), 0);   // F: its root
    EXPECT_EQ(dir, "");

    map('B', at("a/Dir1"));
    EXPECT_EQ(dos_get_current_drive(), 1);   // B lies deeper than A
    ASSERT_EQ(dos_get_current_dir(1, dir), 0);
    EXPECT_EQ(dir, "Dir1");
    ASSERT_EQ(dos_get_current_dir(2, dir), 0);
    EXPECT_EQ(dir, "");

    EXPECT_EQ(dos_get_current_dir(17, dir), kDosErrInvalidDrive);   // Q
}

TEST_F(PathTest, NumberOfDrivesIsTheHighestMappedLetterButAtLeastE) {
    EXPECT_EQ(dos_select_disk(dos_get_current_drive()), 6);   // A and F mapped
    ::unsetenv("TOLVANE_DRIVE_F");
    EXPECT_EQ(dos_select_disk(0), 5);
    map('M', at("elsewhere"));
    EXPECT_EQ(dos_select_disk(0), 13);
}

TEST_F(PathTest, FileAttributes) {
    unsigned attr = 99;
    EXPECT_EQ(dos_get_attributes("A:\\DIR1", attr), 0);
    EXPECT_EQ(attr, kDosAttrDirectory);
    EXPECT_EQ(dos_get_attributes("a:\\dir1\\file.txt", attr), 0);
    EXPECT_EQ(attr, kDosAttrArchive);
    EXPECT_EQ(dos_get_attributes("A:\\NONE", attr), kDosErrFileNotFound);
    EXPECT_EQ(attr, 0u);
    EXPECT_EQ(dos_get_attributes("Q:\\DIR1", attr), kDosErrFileNotFound);
}

TEST_F(PathTest, FilesAreCreatedUnderTheNameAsWritten) {
    int fd = dos_open("A:\\DIR1\\NewFile.Dat", O_RDWR | O_CREAT, 0666);
    ASSERT_GE(fd, 0);
    dos_close(fd);
    EXPECT_TRUE(tt::exists(at("a/Dir1/NewFile.Dat")));
    EXPECT_EQ(dos_mkdir("A:\\Sub"), 0);
    EXPECT_TRUE(tt::exists(at("a/Sub")));
    errno = 0;
    EXPECT_EQ(dos_open("Q:\\X", O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(dos_open("A:\\DIR1", O_RDONLY), -1);   // a directory is not a file
    EXPECT_EQ(errno, EISDIR);
    EXPECT_EQ(dos_error_from_errno(errno), kDosErrAccessDenied);
    EXPECT_FALSE(dos_topen("A:\\DIR1", "r"));
}

}   // namespace
