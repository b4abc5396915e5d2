// toldb backup and restore end to end on the sample installation: a
// restore gives back the databases as they were at the backup, a directory
// without a lock file needs --unlocked, a damaged database or a DEST in the
// way refuses the backup, and a write error leaves nothing behind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/tolstart/installation.h"

namespace {

const std::vector<std::string> kFiles = {"HARBOR", "HARBOR.d", "HARBOR.i", "TOLNPATH", "TOLNPATH.d", "TOLNPATH.i"};

TEST(ToldbBackup, RestoreGivesBackTheMoment) {
    Installation in;
    const std::string bk = in.tmp / "bk";
    tt::RunResult b = toldb({"backup", in.mail, bk});
    ASSERT_EQ(b.exit_code, 0) << b.err;
    EXPECT_NE(b.out.find("2 databases, 7 files"), std::string::npos) << b.out;
    const std::string manifest = tt::read_file(bk + "/MANIFEST");
    EXPECT_EQ(manifest.rfind("toldb backup 1\ntime ", 0), 0u) << manifest;
    for (const std::string& f : kFiles)
        EXPECT_NE(manifest.find(" " + f + "\n"), std::string::npos) << f;
    const std::vector<std::string> before = in.dump("HARBOR");
    // A user added after the backup is gone after the restore.
    tt::RunResult added = in.run("NEWBIE\nNew User\n\n");
    ASSERT_EQ(added.exit_code, 0) << added.out;
    ASSERT_NE(in.dump("HARBOR"), before);
    tt::RunResult r = toldb({"restore", bk, in.mail});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(in.dump("HARBOR"), before);
    for (const std::string& f : kFiles)
        EXPECT_EQ(tt::read_file(in.mail + "/" + f), tt::read_file(bk + "/" + f)) << f;
    in.expect_closed_and_sound();
    // Into a new directory: the backup's lock file comes along.
    const std::string fresh = in.tmp / "fresh";
    ASSERT_EQ(toldb({"restore", bk, fresh}).exit_code, 0);
    EXPECT_EQ(tt::read_file(fresh + "/TOLVANE.LOK"), tt::read_file(bk + "/TOLVANE.LOK"));
    EXPECT_EQ(toldb({"check", fresh + "/TOLNPATH"}).exit_code, 0);
}

TEST(ToldbBackup, ADamagedBackupIsNotRestored) {
    Installation in;
    const std::string bk = in.tmp / "bk";
    ASSERT_EQ(toldb({"backup", in.mail, bk}).exit_code, 0);
    std::string data = tt::read_file(bk + "/HARBOR");
    data[data.size() - 1] ^= 1;
    tt::write_file(bk + "/HARBOR", data);
    const std::string before = tt::read_file(in.mail + "/HARBOR");
    tt::RunResult r = toldb({"restore", bk, in.mail});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("does not match the manifest (SHA-256 differs)"), std::string::npos) << r.err;
    EXPECT_EQ(tt::read_file(in.mail + "/HARBOR"), before);
}

TEST(ToldbBackup, WithoutALockFileOnlyUnlocked) {
    Installation in;
    tt::RunOptions rm;
    rm.args = {in.mail + "/TOLVANE.LOK"};
    tt::run("/bin/rm", rm);
    const std::string bk = in.tmp / "bk";
    tt::RunResult r = toldb({"backup", in.mail, bk});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("cannot be consistent; --unlocked copies all the same"), std::string::npos) << r.err;
    EXPECT_FALSE(tt::exists(bk));
    r = toldb({"backup", "--unlocked", in.mail, bk});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Every database of the directory, and no lock file made up for them.
    EXPECT_NE(r.out.find("2 databases, 6 files"), std::string::npos) << r.out;
    EXPECT_FALSE(tt::exists(bk + "/TOLVANE.LOK"));
    // Restoring over files that nothing guards needs --unlocked as well.
    EXPECT_EQ(toldb({"restore", bk, in.mail}).exit_code, 2);
    EXPECT_EQ(toldb({"restore", "--unlocked", bk, in.mail}).exit_code, 0);
}

TEST(ToldbBackup, RefusedAndNothingLeft) {
    struct Case {
        const char* what;
        std::vector<std::string> extra;   // arguments after DIR DEST
        int code;
        const char* says;
    };
    const Case cases[] = {
        {"a damaged database", {}, 1, "HARBOR is not sound, so no backup is made"},
        {"a database the lock file does not list", {"OTHER"}, 2, "OTHER is not listed in"},
        {"a name that is no database of DIR", {"../x"}, 2, "is not a database name of DIR"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Installation in;
        if (c.code == 1) {
            std::string index = tt::read_file(in.mail + "/HARBOR.i");
            index[1024 + 10] ^= 0x55;   // the first key's root
            tt::write_file(in.mail + "/HARBOR.i", index);
        }
        for (const char* ext : {"", ".d", ".i"})
            tt::write_file(in.mail + "/OTHER" + ext, tt::read_file(in.mail + "/HARBOR" + ext));
        std::vector<std::string> args = {"backup", in.mail, in.tmp / "bk"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        tt::RunResult r = toldb(args);
        EXPECT_EQ(r.exit_code, c.code) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_FALSE(tt::exists(in.tmp / "bk"));
    }
}

TEST(ToldbBackup, ADestInTheWay) {
    Installation in;
    const std::string dest = in.tmp / "dest";
    tt::make_dir(dest);
    tt::write_file(dest + "/keep", "x");
    tt::RunResult r = toldb({"backup", in.mail, dest});
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_NE(r.err.find("is not empty (1 names)"), std::string::npos) << r.err;
    EXPECT_EQ(tt::names_in(dest), std::vector<std::string>{"keep"});
    tt::write_file(in.tmp / "file", "x");
    EXPECT_EQ(toldb({"backup", in.mail, in.tmp / "file"}).exit_code, 3);
    // An empty directory is taken, and stays when the backup fails.
    tt::RunResult empty = toldb({"backup", in.mail, dest + "/new"});
    EXPECT_EQ(empty.exit_code, 0) << empty.err;
}

TEST(ToldbBackup, AWriteErrorRemovesWhatItMade) {
    Installation in;
    const std::string dest = in.tmp / "dest";
    tt::make_dir(dest);
    tt::RunOptions o;
    o.args = {"backup", in.mail, dest};
    o.fsize_limit = 2000;   // the index copy runs into it
    tt::RunResult r = tt::run(tt::bin("toldb"), o);
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_NE(r.err.find("cannot write " + dest + "/HARBOR.i: File too large; the backup is removed"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(tt::names_in(dest).empty());
    // The write bytes were given back.
    EXPECT_EQ(in.lock_status().find("write locked"), std::string::npos);
}

}   // namespace
