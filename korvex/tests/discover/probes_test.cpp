// The probes of workplace discovery, each on fixtures: folder names, SSH and
// Git configuration texts, temp homes, mount tables, resolver texts and
// exchanger lists.

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "korvex/discover/cloud.hpp"
#include "korvex/discover/mail.hpp"
#include "korvex/discover/network.hpp"
#include "korvex/discover/servers.hpp"
#include "korvex/discover/shares.hpp"
#include "discover_places.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace fs = std::filesystem;
namespace discover = korvex::discover;
namespace cloud = discover::cloud;
namespace servers = discover::servers;
namespace network = discover::network;
namespace mail = discover::mail;
using discover::How;
using discover::Kind;
using discover::Source;
using ::testing::ElementsAre;
using korvex_testing::names_of;
using korvex_testing::write_fixture;

// ---- records ----

TEST(DiscoverRanked, TeamFirstThenReadinessKindAndNameWithOnePlacePerAddress) {
    // "/b" and "/B" are one address when case is ignored, and the copy that ranks higher stays, so
    // "worse copy" goes. The team's entry leads although it needs a sign-in. Among the ready ones
    // cloud drives precede mail, and "Beta" precedes "beta" where the names differ in case alone.
    const std::vector<Source> places = {
        {"beta", "/b", "", false, How::ready, Kind::cloud_drive},
        {"Beta", "/B2", "", false, How::ready, Kind::cloud_drive},
        {"share", "smb://nas", "", false, How::needs_sign_in, Kind::share},
        {"mail", "imaps://mx", "", false, How::ready, Kind::mail},
        {"team code", "https://git/acme", "", true, How::needs_sign_in, Kind::code},
        {"worse copy", "/B", "", false, How::not_reachable, Kind::network},
    };
    EXPECT_THAT(names_of(discover::ranked(places)), ElementsAre("team code", "Beta", "beta", "mail", "share"));
}

// ---- cloud drives ----

TEST(DiscoverCloud, FolderNamesGiveTheirDrive) {
    // The part before the dash picks the drive, whatever its case, and the rest is the trimmed
    // account. An account that is blank or repeats the drive's name counts as none, as in
    // "Box-Box". A folder of an unknown drive gives nothing, even with an account in it.
    const struct {
        const char* folder;
        std::optional<cloud::Drive> drive;
    } cases[] = {
        {"GoogleDrive-ann@acme.com", cloud::Drive{"Google Drive", "ann@acme.com"}},
        {"onedrive- Acme Corp ", cloud::Drive{"OneDrive", "Acme Corp"}},
        {"Dropbox", cloud::Drive{"Dropbox", std::nullopt}},
        {"Box-Box", cloud::Drive{"Box", std::nullopt}},
        {"pCloud-  ", cloud::Drive{"pCloud", std::nullopt}},
        {"SynologyDrive-home", cloud::Drive{"Synology Drive", "home"}},
        {"MegaSync-ann", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(cloud::drive_of(c.folder), c.drive) << c.folder;
}

TEST(DiscoverCloud, AnAccountIsTheTeamsByAddressOrByTheDomainsFirstLabel) {
    // An account with an at sign is judged by its host, in whole labels, so eu.acme.com is inside
    // acme.com and notacme.com is not. Other accounts must have the domain's first label as a word
    // of their own: "Acme Corp (Shared)" does, "AcmeCorp" does not.
    const struct {
        const char* account;
        const char* domain;
        bool team;
    } cases[] = {
        {"ann@acme.com", "acme.com", true},
        {"ann@eu.acme.com", "acme.com", true},
        {"ann@notacme.com", "acme.com", false},
        {"Personal", "personal.com", true},
        {"Personal", "acme.com", false},
        {"Acme Corp (Shared)", "acme.com", true},
        {"AcmeCorp", "acme.com", false},
        {"io", "io.com", false},  // a two-letter label never counts
    };
    for (const auto& c : cases) EXPECT_EQ(cloud::is_teams_account(c.account, c.domain), c.team) << c.account;
    // Without a domain nothing can belong to the team, even an account that is a full address.
    EXPECT_FALSE(cloud::is_teams_account("ann@acme.com", std::nullopt));
}

TEST(DiscoverCloud, AHomeListsItsSyncedFoldersOnce) {
    const velk_testing::TempFiles temp;
    const fs::path home = temp.temp.path();
    // Dropbox appears both in the cloud storage folder and straight under the home, and must come
    // out once. Unknown-x has no known drive in front of its dash and is passed over.
    for (const char* folder : {"Library/CloudStorage/GoogleDrive-ann@acme.com", "Library/CloudStorage/Dropbox",
                               "Library/CloudStorage/Unknown-x", "Dropbox", "Nutstore Files",
                               "Library/Mobile Documents/com~apple~CloudDocs"}) {
        fs::create_directories(home / folder);
    }
    // The name matches a drive, but a plain file must not count as a synced folder.
    write_fixture(home / "Google Drive", "a file, not a folder");
    const auto places = cloud::on_this_mac(home, "acme.com");
    EXPECT_THAT(names_of(places), ElementsAre("Dropbox", "Google Drive · ann@acme.com", "Nutstore", "iCloud Drive"));
    // The address is the full path while the sentence for the user shortens the home to a tilde.
    // The account's domain is the given one, which sets the team flag.
    EXPECT_EQ(places[1], (Source{"Google Drive · ann@acme.com", (home / "Library/CloudStorage/GoogleDrive-ann@acme.com").string(),
                                 "synced to ~/Library/CloudStorage/GoogleDrive-ann@acme.com", true, How::ready,
                                 Kind::cloud_drive}));
    EXPECT_EQ(places[2].seen, "synced to ~/Nutstore Files");
    // A home that does not exist gives an empty list and no error.
    EXPECT_TRUE(cloud::on_this_mac(home / "missing", std::nullopt).empty());
}

// ---- SSH and code servers ----

TEST(DiscoverServers, SshConfigurationNamesHostsOfPlainPatterns) {
    // A HostName above the first Host belongs to no one, and patterns with a star or an
    // exclamation mark name no host. A Match block ends the Host block before it. The first
    // HostName for a name wins, so build keeps build.acme.com over second.example. Keywords ignore
    // case, and an equals sign, tabs and carriage returns are accepted.
    const auto pairs = servers::ssh_hosts(
        "HostName before.any.host\n"
        "Host build ci\n  HostName BUILD.Acme.COM\n"
        "host *.internal !bastion\n  hostname wild.example\n"
        "Host=  lab\n\tHostName = %h.lab.acme.com\n"
        "Match host x\n  HostName match.example\n"
        "Host build\n  HostName second.example\n"
        "# Host commented\n"
        "Host git\r\n  HostName github.com\r\n");
    // One Host line with two names gives two pairs with the same host. For lab the HostName holds
    // a percent token, which is not expanded: the pair falls back to the name itself.
    EXPECT_THAT(pairs, ElementsAre(servers::HostPair{"build", "build.acme.com"}, servers::HostPair{"ci", "build.acme.com"},
                                   servers::HostPair{"lab", "lab"}, servers::HostPair{"git", "github.com"}));
    const auto places = servers::servers_from(pairs, "acme.com");
    // The pair for github.com gives no server place. For lab, whose name and host are equal, the
    // name is written once.
    EXPECT_THAT(names_of(places), ElementsAre("build · build.acme.com", "ci · build.acme.com", "lab"));
    EXPECT_EQ(places[0], (Source{"build · build.acme.com", "ssh://build.acme.com", "named in ~/.ssh/config as build", true,
                                 How::ready, Kind::server}));
    // A bare name without a domain cannot be placed inside acme.com.
    EXPECT_FALSE(places[2].team);
}

TEST(DiscoverServers, RemotesGiveTheirHostAndOrganisation) {
    // The host is lowered while the organisation keeps its case. User, port and outer blanks fall
    // away, and of a longer path just the first part is taken, so team/sub/repo gives "team". A
    // URL with a single path part has no repository below an organisation and gives nothing, as do
    // local paths and ftp.
    const struct {
        const char* url;
        std::optional<servers::Origin> origin;
    } cases[] = {
        {"git@github.com:Acme/site.git", servers::Origin{"github.com", "Acme"}},
        {"ssh://git@GitHub.com:22/Acme/site.git", servers::Origin{"github.com", "Acme"}},
        {"https://github.com/Acme/site", servers::Origin{"github.com", "Acme"}},
        {" https://ann@gitlab.acme.com/team/sub/repo/ ", servers::Origin{"gitlab.acme.com", "team"}},
        {"https://github.com/Acme", std::nullopt},
        {"ftp://github.com/Acme/site", std::nullopt},
        {"/srv/git/site.git", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(servers::remote_org(c.url), c.origin) << c.url;
}

TEST(DiscoverServers, RepositoriesCountOncePerOriginWithTheirSentence) {
    // Both remotes lead to the same organisation, so this configuration must count as one
    // repository there. The url under the branch section belongs to no remote and must be ignored.
    const std::string two_remotes =
        "[core]\n\tbare = false\n[remote \"origin\"]\n\turl = git@github.com:acme-labs/a.git\n"
        "[remote \"fork\"]\n\turl=https://github.com/acme-labs/a-fork\n[branch \"main\"]\n\turl = git@x.org:no/no\n";
    // "work" is a name from the SSH configuration, so it has to be resolved through the host pairs
    // before it means anything. The remote with an empty url adds no place.
    const std::string aliased = "[remote \"origin\"]\n  url = work:tools/b.git\n[remote \"empty\"]\n  url =\n";
    // The first text is passed twice to stand for two repositories. Together they hold four
    // remotes of acme-labs, yet the sentence expected below says 2.
    const auto places = servers::code_from({two_remotes, two_remotes, aliased}, {{"work", "git.acme.com"}}, "acme.com");
    ASSERT_EQ(places.size(), 2u);
    EXPECT_EQ(places[0], (Source{"git.acme.com/tools", "https://git.acme.com/tools", "1 repository on this computer comes from it",
                                 true, How::needs_sign_in, Kind::code}));
    EXPECT_EQ(places[1].name, "github.com/acme-labs");
    EXPECT_EQ(places[1].seen, "2 repositories on this computer come from it");
    EXPECT_TRUE(places[1].team);  // the organisation begins with the domain's label
    // The organisation starts with the letters "ac", but that is not enough to give it to ac.com.
    EXPECT_FALSE(servers::code_from({two_remotes}, {}, "ac.com")[0].team);
}

TEST(DiscoverServers, TheWalkStopsAtRepositoriesAndSkipsWhatItShould) {
    const velk_testing::TempFiles temp;
    const fs::path home = temp.temp.path();
    // Each repository gets an organisation of its own, so the names collected later tell which
    // folders the walk entered.
    const auto repo = [&](const fs::path& folder, std::string_view org) {
        write_fixture(home / folder / ".git/config", fmt::format("[remote \"origin\"]\n\turl = git@host.example:{}/r.git\n", org));
    };
    repo("code/a", "found");
    // Lies inside a repository already found, where the walk must have stopped.
    repo("code/a/nested", "nested");
    // Three folders below the home is still within walk_depth, while w/x/y/z, one deeper, is
    // beyond it. The repository under x/y/z/w is hidden behind this one in any case.
    repo("x/y/z", "three-down");
    repo("x/y/z/w/deep", "deeper");
    repo("w/x/y/z", "four-down");
    // Folders with a leading dot, node_modules and Library are not entered, so these three
    // organisations must stay out of the result.
    repo(".hidden/r", "hidden");
    repo("node_modules/r", "modules");
    repo("Library/r", "library");
    // A configuration that is not text is not returned and does not end the walk either, so
    // bad/inner below it is still found.
    write_fixture(home / "bad/.git/config", "\xff\xfe not text");
    repo("bad/inner", "below-bad");
    // Following this link would find code/a a second time, and "found" would be listed twice.
    fs::create_directory_symlink(home / "code", home / "link");

    std::vector<std::string> orgs;
    for (const auto& config : servers::git_configs(home, servers::walk_depth, servers::walk_most)) {
        // Taking the first URL and reading through the optional rely on every returned
        // configuration having a usable remote, which holds for those written by repo.
        orgs.push_back(servers::remote_org(servers::remote_urls(config).at(0))->organisation);
    }
    // Directory order is not fixed, so the names are sorted before they are compared.
    std::ranges::sort(orgs);
    EXPECT_THAT(orgs, ElementsAre("below-bad", "found", "three-down"));
    // The last argument caps how many configurations come back: three are there, one is returned.
    EXPECT_EQ(servers::git_configs(home, servers::walk_depth, 1).size(), 1u);

    // Once the home is a repository itself, the walk ends at its root and none of the repositories
    // below are listed.
    repo(".", "home");
    EXPECT_EQ(servers::git_configs(home, servers::walk_depth, servers::walk_most).size(), 1u);
}

// ---- shares ----

TEST(DiscoverShares, NetworkMountsAndNearbySharesBecomePlaces) {
    using korvex::places::MountInfo;
    // The first source carries a user and a password, and the expected sentence must show neither.
    // The second is not of the //host/share form, so its place is named after the mount folder.
    // The vfat stick is a local disk and gives no place, which leaves two mounts.
    const std::vector<discover::shares::Mount> mounts = {
        {"/media/ann/Team", MountInfo{"/media/ann/Team", "cifs", "//ann:pw@files.acme.com/Team"}},
        {"/media/ann/Odd", MountInfo{"/media/ann/Odd", "ftp", "ftp-source"}},
        {"/media/ann/Stick", MountInfo{"/media/ann/Stick", "vfat", "/dev/sdb1"}},
    };
    // The nearby share has only been announced and not mounted, so it needs a sign-in, while a
    // mounted one is ready. Its address is the announced URL in place of a folder.
    const auto places = discover::shares::shares_from(
        mounts, {{"Office NAS", "nas.acme.com", "smb", "smb://nas.acme.com"}}, "acme.com");
    ASSERT_EQ(places.size(), 3u);
    EXPECT_EQ(places[0], (Source{"Team · files.acme.com", "/media/ann/Team", "mounted from //files.acme.com/Team", true,
                                 How::ready, Kind::share}));
    EXPECT_EQ(places[1].name, "Odd");
    EXPECT_EQ(places[2], (Source{"Office NAS", "smb://nas.acme.com", "announced on this network (smb)", true,
                                 How::needs_sign_in, Kind::share}));
}

// ---- networks ----

TEST(DiscoverNetwork, ResolverDomainsBecomeNetworksOnce) {
    // Names are lowered and lose their trailing dot. Lines starting with a hash or a semicolon are
    // skipped, and acme.com, given by both search and domain, is kept once.
    const auto global = network::from_resolv_conf(
        "# generated\nnameserver 10.0.0.1\nsearch Corp.Acme.COM. acme.com lab\n; comment\ndomain acme.com\n");
    EXPECT_THAT(global.domain_names, ElementsAre("corp.acme.com", "acme.com", "lab"));

    // Entries with the same index are joined: the two for index 3 become one resolver with two
    // domains, though another link stands between them. Five entries therefore give four
    // resolvers, in the order in which each index first appears. An index without a name still
    // keeps its domains.
    const auto links = network::from_links({{3, "vpn.acme.com", true}, {2, "home.arpa", false}, {3, "acme.com", false},
                                            {0, "global.example", false}, {4, "office.example", false}},
                                           [](int index) -> std::optional<std::string> {
                                               if (index == 3) return "wg0";
                                               if (index == 2) return "eth0";
                                               return std::nullopt;
                                           });
    ASSERT_EQ(links.size(), 4u);
    EXPECT_EQ(links[0], (network::Resolver{{"vpn.acme.com", "acme.com"}, "wg0", true, false}));

    std::vector<network::Resolver> resolvers = links;
    resolvers.push_back(global);
    // The last flag is what keeps mdns.example out of the places. In the next entry the flag
    // before it is false, and that makes down.example unreachable without hiding it.
    resolvers.push_back({{"mdns.example"}, "eth0", true, true});
    resolvers.push_back({{"down.example"}, "tun1", false, false});
    const auto places = network::networks_from(resolvers, "acme.com");
    // acme.com comes from both a link and the global text but is listed once, at its first
    // position. home.arpa is left out, and so is lab, a single label.
    EXPECT_THAT(names_of(places), ElementsAre("Network · vpn.acme.com", "Network · acme.com", "Network · global.example",
                                              "Network · office.example", "Network · corp.acme.com",
                                              "Network · down.example"));
    // The sentence mentions a VPN for links such as wg0 and tun1. A domain without a named link
    // gets the short form.
    EXPECT_EQ(places[0].seen, "this computer's DNS names it, through the VPN (wg0)");
    EXPECT_TRUE(places[0].team);
    EXPECT_EQ(places[2].seen, "this computer's DNS names it");
    EXPECT_EQ(places[5].how, How::not_reachable);
    EXPECT_EQ(places[5].seen, "this computer's DNS names it, through the VPN (tun1)");
}

TEST(DiscoverNetwork, OnThisComputerReadsLinksThenResolvConf) {
    const velk_testing::TempFiles temp;
    const auto conf = temp.write("resolv.conf", "search office.example\n");
    // The callback stands in for the system's list of link domains. Its answer does not replace
    // the file: both are read, and the links come first.
    const network::Sources sources{.resolv_conf = conf, .link_domains = [] {
        return std::optional<std::vector<network::LinkDomain>>({{0, "first.example", false}});
    }};
    EXPECT_THAT(names_of(network::on_this_mac(std::nullopt, sources)),
                ElementsAre("Network · first.example", "Network · office.example"));
    // A missing file together with an empty callback is no failure, there are simply no networks
    // to show.
    EXPECT_TRUE(network::on_this_mac(std::nullopt, {.resolv_conf = temp.temp.path() / "none", .link_domains = {}}).empty());
}

// ---- mail provider ----

TEST(DiscoverMail, ExchangerLinesSortByPreferenceThenName) {
    // A line needs a number and a name. The two with preference 10 are ordered by their lowered
    // names, so a.example comes before z.example. "+5" is read as 5 and sorts first. A word, a
    // lone number, a negative number and 4294967296, which is one more than 32 bits can hold, drop
    // their lines.
    EXPECT_THAT(mail::mx_hosts("20 b.example.\n10 Z.Example.\n10 a.example.\r\n+5 first.example\nx bad.example\n"
                               "7\n-1 neg.example\n4294967296 big.example\n"),
                ElementsAre("first.example", "a.example", "z.example", "b.example"));
}

TEST(DiscoverMail, ProvidersAreKnownByWholeLabelSuffixes) {
    // A suffix matches on a label boundary, so notgoogle.com is unknown, and case and a trailing
    // dot do not matter. Under qq.com the suffix has to be longer than the domain: mxbiz1.qq.com
    // is known while mx.qq.com is not.
    const struct {
        const char* host;
        const char* provider;
    } cases[] = {
        {"ASPMX.L.GOOGLE.COM.", "Google Workspace"},
        {"acme-com.mail.protection.outlook.com", "Microsoft 365"},
        {"mx1.feishu.cn", "Feishu"},
        {"mxbiz1.qq.com", "Tencent Exmail"},
        {"mx.qq.com", ""},
        {"notgoogle.com", ""},
        {"mx.zoho.eu", "Zoho"},
    };
    for (const auto& c : cases) {
        // A null pointer means an unknown provider, and the comparison turns it into an empty name
        // so one table covers both outcomes.
        const auto* provider = mail::provider_of(c.host);
        EXPECT_EQ(provider == nullptr ? "" : provider->name, std::string_view(c.provider)) << c.host;
    }
}

TEST(DiscoverMail, TheFirstKnownProviderBringsItsPlaces) {
    // The unknown exchanger in front is skipped, and the sentence names the host that was
    // recognised, not the first in the list.
    const auto google = mail::mail_from("acme.com", {"mx.unknown.example", "aspmx.l.google.com"});
    ASSERT_EQ(google.size(), 4u);
    EXPECT_EQ(google[0], (Source{"Gmail", "https://mail.google.com", "acme.com's mail is handled by aspmx.l.google.com",
                                 true, How::needs_sign_in, Kind::mail}));
    EXPECT_EQ(google[1].kind, Kind::cloud_drive);
    // When no exchanger is known, one general mail place is made from the first host, so mx2 does
    // not appear. An empty list has no host to use and gives no place.
    const auto plain = mail::mail_from("acme.com", {"mx1.acme.com", "mx2.acme.com"});
    EXPECT_EQ(plain, (std::vector<Source>{{"Mail at acme.com", "imaps://mx1.acme.com",
                                           "acme.com's mail is handled by mx1.acme.com", true, How::needs_sign_in,
                                           Kind::mail}}));
    EXPECT_TRUE(mail::mail_from("acme.com", {}).empty());
    // Names with a leading dash, an underscore, a space or a letter outside ASCII yield no
    // exchangers.
    for (const char* domain : {"-f.x", "a_b.com", "a b.com", "ä.com"}) EXPECT_TRUE(mail::mx_of(domain).empty()) << domain;
}

}  // namespace
