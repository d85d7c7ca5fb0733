#include "korvex/scanner/shares.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using korvex::scanner::shares::address_of_mount;
using korvex::places::MountInfo;

TEST(SharesTest, AMountsAddressFollowsItsFileSystemAndNeverShowsTheUser) {
    struct Case {
        std::string type;
        std::string source;
        std::optional<std::string> address;
    };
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
    EXPECT_EQ(korvex::scanner::shares::strip_user("user@host:/x"), "user@host:/x");
}

}  // namespace
