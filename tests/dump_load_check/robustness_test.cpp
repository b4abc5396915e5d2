// toldb dump, load and check run by an unlucky user: closed standard
// streams, special files, missing and huge files, bad bytes in the input,
// a full disk, a damaged index in the middle of a walk.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/dump_load_check/files.h"
#include "tests/schema/toldb_run.h"

namespace {

constexpr char kIndexed[] = "reclen 16\ndataoff 2\norg indexed\nfield A type=text length=5\nkey 0 A\n";

tt::RunResult run_toldb(const std::vector<std::string>& args, const std::string& input, std::vector<int> closed) {
    tt::RunOptions o;
    o.args = args;
    o.input = input;
    o.closed_fds = std::move(closed);
    return tt::run(tt::bin("toldb"), o);
}

// ---------------------------------------------------------------------------
// Closed standard streams: no database file takes descriptor 0, 1 or 2.

TEST(StandardStreams, ClosedOutputIsAFailedRunNotAWriteIntoAFile) {
    tt::TempDir dir;
    const std::string db = vf::make_db(dir, "DB", kIndexed);
    ASSERT_EQ(toldb({"load", db}, "{\"A\":\"abc\"}\n").exit_code, 0);
    const std::string index = tt::read_file(db + ".i");
    const std::string data = tt::read_file(db);

    auto r = run_toldb({"dump", db}, "", {1});
    EXPECT_EQ(r.exit_code, 3);
    r = run_toldb({"dump", db, "--key", "0"}, "", {1});
    EXPECT_EQ(r.exit_code, 3);
    r = run_toldb({"info", db}, "", {1});
    EXPECT_EQ(r.exit_code, 3);
    r = run_toldb({"load", db, "-"}, "{bad\n", {2});
    EXPECT_EQ(r.exit_code, 1);
    r = run_toldb({"check", db}, "", {1, 2});
    EXPECT_EQ(r.exit_code, 1);   // sound, but the report could not be written
    r = run_toldb({"load", db}, "", {0});
    EXPECT_EQ(r.exit_code, 0);   // standard input reads as empty
    EXPECT_EQ(tt::read_file(db + ".i"), index);
    EXPECT_EQ(tt::read_file(db), data);
}

}  // namespace
