// The fleet commands through the router, against the relay stand-in on a
// loopback port, for installations with their own data folders.

#include "velk_terminal/commands/fleet_sync.hpp"

#include <regex>

#include <gtest/gtest.h>

#include "../command_harness.hpp"
#include "../fleet_home.hpp"
#include "tamsel/identity/keys.hpp"
#include "tamsel/standin/server.hpp"
#include "velk_testing/log_capture.hpp"

namespace {

namespace fleet_sync = velk_terminal::commands::fleet_sync;
using nlohmann::json;
using velk_testing::FleetHome;
using velk_testing::ok;

// One device within the test process. The starter is built from services that take the home and
// the clock, so both are declared before it and outlive it on destruction. Time in the sync loop
// is moved by hand through `clock`.
struct Installation {
    base::ManualClock clock;
    FleetHome home;
    std::shared_ptr<fleet_sync::Starter> starter = std::make_shared<fleet_sync::Starter>(home.services(clock));
    velk_testing::CommandHarness harness;

    // The commands share `starter` with the test, so stopping or resuming it directly acts on the
    // same loop that the commands see.
    explicit Installation(const std::string& name) : home(name) {
        ok(fleet_sync::register_fleet_sync_commands(harness.router, starter));
    }
    // Membership is read from the courier store: a device is a member once a profile identity is
    // saved there. A failed read is a test failure, not a "no".
    bool member() { return ok(home.courier().load_profile_identity()).has_value(); }
};

// Holds the relay and the installations of one test. The installations are declared last and so
// are destroyed first, while the relay object and the temporary folder still exist.
class FleetSyncTest : public testing::Test, protected velk_testing::TempFiles {
protected:
    void SetUp() override { start_relay(); }

    // Can be called again after relay_.reset(): the same database file and the same port bring
    // back the relay that the installations already know, with what it had stored.
    void start_relay() {
        tamsel::standin::ServerOptions options;
        options.database = temp.path() / "relay.db";
        // Zero on the first start lets the system choose a free port. The chosen one is kept
        // below, because the installations store the relay's address and a restart must answer
        // there.
        options.port = port_;
        relay_ = ok(tamsel::standin::Server::start(std::move(options)));
        port_ = relay_->port();
    }

    // The vector holds pointers, so references handed out earlier stay valid when it grows.
    Installation& installation(const std::string& name) {
        return *installations_.emplace_back(std::make_unique<Installation>(name));
    }
    // A founded group on `a`, joined by every other installation given.
    void group(Installation& a, std::initializer_list<Installation*> others) {
        a.harness.value("fleet_start_fresh");
        // A fresh offer is made for each joiner, since an offer that has been used is refused the
        // second time.
        for (auto* other : others)
            other->harness.value("fleet_join", {{"offerJson", a.harness.value("fleet_create_offer")}});
    }

    std::uint16_t port_ = 0;
    std::unique_ptr<tamsel::standin::Server> relay_;
    // Keeps a relay address set in the developer's own environment out of the tests; a test that
    // wants the variable sets it in a narrower scope.
    velk_testing::ScopedEnv server_{"VELK_SYNC_SERVER", std::nullopt};
    std::vector<std::unique_ptr<Installation>> installations_;
};

TEST_F(FleetSyncTest, FoundingInvitingAndJoining) {
    // The blanks and the tab around the address must be trimmed: the checks below expect the bare
    // address to be stored.
    velk_testing::ScopedEnv relay("VELK_SYNC_SERVER", "  " + relay_->address() + "\t");
    auto& a = installation("Desk A");
    auto& b = installation("Desk B");

    EXPECT_EQ(a.harness.value("fleet_start"), false) << "standalone: nothing to start";
    EXPECT_FALSE(ok(a.home.courier().home_server())) << "and nothing stored";
    EXPECT_EQ(a.harness.error("fleet_create_offer"), fleet_sync::invite_needs_group);
    EXPECT_EQ(a.harness.error("fleet_devices"), fleet_sync::not_member);

    const auto phrase = a.harness.value("fleet_start_fresh").get<std::string>();
    // Twelve lower-case words: one, then eleven more, each after a single space.
    EXPECT_TRUE(std::regex_match(phrase, std::regex("[a-z]+( [a-z]+){11}"))) << phrase;
    EXPECT_EQ(ok(a.home.courier().home_server()), relay_->address());
    EXPECT_EQ(a.home.state->fleet_signal.get() != nullptr, true) << "the loop runs";
    EXPECT_EQ(a.harness.value("fleet_start"), true);
    // Threads are counted over the whole process, so one here means that fleet_start found the
    // running loop and made no other. After B joins, the expected count is two.
    EXPECT_TRUE(velk_testing::eventually([] { return velk_testing::threads_named("fleet-sync") == 1; }))
        << "no second thread";
    EXPECT_EQ(a.harness.error("fleet_start_fresh"), fleet_sync::already_member);
    EXPECT_EQ(a.harness.value("fleet_home_server"), relay_->address());

    const auto text = a.harness.value("fleet_create_offer").get<std::string>();
    const auto offer = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (const auto& [key, value] : offer.items()) keys.push_back(key);
    // An ordered JSON value keeps the keys as they stood in the text, so this fixes their written
    // order too.
    EXPECT_EQ(keys, (std::vector<std::string>{"server", "profile_id", "offer_id", "secret_b64", "expires_at"}));
    EXPECT_TRUE(std::regex_match(offer["offer_id"].get<std::string>(), std::regex("[0-9a-f]{16}")));
    const auto created = static_cast<std::int64_t>(fleet_sync::now());
    // The clock is read after the offer was made, so the expiry may lag a little. An offer made at
    // second 99 expires at 399; if the clock then reads 100, the accepted range is 398 to 400.
    EXPECT_GE(offer["expires_at"].get<std::int64_t>(), created + 300 - 2);
    EXPECT_LE(offer["expires_at"].get<std::int64_t>(), created + 300);

    EXPECT_EQ(b.harness.value("fleet_join", {{"offerJson", text}}), nullptr);
    EXPECT_TRUE(b.member());
    EXPECT_EQ(ok(b.home.courier().home_server()), relay_->address());
    // The offer is spent by now, yet the answer is about membership: that is tested before the
    // offer is looked at.
    EXPECT_EQ(b.harness.error("fleet_join", {{"offerJson", text}}), fleet_sync::already_member);
    EXPECT_TRUE(velk_testing::eventually([] { return velk_testing::threads_named("fleet-sync") == 2; }));

    // A member whose home server was never stored keeps the one it resolved.
    auto& d = installation("Desk D");
    // Saving the identity alone makes D a member without founding or joining, the two paths that
    // would have stored a home server.
    ok(d.home.courier().save_profile_identity(*ok(a.home.courier().load_profile_identity())));
    EXPECT_EQ(d.harness.value("fleet_start"), true);
    EXPECT_EQ(ok(d.home.courier().home_server()), relay_->address());
}

TEST_F(FleetSyncTest, BadOffersAreRefusedAndChangeNothing) {
    auto& a = installation("Desk A");
    auto& b = installation("Desk B");
    {
        // The variable is set only while A founds the group. Afterwards A makes offers with its
        // stored home server, and B has to take the relay's address from the offer.
        velk_testing::ScopedEnv relay("VELK_SYNC_SERVER", relay_->address());
        a.harness.value("fleet_start_fresh");
    }
    // Starts from a valid, newly made offer and changes one field, so the refusal can be traced to
    // that field.
    auto offer_with = [&](auto&& change) {
        auto offer = ok(tamsel::identity::keys::read_offer(a.harness.value("fleet_create_offer").get<std::string>()));
        change(offer);
        return tamsel::identity::keys::write_offer(offer);
    };
    // B spends this offer and is then reset to standalone. Without the reset, each case below
    // would be refused for membership before its offer was read.
    const std::string used = a.harness.value("fleet_create_offer").get<std::string>();
    b.harness.value("fleet_join", {{"offerJson", used}});
    b.harness.value("fleet_reset");
    ASSERT_FALSE(b.member());

    struct Case {
        std::string name;
        std::string offer;
        std::string refusal;
    };
    // The positions follow from the texts. The first is eleven characters long, so input runs out
    // at column 12. The array is read as the offer's five fields in sequence and falls short at
    // its closing bracket, column 6. The truncated text ends inside a quoted string.
    const std::vector<Case> cases = {
        {"not JSON", "{\"server\": ", "line 1, column 12"},
        {"truncated", used.substr(0, used.size() / 2), "missing closing quote"},
        {"an array of two", "[1, 2]", "with 5 elements at line 1 column 6"},
        {"used already", used, std::string(fleet_sync::offer_missing)},
        {"never published", offer_with([](auto& o) { o.offer_id = "0123456789abcdef"; }),
         std::string(fleet_sync::offer_missing)},
        {"expired", offer_with([](auto& o) { o.expires_at = 1000; }), "expired"},
        {"a remote plain-http relay", offer_with([](auto& o) { o.server = "http://example.test"; }),
         "relay address from the offer"},
    };
    for (const auto& c : cases) {
        const auto refusal = b.harness.error("fleet_join", {{"offerJson", c.offer}});
        EXPECT_NE(refusal.find(c.refusal), std::string::npos) << c.name << ": " << refusal;
        // The parser's message must not quote the offer, or its secret would travel into the
        // refusal.
        EXPECT_EQ(refusal.find("secret_b64"), std::string::npos) << c.name << ": the offer is not shown";
        EXPECT_FALSE(b.member()) << c.name;
        // No signal means that no sync loop was started for a join that failed.
        EXPECT_EQ(b.home.state->fleet_signal.get(), nullptr) << c.name;
    }
}

TEST_F(FleetSyncTest, TheRelayAddressComesFromTheVariableTheStoreOrTheDefault) {
    auto& a = installation("Desk A");
    struct Case {
        std::optional<std::string> variable;
        std::optional<std::string> stored;
        std::string answer;  // or the start of the refusal
        bool refused;
    };
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, std::string(fleet_sync::default_server), false},
        {" \t ", std::nullopt, std::string(fleet_sync::default_server), false},
        {" \t ", "https://relay.example", "https://relay.example", false},
        {"https://a.example ", "https://relay.example", "https://a.example", false},
        {"http://127.0.0.1:9", std::nullopt, "http://127.0.0.1:9", false},
        {"http://relay.example", std::nullopt, "relay address from VELK_SYNC_SERVER", true},
        {std::nullopt, "http://relay.example", "relay address from the stored home server", true},
    };
    for (const auto& c : cases) {
        velk_testing::ScopedEnv variable("VELK_SYNC_SERVER", c.variable);
        // Removes the address stored by the previous case; the courier store is created again when
        // it is next opened.
        std::filesystem::remove(a.home.courier_db());
        if (c.stored) ok(a.home.courier().save_home_server(*c.stored));
        auto answer = a.harness.call("fleet_home_server");
        const auto label = c.variable.value_or("(unset)") + " / " + c.stored.value_or("(none)");
        // Stops here on a mismatch, because the branches below read either the error or the value
        // and need the matching one to exist.
        ASSERT_EQ(answer.has_value(), !c.refused) << label;
        if (c.refused) {
            // Only the start is compared: it names the source of the bad address, which tells a
            // user what to correct.
            EXPECT_TRUE(answer.error().starts_with(c.answer)) << label << ": " << answer.error();
        } else {
            EXPECT_EQ(*answer, c.answer) << label;
        }
    }
}

TEST_F(FleetSyncTest, DevicesAndUnlinkOnlineAndOffline) {
    velk_testing::ScopedEnv relay("VELK_SYNC_SERVER", relay_->address());
    auto& a = installation("Desk A");
    auto& b = installation("Desk B");
    auto& c = installation("Desk C");
    // The three counts differ, so each catalogue can be recognised by its number alone.
    a.home.add_files(a.home.id, 2);
    b.home.add_files(b.home.id, 3);
    c.home.add_files(c.home.id, 1);
    velk_testing::LogCapture log;
    group(a, {&b, &c});
    // C's stored roster lists all three: it enrolled last. Its loop brings
    // the others' catalogues.
    ASSERT_TRUE(
        velk_testing::eventually([&] { return c.home.files_of(a.home.id) == 2 && c.home.files_of(b.home.id) == 3; }));

    const auto devices = c.harness.value("fleet_devices");
    ASSERT_EQ(devices.size(), 3u) << devices.dump();
    std::map<std::string, std::int64_t> files;
    int this_one = 0;
    for (const auto& device : devices) {
        std::vector<std::string> keys;
        for (const auto& [key, value] : device.items()) keys.push_back(key);
        // The order counts as well: the answer gives its keys alphabetically.
        EXPECT_EQ(keys, (std::vector<std::string>{"device_id", "device_type", "enrolled_at", "files", "is_this", "name",
                                                  "revoked"}));
        files[device["device_id"]] = device["files"];
        // Each flag adds 0 or 1, so the sum must come to exactly one device that calls itself this
        // one.
        this_one += device["is_this"].get<bool>();
        EXPECT_EQ(device["revoked"], false);
    }
    EXPECT_EQ(this_one, 1);
    EXPECT_EQ(files, (std::map<std::string, std::int64_t>{{a.home.id, 2}, {b.home.id, 3}, {c.home.id, 1}}));

    struct Refusal {
        std::string device;
        std::string text;
    };
    // The device's own id has its own refusal. An unknown id and a text shaped like a path are
    // both merely "no active device". Only the beginning of each refusal is compared.
    for (const auto& r :
         {Refusal{c.home.id, std::string(fleet_sync::unlink_self)},
          Refusal{"feedfeedfeedfeedfeedfeedfeedfeed", "no active device"}, Refusal{"../roster", "no active device"}}) {
        EXPECT_EQ(c.harness.error("fleet_unlink", {{"deviceId", r.device}}).substr(0, r.text.size()), r.text);
    }
    EXPECT_EQ(c.home.files_of(b.home.id), 3) << "nothing changed";

    // Kept for the checks below, which look up the roster, the key epoch and the unfinished work
    // under this profile.
    const auto profile = ok(c.home.courier().load_profile_identity())->profile_id();
    EXPECT_EQ(c.harness.value("fleet_unlink", {{"deviceId", b.home.id}}), nullptr);
    EXPECT_EQ(c.home.files_of(b.home.id), 0);
    EXPECT_TRUE(ok(c.home.courier().load_roster(profile))->is_removed(b.home.id));
    // Unlinking B with the relay up makes a new segment key, which takes the epoch to 1. Three
    // devices less one leaves the two survivors that the log line names.
    EXPECT_EQ(ok(c.home.courier().load_key_epoch(profile))->epoch, 1u);
    EXPECT_TRUE(log.has("[fleet] rotated segment key to epoch 1 for 2 survivor(s)"));
    EXPECT_TRUE(log.has("[fleet] unlinked " + b.home.id + "; dropped 3 files locally"));
    EXPECT_FALSE(ok(c.home.courier().unfinished_unlink(profile))) << "the relay was told: nothing left to finish";

    // With the relay down the roster and rows change all the same; the
    // membership waits in courier.db and no key is made that nobody got.
    relay_.reset();
    EXPECT_EQ(c.harness.value("fleet_unlink", {{"deviceId", a.home.id}}), nullptr);
    EXPECT_EQ(c.home.files_of(a.home.id), 0);
    EXPECT_TRUE(ok(c.home.courier().load_roster(profile))->is_removed(a.home.id));
    EXPECT_TRUE(
        ok(c.home.courier().connection().query_row<std::int64_t>("SELECT COUNT(*) FROM pending_membership")).value() ==
        1);
    // Still 1 after the second unlink: the rotation is put off, not done locally and sent later.
    EXPECT_EQ(ok(c.home.courier().load_key_epoch(profile))->epoch, 1u);
    EXPECT_TRUE(log.has("[fleet] offline: membership update queued"));
    EXPECT_TRUE(ok(c.home.courier().unfinished_unlink(profile)));

    // C's fleet-sync thread finishes it once the relay is back, before it
    // publishes anything.
    start_relay();
    // The key is kept before the marker goes: both are waited for.
    EXPECT_TRUE(velk_testing::eventually([&] {
        // The loop waits on C's manual clock, so its back-off ends only when time is moved here.
        // Each poll moves it again, in case an earlier step came before the loop had begun to
        // wait.
        c.clock.advance(velk_terminal::fleet::fleet_loop::back_off);
        auto courier = c.home.courier();
        // Epoch 2 is the rotation owed for A. The unfinished marker has to be gone as well, since
        // the key is stored a moment earlier.
        return ok(courier.load_key_epoch(profile))->epoch == 2 && !ok(courier.unfinished_unlink(profile));
    }));
    EXPECT_FALSE(ok(c.home.courier().pending_membership(profile))) << "sent";
}

TEST_F(FleetSyncTest, AResetEndsTheLoopAndStartsOver) {
    velk_testing::ScopedEnv relay("VELK_SYNC_SERVER", relay_->address());
    auto& a = installation("Desk A");
    {
        // A reset rotates the process's own id: this installation takes it.
        auto db = ok(korvex::db::open_sync(a.home.korvex_db()));
        a.home.id = ok(korvex::db::device::DeviceStore(db).register_current(a.home.korvex_db()));
    }
    a.home.add_files(a.home.id, 2);
    // The count covers the whole process, so the checks below are made against this starting
    // number and not against zero.
    const auto threads = velk_testing::threads_named("fleet-sync");
    a.harness.value("fleet_start_fresh");
    EXPECT_TRUE(velk_testing::eventually([&] { return velk_testing::threads_named("fleet-sync") == threads + 1; }));
    // Read before the reset, which deletes the database that holds the key.
    const auto old_key = ok(a.home.courier().device_key(a.home.id)).pubkey_b64();

    const auto id = a.harness.value("fleet_reset").get<std::string>();
    EXPECT_NE(id, a.home.id);
    // Checked at once, without waiting: fleet_reset may answer only after the loop's thread has
    // ended, as that thread works on the files being removed.
    EXPECT_EQ(velk_testing::threads_named("fleet-sync"), threads) << "the loop ended first";
    EXPECT_EQ(a.home.state->fleet_signal.get(), nullptr);
    EXPECT_FALSE(std::filesystem::exists(a.home.courier_db()));
    EXPECT_EQ(a.home.files_of(id), 2) << "this device's files moved to its new id";
    EXPECT_FALSE(a.member());
    // The old database is gone, so this key is made anew for the new id.
    const auto new_key = ok(a.home.courier().device_key(id));
    EXPECT_EQ(new_key.device_id(), id);
    EXPECT_NE(new_key.pubkey_b64(), old_key);

    // Once more without courier.db at all.
    std::filesystem::remove(a.home.courier_db());
    // A reset must not depend on stored state: with the file missing it still gives the device
    // another id.
    EXPECT_NE(a.harness.value("fleet_reset").get<std::string>(), id);
    // And a new group with the new id.
    a.harness.value("fleet_start_fresh");
    // One device only: the ids given up in the two resets do not appear in the new group.
    EXPECT_EQ(a.harness.value("fleet_devices").size(), 1u);
}

// What start-up does: a standalone device, with or without courier.db,
// starts nothing and says nothing; a member whose relay is down says so,
// waits the loop's back-off and starts once the relay answers.
TEST_F(FleetSyncTest, AMemberStartsSyncAgainAtStartUp) {
    velk_testing::ScopedEnv relay("VELK_SYNC_SERVER", relay_->address());
    auto& a = installation("Desk A");
    const auto threads = velk_testing::threads_named("fleet-sync");
    for (const bool with_state : {false, true}) {
        velk_testing::LogCapture log;
        // Opening the courier store is enough to create courier.db, which gives a device that has
        // the file but no identity in it.
        if (with_state) (void)a.home.courier();
        // Joining without moving the clock also shows that a standalone device does not go into
        // the back-off wait.
        fleet_sync::resume_at_start(a.starter).join();
        EXPECT_EQ(a.home.state->fleet_signal.get(), nullptr) << with_state;
        EXPECT_EQ(std::filesystem::exists(a.home.courier_db()), with_state) << "nothing made";
        EXPECT_EQ(log.text(), "") << with_state;
    }

    a.harness.value("fleet_start_fresh");
    // The process ends, and starts again while the relay is down.
    a.starter->stop();
    // The old thread must be gone first, or the count at the end could not show that just one new
    // loop runs.
    ASSERT_TRUE(velk_testing::eventually([&] { return velk_testing::threads_named("fleet-sync") == threads; }));
    relay_.reset();
    velk_testing::LogCapture log;
    auto resuming = fleet_sync::resume_at_start(a.starter);
    // Once the resuming thread sleeps on the clock, its first attempt has failed and been logged,
    // so the log can be read. Moving the clock before that point could miss the sleeper.
    a.clock.wait_for_sleepers(1);
    EXPECT_EQ(log.count("[fleet] sync did not start: "), 1u) << log.text();
    EXPECT_EQ(a.home.state->fleet_signal.get(), nullptr);

    start_relay();
    // One back-off is enough, as the relay is already answering on its old port. The join would
    // hang if the second attempt did not succeed.
    a.clock.advance(velk_terminal::fleet::fleet_loop::back_off);
    resuming.join();
    EXPECT_NE(a.home.state->fleet_signal.get(), nullptr) << "the loop runs";
    EXPECT_EQ(a.harness.value("fleet_start"), true) << "and is the one the commands see";
    EXPECT_TRUE(velk_testing::eventually([&] { return velk_testing::threads_named("fleet-sync") == threads + 1; }))
        << "one loop";
}

TEST_F(FleetSyncTest, ARelayFailingAfterRegisterKeepsTheDeviceStandalone) {
    velk_testing::ScopedEnv relay("VELK_SYNC_SERVER", relay_->address());
    auto& a = installation("Desk A");
    // Only the publish route fails, so founding gets past registration and breaks off afterwards.
    relay_->set_fault(tamsel::standin::Route::publish, tamsel::standin::Fault::server_error);
    EXPECT_NE(a.harness.error("fleet_start_fresh").find("status code 500"), std::string::npos);
    EXPECT_FALSE(a.member()) << "no identity without its escrow";
    // The home server is not stored either, so the device looks as it did before the attempt.
    EXPECT_FALSE(ok(a.home.courier().home_server()));
    relay_->set_fault(tamsel::standin::Route::publish, std::nullopt);
    // The relay already knows this device from the failed attempt, and that must not stop a second
    // founding.
    EXPECT_EQ(a.harness.value("fleet_start_fresh").get<std::string>().size() > 0, true) << "a retry founds";
    EXPECT_TRUE(a.member());
}

}  // namespace
