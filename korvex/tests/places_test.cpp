#include "korvex/places.hpp"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using korvex::places::MountInfo;
using korvex::places::Volumes;
using velk_testing::ok;

TEST(PlacesTest, MountTableLinesAreReadWithTheirEscapes) {
    const std::string table =
        "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw,errors=remount-ro\n"
        "40 22 0:50 / /media/ann/My\\040Disk rw,nosuid shared:50 master:2 - cifs //srv/Share rw,vers=3.1.1\n"
        "41 22 8:33 / /media/ann/STICK ro,nosuid - vfat /dev/sdc1 ro\n"
        "42 22 8:34 / /no/separator rw ext4 /dev/x rw\n"
        "43 22 8:35 / /too/short rw - ext4\n"
        "\n";
    EXPECT_EQ(korvex::places::parse_mountinfo(table),
              (std::vector<MountInfo>{{"/", "ext4", "/dev/sda1", false, false},
                                      {"/media/ann/My Disk", "cifs", "//srv/Share", false, false},
                                      {"/media/ann/STICK", "vfat", "/dev/sdc1", true, false}}));
}

TEST(PlacesTest, NetworkFileSystemsByTheirExactNames) {
    for (std::string_view type : {"nfs", "nfs4", "cifs", "smb3", "smbfs", "afpfs", "webdav", "davfs", "ftp"}) {
        EXPECT_TRUE(korvex::places::is_network_fs(type)) << type;
    }
    for (std::string_view type : {"SMBFS", "ext4", "fuse", "autofs", ""}) {
        EXPECT_FALSE(korvex::places::is_network_fs(type)) << type;
    }
}

// A volumes folder with mounted, unmounted and unwanted volumes, described
// by a mount table of our own.
class VolumesTest : public ::testing::Test {
protected:
    base::PrivateTempDir temp = ok(base::PrivateTempDir::create());
    fs::path root = fs::canonical(temp.path()) / "media" / "ann";
    fs::path table = temp.path() / "mountinfo";
    Volumes volumes{{root}, table};

    void SetUp() override {
        for (const char* name : {"Disk", "My Disk", "Stick", ".hidden", "Unmounted", "Backup"}) {
            fs::create_directories(root / name);
        }
        fs::create_directories(root / "Backup" / "Backups.backupdb");
        std::ofstream(table) << "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                             << mount("Disk", "rw", "ext4") << mount("My\\040Disk", "rw", "ext4")
                             << mount("Stick", "ro", "vfat") << mount(".hidden", "rw", "ext4")
                             << mount("Backup", "rw", "ext4");
    }
    std::string mount(const std::string& name, const std::string& options, const std::string& type) {
        return "50 22 8:9 / " + root.string() + "/" + name + " " + options + " - " + type + " /dev/sdz " + options +
               "\n";
    }
};

TEST_F(VolumesTest, OnlyThePersonsOwnMountedVolumesAreListed) {
    EXPECT_EQ(volumes.volumes(), (std::vector<fs::path>{root / "Disk", root / "My Disk"}));
    EXPECT_EQ(Volumes({temp.path() / "no-such-root"}, table).volumes(), std::vector<fs::path>{});
}

TEST_F(VolumesTest, AVolumeIsAwayWhenItsFolderIsMissingOrNotAMountPoint) {
    struct Case {
        fs::path path;
        std::optional<fs::path> volume;
        bool away;
    };
    const std::vector<Case> cases = {
        {root / "Disk" / "a" / "b.txt", root / "Disk", false},
        {root / "Unmounted" / "x", root / "Unmounted", true},
        {root / "Unplugged" / "x", root / "Unplugged", true},
        {root, std::nullopt, false},
        {temp.path() / "elsewhere", std::nullopt, false},
        {"/home/ann/Disk/x", std::nullopt, false},
    };
    const Volumes slashed({root.string() + "/"}, table);
    for (const auto& c : cases) {
        EXPECT_EQ(volumes.volume_of(c.path), c.volume) << c.path;
        EXPECT_EQ(slashed.volume_of(c.path), c.volume) << c.path;
        EXPECT_EQ(volumes.is_away(c.path), c.away) << c.path;
    }
}

TEST_F(VolumesTest, MountInfoNamesTheInnermostMountOfAnExistingPath) {
    fs::create_directories(root / "Disk" / "sub");
    EXPECT_EQ(volumes.mount_info(root / "Disk" / "sub").value().mounted_on, (root / "Disk").string());
    EXPECT_EQ(volumes.mount_info(root / "Unmounted").value().mounted_on, "/");
    EXPECT_EQ(volumes.mount_info(root / "Unplugged"), std::nullopt);
    EXPECT_EQ(Volumes({root}, temp.path() / "no-table").mount_info(root), std::nullopt);
}

}  // namespace
