// toldb create against unlucky names and files: all or nothing, schemas
// from pipes, names that are no database.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>

#include <string>
#include <vector>

#include "tests/common/testutil.h"
#include "tests/schema/toldb_run.h"

namespace {

constexpr char kIndexed[] = "reclen 16\norg indexed\nfield A type=text length=5\nkey 0 A\n";

TEST(Create, ReplacesAllOrNothing) {
    tt::TempDir dir;
    const std::string db = dir / "DB";
    ASSERT_EQ(toldb({"create", db, "-"}, "reclen 8\n").exit_code, 0);
    tt::write_file(db, "old data");
    const std::string old_dict = tt::read_file(db + ".d");

    // The index, or the dictionary after it, cannot be written (file size
    // limit): nothing is replaced, no temporary file stays, and the message
    // says why.
    std::string wide = kIndexed;
    for (int i = 0; i < 40; ++i)
        wide += "field F" + std::to_string(i) + " type=text length=1 offset=0\n";   // a dictionary of 1,400 bytes
    const struct {
        std::string schema;
        long limit;
        const char* file;
    } cases[] = {{kIndexed, 100, ".i"}, {kIndexed, 1000, ".i"}, {wide, 1024, ".d"}, {wide, 1300, ".d"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " cut at " + std::to_string(c.limit));
        tt::RunOptions o;
        o.args = {"create", "-f", db, "-"};
        o.input = c.schema;
        o.fsize_limit = c.limit;
        auto r = tt::run(tt::bin("toldb"), o);
        EXPECT_EQ(r.exit_code, 3);
        EXPECT_EQ(r.err, "toldb: cannot write " + db + c.file + ": File too large\n");
        EXPECT_EQ(tt::read_file(db), "old data");
        EXPECT_EQ(tt::read_file(db + ".d"), old_dict);
        EXPECT_EQ(tt::names_in(dir.path), (std::vector<std::string>{"DB", "DB.d"}));
    }

    auto r = toldb({"create", "-f", db, "-"}, kIndexed);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(tt::read_file(db), "");
    EXPECT_EQ(tt::read_file(db + ".i"), std::string(1024, '\0'));
    EXPECT_EQ(tt::names_in(dir.path), (std::vector<std::string>{"DB", "DB.d", "DB.i"}));
}

TEST(Create, NamesThatAreNoDatabase) {
    tt::TempDir dir;
    tt::make_dir(dir / "sub");
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string err;
    } cases[] = {
        {{"create", "-f", "/", "-"}, 2, "toldb: '/' is no database name\n"},
        {{"create", "-f", dir / "sub/", "-"}, 2, "toldb: '" + (dir / "sub/") + "' is no database name\n"},
        {{"create", "-f", "F:\\DATA\\", "-"}, 2, "toldb: 'F:\\DATA\\' is no database name\n"},
        {{"create", "-", "-"}, 2, "toldb: '-' is no database name\n"},
        {{"create", "-f", "-", "-"}, 2, "toldb: '-' is no database name\n"},
        {{"info", "-"}, 2, "toldb: '-' is no database name\n"},
        {{"create", "-f", dir / "sub", "-"}, 3, "toldb: " + (dir / "sub") + " is a directory\n"},
        // The same names for the subcommands that read a database.
        {{"dump", "/"}, 2, "toldb: '/' is no database name\n"},
        {{"dump", dir / "sub/", "--key", "0"}, 2, "toldb: '" + (dir / "sub/") + "' is no database name\n"},
        {{"load", "F:\\DATA\\"}, 2, "toldb: 'F:\\DATA\\' is no database name\n"},
        {{"load", "C:", "-"}, 2, "toldb: 'C:' is no database name\n"},
        {{"check", dir / "sub/"}, 2, "toldb: '" + (dir / "sub/") + "' is no database name\n"},
        {{"check", "--wait", "1", "A:"}, 2, "toldb: 'A:' is no database name\n"},
        {{"reindex", dir / "sub/"}, 2, "toldb: '" + (dir / "sub/") + "' is no database name\n"},
    };
    for (const Case& c : cases) {
        auto r = toldb(c.args, "reclen 8\n");
        EXPECT_EQ(r.exit_code, c.code) << c.args[0] << " " << c.args[1];
        EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(tt::names_in(dir.path), std::vector<std::string>{"sub"});
    EXPECT_TRUE(tt::names_in(dir / "sub").empty());

    // A directory where one of the files belongs stops create before any
    // file is replaced.
    tt::make_dir(dir / "X.i");
    auto r = toldb({"create", "-f", dir / "X", "-"}, kIndexed);
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.err, "toldb: cannot create " + (dir / "X.i") + ": not a regular file\n");
    EXPECT_FALSE(tt::exists(dir / "X"));
    EXPECT_FALSE(tt::exists(dir / "X.d"));
}

TEST(Create, SchemaFromAPipeByName) {
    tt::TempDir dir;
    const std::string fifo = dir / "schema.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The shell's <(...) names a pipe: here a FIFO fed by a writer.
    pid_t pid = ::fork();
    if (pid == 0) {
        FILE* f = std::fopen(fifo.c_str(), "w");
        std::fputs(kIndexed, f);
        std::fclose(f);
        _exit(0);
    }
    auto r = toldb({"create", dir / "DB", fifo});
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(tt::exists(dir / "DB.i"));
}

// A schema that never ends (a device) is read no further than any schema
// could be, and no file is made.
TEST(Create, EndlessSchemaStops) {
    tt::TempDir dir;
    auto r = toldb({"create", dir / "DB", "/dev/zero"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "toldb: /dev/zero: longer than any schema (64 MiB at most)\n");
    EXPECT_LT(r.max_rss_kb, 400 * 1024);
    EXPECT_FALSE(tt::exists(dir / "DB"));
    EXPECT_FALSE(tt::exists(dir / "DB.d"));
}

}   // namespace
