// The discovery run over a temp home, a fixture mount table, a resolver text
// and a real name server for the mail exchangers; the place list; counts of
// catalogued files under a place.

#include "korvex/discover/here.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "name_server.hpp"
#include "velk_testing/engine_rows.hpp"
#include "discover_places.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace fs = std::filesystem;
namespace discover = korvex::discover;
namespace team = discover::team;
using discover::How;
using discover::Kind;
using discover::Source;
using ::testing::ElementsAre;
using korvex_testing::names_of;
using korvex_testing::write_fixture;

// A home with a cloud folder, an SSH server and a repository; a volumes
// folder with a mounted team share; a resolver naming the office network.
class DiscoverHere : public ::testing::Test {
protected:
    // Declaration order matters here: root reads the path of temp, and home and media are built
    // from root, so each member must stay below the ones it uses.
    velk_testing::TempFiles temp;
    // The canonical form resolves symlinks in the temporary path, so the mount table, the places
    // found and the expected paths all spell it one way.
    fs::path root = fs::canonical(temp.temp.path());
    fs::path home = root / "home";
    fs::path media = root / "media";
    // Empty until a test starts a name server. machine() reads it when called, so a test that
    // wants answers has to fill it first.
    std::optional<korvex_testing::Dnsmasq> dns;
    // Counts calls of the team file callback, which lets a test tell a file that was never fetched
    // from one that was fetched and then dropped.
    int fetches = 0;

    void SetUp() override {
        fs::create_directories(home / "Library/CloudStorage/GoogleDrive-ann@acme.test");
        write_fixture(home / ".ssh/config", "Host build\n  HostName build.acme.test\n");
        write_fixture(home / "code/site/.git/config", "[remote \"origin\"]\n  url = git@github.com:acme/site.git\n");
        fs::create_directories(media / "Team");
        // The ext4 root line must give no place. The cifs line lies under media and has a user in
        // its source, and the expected name "Team · files.acme.test" shows that the user is left
        // out.
        write_fixture(root / "mountinfo", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n50 22 0:9 / " + (media / "Team").string() +
                                      " rw - cifs //ann@files.acme.test/Team rw\n");
        write_fixture(root / "resolv.conf", "search office.acme.test\n");
    }

    // Builds the machine from the fixture's folders and hands out the given team file on each
    // fetch. Without a running dns the resolver points at loopback port 9, where the fixture
    // starts no server. The callback captures this, so the result must not outlive the test.
    discover::Machine machine(std::optional<team::TeamFile> published = {}) {
        return discover::Machine{
            .home = home,
            .volumes = korvex::places::Volumes({media}, root / "mountinfo"),
            .networks = {.resolv_conf = root / "resolv.conf", .link_domains = {}},
            .resolver = dns ? dns->resolver() : team::ResolverOptions{.name_server = team::NameServer{"127.0.0.1", 9}},
            .fetch_team_file = [this, published](std::string_view) {
                ++fetches;
                return published;
            }};
    }

    static team::TeamFile acme() {
        team::TeamFile file;
        file.name = "Acme";
        file.domains = {"acme.test"};
        file.sources = {{Kind::wiki, "Wiki", "https://wiki.acme.test", std::nullopt, {}}};
        // This covers the repository that SetUp writes under code/site, so a merge of this file
        // has a found place to remove as well as a wiki to add.
        file.never_read = {"https://github.com/acme"};
        return file;
    }
};

TEST_F(DiscoverHere, WithoutAnAddressNothingIsTheTeamsAndNoFileIsUsed) {
    // The team file is offered twice, in the request and by the callback, so its absence from the
    // result can come only from the missing address.
    const auto found = discover::here_with_team({.email = std::nullopt, .team_file = acme(), .browse = std::nullopt}, machine(acme()));
    EXPECT_FALSE(found.team_file);
    EXPECT_EQ(fetches, 0);
    // The repository's place is still listed although the file's never_read names it, because a
    // file that is not used filters nothing. It comes last because it needs a sign-in while the
    // others are ready.
    EXPECT_THAT(names_of(found.places), ElementsAre("Team · files.acme.test", "Google Drive · ann@acme.test", "build · build.acme.test",
                                                    "Network · office.acme.test", "github.com/acme"));
    EXPECT_TRUE(std::ranges::none_of(found.places, &Source::team));
}

TEST_F(DiscoverHere, AFileOfAnotherDomainIsDropped) {
    auto other = acme();
    other.domains = {"other.test"};
    const auto found = discover::here_with_team({.email = "ann@acme.test", .team_file = {}, .browse = {}}, machine(other));
    // One fetch happened, so the file was refused after it arrived, for naming other.test and not
    // the domain of the address.
    EXPECT_EQ(fetches, 1);
    EXPECT_FALSE(found.team_file);
    EXPECT_TRUE(std::ranges::none_of(found.places, [](const Source& place) { return place.name == "Wiki"; }));
}

TEST_F(DiscoverHere, TheTeamFileIsMergedAndTheMailProviderAsked) {
    if (!fs::exists(korvex_testing::dnsmasq_program)) SKIP_WITHOUT_SETUP("dnsmasq is not installed");
    // The exchanger's name is what brings in the mail, calendar, directory and shared drives
    // places expected below. The server must exist before machine() is called, since the resolver
    // is taken from it there.
    dns.emplace(std::vector<std::string>{"mx-host=acme.test,aspmx.l.google.com,10"});
    ASSERT_TRUE(dns->running());
    const auto found = discover::here_with_team({.email = "ann@acme.test", .team_file = {}, .browse = {}}, machine(acme()));
    ASSERT_TRUE(found.team_file);
    EXPECT_EQ(found.team_file->name, "Acme");
    // Everything on the team's hosts is the team's; the never-read place is gone.
    EXPECT_THAT(names_of(found.places),
                ElementsAre("Team · files.acme.test", "Google Drive · ann@acme.test", "build · build.acme.test",
                            "Network · office.acme.test", "Google Drive · shared drives", "Gmail", "Google Calendar",
                            "Google Workspace directory", "Wiki"));
    EXPECT_TRUE(std::ranges::all_of(found.places, &Source::team));
    // The same team file given in the request, with a callback that has none to offer, must lead
    // to equal places. Where the file came from makes no difference to the merge.
    EXPECT_EQ(discover::here({.email = "ann@acme.test", .team_file = acme(), .browse = {}}, machine()), found.places);
}

TEST_F(DiscoverHere, ThePlaceListNamesTheDeepestPlaceOfAPath) {
    const fs::path drives = root / "team-drives";
    fs::create_directories(drives / "acme.test" / "Google Drive");
    // A folder with a leading dot beside the real drive, which must not turn into a place.
    fs::create_directories(drives / "acme.test" / ".partial");
    const auto list = discover::places_here(home, drives, korvex::places::Volumes({media}, root / "mountinfo"));
    EXPECT_EQ(list, (discover::PlaceList{{drives / "acme.test/Google Drive", "Google Drive"},
                                         {home / "Library/CloudStorage/GoogleDrive-ann@acme.test", "Google Drive"},
                                         {media / "Team", "Team · files.acme.test"}}));
    // With neither a team drives folder nor a readable mount table, just the cloud folder in the
    // home is left. Missing inputs shorten the list and are no error.
    EXPECT_EQ(discover::places_here(home, root / "none", korvex::places::Volumes({media}, root / "none")).size(), 1u);

    // Design is listed twice on purpose: at equal depth the later entry wins, so a.png is shown
    // under "Design again". A path equal to a place gives the bare name, and Teamwork is outside
    // Team because whole path components are compared.
    const discover::PlaceList places = {{"/media/ann/Team", "Team share"}, {"/media/ann/Team/Design", "Design"},
                                        {"/media/ann/Team/Other", "Other"}, {"/media/ann/Team/Design", "Design again"}};
    const struct {
        const char* path;
        std::optional<std::string> shown;
    } cases[] = {
        {"/media/ann/Team/Design/a.png", "Design again · a.png"},
        {"/media/ann/Team", "Team share"},
        {"/media/ann/Team/notes/x.txt", "Team share · notes/x.txt"},
        {"/media/ann/Teamwork/a", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(discover::team_place(c.path, places), c.shown) << c.path;
}

TEST(DiscoverReadUnder, CountsRowsAtAndBelowAFolder) {
    korvex_testing::EngineRows rows;
    for (const char* path : {"/home/ann/Work", "/home/ann/Work/a.txt", "/home/ann/Work/sub/b.txt", "/home/ann/Work2/c.txt"}) {
        rows.file(path);
    }
    // Same folder but another device. It is counted too, so the count goes by path alone.
    rows.file("/home/ann/Work/other.txt", 100, 1000, rows.other_device);
    const struct {
        const char* folder;
        std::optional<std::uint64_t> count;
    } cases[] = {
        {"/home/ann/Work/", 4}, {"/home/ann/Work", 4}, {"/", 5}, {"home/ann", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(velk_testing::ok(discover::read_under(rows.db, c.folder)), c.count) << c.folder;
}

}  // namespace
