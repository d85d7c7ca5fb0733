// The fleet-sync loop on its real thread against the relay stand-in, its
// back-off on a manual clock, its events recorded by a fake shell.

#include "velk_terminal/fleet/fleet_loop.hpp"

#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../fleet_home.hpp"
#include "tamsel/client.hpp"
#include "tamsel/identity/keys.hpp"
#include "tamsel/standin/server.hpp"
#include "velk_testing/log_capture.hpp"

namespace {

namespace fleet_loop = velk_terminal::fleet::fleet_loop;
namespace driver = velk_terminal::fleet::driver;
using tamsel::standin::Fault;
using tamsel::standin::Route;
using velk_testing::FleetHome;
using velk_testing::ok;

// Waits for what the loop's thread does.
void eventually(const std::function<bool()>& done, std::string_view what) {
    // ASSERT_TRUE returns from this helper only. After a timeout the test is marked failed but its
    // body goes on, so later checks may fail as a consequence.
    ASSERT_TRUE(velk_testing::eventually(done)) << what;
}

// Each test gets its own relay, profile identity and manual clock. The homes in a test share all
// three, which makes them devices of one profile, and time for the loop moves only when the test
// advances the clock.
class FleetLoopTest : public testing::Test, protected velk_testing::TempFiles {
protected:
    void SetUp() override {
        tamsel::standin::ServerOptions options;
        options.database = temp.path() / "relay.db";
        // Port 0 lets the system choose a free port, so the address has to be asked of the running
        // relay.
        options.port = 0;
        relay_ = ok(tamsel::standin::Server::start(std::move(options)));
    }

    driver::FleetConfig config(FleetHome& home) const {
        return {relay_->address(), home.korvex_db(), home.courier_db()};
    }
    // Makes the home a device of the shared profile. The identity is saved before the driver is
    // opened, because the driver is opened from that same courier store.
    driver::FleetDriver member(FleetHome& home) {
        ok(home.courier().save_profile_identity(identity_));
        auto opened = ok(driver::FleetDriver::open_with_state(config(home), home.courier()));
        // EXPECT and not ASSERT, since gtest's ASSERT macros only work in functions that return
        // void.
        EXPECT_TRUE(opened);
        return std::move(*opened);
    }
    // Opens a fresh driver on each call, so one home can be spawned twice.
    fleet_loop::Running spawn(FleetHome& home) { return fleet_loop::spawn_fleet_loop(home.host(clock_), member(home)); }
    // Needs a running loop: fleet_signal holds a null pointer once the loop has ended through a
    // removal.
    static void wake(FleetHome& home) { ASSERT_TRUE(home.state->fleet_signal.get()->send(std::monostate{})); }
    tamsel::client::TamselClient client_of(FleetHome& home) {
        return {relay_->address(), identity_.profile_id(), ok(home.courier().device_key(home.id))};
    }
    // Gives the sequence number of the last message on the channel, or 0 when there is none, so 1
    // means a single publish has been seen at the head.
    std::uint64_t head_of(FleetHome& home, const std::string& channel) {
        auto pulled = ok(client_of(home).pull(channel, 0));
        return pulled.empty() ? 0 : pulled.back().seq;
    }
    // A publish on a channel no loop reads (an offer nobody takes) ends the
    // long-poll in progress.
    void nudge(FleetHome& home) {
        // The counter gives each call a channel of its own, enroll.0000000000000001 and then
        // enroll.0000000000000002, so the fixed number 1 is not used twice on one channel.
        const std::uint8_t byte = 0;
        ok(client_of(home).publish(fmt::format("enroll.{:016x}", ++nudges_), 1, tamsel::types::Retention::compact,
                                   {&byte, 1}));
    }

    const tamsel::identity::keys::ProfileIdentity identity_ = tamsel::identity::keys::ProfileIdentity::mint();
    base::ManualClock clock_;
    std::uint64_t nudges_ = 0;
    std::unique_ptr<tamsel::standin::Server> relay_;
};

TEST_F(FleetLoopTest, PublishesAtStartAndOnceForWakesThatCameTogether) {
    FleetHome a("Desk A"), b("Desk B");
    a.add_files(a.id, 1);
    velk_testing::LogCapture log;
    // Threads are counted against this baseline, so one left by something else in the process does
    // not upset the check.
    const auto threads = velk_testing::threads_named("fleet-sync");
    auto running = spawn(a);
    eventually([&] { return velk_testing::threads_named("fleet-sync") == threads + 1; }, "one fleet-sync thread");
    // One waiting call means the loop has finished its start-up work, so the initial publish can
    // be checked at once without polling.
    eventually([&] { return relay_->waiting() == 1; }, "the loop long-polls");
    EXPECT_EQ(head_of(a, "catalog." + a.id), 1u) << "the initial publish";

    a.add_files(a.id, 1);
    // The loop is inside its long-poll now, so the three wakes pile up until the poll ends and
    // must be answered by one publish.
    for (int i = 0; i < 3; ++i) wake(a);
    // Another device's publish ends the long-poll.
    auto other = member(b);
    b.add_files(b.id, 2);
    ok(other.publish_own_partition());
    eventually([&] { return a.files_of(b.id) == 2; }, "B's catalogue applied");
    eventually([&] { return head_of(a, "catalog." + a.id) == 2; }, "the woken publish");
    // Waiting for the next long-poll gives the loop time to make any surplus publish; the head
    // would then stand at 3 or 4.
    eventually([&] { return relay_->waiting() == 1; }, "the loop long-polls again");
    EXPECT_EQ(head_of(a, "catalog." + a.id), 2u) << "one publish for three wakes";
    EXPECT_EQ(log.count("[fleet] published 2 files at seq 2"), 1u);
    std::uint64_t applied = 0;
    // Payloads are summed because the roster and the catalogue may arrive in one pass or two: a
    // single 2 and 1 + 1 both pass.
    for (const auto& event : a.shell.emitted())
        if (event.event == fleet_loop::fleet_synced) applied += event.payload.get<std::uint64_t>();
    EXPECT_EQ(applied, 2u) << "B's roster and catalogue";
}

TEST_F(FleetLoopTest, AFailedPassBacksOffAndNeverHealsOnItsOwn) {
    struct Case {
        std::string name;
        Fault fault;
    };
    const std::vector<Case> cases = {
        {"a refusal the roster does not confirm", Fault::forbidden},
        {"a server error", Fault::server_error},
        {"a dropped connection", Fault::drop},
    };
    for (const auto& c : cases) {
        FleetHome a("Desk A");
        velk_testing::LogCapture log;
        auto running = spawn(a);
        eventually([&] { return relay_->waiting() == 1; }, c.name + ": long-polling");
        // Set before the nudge, so the poll that follows the nudge is the one that meets the
        // fault.
        relay_->set_fault(Route::wait, c.fault);
        nudge(a);
        // The loop has to be asleep before the clock moves; an advance made earlier would not
        // count towards its back-off.
        eventually([&] { return clock_.sleepers() == 1; }, c.name + ": backing off");
        EXPECT_TRUE(log.has("[fleet] sync round failed: ")) << c.name;
        clock_.advance(fleet_loop::back_off);
        // The log count alone is not enough: the message may be written before the loop sleeps
        // again, and the next advance needs a sleeper.
        eventually([&] { return log.count("[fleet] sync round failed: ") == 2 && clock_.sleepers() == 1; },
                   c.name + ": tried again and backing off again");
        EXPECT_EQ(a.events(fleet_loop::fleet_unlinked), 0u) << c.name;
        EXPECT_TRUE(ok(a.courier().load_profile_identity())) << c.name << ": still a member";
        // Cleared before the advance, so the attempt it releases succeeds. One back_off is enough
        // after the second failure too, so the delay has not grown.
        relay_->set_fault(Route::wait, std::nullopt);
        clock_.advance(fleet_loop::back_off);
        eventually([&] { return relay_->waiting() == 1; }, c.name + ": syncing again");
    }
}

TEST_F(FleetLoopTest, ARemovalTheRosterShowsHealsAndEndsTheLoop) {
    FleetHome a("Desk A"), b("Desk B");
    auto running = spawn(a);
    auto by = member(b);
    b.add_files(b.id, 2);
    ok(by.publish_own_partition());
    eventually([&] { return a.files_of(b.id) == 2; }, "B's files on A");
    // A file of A's own, which must outlive the removal while B's files go.
    a.add_files(a.id, 1);

    auto roster = *ok(b.courier().load_roster(identity_.profile_id()));
    ok(roster.revoke(identity_, a.id, 2'000'000'000));
    auto client = client_of(b);
    // The membership the relay enforces and the sealed roster the devices read are sent
    // separately, so there is a moment when only the first has changed.
    ok(client.put_membership(roster.membership_view()));
    const auto sealed = ok(roster.seal(identity_.profile_key()));
    ok(client.publish("roster", roster.version, tamsel::types::Retention::retain,
                      {reinterpret_cast<const std::uint8_t*>(sealed.data()), sealed.size()}));

    // The relay may refuse A before the new roster is up: A backs off and looks again.
    eventually(
        [&] {
            // Moves the clock at each check, since the test cannot know whether or how often A was
            // refused early.
            clock_.advance(fleet_loop::back_off);
            return a.events(fleet_loop::fleet_unlinked) == 1;
        },
        "A learns it was removed");
    // Checked straight after the event is seen, so the loop must have finished cleaning up before
    // it emits the event.
    EXPECT_EQ(a.state->fleet_signal.get(), nullptr);
    EXPECT_EQ(a.files_of(b.id), 0);
    EXPECT_EQ(a.files_of(a.id), 1);
    EXPECT_FALSE(std::filesystem::exists(a.courier_db()));
    const auto emitted = a.shell.emitted();
    const auto unlinked =
        std::ranges::find(emitted, std::string(fleet_loop::fleet_unlinked), &platform::shell::EmittedEvent::event);
    ASSERT_NE(unlinked, emitted.end());
    EXPECT_TRUE(unlinked->payload.is_null());
}

TEST_F(FleetLoopTest, ALaterSpawnEndsTheEarlierLoop) {
    FleetHome a("Desk A");
    const auto threads = velk_testing::threads_named("fleet-sync");
    auto first = spawn(a);
    eventually([&] { return relay_->waiting() == 1; }, "the first loop long-polls");
    // Kept only to compare addresses; the sender may be gone after the second spawn, so it must
    // not be dereferenced.
    const auto* first_sender = a.state->fleet_signal.get().get();
    auto second = spawn(a);
    EXPECT_NE(a.state->fleet_signal.get().get(), first_sender);
    // Well within the first loop's long-poll: its relay call was stopped.
    eventually([&] { return velk_testing::threads_named("fleet-sync") == threads + 1; }, "one loop left");
}

}  // namespace
