#pragma once
// One installation's peer side for the tests: its own velk.db, PeerState,
// peer commands behind a router, and (once started) its node on 127.0.0.1
// without mDNS under a key of its own. Events go to a FakeShell.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_harness.hpp"
#include "ovro/network/identity.hpp"
#include "platform/shell_fake.hpp"
#include "velk_terminal/commands/fleet.hpp"
#include "velk_terminal/core/db.hpp"
#include "velk_terminal/core/network.hpp"
#include "velk_testing/support.hpp"

namespace velk_testing {

namespace network = velk_terminal::network;

// The peer id a node started under `key` has.
inline std::string peer_id_of(const velk_terminal::identity::SigningKey& key) {
    auto seed = key.seed();
    return ovro::network::peer_id_from_keypair(ovro::network::keypair_from_secret_bytes(seed));
}

struct PeerInstallation {
    TempFiles temp;
    velk_terminal::db::AppDatabase app{temp.temp.path() / "velk.db"};
    std::shared_ptr<network::SharedPeerState> peers = std::make_shared<network::SharedPeerState>();
    platform::shell::FakeShell shell;
    CommandHarness harness;
    velk_terminal::identity::SigningKey key = velk_terminal::identity::SigningKey::generate();
    std::string peer_id = peer_id_of(key);
    network::Network node;

    PeerInstallation() {
        ok(app.init());
        ok(velk_terminal::commands::fleet::register_fleet_commands(
            harness.router, {.open_app_db = open_db(), .peers = peers, .emit = emit()}));
    }

    std::function<base::Result<base::sqlite::Connection>()> open_db() const {
        return [this] { return app.open(); };
    }
    network::Emit emit() {
        return [this](std::string_view event, const nlohmann::ordered_json& payload) {
            return shell.emit(event, payload);
        };
    }
    network::Services services() {
        return {.signing_key = [this] { return base::Result<velk_terminal::identity::SigningKey>(key); },
                .node = {.data_folder = temp.temp.path() / "peer", .listen_host = "127.0.0.1", .mdns = false},
                .emit = emit()};
    }
    void start(network::TrustedPeers trusted = {}) {
        node = network::start_network(services(), peers, std::move(trusted));
        ASSERT_TRUE(node.running());
    }

    // The events of one name emitted so far, their payloads in order.
    std::vector<nlohmann::ordered_json> events(std::string_view name) const {
        std::vector<nlohmann::ordered_json> found;
        for (const auto& emitted : shell.emitted())
            if (emitted.event == name) found.push_back(emitted.payload);
        return found;
    }
    std::vector<std::string> event_names() const {
        std::vector<std::string> names;
        for (const auto& emitted : shell.emitted()) names.push_back(emitted.event);
        return names;
    }

    std::optional<ovro::network::client::ClientHandle> client() {
        return peers->with([](network::PeerState& state) { return state.client; });
    }
    // The node dials `other`'s listening address, as a first contact does.
    void dial(const PeerInstallation& other) {
        ASSERT_TRUE(client()->send(ovro::network::client::DialAddr{other.node.listen_address()}));
    }
    std::vector<std::string> connected_on_the_node() {
        auto [reply, answer] = base::oneshot<std::vector<ovro::network::PeerId>>();
        EXPECT_TRUE(client()->send(ovro::network::client::ConnectedPeers{std::move(reply)}));
        std::vector<std::string> ids;
        for (const auto& peer : answer.wait().value_or(std::vector<ovro::network::PeerId>{}))
            ids.push_back(peer.to_text());
        return ids;
    }
    bool connected_to(const PeerInstallation& other) {
        const auto ids = connected_on_the_node();
        return std::find(ids.begin(), ids.end(), other.peer_id) != ids.end();
    }
    // The "peer_connected" events naming `other` so far.
    std::size_t connections_from(const PeerInstallation& other) const {
        std::size_t count = 0;
        for (const auto& payload : events("peer_connected")) count += payload["fingerprint"] == other.peer_id;
        return count;
    }
};

}  // namespace velk_testing
