/*
 * Checks how a team file is applied to the places found on one computer, and how a first team file
 * is drafted from them. never_read tests a single address against the file's entries, and
 * never_read_places turns those entries into local paths with the help of the mount list.
 * merged_with_mounts uses the file on a list of found sources: it drops, marks, renames and adds,
 * but only for an account in one of the team's domains. draft works in reverse, from found sources
 * to a file, asking a callback for the network address behind a mount point.
 */
#include "korvex/discover/team_places.hpp"

#include <gtest/gtest.h>

namespace {

namespace team = korvex::discover::team;
using korvex::discover::How;
using korvex::discover::Kind;
using korvex::discover::Source;
using team::MountedShare;
using Paths = std::vector<std::filesystem::path>;

// Builds the smallest file these tests need, with one domain, so a test spells out only the
// entries it is about. Both lists are taken by value and moved into the result.
team::TeamFile acme(std::vector<std::string> never_read = {}, std::vector<team::Named> sources = {}) {
    return team::TeamFile{.name = "Acme",
                          .domains = {"acme.example"},
                          .sources = std::move(sources),
                          .never_read = std::move(never_read)};
}

TEST(TeamNeverRead, EntriesCoverTheirPlaceWithoutRegardToCaseOrTrailingSlashes) {
    // An entry covers itself and what lies beneath it, cut at a slash: "/Srv/HR/" holds
    // "/SRV/HR/2024/pay.pdf" but not "/srv/hr2/x.pdf", which merely shares leading letters. It
    // does not reach upwards, so "/srv" stays readable.
    const auto file = acme({"/Srv/HR/", "smb://Files.acme.example/Pay"});
    const struct {
        const char* at;
        bool held;
    } cases[] = {
        {"/srv/hr", true},
        {"/SRV/HR/2024/pay.pdf", true},
        {"/srv/hr2/x.pdf", false},
        {"/srv", false},
        {"smb://files.acme.example/pay/", true},
        {"smb://files.acme.example/payroll", false},
    };
    for (const auto& c : cases) EXPECT_EQ(team::never_read(file, c.at), c.held) << c.at;
    // The root needs its own check: with its trailing slash stripped nothing is left of "/", yet
    // it must still cover any absolute path.
    EXPECT_TRUE(team::never_read(acme({"/"}), "/home/ann/notes.txt"));
}

TEST(TeamNeverRead, ShareAddressesBecomeTheirMountPoints) {
    // Home is mounted from a folder below its share and is listed after Team, which lets the cases
    // below show both host-wide matching and sorted output.
    const std::vector<MountedShare> mounts = {
        {"/media/ann/Team", "smb://files.acme.example/Team"},
        {"/media/ann/Home", "smb://files.acme.example/Home/ann/"},
        {"/media/ann/Other", "smb://other.example/Team"},
    };
    // An entry deeper than a mount appends the rest to the mount point, so "Team/Pay Roll" becomes
    // "/media/ann/Team/Pay Roll" with its case kept. An entry above several mounts, such as the
    // bare host, yields each of them, but "Tea" does not match "Team". Local paths are trimmed and
    // duplicates merged, while "notes" and "drive:HR" name no absolute path and yield nothing.
    // Results are sorted, and a nested path like "/a/c" stays beside "/a".
    const struct {
        std::vector<std::string> entries;
        Paths paths;
    } cases[] = {
        {{"smb://FILES.acme.example/Team/"}, {"/media/ann/Team"}},
        {{"smb://files.acme.example/Team/Pay Roll"}, {"/media/ann/Team/Pay Roll"}},
        {{"smb://files.acme.example"}, {"/media/ann/Home", "/media/ann/Team"}},
        {{"smb://files.acme.example/Tea"}, {}},
        {{" /srv/hr/ ", "/srv/hr", "notes", "drive:HR"}, {"/srv/hr"}},
        {{"/b", "/a/c", "/a"}, {"/a", "/a/c", "/b"}},
    };
    for (const auto& c : cases) EXPECT_EQ(team::never_read_places(acme(c.entries), mounts), c.paths) << c.entries[0];
}

TEST(TeamMerge, MarksTeamHostsAndDropsNeverReadPlaces) {
    // The host is taken from different spots: for the mounted share from the end of its name, as
    // its path has none, and for Build from its address, with user, port and case set aside. HR's
    // trailing slash checks that dropping uses the same loose comparison as never_read.
    const std::vector<Source> found = {
        {.name = "Team · files.acme.example", .at = "/media/ann/Team", .seen = "mounted", .kind = Kind::share},
        {.name = "Build", .at = "ssh://ann@Build.Acme.Example:22", .seen = "ssh", .kind = Kind::server},
        {.name = "OneDrive · ann@acme.example", .at = "/home/ann/OneDrive", .seen = "synced", .kind = Kind::cloud_drive},
        {.name = "Docs", .at = "/home/ann/OneDrive", .seen = "synced", .kind = Kind::cloud_drive},
        {.name = "Home", .at = "smb://nas.home.example/x", .seen = "announced", .kind = Kind::share},
        {.name = "HR", .at = "/srv/hr/", .seen = "mounted", .kind = Kind::share},
    };
    const auto merged = team::merged_with_mounts(found, acme({"/srv/hr"}), "ann@acme.example", {});
    // This must be fatal, because the loop below indexes team_flags by merged's size and a sixth
    // entry would read past the array.
    ASSERT_EQ(merged.size(), 5U);
    const bool team_flags[] = {true, true, false, false, false};
    // A name's last part after " · " is a host for the test: "ann@acme.example" is not one.
    for (std::size_t i = 0; i < merged.size(); ++i) EXPECT_EQ(merged[i].team, team_flags[i]) << merged[i].name;
    // For an account outside the team's domains, or text that is no address, the list comes back
    // untouched: nothing is marked, and even the HR entry stays.
    EXPECT_EQ(team::merged_with_mounts(found, acme({"/srv/hr"}), "ann@other.example", {}), found);
    EXPECT_EQ(team::merged_with_mounts(found, acme({"/srv/hr"}), "not an address", {}), found);
}

TEST(TeamMerge, NamedPlacesRenameWhatIsHereOrAreAdded) {
    const std::vector<Source> found = {
        {.name = "Team · files.acme.example", .at = "/media/ann/Team", .seen = "mounted from //files.acme.example/Team"},
    };
    const std::vector<MountedShare> mounts = {{"/media/ann/Team", "smb://files.acme.example/Team"}};
    // The six entries each take another path: one matches a mounted share, Wiki leaves how and who
    // unset, Db sets both, Bob's is meant for someone else, Ann's names this account in other
    // letter case, and Secret falls under never_read despite its trailing slash.
    const auto file = acme({"https://secret.acme.example"},
                           {{.kind = Kind::share, .name = "Team share", .at = "SMB://files.acme.example/Team/"},
                            {.kind = Kind::wiki, .name = "Wiki", .at = "https://wiki.acme.example"},
                            {.kind = Kind::database, .name = "Db", .at = "db.acme.example", .how = How::needs_admin,
                             .who = {"*"}},
                            {.kind = Kind::code, .name = "Bob's", .at = "https://git.acme.example/bob", .who = {"bob@acme.example"}},
                            {.kind = Kind::code, .name = "Ann's", .at = "https://git.acme.example/ann", .who = {"ANN@acme.example"}},
                            {.kind = Kind::tickets, .name = "Secret", .at = "https://secret.acme.example/"}});
    const auto merged = team::merged_with_mounts(found, file, " Ann@Acme.example ", mounts);
    // The matched share keeps its local path and gains the admin's name, with the note appended to
    // seen. Added places follow in file order. An unset how becomes needs_sign_in, while Db keeps
    // needs_admin. An empty who or "*" admits this account; Bob's list does not.
    const std::vector<Source> expected = {
        {.name = "Team share",
         .at = "/media/ann/Team",
         .seen = "mounted from //files.acme.example/Team; named by Acme's admin",
         .team = true},
        {.name = "Wiki", .at = "https://wiki.acme.example", .seen = "named by Acme's admin", .team = true,
         .how = How::needs_sign_in, .kind = Kind::wiki},
        {.name = "Db", .at = "db.acme.example", .seen = "named by Acme's admin", .team = true, .how = How::needs_admin,
         .kind = Kind::database},
        {.name = "Ann's", .at = "https://git.acme.example/ann", .seen = "named by Acme's admin", .team = true,
         .how = How::needs_sign_in, .kind = Kind::code},
    };
    EXPECT_EQ(merged, expected);
}

TEST(TeamDraft, NamesTheTeamsReachablePlacesByAddress) {
    const std::vector<Source> found = {
        {.name = "OneDrive · Acme", .at = "/home/ann/OneDrive - Acme", .team = true, .kind = Kind::cloud_drive},
        {.name = "Team · files.acme.example", .at = "/media/ann/Team", .team = true, .kind = Kind::share},
        {.name = "Old · files.acme.example", .at = "/media/ann/Old", .team = true, .kind = Kind::share},
        {.name = "Build", .at = "ssh://build.acme.example", .team = true, .kind = Kind::server},
        {.name = "Build again", .at = "SSH://BUILD.acme.example", .team = true, .kind = Kind::server},
        {.name = "Announced", .at = "smb://nas.acme.example/x", .team = true, .kind = Kind::share},
        {.name = "Home", .at = "ssh://home.example", .team = false, .kind = Kind::server},
        {.name = "Mail", .at = "imaps://mx.acme.example", .team = true, .kind = Kind::mail},
    };
    std::vector<std::string> asked;
    // The callback records its questions, copying each point into a string, and knows only one
    // mount. Old therefore has no address to share and must be left out of the draft.
    const auto file = team::draft(" Ann@ACME.example ", found, [&](std::string_view point) -> std::optional<std::string> {
        asked.emplace_back(point);
        if (point == "/media/ann/Team") return "smb://files.acme.example/Team";
        return std::nullopt;
    });
    ASSERT_TRUE(file);
    // Only team shares sitting at a local path are looked up. Announced already has an smb
    // address, and the cloud drive is not asked about.
    EXPECT_EQ(asked, (std::vector<std::string>{"/media/ann/Team", "/media/ann/Old"}));
    // "Build again" differs from Build only in case, so the first one wins. The name is the
    // domain's first label with a capital, "acme" to "Acme", and the trimmed, lowered account
    // becomes the sole admin.
    const team::TeamFile expected{
        .velk_team = 1,
        .name = "Acme",
        .domains = {"acme.example"},
        .admins = {"ann@acme.example"},
        .sources = {{.kind = Kind::share, .name = "Team · files.acme.example", .at = "smb://files.acme.example/Team"},
                    {.kind = Kind::server, .name = "Build", .at = "ssh://build.acme.example"},
                    {.kind = Kind::share, .name = "Announced", .at = "smb://nas.acme.example/x"}},
        .models = {.allowed = {"velk"},
                   .never_leaves = {"contract", "id_card", "passport", "payslip", "bank_statement"}}};
    EXPECT_EQ(*file, expected);
    // The first letter here takes two bytes in UTF-8, so capitalising byte by byte would not turn
    // "é" into "É".
    EXPECT_EQ(team::draft("ann@élan.example", {}, {})->name, "Élan");
    // Without an "@" there is no domain to name a team after, so no file is drafted even though
    // team places were found.
    EXPECT_FALSE(team::draft("nobody", found, {}));
}

}  // namespace
