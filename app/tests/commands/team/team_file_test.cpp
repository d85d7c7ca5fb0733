/*
 * Tests the team file's background refresh, its JSON state and its commands without a network. In
 * the loop tests a jthread runs the refresh on a manual clock: the test waits until the loop
 * sleeps, moves the clock, then waits for the round and the next sleep before it looks at the
 * result. The fixture's fetch answers what the test last set and notes who was asked. The command
 * test goes through the router instead.
 */
#include "velk_terminal/commands/team/team_file.hpp"

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "command_harness.hpp"
#include "korvex/scanner/never_read.hpp"
#include "velk_testing/support.hpp"

namespace {

using namespace std::chrono_literals;
namespace team = velk_terminal::commands::team;
using korvex::discover::Kind;
using korvex::discover::team::TeamFile;

TeamFile acme(std::string name = "Acme") {
    return TeamFile{.name = std::move(name), .domains = {"acme.example"}};
}

class TeamFileRefresh : public ::testing::Test, protected velk_testing::TempFiles {
protected:
    // The never-read places are set by a free function, so they would outlast the fixture;
    // emptying them keeps one test's places out of the next.
    void TearDown() override { korvex::scanner::never_read::set({}); }

    team::Places places() {
        return team::Places{
            .open_app_db = [this] { return base::sqlite::Connection::open(temp.path() / "velk.db", {}); },
            .korvex_db_path = [this] { return temp.path() / "korvex.db"; },
            .mounted_shares = [] { return std::vector<korvex::scanner::shares::MountedShare>{}; }};
    }
    // A fetch that records who it was asked for and answers `answer`.
    team::FetchTeamFile fetch() {
        // Runs on the loop's thread while the test reads from its own, hence the lock. An empty
        // answer stands for a failed fetch.
        return [this](std::string_view email) {
            const std::lock_guard lock(asked_lock_);
            asked_.emplace_back(email);
            return answer_;
        };
    }
    // Counts the loop's rounds through the drive address it asks each round for.
    team::RefreshServices counting(const base::Clock& clock) {
        return {.fetch = fetch(),
                .drive_access_email = [this]() -> std::optional<std::string> {
                    // Counted even when no fetch follows, so a test can tell a round that asked
                    // nobody from a round that never ran.
                    ++rounds;
                    return std::nullopt;
                },
                .clock = &clock};
    }
    std::vector<std::string> asked() {
        const std::lock_guard lock(asked_lock_);
        return asked_;
    }

    std::mutex asked_lock_;
    std::vector<std::string> asked_;
    std::optional<TeamFile> answer_;
    std::atomic<int> rounds = 0;
};

TEST(TeamRefreshAddress, TheWorkAddressComesFirstUnlessOffTheTeam) {
    // "ann" has no domain, so the drive address takes its place; being off the team beats both
    // addresses.
    const struct {
        bool off;
        std::optional<std::string> work, drive, chosen;
    } cases[] = {
        {false, "ann@acme.example", "ann@drive.example", "ann@acme.example"},
        {false, "ann", "ann@drive.example", "ann@drive.example"},
        {false, std::nullopt, std::nullopt, std::nullopt},
        {true, "ann@acme.example", "ann@drive.example", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(team::email_for_refresh(c.off, c.work, c.drive), c.chosen);
}

TEST_F(TeamFileRefresh, TheLoopFetchesAfterTwentySecondsThenHourly) {
    team::Team here(places());
    here.keep(team::work_email_key, "ann@acme.example");
    answer_ = acme();
    base::ManualClock clock;
    const auto services = counting(clock);
    // Declared last so that it is destroyed first: jthread asks for a stop and joins while the
    // Team, clock and services it refers to still exist.
    std::jthread loop([&](std::stop_token stop) { team::keep_team_file_fresh(here, services, stop); });
    // Moves the clock on and waits for the round that follows to end asleep.
    const auto round_after = [&](base::Clock::duration wait) {
        // The loop must be asleep before the clock moves, or its wait could start from the later
        // time and the round would not come.
        clock.wait_for_sleepers(1);
        // Read before the advance; read after it, the new round might already be counted and the
        // wait would be for one more.
        const int before = rounds;
        clock.advance(wait);
        ASSERT_TRUE(velk_testing::eventually([&] { return rounds > before; }));
        // The count rises while the address is being chosen, before the fetch, so only the next
        // sleep shows that the round is over.
        clock.wait_for_sleepers(1);
    };
    clock.wait_for_sleepers(1);
    EXPECT_TRUE(asked().empty());
    round_after(team::first_refresh_after);
    EXPECT_EQ(asked(), std::vector<std::string>{"ann@acme.example"});
    EXPECT_EQ(here.in_force(), acme());

    // A failed fetch keeps the file in force.
    answer_.reset();
    round_after(team::refresh_every);
    EXPECT_EQ(asked().size(), 2U);
    EXPECT_EQ(here.in_force(), acme());

    here.set_off_team(true);
    round_after(team::refresh_every);
    // The round ran, since round_after saw the count rise, but asked nobody: still two.
    EXPECT_EQ(asked().size(), 2U);
}

TEST_F(TeamFileRefresh, NoAddressMeansNoFetch) {
    team::Team here(places());
    base::ManualClock clock;
    const auto services = counting(clock);
    std::jthread loop([&](std::stop_token stop) { team::keep_team_file_fresh(here, services, stop); });
    clock.wait_for_sleepers(1);
    clock.advance(team::first_refresh_after);
    ASSERT_TRUE(velk_testing::eventually([&] { return rounds == 1; }));
    // Without this wait the list could be read before a mistaken fetch had reached it.
    clock.wait_for_sleepers(1);
    EXPECT_TRUE(asked().empty());
}

TEST(TeamFileState, ShowsTheFileAsTheInterfaceReadsIt) {
    TeamFile file = acme();
    file.admins = {"it@acme.example"};
    file.sources = {{.kind = Kind::code, .name = "Git", .at = "https://git.acme.example"}};
    file.never_read = {"/srv/hr"};
    file.models.never_leaves = {"Passport", "no_such_kind"};
    // The sources appear as a number, and a kind that is not known stays in never_leaves as well
    // as being listed apart. Comparing the dump fixes the key order too.
    EXPECT_EQ(team::file_state(file).dump(),
              R"({"name":"Acme","domains":["acme.example"],"admins":["it@acme.example"],"sources":1,)"
              R"("never_read":["/srv/hr"],"models_allowed":["velk"],"never_leaves":["Passport","no_such_kind"],)"
              R"("unknown_kinds":["no_such_kind"]})");
    file.models.allowed = {"alpha"};
    EXPECT_EQ(team::file_state(file)["models_allowed"], nlohmann::ordered_json::array({"alpha"}));
}

TEST_F(TeamFileRefresh, TheCommandsShowTheFileInForceAndDraftOne) {
    team::Team here(places());
    std::vector<std::string> places_asked;
    velk_testing::CommandHarness harness;
    ASSERT_TRUE(team::register_team_file_commands(
        harness.router, here,
        {.places_here =
             [&](std::string_view email) {
                 places_asked.emplace_back(email);
                 return std::vector<korvex::discover::Source>{
                     {.name = "Team", .at = "/media/ann/Team", .team = true, .kind = Kind::share}};
             },
         .mounted_shares =
             [] {
                 // Ties the mount point to the share's address, which the draft carries in place
                 // of this computer's path.
                 return std::vector<korvex::scanner::shares::MountedShare>{
                     {"/media/ann/Team", "smb://files.acme.example/Team"}};
             }}));
    EXPECT_EQ(harness.value("team_file_state"), nullptr);
    here.set_in_force(acme());
    EXPECT_EQ(harness.value("team_file_state")["name"], "Acme");

    const auto drafted = harness.value("team_draft_file", {{"email", "  ANN@Acme.Example "}});
    EXPECT_EQ(places_asked, std::vector<std::string>{"ann@acme.example"});
    const auto file = korvex::discover::team::parse(drafted.get<std::string>());
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(file->admins, std::vector<std::string>{"ann@acme.example"});
    ASSERT_EQ(file->sources.size(), 1U);
    EXPECT_EQ(file->sources[0].at, "smb://files.acme.example/Team");
    EXPECT_EQ(harness.error("team_draft_file", {{"email", "ann"}}), "work:no-provider");
    EXPECT_NE(harness.error("team_draft_file"), "");
}

}  // namespace
