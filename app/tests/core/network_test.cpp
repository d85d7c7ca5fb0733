/*
 * Covers the peer network from single reports up to a running node. The first tests feed reports
 * to the event handler with a recording emitter and then compare the events raised with the
 * connected and discovered maps. The later ones start a node through a test installation and read
 * the shared peer state and the captured log, including starts where the identity key or the
 * listen address is unusable. Last comes the environment switch that decides whether the node runs
 * at all.
 */
#include "velk_terminal/core/network.hpp"

#include <gtest/gtest.h>

#include "peer_installation.hpp"
#include "velk_testing/log_capture.hpp"

namespace {

namespace network = velk_terminal::network;
namespace client = ovro::network::client;
using nlohmann::ordered_json;
using velk_testing::eventually;

// Used with the alias "Laptop" wherever a test seeds this id. It sorts after stranger_id, since
// both begin with 12D3KooW and S comes before T, and the expected id lists below follow that
// order.
const std::string trusted_id = "12D3KooWTrustedLaptop0001";
// Its last eight characters are hone9876, which gives the alias peer_hone9876 when it connects
// without an entry.
const std::string stranger_id = "12D3KooWStrangerPhone9876";

// Stands in for the interface by keeping each event with its payload in the order raised. With
// failing set it returns an error and records nothing.
struct Recorded {
    std::vector<std::pair<std::string, ordered_json>> events;
    bool failing = false;
    network::Emit emit() {
        // The callback holds a pointer to this object, so the object has to outlive each emitter
        // it hands out.
        return [this](std::string_view event, const ordered_json& payload) -> base::Result<void> {
            if (failing) return base::fail(base::ErrorKind::closed, "no webview");
            events.emplace_back(event, payload);
            return {};
        };
    }
};

// Each case starts from one seeded peer, trusted_id as "Laptop". Seeding alone puts a peer into
// connected, which is why a discovery report for it raises nothing even though no PeerConnected
// came first.
TEST(PeerEvents, EachReportChangesTheStateAndTellsTheInterfaceAsThePeerStands) {
    using Event = client::OvroEvent;
    const struct Case {
        std::string name;
        // Applied in order to the same state, so later reports see what earlier ones left.
        // Discovered, lost, lost for one peer gives peer_discovered and a single peer_lost,
        // because the first loss already removed the entry.
        std::vector<Event> reports;
        // The exact events in order; an empty list means that nothing may be raised. Payloads
        // differ in shape: peer_lost carries the bare id, peer_discovered names it peer_id, and
        // the connect and disconnect events name it fingerprint.
        std::vector<std::pair<std::string, ordered_json>> told;
        // Ids left in connected, in ascending order. The seeded peer is in each list, even after
        // its own disconnect in the reconnect case, because it connects again. Its alias survives
        // that gap, so it must be remembered outside the connected entry.
        std::vector<std::string> connected;
        // Ids left in discovered. Connecting or being lost takes a peer out, so just the case that
        // ends on a discovery has one here.
        std::vector<std::string> discovered;
    } cases[] = {
        {"a trusted peer connects under its stored alias",
         {client::PeerConnected{trusted_id, "/ip4/10.0.0.2/tcp/4001"}},
         {{"peer_connected",
           {{"fingerprint", trusted_id}, {"address", "/ip4/10.0.0.2/tcp/4001"}, {"alias", "Laptop"}}}},
         {trusted_id},
         {}},
        {"a peer without an entry connects as peer_ and its id's last 8 characters",
         {client::PeerConnected{stranger_id, "/ip4/10.0.0.3/tcp/9"}},
         {{"peer_connected",
           {{"fingerprint", stranger_id}, {"address", "/ip4/10.0.0.3/tcp/9"}, {"alias", "peer_hone9876"}}}},
         {stranger_id, trusted_id},
         {}},
        {"a short id is its own alias's tail",
         {client::PeerConnected{"abc", "/ip4/10.0.0.4/tcp/9"}},
         {{"peer_connected", {{"fingerprint", "abc"}, {"address", "/ip4/10.0.0.4/tcp/9"}, {"alias", "peer_abc"}}}},
         {trusted_id, "abc"},
         {}},
        {"a discovered peer that is connected already raises nothing",
         {client::PeerDiscovered{trusted_id, "/ip4/10.0.0.2/tcp/4001"}},
         {},
         {trusted_id},
         {}},
        {"a lost peer never discovered raises nothing", {client::PeerLost{stranger_id}}, {}, {trusted_id}, {}},
        {"a discovered peer that is lost raises peer_lost once and leaves",
         {client::PeerDiscovered{stranger_id, "/ip4/10.0.0.3/tcp/9"}, client::PeerLost{stranger_id},
          client::PeerLost{stranger_id}},
         {{"peer_discovered", {{"peer_id", stranger_id}, {"address", "/ip4/10.0.0.3/tcp/9"}, {"alias", ""}}},
          {"peer_lost", stranger_id}},
         {trusted_id},
         {}},
        {"a discovered peer that connects leaves discovered and raises only peer_connected",
         {client::PeerDiscovered{stranger_id, "/ip4/10.0.0.3/tcp/9"},
          client::PeerConnected{stranger_id, "/ip4/10.0.0.3/tcp/9"}},
         {{"peer_discovered", {{"peer_id", stranger_id}, {"address", "/ip4/10.0.0.3/tcp/9"}, {"alias", ""}}},
          {"peer_connected",
           {{"fingerprint", stranger_id}, {"address", "/ip4/10.0.0.3/tcp/9"}, {"alias", "peer_hone9876"}}}},
         {stranger_id, trusted_id},
         {}},
        {"a lost peer that is connected stays connected",
         {client::PeerConnected{trusted_id, "/ip4/10.0.0.2/tcp/4001"}, client::PeerLost{trusted_id}},
         {{"peer_connected",
           {{"fingerprint", trusted_id}, {"address", "/ip4/10.0.0.2/tcp/4001"}, {"alias", "Laptop"}}}},
         {trusted_id},
         {}},
        {"a connected peer that disconnects leaves connected and the interface is told with its entry",
         {client::PeerConnected{stranger_id, "/ip4/10.0.0.3/tcp/9"}, client::PeerDisconnected{stranger_id}},
         {{"peer_connected",
           {{"fingerprint", stranger_id}, {"address", "/ip4/10.0.0.3/tcp/9"}, {"alias", "peer_hone9876"}}},
          {"peer_disconnected",
           {{"fingerprint", stranger_id}, {"address", "/ip4/10.0.0.3/tcp/9"}, {"alias", "peer_hone9876"}}}},
         {trusted_id},
         {}},
        {"a peer without an entry that disconnects raises nothing",
         {client::PeerDisconnected{stranger_id}},
         {},
         {trusted_id},
         {}},
        {"a trusted peer that reconnects comes back under its alias",
         {client::PeerConnected{trusted_id, "/ip4/10.0.0.2/tcp/4001"}, client::PeerDisconnected{trusted_id},
          client::PeerConnected{trusted_id, "/ip4/10.0.0.2/tcp/4002"}},
         {{"peer_connected", {{"fingerprint", trusted_id}, {"address", "/ip4/10.0.0.2/tcp/4001"}, {"alias", "Laptop"}}},
          {"peer_disconnected",
           {{"fingerprint", trusted_id}, {"address", "/ip4/10.0.0.2/tcp/4001"}, {"alias", "Laptop"}}},
          {"peer_connected",
           {{"fingerprint", trusted_id}, {"address", "/ip4/10.0.0.2/tcp/4002"}, {"alias", "Laptop"}}}},
         {trusted_id},
         {}},
        {"a discovered peer stays discovered",
         {client::PeerDiscovered{stranger_id, "/ip4/10.0.0.3/tcp/9"}},
         {{"peer_discovered", {{"peer_id", stranger_id}, {"address", "/ip4/10.0.0.3/tcp/9"}, {"alias", ""}}}},
         {trusted_id},
         {stranger_id}},
    };
    for (const auto& c : cases) {
        // A fresh state for each case keeps entries from leaking into the next one.
        network::SharedPeerState peers;
        network::seed_trust(peers, {{trusted_id, "Laptop"}});
        Recorded recorded;
        for (const auto& report : c.reports) network::handle_event(peers, recorded.emit(), report);
        EXPECT_EQ(recorded.events, c.told) << c.name;
        // Copies the keys out of both maps so that they can be compared with plain lists.
        peers.with([&](network::PeerState& state) {
            std::vector<std::string> connected, discovered;
            for (const auto& [id, peer] : state.connected) connected.push_back(id);
            for (const auto& [id, peer] : state.discovered) discovered.push_back(id);
            EXPECT_EQ(connected, c.connected) << c.name;
            EXPECT_EQ(discovered, c.discovered) << c.name;
        });
    }
}

TEST(PeerEvents, AFailedEmitIsAWarningAndTheStateStillChanges) {
    const velk_testing::LogCapture log("info");
    network::SharedPeerState peers;
    // The interface refuses each event, as it would with no window open.
    Recorded recorded{.failing = true};
    network::handle_event(peers, recorded.emit(), client::PeerDiscovered{stranger_id, "/ip4/10.0.0.3/tcp/9"});
    network::handle_event(peers, recorded.emit(), client::PeerConnected{stranger_id, "/ip4/10.0.0.3/tcp/9"});
    EXPECT_TRUE(log.has("network: failed to emit peer_discovered: no webview"));
    EXPECT_TRUE(log.has("network: failed to emit peer_connected: no webview"));
    EXPECT_TRUE(log.has("network: trusted peer connected peer=" + stranger_id + " addr=/ip4/10.0.0.3/tcp/9"));
    peers.with([](network::PeerState& state) {
        // The peer moved from discovered to connected although neither event got through, so the
        // state does not depend on delivery.
        EXPECT_TRUE(state.connected.contains(stranger_id));
        EXPECT_TRUE(state.discovered.empty());
    });
}

TEST(PeerTrust, SeedingKeepsExistingEntriesAndCountsTheList) {
    const velk_testing::LogCapture log("info");
    network::SharedPeerState peers;
    // An empty list is still logged, with a count of 0.
    network::seed_trust(peers, {});
    EXPECT_TRUE(log.has("network: seeded 0 trusted peer(s) into TrustGate"));
    peers.with([](network::PeerState& state) {
        // Puts in an entry that already has an address and another alias, to see whether seeding
        // overwrites it.
        state.connected[trusted_id] = {trusted_id, "/ip4/10.0.0.2/tcp/4001", "Seen"};
    });
    network::seed_trust(peers, {{trusted_id, "Laptop"}, {stranger_id, "Phone"}});
    // The count is the length of the list, not the number of entries added: two are listed, but
    // just stranger_id is new.
    EXPECT_TRUE(log.has("network: seeded 2 trusted peer(s) into TrustGate"));
    peers.with([](network::PeerState& state) {
        EXPECT_EQ(state.connected.at(trusted_id),
                  (network::ConnectedPeer{trusted_id, "/ip4/10.0.0.2/tcp/4001", "Seen"}));
        // A peer known only from the trust list has no address yet, so that field stays empty
        // until a connection reports one.
        EXPECT_EQ(state.connected.at(stranger_id), (network::ConnectedPeer{stranger_id, "", "Phone"}));
        EXPECT_FALSE(state.client.has_value());
    });
}

TEST(PeerNetworkStart, TheNodeRunsUnderTheIdentitysKeyAndTrustsTheListedPeers) {
    const velk_testing::LogCapture log("info");
    velk_testing::PeerInstallation here;
    // A generated key gives an id that parses, which the is_trusted check below needs; made-up
    // text would not get that far.
    const auto other = ovro::network::PeerId::from_public_key(ovro::network::Keypair::generate().public_key());
    here.start({{other.to_text(), "Desk"}, {"not a peer id", "Broken"}});
    EXPECT_TRUE(log.has("network: swarm keypair derived from persisted identity key"));
    EXPECT_TRUE(log.has("network: local peer_id = " + here.peer_id));
    EXPECT_TRUE(log.has("network: seeded 2 trusted peer(s) into TrustGate"));
    // The node's address ends up naming the id derived from the stored identity, so peers that
    // dial it can expect that same id.
    EXPECT_NE(here.node.listen_address().find("/p2p/" + here.peer_id), std::string::npos);
    here.peers->with([&](network::PeerState& state) {
        EXPECT_EQ(state.local_peer_id, here.peer_id);
        ASSERT_TRUE(state.client.has_value());
        EXPECT_TRUE(state.client->is_trusted(other));
        EXPECT_EQ(state.connected.at(other.to_text()).alias, "Desk");
        // A text that is no peer id is listed but never reaches the gate.
        EXPECT_TRUE(state.connected.contains("not a peer id"));
    });
    EXPECT_TRUE(log.has("TrustGate: invalid PeerId string 'not a peer id'"));
}

TEST(PeerNetworkStart, WithoutAnIdentityKeyTheNodeRunsOnAThrowAwayKey) {
    const velk_testing::LogCapture log("info");
    velk_testing::PeerInstallation here;
    auto services = here.services();
    // Replaces just the key lookup and leaves the other services as the installation set them up.
    // The message given here has to show up in the log line below.
    services.signing_key = [] {
        return base::Result<velk_terminal::identity::SigningKey>(
            base::fail(base::ErrorKind::not_found, "the keychain did not give the key back"));
    };
    here.node = network::start_network(services, here.peers, {});
    ASSERT_TRUE(here.node.running());
    EXPECT_TRUE(
        log.has("network: could not load identity key (the keychain did not give the key back); using "
                "ephemeral keypair"));
    // No local id is logged or stored for a throw-away key, since it would not be the device's
    // lasting identity. The client is still there, so the node can be used.
    EXPECT_FALSE(log.has("network: local peer_id = "));
    here.peers->with([](network::PeerState& state) {
        EXPECT_FALSE(state.local_peer_id.has_value());
        EXPECT_TRUE(state.client.has_value());
    });
}

TEST(PeerNetworkStart, ANodeThatCannotStartLeavesTheStateEmpty) {
    const velk_testing::LogCapture log("info");
    velk_testing::PeerInstallation here;
    auto services = here.services();
    // Not an IP address, so the node has nothing it can listen on.
    services.node.listen_host = "not-an-address";
    here.node = network::start_network(services, here.peers, {{trusted_id, "Laptop"}});
    EXPECT_FALSE(here.node.running());
    // Just the beginning of the message is given, which leaves the reason after the colon open.
    EXPECT_TRUE(log.has("network: failed to start swarm: "));
    here.peers->with([](network::PeerState& state) {
        EXPECT_FALSE(state.client.has_value());
        EXPECT_FALSE(state.local_peer_id.has_value());
        // A peer was passed in, yet it is not listed: a failed start must not show trusted peers
        // as if a network were there.
        EXPECT_TRUE(state.connected.empty());
    });
}

TEST(PeerNetworkStart, TheLoopEndsWhenTheNodeEnds) {
    const velk_testing::LogCapture log("info");
    velk_testing::PeerInstallation here;
    here.start();
    // The request goes through the client to the running node, so this also needs a start that has
    // filled in the client.
    ASSERT_TRUE(here.client()->send(client::Shutdown{}));
    // The loop ends on its own time after the request, so the log is polled instead of checked
    // once.
    EXPECT_TRUE(eventually([&] { return log.has("network: swarm event channel closed"); }));
}

// The comparison is exact and respects case: "OFF" and an empty value leave the node on, just as
// an unset variable does.
TEST(PeerNetworkSwitch, OnlyOffTurnsTheNodeOff) {
    const struct {
        std::optional<std::string> value;
        bool enabled;
    } cases[] = {{std::nullopt, true}, {"off", false}, {"on", true}, {"", true}, {"OFF", true}};
    for (const auto& c : cases) {
        // Lives for one pass of the loop, so each case is read under its own value; nullopt stands
        // for the variable being unset.
        const velk_testing::ScopedEnv set(network::switch_variable, c.value);
        EXPECT_EQ(network::enabled(), c.enabled) << c.value.value_or("(unset)");
    }
}

}  // namespace
