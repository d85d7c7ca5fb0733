/*
 * Checks how entries of the mount table become addresses of network shares. The first test hands
 * single entries straight to address_of_mount; the second writes a small mount table to a
 * temporary file and lets mounted_addresses read it through Volumes. Both expect the same
 * translation, with user and password gone from the result.
 */
#include "korvex/scanner/shares.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/fs.hpp"

namespace {

using korvex::scanner::shares::address_of_mount;
using korvex::places::MountInfo;

TEST(SharesTest, AMountsAddressFollowsItsFileSystemAndNeverShowsTheUser) {
    struct Case {
        std::string type;
        std::string source;
        std::optional<std::string> address;
    };
    // No address means the mount is not reported as a share. That covers a source lacking the form
    // its type needs (cifs without the leading slashes, nfs without a colon, davfs without a
    // scheme) as well as types that are not translated, such as ftp, even with a full address.
    const std::vector<Case> cases = {
        {"cifs", "//ann:secret@srv/Share", "smb://srv/Share"},
        {"smb3", "//srv/Share/sub", "smb://srv/Share/sub"},
        {"cifs", "srv/Share", std::nullopt},
        {"nfs4", "nas:/export/home", "nfs://nas/export/home"},
        {"nfs", "nas", std::nullopt},
        {"afpfs", "//mac/Vol", "afp://mac/Vol"},
        {"davfs", "https://ann@dav.example/files", "https://dav.example/files"},
        {"davfs", "dav.example/files", std::nullopt},
        {"ftp", "ftp://srv", std::nullopt},
        {"ext4", "/dev/sda1", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(address_of_mount(MountInfo{"/media/ann/x", c.type, c.source}), c.address) << c.type << c.source;
    }
    // Text with neither a scheme nor leading slashes comes back unchanged, its user part included.
    EXPECT_EQ(korvex::scanner::shares::strip_user("user@host:/x"), "user@host:/x");
}

}  // namespace

namespace {

TEST(SharesTest, MountedSharesAreTheNetworkMountsOfTheVolumeFolders) {
    auto temp = base::PrivateTempDir::create();
    ASSERT_TRUE(temp);
    // Resolved once, so the mount table, the Volumes argument and the expected result all spell
    // the folder the same way.
    const auto media = std::filesystem::canonical(temp->path()) / "media";
    for (const char* name : {"Team", "Stick", "Plain", "Export"}) std::filesystem::create_directories(media / name);
    // Plain gets no entry, so it is a mere folder, and Stick is a local disk; neither may appear
    // in the result. The stream is a temporary, closed at the end of the statement, so the table
    // is complete before it is read.
    std::ofstream(temp->path() / "mountinfo")
        << "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
        << "2 1 0:50 / " << (media / "Team").string() << " rw - cifs //ann:pw@files.acme.example/Team rw\n"
        << "3 1 8:17 / " << (media / "Stick").string() << " rw - vfat /dev/sdb1 rw\n"
        << "4 1 0:51 / " << (media / "Export").string() << " rw - nfs4 nas.acme.example:/export rw\n";
    auto shares = korvex::scanner::shares::mounted_addresses(
        korvex::places::Volumes({media}, temp->path() / "mountinfo"));
    // The order of the result is not under test; sorted by mount point, Export comes before Team.
    std::ranges::sort(shares, {}, &korvex::scanner::shares::MountedShare::mount_point);
    EXPECT_EQ(shares, (std::vector<korvex::scanner::shares::MountedShare>{
                          {(media / "Export").string(), "nfs://nas.acme.example/export"},
                          {(media / "Team").string(), "smb://files.acme.example/Team"}}));
}

}  // namespace
