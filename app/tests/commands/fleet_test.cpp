/*
 * Drives the peer commands through a router and checks what they leave behind in three places: the
 * trusted_peers table, the shared peer state and the events sent to the interface. PeerCommands
 * uses an installation whose network is not started, so the shared state holds only what a command
 * or the test itself put there, and a dial ends in an error. PairedInstallations starts two nodes
 * that trust each other and connect for real, which shows how pairing, disconnecting and
 * forgetting act on live connections. A separate test replaces the database opener with one that
 * fails.
 */
#include "velk_terminal/commands/fleet.hpp"

#include <gtest/gtest.h>

#include "peer_installation.hpp"
#include "velk_testing/log_capture.hpp"

namespace {

namespace fleet = velk_terminal::commands::fleet;
namespace network = velk_terminal::network;
using nlohmann::json;
using nlohmann::ordered_json;
using velk_testing::eventually;
using velk_testing::ok;
using velk_testing::PeerInstallation;

const std::string laptop_id = "12D3KooWLaptopPeerIdText01";

struct PeerCommands : ::testing::Test {
    PeerInstallation here;

    // Leaving out `peer_id` omits the argument altogether, which is the case of a peer that can be
    // stored but not dialled.
    ordered_json pair(std::string fingerprint, std::string alias, std::optional<std::string> peer_id = std::nullopt) {
        json args{{"fingerprint", fingerprint}, {"alias", alias}, {"lastKnownIp", "10.0.0.2"}};
        if (peer_id) args["peerId"] = *peer_id;
        return here.harness.value("pair_peer", args);
    }
    // Copies the two maps inside `with`, so that checks work on a snapshot and not on the shared
    // state. The aliases are not copied; a test that needs them has to go through `here.peers`.
    network::PeerState state() {
        return here.peers->with([](network::PeerState& s) {
            network::PeerState copy;
            copy.connected = s.connected;
            copy.discovered = s.discovered;
            return copy;
        });
    }
};

TEST_F(PeerCommands, PairingWithoutAPeerIdOnlyStoresAndTellsTheInterface) {
    const auto stored = pair("pk_laptop", "Laptop");
    EXPECT_EQ(stored["alias"], "Laptop");
    EXPECT_EQ(stored["peer_id"], nullptr);
    EXPECT_EQ(stored["last_known_ip"], "10.0.0.2");
    // The full list of events is compared, so a peer_connecting event would fail here: without a
    // peer id there is nothing to connect to.
    EXPECT_EQ(here.event_names(), std::vector<std::string>{"peer_trusted"});
    EXPECT_EQ(here.events("peer_trusted").front(), stored);
    EXPECT_TRUE(state().connected.empty());
    EXPECT_EQ(here.harness.value("list_trusted_peers"), ordered_json::array({stored}));
}

TEST_F(PeerCommands, PairingAPeerIdBeforeTheNetworkSeedsItAndAnswersWithoutDialling) {
    // Puts the peer among the discovered ones first, to show that pairing moves it from there to
    // the connected ones.
    here.peers->with([](network::PeerState& s) { s.discovered[laptop_id] = {laptop_id, "/ip4/10.0.0.2/tcp/1", ""}; });
    const auto stored = pair("pk_laptop", "Laptop", laptop_id);
    EXPECT_EQ(stored["peer_id"], laptop_id);
    EXPECT_EQ(here.event_names(), (std::vector<std::string>{"peer_trusted", "peer_connecting"}));
    EXPECT_EQ(here.events("peer_connecting").front().dump(),
              ordered_json({{"peer_id", laptop_id}, {"fingerprint", "pk_laptop"}, {"alias", "Laptop"}}).dump());
    const auto after = state();
    // The entry is made before any connection exists, so its address is still empty. It carries
    // the alias chosen at pairing.
    EXPECT_EQ(after.connected.at(laptop_id), (network::ConnectedPeer{laptop_id, "", "Laptop"}));
    EXPECT_TRUE(after.discovered.empty());
    EXPECT_EQ(here.harness.value("list_connected_peers"),
              ordered_json::array({{{"fingerprint", laptop_id}, {"address", ""}, {"alias", "Laptop"}}}));
    EXPECT_EQ(here.harness.value("list_discovered_peers"), ordered_json::array());
    // Paired again under a new alias: the row changes, the connected entry stays.
    pair("pk_laptop", "Work laptop", laptop_id);
    EXPECT_EQ(state().connected.at(laptop_id).alias, "Laptop");
}

TEST_F(PeerCommands, ReconnectingAnswersWhyItCannotDial) {
    pair("pk_laptop", "Laptop", laptop_id);
    pair("pk_noid", "No id");
    const auto before = here.event_names().size();
    EXPECT_EQ(here.harness.error("reconnect_peer", {{"fingerprint", "pk_unknown"}}),
              "No active trusted peer with fingerprint pk_unknown \u2014 pair first");
    EXPECT_EQ(here.event_names().size(), before) << "nothing is emitted for an unknown fingerprint";
    // The row exists but its peer id is null, so the command passes on the read error instead of
    // calling the peer unknown.
    EXPECT_NE(here.harness.error("reconnect_peer", {{"fingerprint", "pk_noid"}}).find("holds NULL"), std::string::npos);
    EXPECT_EQ(here.harness.error("reconnect_peer", {{"fingerprint", "pk_laptop"}}), "ovro network not started");
    EXPECT_EQ(here.events("peer_connecting").back().dump(),
              ordered_json({{"peer_id", laptop_id}, {"fingerprint", "pk_laptop"}, {"alias", "Laptop"}}).dump());
}

TEST_F(PeerCommands, ForgettingDeletesTheRowAndDropsThePeerEverywhere) {
    pair("pk_laptop", "Laptop", laptop_id);
    // Pairing has filled only the connected map, so the other two are filled by hand. Forgetting
    // has to clear the peer from each of the three.
    here.peers->with([](network::PeerState& s) {
        s.discovered[laptop_id] = {laptop_id, "/ip4/10.0.0.2/tcp/1", ""};
        s.aliases[laptop_id] = "Laptop";
    });
    EXPECT_EQ(here.harness.value("forget_peer", {{"fingerprint", "pk_laptop"}}), nullptr);
    EXPECT_TRUE(state().connected.empty());
    // Connecting later, it is a stranger by name too.
    here.peers->with([](network::PeerState& s) { EXPECT_NE(network::connected_alias(s, laptop_id), "Laptop"); });
    EXPECT_TRUE(state().discovered.empty());
    EXPECT_EQ(here.harness.value("list_trusted_peers"), ordered_json::array());
    // A fingerprint without a row is forgotten all the same.
    EXPECT_EQ(here.harness.value("forget_peer", {{"fingerprint", "pk_unknown"}}), nullptr);
    // The event carries the bare fingerprint, and it is sent for the unknown one too, so the
    // interface can drop an entry whether or not a row existed.
    EXPECT_EQ(here.events("peer_forgotten"), (std::vector<ordered_json>{"pk_laptop", "pk_unknown"}));
}

TEST_F(PeerCommands, DisconnectingFindsTheEntryByItsAliasFormOrItsFingerprint) {
    // Connected entries are found by peer id, with or without "peer_" in front. The bare prefix
    // leaves no id to match, and "pk_laptop" fails because the fingerprint used for pairing is not
    // the key of this map.
    const struct {
        std::string argument;
        std::optional<std::string> dropped;
    } cases[] = {
        {"peer_" + laptop_id, laptop_id}, {laptop_id, laptop_id},      {"peer_", std::nullopt},
        {"peer_unknown", std::nullopt},   {"pk_laptop", std::nullopt},
    };
    for (const auto& c : cases) {
        // Put back before each case, since a case that matches takes the entry out.
        here.peers->with([](network::PeerState& s) {
            s.connected[laptop_id] = {laptop_id, "/ip4/10.0.0.2/tcp/1", "Laptop"};
        });
        const auto answer = here.harness.call("disconnect_peer", {{"fingerprint", c.argument}});
        if (c.dropped) {
            EXPECT_EQ(answer, ordered_json(nullptr)) << c.argument;
            EXPECT_FALSE(state().connected.contains(*c.dropped)) << c.argument;
            // The event describes the entry as it was before removal, with the address and alias
            // that can no longer be looked up afterwards.
            EXPECT_EQ(
                here.events("peer_disconnected").back().dump(),
                ordered_json({{"fingerprint", laptop_id}, {"address", "/ip4/10.0.0.2/tcp/1"}, {"alias", "Laptop"}})
                    .dump());
        } else {
            EXPECT_EQ(answer, std::unexpected("No connected peer with fingerprint " + c.argument)) << c.argument;
            EXPECT_TRUE(state().connected.contains(laptop_id)) << c.argument;
        }
    }
    // Two of the five cases match; the three refusals must not send an event.
    EXPECT_EQ(here.events("peer_disconnected").size(), 2u);
}

TEST_F(PeerCommands, ArgumentsTheCommandsNeedAreRequired) {
    EXPECT_NE(here.harness.error("pair_peer", {{"alias", "Laptop"}}).find("missing required key fingerprint"),
              std::string::npos);
    // peerId may be left out, but a value of the wrong type is an error that names the key and is
    // not taken as absent.
    EXPECT_NE(here.harness.error("pair_peer", {{"fingerprint", "pk"}, {"alias", "A"}, {"peerId", 7}}).find("peerId"),
              std::string::npos);
    for (const char* command : {"reconnect_peer", "forget_peer", "disconnect_peer"})
        EXPECT_NE(here.harness.error(command, json::object()).find("missing required key fingerprint"),
                  std::string::npos)
            << command;
    // Arguments are checked before anything is announced, so a rejected call leaves no event.
    EXPECT_TRUE(here.shell.emitted().empty());
}

TEST(PeerCommandsWithoutADatabase, EveryCommandThatOpensItSaysSo) {
    velk_testing::CommandHarness harness;
    platform::shell::FakeShell shell;
    // The opener is passed in, so a failing one can stand for a lost disk. The events go to a
    // local shell, to show at the end that none was sent.
    ok(fleet::register_fleet_commands(
        harness.router,
        {.open_app_db =
             [] { return base::Result<base::sqlite::Connection>(base::fail(base::ErrorKind::io, "disk gone")); },
         .peers = std::make_shared<network::SharedPeerState>(),
         .emit = [&shell](std::string_view event,
                          const ordered_json& payload) { return shell.emit(event, payload); }}));
    // The commands share one prefix in front of the opener's own message.
    EXPECT_EQ(harness.error("pair_peer", {{"fingerprint", "pk"}, {"alias", "A"}}), "Failed to open db: disk gone");
    for (const char* command : {"reconnect_peer", "forget_peer"})
        EXPECT_EQ(harness.error(command, {{"fingerprint", "pk"}}), "Failed to open db: disk gone") << command;
    EXPECT_EQ(harness.error("list_trusted_peers"), "Failed to open db: disk gone");
    EXPECT_EQ(fleet::load_trusted_peers(
                  [] { return base::Result<base::sqlite::Connection>(base::fail(base::ErrorKind::io, "disk gone")); }),
              std::unexpected(std::string("Failed to open db: disk gone")));
    EXPECT_TRUE(shell.emitted().empty());
}

TEST_F(PeerCommands, TheStartUpListLeavesOutRowsWithoutAPeerIdAndAnUnreadableTableFails) {
    pair("pk_laptop", "Laptop", laptop_id);
    pair("pk_noid", "No id");
    // A row without a peer id is skipped here, while reconnect_peer reports it as an error: one
    // such row must not keep the other peers from being loaded.
    EXPECT_EQ(fleet::load_trusted_peers(here.open_db()), (network::TrustedPeers{{laptop_id, "Laptop"}}));
    auto db = ok(here.app.open());
    // Swaps in a table whose peer_id is a blob, so the query still runs but the value cannot be
    // read as text.
    ok(
        db.execute_batch("DROP TABLE trusted_peers; CREATE TABLE trusted_peers (peer_id BLOB, peer_alias TEXT, "
                         "trust_state TEXT); INSERT INTO trusted_peers VALUES (x'01', 'Odd', 'active');"));
    // One unreadable row fails the whole load, where a null peer id is only passed over.
    EXPECT_FALSE(fleet::load_trusted_peers(here.open_db()).has_value());
}

// Two installations, each with its node on 127.0.0.1, paired with each
// other; A makes first contact at B's address, as a discovery would.
struct PairedInstallations : ::testing::Test {
    PeerInstallation a;
    PeerInstallation b;

    void SetUp() override {
        a.start();
        b.start();
        // Both sides pair before the dial, because a node turns away an incoming connection from a
        // peer it does not trust.
        a.harness.value("pair_peer", {{"fingerprint", "pk_b"}, {"alias", "B's desk"}, {"peerId", b.peer_id}});
        b.harness.value("pair_peer", {{"fingerprint", "pk_a"}, {"alias", "A's laptop"}, {"peerId", a.peer_id}});
        a.dial(b);
        // A fatal failure in SetUp keeps the test body from running on a pair that never
        // connected. The counts are of connections made so far, not of open ones, so a later
        // reconnect shows as 2.
        ASSERT_TRUE(eventually([&] { return a.connections_from(b) == 1 && b.connections_from(a) == 1; }));
    }
};

TEST_F(PairedInstallations, ConnectedPeersKeepTheirAliasesAndReconnectAfterADisconnect) {
    const auto listed = a.harness.value("list_connected_peers");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["fingerprint"], b.peer_id);
    EXPECT_EQ(listed[0]["alias"], "B's desk");
    // A real connection has filled in the address that pairing alone leaves empty.
    EXPECT_NE(listed[0]["address"].get<std::string>(), "");
    EXPECT_EQ(b.events("peer_connected").back()["alias"], "A's laptop");

    EXPECT_EQ(b.harness.value("disconnect_peer", {{"fingerprint", "peer_" + a.peer_id}}), nullptr);
    // Waited for, since the connection closes on the network's own time and the list checked next
    // has to reflect it.
    ASSERT_TRUE(eventually([&] { return !b.connected_to(a); }));
    EXPECT_EQ(b.harness.value("list_connected_peers"), ordered_json::array());
    // Still trusted: a reconnect dials again, through the address identify told.
    EXPECT_EQ(b.harness.value("reconnect_peer", {{"fingerprint", "pk_a"}}), nullptr);
    // The count shows that a second connection was made, and connected_to that it is still up.
    EXPECT_TRUE(eventually([&] { return b.connections_from(a) == 2 && b.connected_to(a); }));
    // The name is "peer_" followed by the last eight characters of the id. The trusted row still
    // holds "A's laptop", but this event does not take its alias from there.
    EXPECT_EQ(b.events("peer_connected").back()["alias"], "peer_" + a.peer_id.substr(a.peer_id.size() - 8))
        << "the disconnected entry went, so the alias is made from the id";
}

TEST_F(PairedInstallations, AForgottenPeerIsCutOffUntilItIsPairedAgain) {
    // Opened before the forgetting, so that the rejection logged later is captured.
    const velk_testing::LogCapture log("info");
    EXPECT_EQ(a.harness.value("forget_peer", {{"fingerprint", "pk_b"}}), nullptr);
    ASSERT_TRUE(eventually([&] { return !a.connected_to(b) && !b.connected_to(a); }));
    // Forgetting must reach the running node's own trust list, not just the table; otherwise B
    // could simply connect again.
    EXPECT_FALSE(a.client()->is_trusted(ok(ovro::network::PeerId::from_text(b.peer_id))));

    // B still trusts A, so its command succeeds. The answer says only that the dial was begun; the
    // refusal happens on A's side.
    EXPECT_EQ(b.harness.value("reconnect_peer", {{"fingerprint", "pk_a"}}), nullptr);
    ASSERT_TRUE(eventually([&] { return log.has("TrustGate: rejecting inbound from untrusted peer " + b.peer_id); }));
    EXPECT_FALSE(a.connected_to(b));
    // The rejected attempt is not counted, so the number stays at the one connection made in
    // SetUp.
    EXPECT_EQ(a.connections_from(b), 1u);

    // No reconnect is asked for after this: pairing again is enough to restore the trust and bring
    // the connection back.
    a.harness.value("pair_peer", {{"fingerprint", "pk_b"}, {"alias", "B's desk"}, {"peerId", b.peer_id}});
    EXPECT_TRUE(eventually([&] { return a.connections_from(b) == 2 && a.connected_to(b); }));
}

}  // namespace
