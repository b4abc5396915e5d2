// The network redirection list.
#include <gtest/gtest.h>

#include "dos/dos.h"
#include "tests/dos/layer_fixture.h"

namespace {

TEST(NetworkName, FromMountSources) {
    struct {
        const char* type;
        const char* source;
        const char* name;
    } cases[] = {
        {"cifs", "//server/share", "\\\\server\\share"},
        {"smb3", "//FS1/Mail/", "\\\\FS1\\Mail"},
        {"cifs", "//srv/share/sub", "\\\\srv\\share\\sub"},
        {"nfs", "nfshost:/export/tol", "\\\\nfshost\\export\\tol"},
        {"nfs4", "10.0.0.5:/", "\\\\10.0.0.5"},
        {"ext4", "/dev/sda1", ""},
        {"nfs", "garbage", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dos_network_name(c.type, c.source), c.name) << c.source;
}

class RedirectionTest : public LayerTest {
protected:
    // The path set by a test is not part of the fixture object, so it is reset here or the next
    // test would inherit it.
    void TearDown() override {
        dos_set_mountinfo_path("");
        LayerTest::TearDown();
    }
    // Asks for entries from index 0 until the first nonzero result; the bound of 25 ends the loop
    // even if none comes.
    std::vector<DosRedirection> list() {
        std::vector<DosRedirection> out;
        DosRedirection e;
        for (int i = 0; i < 25 && dos_get_redirection(i, e) == 0; ++i)
            out.push_back(e);
        return out;
    }
};

TEST_F(RedirectionTest, SettingsAndNetworkMountsInDriveOrder) {
    for (const char* d : {"f", "g", "h", "with space"})
        tt::make_dir(at(d));
    // The mount point is the fifth field; type and source follow the lone "-". Optional fields
    // such as shared:5 vary in number, so that dash has to be searched for. The \040 is an escaped
    // blank and must be decoded to match K's directory.
    std::string info = "22 1 0:20 / " + at("h") +
                       " rw - ext4 /dev/sda1 rw\n"
                       "23 1 0:21 / " +
                       at("f") +
                       " rw,relatime shared:5 - cifs //server/share rw\n"
                       "24 1 0:22 / " +
                       at("g") +
                       " rw - nfs4 nfshost:/export/dir rw\n"
                       "25 1 0:23 / " +
                       at("with\\040space") +
                       " rw - cifs //s2/sp rw\n"
                       "short line\n";
    tt::write_file(at("mountinfo"), info);
    dos_set_mountinfo_path(at("mountinfo"));
    map('F', at("f"));
    map('G', at("g"));
    map('H', at("h"));
    map('K', at("with space"));
    set("TOLVANE_NET_B", "\\\\SRV\\BSHARE");
    set("TOLVANE_NET_G", "\\\\SET\\WINS");   // the setting wins over the mount

    auto l = list();
    // B needs only its setting, without a mapping; H drops out because ext4 is local.
    ASSERT_EQ(l.size(), 4u);
    EXPECT_EQ(l[0].local, "B:");
    EXPECT_EQ(l[0].network, "\\\\SRV\\BSHARE");
    EXPECT_EQ(l[1].local, "F:");
    EXPECT_EQ(l[1].network, "\\\\server\\share");
    EXPECT_EQ(l[2].local, "G:");
    EXPECT_EQ(l[2].network, "\\\\SET\\WINS");
    EXPECT_EQ(l[3].local, "K:");
    EXPECT_EQ(l[3].network, "\\\\s2\\sp");
    EXPECT_EQ(l[0].user_value, 0u);
    DosRedirection e;
    EXPECT_EQ(dos_get_redirection(4, e), kDosErrNoMoreFiles);
    EXPECT_EQ(dos_get_redirection(-1, e), kDosErrNoMoreFiles);
}

TEST_F(RedirectionTest, EmptyWithoutSettingsOrNetworkMounts) {
    map('F', at(""));
    DosRedirection e;
    EXPECT_EQ(dos_get_redirection(0, e), kDosErrNoMoreFiles);
}

}   // namespace
