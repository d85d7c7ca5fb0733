/*
 * Checks how services found on the network become a list of shares, how hosts are read from mount
 * sources, how typed addresses are normalised, and how an address is handed to an opener program.
 * The first three are tables of plain values with no network involved. Connecting runs small shell
 * scripts in place of the real opener, so its arguments, exit status and time limit can be
 * observed.
 */
#include "korvex/lan/nearby.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace lan = korvex::lan;
using lan::Found;
using lan::Share;

std::vector<std::string> names_of(const std::vector<Share>& shares) {
    std::vector<std::string> names;
    for (const auto& share : shares) names.push_back(share.name);
    return names;
}

TEST(LanNearby, AServiceBecomesOneShareWithItsAddress) {
    // The default port depends on the kind: 445 is dropped for smb but kept for afp, whose default
    // is 548. Port 0 is left out as well. Hosts lose their capitals and trailing dot, while names
    // stay as announced.
    const struct {
        Found found;
        const char* url;
    } cases[] = {
        {{"Office NAS", "Office-NAS.local.", "smb", 445}, "smb://office-nas.local"},
        {{"Office NAS", "Office-NAS.local.", "smb", 4450}, "smb://office-nas.local:4450"},
        {{"Office NAS", "office-nas.local", "smb", 0}, "smb://office-nas.local"},
        {{"Mac", "host", "afp", 548}, "afp://host"},
        {{"Mac", "host", "afp", 445}, "afp://host:445"},
    };
    for (const auto& c : cases) {
        const auto shares = lan::nearby_from({c.found}, "MyMac", {});
        ASSERT_EQ(shares.size(), 1u) << c.url;
        EXPECT_EQ(shares[0].url, c.url);
        EXPECT_EQ(shares[0].name, c.found.name);
        EXPECT_EQ(shares[0].kind, c.found.kind);
    }
    EXPECT_EQ(lan::to_json(lan::nearby_from({cases[0].found}, "MyMac", {})[0]).dump(),
              R"({"name":"Office NAS","host":"office-nas.local","kind":"smb","url":"smb://office-nas.local"})");
}

TEST(LanNearby, LeavesOutThisComputerMountedServersAndRepeatedHosts) {
    // One entry survives. "mymac.local." is this computer once case, the final dot and ".local"
    // are set aside, and Nameless has no host. Office NAS is matched by its service name in the
    // first mount, although its host differs, and Backup by the host in the second.
    const std::vector<Found> found = {
        {"Files", "files.local", "afp", 548},
        {"Files", "files.local", "smb", 445},  // both kinds: listed once, as smb
        {"Me", "mymac.local.", "smb", 445},
        {"Nameless", "", "smb", 445},
        {"Office NAS", "other-host.local", "smb", 445},
        {"Backup", "office-nas", "smb", 445},
    };
    const auto shares = lan::nearby_from(found, "MyMac.", {"//guest@Office%20NAS._smb._tcp.local/Public", "//ann@office-nas/Public"});
    ASSERT_EQ(shares.size(), 1u);
    // The extra parentheses keep the macro from splitting the braces at their commas.
    EXPECT_EQ(shares[0], (Share{"Files", "files.local", "smb", "smb://files.local"}));
    // Without a name of our own only ".local" itself is this computer.
    EXPECT_EQ(lan::nearby_from({{"Odd", ".local", "smb", 445}}, "", {}).size(), 0u);
    EXPECT_TRUE(lan::nearby_from({}, "MyMac", {}).empty());
}

TEST(LanNearby, SortsByNameWithoutCaseKeepingTheOrderFound) {
    // "Alpha" and "alpha" compare equal, so a1 stays ahead of a2 as found.
    const auto shares = lan::nearby_from(
        {{"beta", "b", "smb", 0}, {"Alpha", "a1", "smb", 0}, {"alpha", "a2", "smb", 0}}, "me", {});
    EXPECT_THAT(names_of(shares), ::testing::ElementsAre("Alpha", "alpha", "beta"));
}

TEST(LanHostOfMount, TakesTheHostOfSmbAndNfsSources) {
    // The user part is dropped, percent escapes are decoded, and the host is lowered and loses its
    // final dot. A device path and an empty host give nothing, rather than an empty string.
    const struct {
        const char* source;
        std::optional<std::string> host;
    } cases[] = {
        {"//user@My%20NAS._smb._tcp.local/Public", "my nas._smb._tcp.local"},
        {"nas.local:/export", "nas.local"},
        {"//nas", "nas"},
        {"//NAS.Local./x", "nas.local"},
        {"//a%2/x", "a%2"},  // not a percent escape
        {"/dev/disk4s1", std::nullopt},
        {"//", std::nullopt},
        {"//user@/share", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(lan::host_of_mount(c.source), c.host) << c.source;
}

TEST(LanAddress, NormalisesWhatIsTypedOrRefusesIt) {
    const struct {
        const char* typed;
        std::optional<std::string> address;
    } cases[] = {
        {R"(\\nas\photos\2019)", "smb://nas/photos/2019"},
        {"smb://ann@nas/share name", "smb://ann@nas/share%20name"},
        {"CIFS://nas", "smb://nas"},
        {"nas", "smb://nas"},
        {"nas/", "smb://nas"},
        {"  nas  ", "smb://nas"},
        {"afp://nas:548/x", "afp://nas:548/x"},
        {"nfs://10.0.0.2/export", "nfs://10.0.0.2/export"},
        {"[fe80::1]", "smb://[fe80::1]"},
        {"ftp://nas", std::nullopt},
        {"://nas", std::nullopt},
        {"-nas", std::nullopt},
        {".nas", std::nullopt},
        {":445", std::nullopt},
        {"user@", std::nullopt},
        {"my nas", std::nullopt},
        {"nås", std::nullopt},
        {"nas/a\tb", std::nullopt},
        {"nas/a\u0085b", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(lan::address(c.typed), c.address) << c.typed;
}

TEST(LanConnect, RunsTheOpenerWithTheAddressAsOneArgument) {
    // Writes each argument on a line of its own beside the script, so an address split at its
    // space would show as two lines.
    const velk_testing::ShellScript opener(R"(printf '%s\n' "$@" > "$(dirname "$0")/args")");
    const lan::Opener stub{.program = opener.program(), .leading_args = {"open"}};
    ASSERT_TRUE(lan::connect("smb://nas/my photos", stub));
    EXPECT_EQ(velk_testing::ok(base::read_file(opener.dir() / "args", 1024)), "open\nsmb://nas/my photos\n");

    const velk_testing::ShellScript failing("exit 3");
    const auto refused = lan::connect("smb://nas", {.program = failing.program(), .leading_args = {}});
    ASSERT_FALSE(refused);
    // A failing opener is reported with the address and its exit status, so the caller can tell it
    // from the timeout below.
    EXPECT_EQ(refused.error().message, "open smb://nas: exit status: 3");

    const velk_testing::ShellScript stuck("sleep 30");
    const auto late = lan::connect("smb://nas", {.program = stuck.program(), .leading_args = {}, .time_limit = std::chrono::milliseconds(200)});
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message, "open smb://nas: timed out");
    // A program that cannot be started comes back as an error too.
    EXPECT_FALSE(lan::connect("smb://nas", {.program = "/no/such/opener"}));
}

}  // namespace
