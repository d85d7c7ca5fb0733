// The team map through the router on a temp home (a cloud folder, an SSH
// server, a repository, a mounted share), a real name server for the mail
// exchangers and the team file's TXT record, the team file served over HTTPS,
// a real engine database with files under the places, and the account
// stand-in that records what the map tells.

#include "velk_terminal/commands/team/team_map.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "account_link.hpp"
#include "command_harness.hpp"
#include "discover_places.hpp"
#include "korvex/db/database.hpp"
#include "korvex/scanner/never_read.hpp"
#include "morva/standin/store.hpp"
#include "name_server.hpp"
#include "velk_testing/engine_rows.hpp"
#include "velk_testing/https_server.hpp"
#include "velk_testing/log_capture.hpp"
#include "velk_testing/support.hpp"
#include "velk_terminal/commands/team/drive_mirror.hpp"

namespace {

namespace fs = std::filesystem;
namespace team = velk_terminal::commands::team;
namespace discover = korvex::discover;
namespace v0 = morva::proto::v0;
using discover::How;
using discover::Kind;
using discover::Source;
using korvex_testing::write_fixture;
using ::testing::HasSubstr;
using velk_testing::HttpsReply;
using velk_testing::HttpsRequest;
using velk_testing::ok;

constexpr const char* fixed_path = "/.well-known/velk-team.json";

// The domains go in as raw JSON, so a caller passes them with their quotes; the doubled braces are
// fmt's way to print one.
std::string team_json(std::string_view name, std::string_view domains = R"("acme.test")") {
    return fmt::format(
        R"({{"velk_team": 1, "name": "{}", "domains": [{}], "sources": [{{"kind": "wiki", "name": "Wiki", "at": "https://wiki.acme.test"}}]}})",
        name, domains);
}

// ---- the pure steps ----

TEST(TeamMapSteps, OnlyPathsInsideANeverReadPlaceAreDropped) {
    // Both places are matched part by part. /home/ann/Secrets only shares letters with the first,
    // and /media/Team merely holds the second, so both stay; /media/Team/HR/pay lies inside and
    // goes. What does not start with a slash is no path here, even if the same words occur in it.
    const std::vector<fs::path> never = {"/home/ann/Secret", "/media/Team/HR"};
    const struct {
        const char* at;
        bool kept;
    } cases[] = {
        {"/home/ann/Secret", false},
        {"/home/ann/Secret/plans", false},
        {"/home/ann/Secrets", true},  // a whole part, not a prefix of letters
        {"/media/Team", true},
        {"/media/Team/HR/pay", false},
        {"smb://files.acme.test/Team/HR", true},
        {"https://wiki.acme.test/home/ann/Secret", true},
        {"home/ann/Secret", true},  // not a path here
    };
    std::vector<Source> sources;
    for (const auto& c : cases) sources.push_back(Source{.name = c.at, .at = c.at});
    const auto kept = team::without_never_read(sources, never);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at);
        EXPECT_EQ(std::ranges::any_of(kept, [&](const Source& s) { return s.at == c.at; }), c.kept);
    }
}

TEST(TeamMapSteps, PathsAreCountedAddressesAndAMissingDatabaseAreNot) {
    korvex_testing::EngineRows rows;
    // Four of these five count for /work/Team: a.txt, deep/b.txt, the place itself and x.txt on
    // the other device. /work/Teams/c.txt only begins with the same letters and stays out.
    rows.file("/work/Team/a.txt");
    rows.file("/work/Team/deep/b.txt");
    rows.file("/work/Team");
    rows.file("/work/Teams/c.txt");
    rows.file("/work/Team/x.txt", 100, 1000, rows.other_device);
    const struct {
        const char* at;
        // Empty means not counted, 0 means counted and nothing found; the two must not be mixed
        // up.
        std::optional<std::uint64_t> files;
    } cases[] = {
        {"/work/Team", 4},  // every device, the place itself included
        {"/work/Team/", 4},
        {"/work/Team/deep", 1},
        {"/work/Nothing", 0},
        {"smb://files.acme.test/Team", std::nullopt},
        {"https://wiki.acme.test", std::nullopt},
    };
    std::vector<Source> sources;
    for (const auto& c : cases) sources.push_back(Source{.name = c.at, .at = c.at});
    const auto counted = team::mapped(sources, &rows.db, team::files_under);
    // With no database each count is empty, local paths included, and the rows themselves still
    // come back.
    const auto uncounted = team::mapped(sources, nullptr, team::files_under);
    ASSERT_EQ(counted.size(), std::size(cases));
    for (std::size_t i = 0; i < counted.size(); ++i) {
        SCOPED_TRACE(cases[i].at);
        EXPECT_EQ(counted[i].files, cases[i].files);
        EXPECT_EQ(uncounted[i].files, std::nullopt);
    }
    // A counter that fails answers null, not the map's failure.
    const auto failing = team::mapped(sources, &rows.db, [](auto&, std::string_view) { return std::nullopt; });
    EXPECT_EQ(failing.front().to_json().dump(),
              R"({"kind":"share","name":"/work/Team","at":"/work/Team","how":"ready","team":false,"seen":"","files":null})");
}

TEST(TeamMapSteps, TheFirstTwoHundredTeamRowsAreToldAndOwnRowsNever) {
    std::vector<team::Mapped> rows;
    // Own and team rows alternate, so a cap that counted own rows too would stop at "team 99"; the
    // expected last row is "team 199".
    for (int i = 0; i < 250; ++i) {
        rows.push_back({.source = {.name = fmt::format("own {}", i), .at = "/own", .team = false}, .files = 1});
        rows.push_back({.source = {.name = fmt::format("team {}", i),
                                   .at = "smb://t",
                                   .team = true,
                                   .how = How::needs_sign_in,
                                   .kind = Kind::cloud_drive},
                        .files = i % 2 == 0 ? std::optional<std::uint64_t>(7) : std::nullopt});
    }
    const auto told = team::team_sources(rows);
    ASSERT_EQ(told.size(), 200U);
    EXPECT_EQ(told.front().name, "team 0");
    EXPECT_EQ(told.back().name, "team 199");
    EXPECT_EQ(told[0].files, 7);
    // The report holds a plain number, so a count that is not known travels as -1; 0 would say
    // that the place is empty.
    EXPECT_EQ(told[1].files, -1);
    EXPECT_EQ(told[0].kind, "cloud_drive");
    EXPECT_EQ(told[0].how, "needs_sign_in");
    // All 250 team rows need a sign-in, and this count is not cut at 200.
    EXPECT_EQ(team::unread_of(rows), 250U);
    // Leaves the first own row alone: nothing to tell and nothing unread.
    rows.resize(1);
    EXPECT_TRUE(team::team_sources(rows).empty());
    EXPECT_EQ(team::unread_of(rows), 0U);
}

TEST(TeamMapSteps, TheAddressIsKeptTrimmedWithItsCapitalsOnlyWithADomain) {
    // A domain needs a dot with something before it, and a name must stand before the @.
    // "ann@acme" and "ann@.acme.test" fail the first, "@acme.test" the second. The capitals stay,
    // unlike in team_draft_file, which lowers them.
    const struct {
        std::optional<std::string> given, kept;
    } cases[] = {
        {"  Ann.Lee@Acme.test \n", "Ann.Lee@Acme.test"},
        {"ann@acme", std::nullopt},
        {"ann@.acme.test", std::nullopt},
        {"@acme.test", std::nullopt},
        {"", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto made = team::options(c.given);
        EXPECT_EQ(made.email, c.kept) << c.given.value_or("(none)");
        EXPECT_FALSE(made.team_file);
        EXPECT_EQ(made.browse, team::map_browse);
    }
}

TEST(TeamMapsAll, WithoutALinkTheAnswerIsNotSignedIn) {
    // An empty function cannot be called, so it must be noticed first; the second case has a
    // function that gives a null link. Both end in the same error.
    EXPECT_EQ(team::team_maps_all({}).error(), "work:not-signed-in");
    EXPECT_EQ(team::team_maps_all([] { return std::expected<std::shared_ptr<velk_terminal::velk_chat::account_link::live::Held>,
                                                            std::string>(nullptr); })
                  .error(),
              "work:not-signed-in");
}

TEST(TeamMapsAll, AnAnswerOfAnotherKindFailsAndMapsKeepTheirOrder) {
    // A reply of a valid but different kind, here a list of members, must become an error rather
    // than an empty list of maps.
    v0::Response::Kind other;
    other.set_team_members();
    EXPECT_EQ(team::member_maps(other).error(), "work:failed");
    v0::Response::Kind maps;
    maps.set_team_maps().maps = {
        {.email = "ann@acme.test", .at_ms = 5, .sources = {{.kind = "share", .name = "Team", .how = "ready", .files = 3}},
         .device_name = "desk"},
        {.email = "bo@acme.test", .at_ms = 6, .sources = {}, .device_name = ""}};
    // The order is that of the reply. An empty device name and an empty source list are written
    // out, not left off.
    EXPECT_EQ(ok(team::member_maps(maps)).dump(),
              R"([{"email":"ann@acme.test","device":"desk","at_ms":5,"sources":[{"kind":"share","name":"Team","how":"ready","files":3}]},)"
              R"({"email":"bo@acme.test","device":"","at_ms":6,"sources":[]}])");
}

// ---- the command on a whole machine ----

class TeamMapCommand : public ::testing::Test {
protected:
    // Order matters in the members below: later ones are built from earlier ones, the paths from
    // root, the server's certificate from hosts and authority, and they are destroyed in reverse.
    velk_testing::TempFiles temp;
    // Canonical, so the paths written into the mount table and the database are spelled as a
    // resolved path would be, even where the temp folder is a symlink.
    fs::path root = fs::canonical(temp.temp.path());
    fs::path home = root / "home";
    fs::path media = root / "media";
    fs::path cloud = home / "Library/CloudStorage/GoogleDrive-ann@gmail.com";
    korvex_testing::EngineRows engine;
    std::optional<korvex_testing::Dnsmasq> dns;
    const std::vector<std::string> hosts = {"acme.test", "t.acme.test"};
    velk_testing::CertificateAuthority authority;
    fs::path root_pem = temp.write("root.pem", authority.certificate());
    // The lock and the reply stand before the server, whose handler uses both: they exist before
    // its first request and outlive its last.
    std::mutex replies_lock;
    HttpsReply fixed_reply{.status = 404};
    velk_testing::HttpsServer server{authority.issue(hosts), [this](const HttpsRequest& request) {
                                         const std::lock_guard lock(replies_lock);
                                         // Only acme.test serves the file. t.acme.test has a
                                         // certificate and is reachable too, but gets 404.
                                         if (request.host == "acme.test" && request.target == fixed_path)
                                             return fixed_reply;
                                         return HttpsReply{.status = 404};
                                     }};
    team::Team here{team::Places{
        .open_app_db = [this] { return base::sqlite::Connection::open(root / "velk.db", {}); },
        .korvex_db_path = [this] { return engine.db_path; },
        .mounted_shares = [] { return std::vector<korvex::scanner::shares::MountedShare>{}; }}};
    // Read through lambdas at each map, as are the next two fields, so a test can change them
    // after SetUp has registered the commands.
    std::vector<fs::path> never_read;
    bool engine_readable = true;
    std::optional<team::DriveAccess> access;
    // The link outlives the runtime, so a report still on its way ends first.
    std::optional<velk_testing::AccountLink> account;
    velk_testing::CommandHarness harness;

    void SetUp() override {
        if (!fs::exists(korvex_testing::dnsmasq_program)) SKIP_WITHOUT_SETUP("dnsmasq is not installed");
        fs::create_directories(cloud / "Plans");
        write_fixture(home / ".ssh/config", "Host build\n  HostName build.acme.test\n");
        write_fixture(home / "code/site/.git/config", "[remote \"origin\"]\n  url = git@github.com:acme/site.git\n");
        fs::create_directories(media / "Team");
        write_fixture(root / "mountinfo", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n50 22 0:9 / " +
                                              (media / "Team").string() + " rw - cifs //ann@files.acme.test/Team rw\n");
        write_fixture(root / "resolv.conf", "search office.acme.test\n");
        // The MX record points to Google's mail exchanger, from which the map can tell that mail
        // at acme.test is Gmail; the domain alone does not say so.
        dns.emplace(std::vector<std::string>{"mx-host=acme.test,aspmx.l.google.com,10"});
        ASSERT_TRUE(dns->running());
        // Rows in the engine database, which is what is counted: three under the cloud folder, two
        // of them in Plans, and one under the share.
        for (const char* name : {"Plans/a.md", "Plans/b.md", "c.txt"}) engine.file((cloud / name).string());
        engine.file((media / "Team/d.txt").string());
        fs::create_directories(root / "account");
        account.emplace(root / "account");
        account->sign_in(harness);
        ASSERT_TRUE(team::register_team_map_commands(harness.router, std::make_shared<team::TeamMap>(services()),
                                                     account->held()));
    }
    void TearDown() override { korvex::scanner::never_read::set({}); }

    team::MapServices services() {
        return team::MapServices{
            .team = &here,
            .machine =
                [this] {
                    // Built anew for each map. fetch_team_file stays empty, as the team file comes
                    // through look_up.
                    return discover::Machine{.home = home,
                                             .volumes = korvex::places::Volumes({media}, root / "mountinfo"),
                                             .networks = {.resolv_conf = root / "resolv.conf", .link_domains = {}},
                                             .resolver = dns->resolver(),
                                             .fetch_team_file = {}};
                },
            .look_up =
                [this](std::string_view email) {
                    discover::team::FetchOptions options{.resolver = dns->resolver(), .trusted_roots = root_pem};
                    // Sends both names to the local server while the request keeps the real host
                    // name, which the certificate and the handler go by.
                    for (const auto& host : hosts) options.connect_to.push_back(server.connect_to(host));
                    return discover::team::look_up(email, options);
                },
            .drive_access = [this] { return access; },
            .korvex_db_path = [this] { return engine.db_path; },
            .open_korvex_db_ro =
                [this] {
                    // A file that is not a database stands for an unreadable one.
                    return korvex::db::open_sync_ro(engine_readable ? engine.db_path
                                                                    : temp.write("garbage.db", "not a database\n"));
                },
            .never_read_places = [this] { return never_read; },
            .count = team::files_under,
            .held = account->held(),
            .runtime = &harness.runtime};
    }

    void publish(HttpsReply reply) {
        const std::lock_guard lock(replies_lock);
        fixed_reply = std::move(reply);
    }
    // Gives the first row of that name, or null. The pointer is into rows, so rows must outlive
    // it.
    const nlohmann::ordered_json* row(const nlohmann::ordered_json& rows, std::string_view name) {
        for (const auto& r : rows)
            if (r["name"] == name) return &r;
        return nullptr;
    }
    // What the stand-in recorded for this account, once `count` reports came.
    std::vector<v0::ReportTeamMap> reports(std::size_t count) {
        auto store = ok(morva::standin::Store::open(root / "account/standin.db"));
        const std::string id = ok(account->held()())->principal_id;
        std::vector<v0::ReportTeamMap> got;
        // Reports are sent in the background, so they are waited for. If too few come the test is
        // marked failed but goes on, so a caller checks the size before it uses front().
        EXPECT_TRUE(velk_testing::eventually([&] {
            got = ok(store.team_map_reports(id));
            return got.size() >= count;
        }));
        return got;
    }
};

TEST_F(TeamMapCommand, TheMapShowsBothSidesCountsFilesAndTellsOnlyTheTeamRows) {
    publish({.body = team_json("Acme")});
    const auto rows = harness.value("team_map", {{"email", "  Ann@Acme.test "}});
    EXPECT_EQ(here.kept_text(team::work_email_key), "Ann@Acme.test");
    ASSERT_TRUE(here.in_force());
    EXPECT_EQ(here.in_force()->name, "Acme");

    const auto* drive = row(rows, "Google Drive · ann@gmail.com");
    ASSERT_NE(drive, nullptr) << rows.dump(1);
    EXPECT_EQ((*drive)["team"], false);
    EXPECT_EQ((*drive)["files"], 3);
    const auto* share = row(rows, "Team · files.acme.test");
    ASSERT_NE(share, nullptr);
    EXPECT_EQ((*share)["team"], true);
    EXPECT_EQ((*share)["files"], 1);
    const auto* wiki = row(rows, "Wiki");
    ASSERT_NE(wiki, nullptr);
    // An address on the web has nothing to count, so it shows null, not 0.
    EXPECT_EQ((*wiki)["files"], nullptr);
    EXPECT_NE(row(rows, "Gmail"), nullptr);
    std::vector<std::string> keys;
    for (const auto& [key, value] : rows.front().items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"kind", "name", "at", "how", "team", "seen", "files"}));

    const auto told = reports(1);
    ASSERT_EQ(told.size(), 1U);
    std::vector<std::string> team_names;
    for (const auto& r : rows)
        if (r["team"] == true) team_names.push_back(r["name"]);
    std::vector<std::string> told_names;
    for (const auto& s : told.front().sources) told_names.push_back(s.name);
    // Same names in the same order: own rows such as the personal drive must not leave this
    // computer.
    EXPECT_EQ(told_names, team_names);
    EXPECT_EQ(told.front().client_msg_id.size(), 36U);
    for (const auto& s : told.front().sources)
        if (s.name == "Wiki") EXPECT_EQ(s.files, -1);
    // team_unread keeps the figure of the latest map. It is worked out again from the answer's
    // rows, for which the team flag and how are enough.
    EXPECT_EQ(team::team_unread(), team::unread_of([&] {
                  std::vector<team::Mapped> mapped;
                  for (const auto& r : rows)
                      mapped.push_back({.source = {.team = r["team"].get<bool>(), .how = ok(discover::how_from_json(r["how"]))}});
                  return mapped;
              }()));
}

TEST_F(TeamMapCommand, TheFileInForceGoesOnlyOnADefinitiveAnswer) {
    // Only a clear answer changes the file in force. A published file replaces it and 404 removes
    // it; 503 leaves it, as the file may still exist. A file that names other.test does not speak
    // for an acme.test address, so Acme stays. With no usable address nothing can be looked up,
    // even though Acme 2 is published.
    const struct Case {
        const char* name;
        std::optional<std::string> email;
        HttpsReply published;
        bool off = false;
        std::optional<std::string> in_force_after;
    } cases[] = {
        {"a file published", "ann@acme.test", {.body = team_json("Acme 2")}, false, "Acme 2"},
        {"no address", std::nullopt, {.body = team_json("Acme 2")}, false, "Acme"},
        {"an address without a domain", "ann@acme", {.body = team_json("Acme 2")}, false, "Acme"},
        {"none published", "ann@acme.test", {.status = 404}, false, std::nullopt},
        {"a server in trouble", "ann@acme.test", {.status = 503}, false, "Acme"},
        {"a file not naming the domain", "ann@acme.test", {.body = team_json("Other", R"("other.test")")}, false,
         "Acme"},
        {"off the team", "ann@acme.test", {.body = team_json("Acme 2")}, true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Off is cleared before the file is set and only then given the case's value, so each case
        // begins from Acme whatever the one before it left.
        here.keep(team::off_key, false);
        here.set_in_force(discover::team::TeamFile{.name = "Acme", .domains = {"acme.test"}});
        here.keep(team::off_key, c.off);
        publish(c.published);
        nlohmann::json args = nlohmann::json::object();
        if (c.email) args["email"] = *c.email;
        const auto rows = harness.value("team_map", args);
        const auto file = here.in_force();
        EXPECT_EQ(file ? std::optional(file->name) : std::nullopt, c.in_force_after);
        // While off the team, the rows discovery marks the team's still show.
        if (c.off) EXPECT_NE(row(rows, "Team · files.acme.test"), nullptr);
    }
    // A map without an address keeps none.
    EXPECT_EQ(here.kept_text(team::work_email_key), "ann@acme.test");
}

TEST_F(TeamMapCommand, NeverReadPlacesAnUnreadableDatabaseAndAMirroredDrive) {
    // One place lies below the cloud drive and one is the whole share, so the drive's row must
    // stay and the share's must go.
    never_read = {cloud / "Plans", media / "Team"};
    // Points open_korvex_db_ro at a text file; the map must answer all the same, with each count
    // null.
    engine_readable = false;
    access = team::DriveAccess{.provider = "google", .email = "ann@acme.test", .refresh_token = "r"};
    const fs::path mirror = team::drive_mirror_root_for(engine.db_path, "ann@acme.test", "google");
    // No copy yet: the drive stays an address.
    const auto before = harness.value("team_map", {{"email", "ann@acme.test"}});
    ASSERT_NE(row(before, "Google Drive · shared drives"), nullptr);
    EXPECT_TRUE((*row(before, "Google Drive · shared drives"))["at"].get<std::string>().starts_with("https://"));
    // An empty folder is enough: the same drive now shows as a local path that is ready instead of
    // an https address.
    fs::create_directories(mirror);
    const auto rows = harness.value("team_map", {{"email", "ann@acme.test"}});
    EXPECT_EQ(row(rows, "Team · files.acme.test"), nullptr) << "inside a never-read place";
    ASSERT_NE(row(rows, "Google Drive · ann@gmail.com"), nullptr) << "only a folder under it is never read";
    for (const auto& r : rows) EXPECT_EQ(r["files"], nullptr) << r["name"];
    const auto mirrored = std::ranges::find_if(rows, [&](const auto& r) { return r["at"] == mirror.string(); });
    ASSERT_NE(mirrored, rows.end()) << rows.dump(1);
    EXPECT_EQ((*mirrored)["how"], "ready");
}

TEST_F(TeamMapCommand, AMapWithoutTeamRowsTellsNothingAndADroppedLinkOnlyLogs) {
    // Nothing here lies on other.test and it publishes no file.
    const auto own = harness.value("team_map", {{"email", "ann@other.test"}});
    ASSERT_FALSE(own.empty());
    for (const auto& r : own) EXPECT_EQ(r["team"], false) << r["name"];
    // A map with team rows after it is the first report.
    publish({.body = team_json("Acme")});
    harness.value("team_map", {{"email", "ann@acme.test"}});
    const auto told = reports(1);
    ASSERT_FALSE(told.empty());
    // Wiki comes only from the published file, so finding it in the first report shows that the
    // map for other.test sent none.
    EXPECT_TRUE(std::ranges::any_of(told.front().sources, [](const auto& s) { return s.name == "Wiki"; }));

    const velk_testing::LogCapture log("velk_terminal=debug");
    account->server_stop();
    // The answer does not wait for the telling: the rows come back and the failure only appears in
    // the log, perhaps a little later.
    const auto rows = harness.value("team_map", {{"email", "ann@acme.test"}});
    EXPECT_FALSE(rows.empty());
    EXPECT_TRUE(velk_testing::eventually(
        [&] { return log.text().find("[team] the map was not told: ") != std::string::npos; }));
}

TEST_F(TeamMapCommand, TheAdminListIsRefusedToAMember) {
    EXPECT_EQ(harness.error("team_maps_all"), "work:not-admin");
}

TEST(TeamMapsAdmin, TheAdminSeesWhatEachComputerTold) {
    velk_testing::TempFiles temp;
    velk_testing::CommandHarness harness;
    velk_testing::AccountLink account(temp.temp.path(), "http://127.0.0.1:11434", {}, true);
    account.sign_in(harness);
    // Handmade rows take the place of discovery: one of the team's to be told, one own to be held
    // back.
    std::vector<team::Mapped> rows = {
        {.source = {.name = "Team", .at = "/media/Team", .team = true}, .files = 3},
        {.source = {.name = "Mine", .at = "/home/ann", .team = false}, .files = 9}};
    team::tell_team_map(harness.runtime, account.held(), rows);
    nlohmann::ordered_json listed;
    // The telling may return before the report has landed, so the list is asked for until it is no
    // longer empty.
    ASSERT_TRUE(velk_testing::eventually([&] {
        listed = ok(team::team_maps_all(account.held()));
        return !listed.empty();
    }));
    EXPECT_EQ(listed[0]["device"], "desk");
    // The own row is absent, and so is the path /media/Team: a listed source shows kind, name, how
    // and files only.
    EXPECT_EQ(listed[0]["sources"].dump(), R"([{"kind":"share","name":"Team","how":"ready","files":3}])");
}

}  // namespace
