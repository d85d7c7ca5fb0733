#include "velk_terminal/commands/team/drive_mirror.hpp"

#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "account_link.hpp"
#include "command_harness.hpp"
#include "korvex/scanner/never_read.hpp"
#include "platform/secret_store.hpp"
#include "velk_testing/cloud_drives.hpp"
#include "velk_testing/log_capture.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace fs = std::filesystem;
namespace team = velk_terminal::commands::team;
namespace v0 = morva::proto::v0;
using Case = v0::Request::Kind::Case;
using korvex::discover::Source;
using velk_testing::CloudDrives;
using velk_testing::ok;

TEST(DriveMirrorRoots, TheDomainIsAFolderOnlyWhenPlain) {
    const struct {
        const char* email;
        const char* provider;
        const char* root;
    } cases[] = {
        {"ann@Acme.Example", "google", "/d/team-drives/acme.example/Google Drive"},
        {"ann@acme.example.", "microsoft", "/d/team-drives/acme.example/Microsoft 365"},
        {"ann", "feishu", "/d/team-drives/work/Feishu"},
        {"x@a/../../../home/u/.ssh.x", "google", "/d/team-drives/work/Google Drive"},
        {"x@a..b", "google", "/d/team-drives/work/Google Drive"},
        {"x@acme_corp.example", "google", "/d/team-drives/work/Google Drive"},
        {"x@xn--bcher-kva.example", "dropbox", "/d/team-drives/xn--bcher-kva.example/Google Drive"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(team::drive_mirror_root_for("/d/korvex.db", c.email, c.provider), fs::path(c.root)) << c.email;
    EXPECT_EQ(team::drive_mirror_root_for("korvex.db", "a@b.example", "google"),
              fs::path("korvex.db/team-drives/b.example/Google Drive"));
}

TEST(DriveMirrorRoots, OnlyTheProvidersOwnDriveSourceMovesToTheCopy) {
    const std::vector<Source> sources = {
        {.name = "SharePoint and OneDrive", .at = "https://www.office.com", .seen = "from the mail exchanger",
         .team = true, .how = korvex::discover::How::needs_sign_in, .kind = korvex::discover::Kind::cloud_drive},
        {.name = "Sales site", .at = "https://acme.sharepoint.com/sites/sales", .seen = "named by the team file"},
        {.name = "Google Drive · shared drives", .at = "https://drive.google.com", .seen = "from the mail exchanger"},
    };
    EXPECT_EQ(team::with_mirror_of(sources, std::nullopt, "microsoft"), sources);
    const auto pointed = team::with_mirror_of(sources, "/d/team-drives/acme.example/Microsoft 365", "microsoft");
    EXPECT_EQ(pointed[0].at, "/d/team-drives/acme.example/Microsoft 365");
    EXPECT_EQ(pointed[0].how, korvex::discover::How::ready);
    EXPECT_EQ(pointed[0].seen, "from the mail exchanger; mirrored on this computer with your own access");
    EXPECT_EQ(pointed[1], sources[1]);
    EXPECT_EQ(pointed[2], sources[2]);
}

TEST(DriveMirrorGuard, OneRunAtATimeAndReleasedOnEveryEnd) {
    auto first = team::Mirroring::start();
    ASSERT_TRUE(first);
    EXPECT_FALSE(team::Mirroring::start());
    auto moved = std::move(*first);
    first.reset();
    EXPECT_FALSE(team::Mirroring::start()) << "a moved guard still holds";
    { const auto gone = std::move(moved); }
    EXPECT_TRUE(team::Mirroring::start());
}

class DriveMirrorRun : public ::testing::Test, protected velk_testing::TempFiles {
protected:
    void TearDown() override { korvex::scanner::never_read::set({}); }

    team::MirrorServices services(team::HeldLink held = {}) {
        return {.access = {.store = &store,
                           .team = &here,
                           .registrations = team::Registrations::development(cloud.origin()),
                           .held = std::move(held),
                           .reach = {.connect_to = cloud.connect_to(), .trusted_roots = root_pem}},
                .korvex_db_path = [this] { return temp.path() / "data" / "korvex.db"; },
                .add_root = [this](const fs::path& root) -> base::Result<void> {
                    const std::lock_guard lock(roots_lock);
                    roots.push_back(root);
                    return {};
                }};
    }
    std::size_t token_posts() const {
        std::size_t count = 0;
        for (const auto& request : cloud.requests()) count += request.method == "POST";
        return count;
    }
    fs::path drives() const { return temp.path() / "data" / "team-drives"; }

    velk_testing::CertificateAuthority authority;
    CloudDrives cloud{authority.issue({"cloud.test", "blobs.test"})};
    fs::path root_pem = write("root.pem", authority.certificate());
    platform::FileSecretStore platform_store{temp.path() / "secrets"};
    velk_terminal::velk_chat::account_link::session::Keychain store{platform_store};
    team::Team here{team::Places{
        .open_app_db = [this] { return base::sqlite::Connection::open(temp.path() / "velk.db", {}); },
        .korvex_db_path = [this] { return temp.path() / "data" / "korvex.db"; },
        .mounted_shares = [] { return std::vector<korvex::scanner::shares::MountedShare>{}; }}};
    std::mutex roots_lock;
    std::vector<fs::path> roots;
};

TEST_F(DriveMirrorRun, TheCommandCopiesEachProviderUnderItsDomainAndThenFindsItUnchanged) {
    here.set_in_force(korvex::discover::team::TeamFile{
        .name = "Acme", .domains = {"acme.example"}, .never_read = {"drive:My Drive/HR", "m365:OneDrive/HR"}});
    velk_testing::CommandHarness harness;
    ASSERT_TRUE(team::register_drive_mirror_commands(harness.router, std::make_shared<team::DriveMirror>(services())));
    const struct {
        const char* provider;
        const char* folder;
        std::uint64_t written;
        std::uint64_t held;
        const char* file;
    } cases[] = {
        {"google", "Google Drive", 4, 1, "My Drive/Reports/q3 summary.txt"},
        {"microsoft", "Microsoft 365", 4, 1, "OneDrive/Reports/q3 summary.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.provider);
        team::keep_access_as(store, c.provider, "ann@acme.example", "refresh-1");
        const fs::path root = drives() / "acme.example" / c.folder;
        EXPECT_EQ(harness.value("team_drive_mirror"),
                  (nlohmann::ordered_json{{"root", root.string()}, {"written", c.written}, {"unchanged", 0},
                                          {"held", c.held}, {"failed", 0}}));
        EXPECT_TRUE(fs::is_regular_file(root / c.file));
        EXPECT_EQ(roots.back(), root);
        EXPECT_EQ(harness.value("team_drive_mirror")["unchanged"], c.written);
    }
}

TEST_F(DriveMirrorRun, NoAccessAGuardHeldAndAFailedRenewalEachEndTheRunAtOnce) {
    team::DriveMirror mirror(services());
    EXPECT_EQ(mirror.mirror_now().error(), "work:no-drive");
    EXPECT_EQ(mirror.mirror_now().error(), "work:no-drive") << "the guard was released";
    team::keep_access_as(store, "google", "ann@acme.example", "refresh-1");
    {
        const auto busy = team::Mirroring::start();
        EXPECT_EQ(mirror.mirror_now().error(), "work:mirroring");
    }
    cloud.fault("/token", {.status = 503});
    EXPECT_EQ(mirror.mirror_now().error(), "work:failed");
    cloud.fault("/drive/v3/files", {.status = 500});
    EXPECT_EQ(mirror.mirror_now().error(), "500 Internal Server Error");
    EXPECT_TRUE(roots.empty());
    EXPECT_TRUE(ok(mirror.mirror_now()).written > 0) << "and the next run goes on";
}

TEST_F(DriveMirrorRun, TakenOffTheTeamTheAccessIsForgottenAndTheCopiesHeld) {
    velk_testing::AccountLink account{temp.path()};
    velk_testing::CommandHarness harness;
    account.sign_in(harness);
    ASSERT_TRUE(account.link_work_email("ann@acme.example"));
    team::DriveMirror mirror(services(account.held()));
    v0::Response forbidden;
    forbidden.kind.set_error() = {.code = v0::Status::Code::CODE_FORBIDDEN, .message = "taken off"};

    account.server().arm(Case::list_team, {.answer = forbidden});
    EXPECT_EQ(mirror.mirror_now().error(), "work:off-team");
    EXPECT_EQ(here.kept_flag(team::off_key), std::nullopt) << "with no access kept the switch is left alone";

    team::keep_access_as(store, "google", "ann@acme.example", "refresh-1");
    ok(mirror.mirror_now());  // TeamMembers: on the team
    EXPECT_EQ(here.kept_flag(team::off_key), std::nullopt);
    account.server().arm(Case::list_team, {.answer = forbidden});
    EXPECT_EQ(mirror.mirror_now().error(), "work:off-team");
    EXPECT_EQ(team::drive_access(store), std::nullopt);
    EXPECT_EQ(here.kept_flag(team::off_key), true);
    EXPECT_EQ(korvex::scanner::never_read::places(), std::vector<fs::path>{drives()});
}

TEST_F(DriveMirrorRun, AnAccountWithoutAWorkEmailIsNotTakenOffTheTeam) {
    velk_testing::AccountLink account{temp.path()};
    velk_testing::CommandHarness harness;
    account.sign_in(harness);
    team::keep_access_as(store, "google", "ann@acme.example", "refresh-1");
    team::DriveMirror mirror(services(account.held()));
    EXPECT_TRUE(ok(mirror.mirror_now()).written > 0) << "the service's refusal does not say taken off";
    EXPECT_NE(team::drive_access(store), std::nullopt);
    EXPECT_EQ(here.kept_flag(team::off_key), std::nullopt);
}

TEST_F(DriveMirrorRun, TheLoopRunsAMinuteAfterStartThenEveryFifteenMinutes) {
    team::keep_access_as(store, "google", "ann@acme.example", "refresh-1");
    team::DriveMirror mirror(services());
    base::ManualClock clock;
    std::jthread loop([&](std::stop_token stop) { mirror.keep_team_drives_fresh(clock, stop); });
    const auto ran = [&](std::size_t runs) {
        // The run has begun once it renews, and is over once it sleeps again.
        EXPECT_TRUE(velk_testing::eventually([&] { return token_posts() == runs; }));
        clock.wait_for_sleepers(1);
    };
    clock.wait_for_sleepers(1);
    clock.advance(std::chrono::seconds(59));
    clock.wait_for_sleepers(1);
    EXPECT_EQ(token_posts(), 0u);
    clock.advance(std::chrono::seconds(1));
    ran(1);
    clock.advance(std::chrono::seconds(899));
    clock.wait_for_sleepers(1);
    EXPECT_EQ(token_posts(), 1u);
    clock.advance(std::chrono::seconds(1));
    ran(2);
    loop.request_stop();
}

}  // namespace
