// The file-kind rules: what each rule lets through, by name and on a
// handle, for every kind of file a directory can hold in a file's place.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "dos/dos.h"
#include "tests/common/testutil.h"

namespace {

using V = DosFileVerdict;

// One name of each kind, made fresh per test.
class FileKinds : public ::testing::Test {
protected:
    void SetUp() override {
        tt::write_file(t_ / "regular", "bytes");
        tt::write_file(t_ / "linked", "bytes");
        ASSERT_EQ(::link((t_ / "linked").c_str(), (t_ / "second").c_str()), 0);
        ASSERT_EQ(::symlink((t_ / "regular").c_str(), (t_ / "symlink").c_str()), 0);
        ASSERT_EQ(::mkfifo((t_ / "fifo").c_str(), 0666), 0);
        tt::make_dir(t_ / "dir");
    }
    std::string at(const char* name) const { return name[0] == '/' ? std::string(name) : t_ / name; }
    tt::TempDir t_;
};

struct Rule {
    const char* name;
    DosFileRule rule;
};
constexpr Rule kRules[] = {
    {"regular file", kDosRegularFile}, {"own file", kDosOwnFile},           {"not a directory", kDosNotDirectory},
    {"written part", kDosWrittenPart}, {"replaced name", kDosReplacedName}, {"any file", kDosAnyFile},
    {"any name", kDosAnyName},
};

// Names, then the verdict of each rule above in its order.
struct Case {
    const char* name;
    V by_name[7];
    V on_handle[7];   // opened for reading with the rule
};
constexpr Case kCases[] = {
    // name            regular          own                 not dir        written part     replaced         any file       any name
    {"regular",
     {V::kOk, V::kOk, V::kOk, V::kOk, V::kOk, V::kOk, V::kOk},
     {V::kOk, V::kOk, V::kOk, V::kOk, V::kOk, V::kOk, V::kOk}},
    // A link to a regular file is that file, but for the kit's own files
    // and where the name itself is looked at.
    {"symlink",
     {V::kOk, V::kSymlink, V::kOk, V::kOk, V::kOk, V::kOk, V::kSymlink},
     {V::kOk, V::kSymlink, V::kOk, V::kOk, V::kOk, V::kOk, V::kSymlink}},
    {"second",
     {V::kOk, V::kSecondName, V::kOk, V::kOk, V::kOk, V::kOk, V::kOk},
     {V::kOk, V::kSecondName, V::kOk, V::kOk, V::kOk, V::kOk, V::kOk}},
    {"fifo",
     {V::kFifo, V::kFifo, V::kOk, V::kFifo, V::kFifo, V::kOk, V::kOk},
     {V::kFifo, V::kFifo, V::kOk, V::kFifo, V::kFifo, V::kOk, V::kOk}},
    {"dir",
     {V::kDirectory, V::kDirectory, V::kDirectory, V::kDirectory, V::kDirectory, V::kOk, V::kOk},
     {V::kDirectory, V::kDirectory, V::kDirectory, V::kDirectory, V::kDirectory, V::kOk, V::kOk}},
    {"missing",
     {V::kMissing, V::kMissing, V::kMissing, V::kMissing, V::kMissing, V::kMissing, V::kMissing},
     {V::kNotOpened, V::kNotOpened, V::kNotOpened, V::kNotOpened, V::kNotOpened, V::kNotOpened, V::kNotOpened}},
    {"/dev/null",
     {V::kDevice, V::kDevice, V::kOk, V::kOk, V::kDevice, V::kOk, V::kOk},
     {V::kDevice, V::kDevice, V::kOk, V::kOk, V::kDevice, V::kOk, V::kOk}},
};

TEST_F(FileKinds, EachRuleGivesItsVerdictForEachKind) {
    for (const Case& c : kCases) {
        for (std::size_t r = 0; r < std::size(kRules); ++r) {
            SCOPED_TRACE(std::string(c.name) + ", rule " + kRules[r].name);
            EXPECT_EQ(dos_name_check(at(c.name), kRules[r].rule), c.by_name[r]);
            DosFileFacts facts;
            int fd = dos_open_file(at(c.name), O_RDONLY, 0, kRules[r].rule, &facts);
            EXPECT_EQ(facts.verdict, c.on_handle[r]);
            EXPECT_EQ(fd >= 0, c.on_handle[r] == V::kOk);
            if (fd >= 0)
                dos_close(fd);
        }
    }
}

// A refusal gives the errno its verdict stands for, and leaves no handle.
TEST_F(FileKinds, ARefusedOpenSetsItsErrnoAndKeepsNoHandle) {
    struct {
        const char* name;
        DosFileRule rule;
        int err;
    } cases[] = {
        {"dir", kDosRegularFile, EISDIR}, {"fifo", kDosRegularFile, EINVAL}, {"/dev/null", kDosRegularFile, EINVAL},
        {"symlink", kDosOwnFile, EACCES}, {"second", kDosOwnFile, EACCES},   {"missing", kDosRegularFile, ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int next = ::dup(0);   // the lowest free descriptor now
        ::close(next);
        errno = 0;
        EXPECT_EQ(dos_open_file(at(c.name), O_RDONLY, 0, c.rule, nullptr), -1);
        EXPECT_EQ(errno, c.err);
        const int after = ::dup(0);
        EXPECT_EQ(after, next) << "the refused handle stayed open";
        ::close(after);
    }
}

// The facts are the file's, through a link too: two names of one file
// tell they are one, and the size is the file's.
TEST_F(FileKinds, FactsNameTheFileBehindTheName) {
    DosFileFacts a, b, c;
    ASSERT_EQ(dos_name_check(at("linked"), kDosAnyFile, &a), V::kOk);
    ASSERT_EQ(dos_name_check(at("second"), kDosAnyFile, &b), V::kOk);
    ASSERT_EQ(dos_name_check(at("symlink"), kDosAnyFile, &c), V::kOk);
    EXPECT_TRUE(a.same_file(b));
    EXPECT_FALSE(a.same_file(c));
    EXPECT_EQ(c.size, 5);
    int fd = dos_open_file(at("symlink"), O_RDONLY, 0, kDosRegularFile, &b);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(b.same_file(c));
    // On the handle it was opened by, the own-file rule looks at the name.
    EXPECT_EQ(dos_file_check(fd, at("symlink"), kDosOwnFile), V::kSymlink);
    EXPECT_EQ(dos_file_check(fd, at("regular"), kDosOwnFile), V::kOk);
    dos_close(fd);
}

// A drive that does not exist is told apart from a missing file.
TEST_F(FileKinds, ANameOnNoDriveIsNoDrive) {
    ::unsetenv("TOLVANE_DRIVE_Q");
    EXPECT_EQ(dos_name_check("Q:\\FILE", kDosRegularFile), V::kNoDrive);
    DosFileFacts facts;
    errno = 0;
    EXPECT_EQ(dos_open_file("Q:\\FILE", O_RDONLY, 0, kDosRegularFile, &facts), -1);
    EXPECT_EQ(facts.verdict, V::kNoDrive);
    EXPECT_EQ(errno, ENOENT);
}

}   // namespace
