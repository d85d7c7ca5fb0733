/*
 * Pins down when a path counts as never to be read. The policy has two halves, places on disk and
 * share addresses; a path is held if it lies at or below a place, or if the mount table puts it on
 * a share at or below a held address. The tests feed hand-written mount tables to the volume
 * lookup, so no real share is needed. Since both halves are shared by the whole process, the
 * fixture empties them around each test.
 */
#include "korvex/scanner/never_read.hpp"

#include <atomic>
#include <fstream>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace fs = std::filesystem;
namespace never_read = korvex::scanner::never_read;
using velk_testing::ok;

// The policy is process-wide: every test starts and ends with none.
class NeverReadTest : public ::testing::Test {
protected:
    base::PrivateTempDir temp = ok(base::PrivateTempDir::create());
    fs::path home = fs::canonical(temp.path());

    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    // Places and addresses are set by separate calls, so both are emptied here; a leftover of
    // either would hold paths in the next test.
    static void clear() {
        never_read::set({});
        never_read::set_addresses({});
    }
    static void hold(std::vector<std::string> addresses) { never_read::set_addresses(addresses); }
};

TEST_F(NeverReadTest, APlaceHoldsEverythingBelowItButNotItsNamesakeSiblings) {
    never_read::set({"/srv/Secret", "/data/hr/"});
    // The places come back as they were given: the trailing slash of the second is still there,
    // though matching ignores it.
    EXPECT_EQ(never_read::places(), (std::vector<fs::path>{"/srv/Secret", "/data/hr/"}));
    struct Case {
        fs::path path;
        bool held;
    };
    // Matching goes by whole path components and by case: "/srv/Secrets" starts with the text
    // "/srv/Secret" but is another folder, and "/srv/secret" is too. A parent such as "/srv" is
    // not held by what lies below it.
    const std::vector<Case> cases = {
        {"/srv/Secret", true},           {"/srv/Secret/a/b.pdf", true}, {"/srv/Secrets/x", false},
        {"/srv/secret/x", false},        {"/srv", false},               {"/data/hr/pay.xlsx", true},
        {"/data/hr", true},              {"/data/hrx", false},
    };
    for (const auto& c : cases) EXPECT_EQ(never_read::holds(c.path), c.held) << c.path;
}

TEST_F(NeverReadTest, ATeamFilesEntriesSetPlacesAndAddressesTogether) {
    never_read::set({"/old/place"});
    // The entries are sorted by shape: the absolute path becomes a place and the smb address goes
    // to the addresses, while the last two become no place at all. The new list replaces the old,
    // so "/old/place" is no longer held.
    never_read::apply_entries(std::vector<std::string>{"/srv/hr", "SMB://Srv/Pay/", "drive:Finance", "relative/x"});
    EXPECT_EQ(never_read::places(), (std::vector<fs::path>{"/srv/hr"}));
    EXPECT_FALSE(never_read::holds("/old/place/x"));
    EXPECT_FALSE(never_read::holds("drive:Finance"));
    EXPECT_FALSE(never_read::holds("relative/x"));

    const fs::path media = home / "media";
    fs::create_directories(media / "Pay");
    std::ofstream(home / "mountinfo") << "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
                                      << "2 1 0:9 / " << (media / "Pay").string() << " rw - cifs //srv/pay rw\n";
    EXPECT_TRUE(never_read::holds(media / "Pay" / "x.pdf", korvex::places::Volumes({media}, home / "mountinfo")));
}

TEST_F(NeverReadTest, ALinkOnEitherSideDoesNotCarryAPathPastThePolicy) {
    fs::create_directories(home / "real" / "Secret");
    fs::create_directories(home / "real" / "SecretNot");
    fs::create_directory_symlink(home / "real", home / "alias");
    std::ofstream(home / "real" / "Secret" / "doc.txt") << "x";

    // The place is named through the link and asked for by its real path, then the other way round
    // below. Comparing the spelled paths alone would miss both.
    never_read::set({home / "alias" / "Secret"});
    EXPECT_TRUE(never_read::holds(home / "real" / "Secret" / "doc.txt"));
    EXPECT_TRUE(never_read::holds(home / "alias" / "Secret" / "doc.txt"));
    EXPECT_FALSE(never_read::holds(home / "real" / "SecretNot"));

    never_read::set({home / "real" / "Secret"});
    EXPECT_TRUE(never_read::holds(home / "alias" / "Secret" / "doc.txt"));
    EXPECT_TRUE(never_read::holds(home / "alias" / "Secret"));
}

TEST_F(NeverReadTest, AddressesAreHeldTrimmedLowerCasedAndWithoutTrailingSlashes) {
    EXPECT_EQ(never_read::normalised_address("  SMB://Srv/Share/ "), "smb://srv/share");
    // Trimming and lower-casing go beyond ASCII: the ideographic space U+3000 is cut, É becomes é,
    // and both trailing slashes go.
    EXPECT_EQ(never_read::normalised_address("\u3000smb://srv/DONNÉES//"), "smb://srv/données");
    // The held list is given already normalised; the address asked about may be in any spelling.
    const std::vector<std::string> held = {"smb://srv/share"};
    struct Case {
        std::string address;
        bool held;
    };
    const std::vector<Case> cases = {
        {"smb://srv/share", true},       {"  SMB://Srv/Share/ ", true}, {"smb://srv/share/docs/a.pdf", true},
        {"smb://srv/shareX", false},     {"smb://srv/shar", false},     {"smb://srv", false},
    };
    for (const auto& c : cases) EXPECT_EQ(never_read::address_held(c.address, held), c.held) << c.address;
}

TEST_F(NeverReadTest, PathsOnAMountedShareAreHeldByItsAddress) {
    const fs::path media = home / "media" / "ann";
    fs::create_directories(media / "Team" / "docs");
    fs::create_directories(media / "Disk" / "docs");
    std::ofstream(home / "mountinfo") << "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
                                      << "2 1 0:9 / " << (media / "Team").string()
                                      << " rw - cifs //ann@Srv/Share rw\n"
                                      << "3 1 8:2 / " << (media / "Disk").string() << " rw - ext4 /dev/sdb1 rw\n";
    const korvex::places::Volumes volumes({media}, home / "mountinfo");
    const fs::path on_share = media / "Team" / "docs" / "plan.pdf";

    struct Case {
        std::vector<std::string> addresses;
        fs::path path;
        bool held;
    };
    const std::vector<Case> cases = {
        {{"  SMB://Srv/Share/ "}, on_share, true},
        {{"smb://srv/shareX"}, on_share, false},
        {{"no scheme", "srv/share"}, on_share, false},
        {{"smb://srv/share/docs"}, on_share, true},
        {{"smb://srv/share/doc"}, on_share, false},
        {{"smb://srv/share/docs/plan.pdf/"}, on_share, true},
        {{"smb://srv/share"}, media / "Disk" / "docs" / "x.pdf", false},
        {{}, on_share, false},
    };
    for (const auto& c : cases) {
        // Each case replaces the addresses of the one before; the last, with an empty list, shows
        // that nothing stays behind.
        hold(c.addresses);
        EXPECT_EQ(never_read::holds(c.path, volumes), c.held) << c.path << " " << ::testing::PrintToString(c.addresses);
    }
}

TEST_F(NeverReadTest, ReadersAlwaysSeeAWholePolicyWhileItIsReplaced) {
    const fs::path media = home / "media";
    fs::create_directories(media / "Team");
    std::ofstream(home / "mountinfo") << "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
                                      << "2 1 0:9 / " << (media / "Team").string() << " rw - cifs //srv/team rw\n";
    const korvex::places::Volumes volumes({media}, home / "mountinfo");
    never_read::set({"/always"});
    hold({"smb://srv/team"});

    // Declared before the threads, which use both by reference, so that they outlive them.
    std::atomic<bool> done{false};
    std::atomic<int> misses{0};
    std::vector<std::jthread> threads;
    threads.emplace_back([&] {
        // "/always" is in every list that is set, as the team share is in every list of addresses.
        // A reader that finds either one missing has seen a policy half replaced.
        for (int i = 0; i < 2000; ++i) never_read::set({"/always", "/sometimes/" + std::to_string(i)});
        done = true;
    });
    threads.emplace_back([&] {
        while (!done) hold({"smb://srv/team", "smb://other/x"});
    });
    for (int reader = 0; reader < 2; ++reader) {
        threads.emplace_back([&] {
            while (!done) {
                if (!never_read::holds("/always/x") || !never_read::holds(media / "Team" / "a.pdf", volumes)) ++misses;
            }
        });
    }
    // Destroying the jthreads joins them, so misses is final when it is read. The loops end
    // through done, not through a stop request.
    threads.clear();
    EXPECT_EQ(misses, 0);
}

}  // namespace
