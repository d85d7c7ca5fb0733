// velk-terminal served with its peer node. With the node on it listens on
// every interface and sends multicast, so those tests run inside a network
// namespace of their own; with VELK_P2P=off it opens neither.

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/hash.hpp"
#include "base/sqlite.hpp"
#include "served_app.hpp"
#include "velk_testing/private_network.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using velk_testing::eventually;
using velk_testing::ok;
using velk_testing::served::Home;
using velk_testing::served::StderrLog;

struct Sockets {
    bool listening_on_every_interface = false;  // a TCP listener on 0.0.0.0
    bool multicast_dns = false;                 // a UDP socket on port 5353
};

// The sockets the process holds, found by their inodes in its namespace's tables.
Sockets sockets_of(pid_t pid) {
    std::vector<std::string> inodes;
    const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code error;
    for (const auto& fd : fs::directory_iterator(fds, error)) {
        const auto target = fs::read_symlink(fd.path(), error).string();
        if (target.starts_with("socket:[")) inodes.push_back(target.substr(8, target.size() - 9));
    }
    const auto owned = [&](const std::string& inode) {
        return std::find(inodes.begin(), inodes.end(), inode) != inodes.end();
    };
    // Columns: sl local remote st tx:rx tr:when retrnsmt uid timeout inode
    const auto rows = [&](std::string_view table, auto&& each) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + std::string(table));
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream cells(line);
            std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            cells >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            if (owned(inode)) each(local, state);
        }
    };
    Sockets found;
    rows("tcp", [&](const std::string& local, const std::string& state) {
        if (state == "0A" && local.starts_with("00000000:")) found.listening_on_every_interface = true;
    });
    rows("udp", [&](const std::string& local, const std::string&) {
        if (local.ends_with(":14E9")) found.multicast_dns = true;
    });
    return found;
}

// velk-terminal --serve on `home` with its log gathered, signed in.
class Terminal {
public:
    Terminal(const Home& home, bool node_on) {
        auto environment = home.environment();
        if (node_on) std::erase(environment, std::string("VELK_P2P=off"));
        environment.back() = "VELK_LOG=info";
        child_.emplace(ok(base::process::Child::spawn(
            {.program = velk_testing::served::velk_terminal_binary, .args = {"--serve"}, .env = environment})));
        log_.emplace(child_->stderr_fd());
        const auto address = velk_testing::first_line(*child_, std::chrono::seconds(60));
        EXPECT_TRUE(address) << log_->text();
        if (address)
            EXPECT_TRUE(velk_testing::served::signed_in(page_, velk_testing::served::served_address(*address)));
    }
    ~Terminal() {
        child_->kill_group(SIGTERM);
        (void)child_->wait();
    }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    pid_t pid() const { return child_->pid(); }
    const StderrLog& log() const { return *log_; }
    // The rest of the first line starting with `text`, once it was logged.
    std::string logged_after(std::string_view text) const {
        const auto rest = log_->after(text);
        EXPECT_TRUE(rest) << "never logged: " << text;
        return rest ? rest->substr(0, rest->find('\n')) : std::string();
    }
    std::string peer_id() const { return logged_after("network: local peer_id = "); }

    // A command's answer; the events that came before it are kept.
    ordered_json call(std::string_view command, ordered_json args = ordered_json::object()) {
        page_.send({{"type", "call"}, {"id", ++calls_}, {"cmd", command}, {"args", std::move(args)}});
        for (;;) {
            auto message = page_.next();
            if (message["type"] == "event") {
                events_.push_back(std::move(message));
                continue;
            }
            EXPECT_EQ(message["ok"], true) << command << ": " << message.dump();
            return message["ok"] == true ? message["value"] : ordered_json();
        }
    }
    // How many `name` events for `peer` came so far.
    std::size_t events_about(std::string_view name, const std::string& peer) const {
        return std::count_if(events_.begin(), events_.end(), [&](const ordered_json& event) {
            return event["event"] == name && event["payload"].dump().find(peer) != std::string::npos;
        });
    }
    // The entry of `list` (a listing command) for `peer`, null when none.
    ordered_json listed(std::string_view list, std::string_view key, const std::string& peer) {
        for (const auto& entry : call(list))
            if (entry[key] == peer) return entry;
        return nullptr;
    }

private:
    std::optional<base::process::Child> child_;
    std::optional<StderrLog> log_;
    velk_testing::Page page_;
    int calls_ = 0;
    std::vector<ordered_json> events_;
};

TEST(PeerNetworkServed, OffStartsNoNodeAndOpensNoSocketForIt) {
    const Home home;
    Terminal terminal(home, false);
    terminal.logged_after("network: the peer network is off (VELK_P2P=off)");
    const auto sockets = sockets_of(terminal.pid());
    EXPECT_FALSE(sockets.listening_on_every_interface);
    EXPECT_FALSE(sockets.multicast_dns);
    EXPECT_EQ(terminal.call("list_connected_peers"), ordered_json::array());
    terminal.call("pair_peer", {{"fingerprint", "pk_b"}, {"alias", "B"}, {"peerId", "12D3KooWNotRunning"}});
    EXPECT_EQ(terminal.listed("list_connected_peers", "fingerprint", "12D3KooWNotRunning")["address"], "");
    EXPECT_FALSE(terminal.log().text().find("network: local peer_id") != std::string::npos);
}

TEST(PeerNetworkServed, TheNodeKeepsItsPeerIdAcrossStartsAndFallsBackToAThrowAwayKey) {
    RUN_INSIDE_A_PRIVATE_NETWORK();
    const Home home;
    std::string first;
    {
        Terminal terminal(home, true);
        first = terminal.peer_id();
        EXPECT_TRUE(first.starts_with("12D3KooW")) << first;
        terminal.logged_after("network: listening on ");
        const auto sockets = sockets_of(terminal.pid());
        EXPECT_TRUE(sockets.listening_on_every_interface);
        EXPECT_TRUE(sockets.multicast_dns);
        EXPECT_TRUE(terminal.log().text().find("network: swarm keypair derived from persisted identity key") !=
                    std::string::npos);
    }
    {
        Terminal again(home, true);
        EXPECT_EQ(again.peer_id(), first);
    }

    // A key the keychain gives back damaged: the node runs on a throw-away key.
    const fs::path kept =
        home.data() / "secrets" / base::blake3_hex(std::string_view("13:velk-identitysystem_identity"));
    ASSERT_TRUE(fs::exists(kept));
    ok(base::write_file_atomic(kept, "abcd", 0600));
    {
        Terminal damaged(home, true);
        damaged.logged_after(
            "network: could not load identity key (Invalid secret key length); using ephemeral keypair");
        damaged.logged_after("network: listening on ");
        EXPECT_EQ(damaged.log().text().find("network: local peer_id = "), std::string::npos);
    }

    // A trusted-peer table that cannot be read: one warning, and the node starts trusting none.
    {
        auto db = ok(base::sqlite::Connection::open(home.data() / "velk.db"));
        ok(db.execute_batch(
            "DROP TABLE trusted_peers; CREATE TABLE trusted_peers (peer_alias TEXT, trust_state TEXT);"));
    }
    Terminal unreadable(home, true);
    unreadable.logged_after("setup: could not load trusted peers: ");
    unreadable.logged_after("network: seeded 0 trusted peer(s) into TrustGate");
    const auto text = unreadable.log().text();
    EXPECT_EQ(text.find("setup: could not load trusted peers: "), text.rfind("setup: could not load trusted peers: "));
}

// Three installations on one private network: they find each other, two
// pair, reconnect after a restart, and a forgotten peer is cut off.
TEST(PeerNetworkServed, PeersFindPairReconnectAndAreForgotten) {
    RUN_INSIDE_A_PRIVATE_NETWORK(false, std::chrono::seconds(280));
    const Home home_a, home_b, home_c;
    auto a = std::make_unique<Terminal>(home_a, true);
    Terminal b(home_b, true);
    Terminal c(home_c, true);
    const std::string id_a = a->peer_id(), id_b = b.peer_id(), id_c = c.peer_id();

    const auto finds = [](Terminal& t, const std::string& peer) {
        return eventually([&] { return !t.listed("list_discovered_peers", "peer_id", peer).is_null(); });
    };
    EXPECT_TRUE(finds(*a, id_b) && finds(*a, id_c));
    EXPECT_TRUE(finds(b, id_a) && finds(b, id_c));
    EXPECT_TRUE(finds(c, id_a) && finds(c, id_b));

    // Paired both ways, each lists the other under its alias once connected.
    a->call("pair_peer", {{"fingerprint", "pk_b"}, {"alias", "B's desk"}, {"peerId", id_b}});
    b.call("pair_peer", {{"fingerprint", "pk_a"}, {"alias", "A's laptop"}, {"peerId", id_a}});
    const auto connected = [](Terminal& t, const std::string& peer, std::string_view alias) {
        return eventually([&] {
            // A connection the other side has not let in yet comes and goes again.
            const auto entry = t.listed("list_connected_peers", "fingerprint", peer);
            return t.events_about("peer_connected", peer) > 0 && !entry.is_null() && entry["alias"] == alias &&
                   entry["address"] != "";
        });
    };
    ASSERT_TRUE(connected(*a, id_b, "B's desk"));
    ASSERT_TRUE(connected(b, id_a, "A's laptop"));
    EXPECT_TRUE(a->listed("list_discovered_peers", "peer_id", id_b).is_null());

    // A comes back under the same id, on a new port; B reconnects to it.
    a.reset();
    a = std::make_unique<Terminal>(home_a, true);
    EXPECT_EQ(a->peer_id(), id_a);
    // B reconnects once it has heard where A listens now.
    const auto listening = a->logged_after("network: listening on /ip4/0.0.0.0/tcp/");
    const auto port = listening.substr(0, listening.find('/'));
    b.logged_after("network: peer discovered peer=" + id_a + " addr=/ip4/10.77.0.1/tcp/" + port);
    const auto before = b.events_about("peer_connected", id_a);
    b.call("reconnect_peer", {{"fingerprint", "pk_a"}});
    EXPECT_TRUE(eventually([&] {
        b.call("list_connected_peers");
        return b.events_about("peer_connected", id_a) > before;
    }));
    ASSERT_TRUE(connected(*a, id_b, "B's desk")) << "A trusted B from its stored list";

    // Forgotten by A: the connection ends, and B is refused until A pairs it again.
    a->call("forget_peer", {{"fingerprint", "pk_b"}});
    a->logged_after("with " + id_b + " closed");
    EXPECT_TRUE(a->listed("list_connected_peers", "fingerprint", id_b).is_null());
    // B's own side may see the connection for a moment before A closes it;
    // A never takes it.
    const auto cut_off = a->events_about("peer_connected", id_b);
    b.call("reconnect_peer", {{"fingerprint", "pk_a"}});
    a->logged_after("TrustGate: rejecting inbound from untrusted peer " + id_b);
    EXPECT_EQ(a->events_about("peer_connected", id_b), cut_off);
    EXPECT_TRUE(a->listed("list_connected_peers", "fingerprint", id_b).is_null());
    a->call("pair_peer", {{"fingerprint", "pk_b"}, {"alias", "B's desk"}, {"peerId", id_b}});
    EXPECT_TRUE(connected(*a, id_b, "B's desk"));
    // The list can show the connection before its event reaches the page.
    EXPECT_TRUE(eventually([&] {
        a->call("list_connected_peers");
        return a->events_about("peer_connected", id_b) > cut_off;
    }));
}

}  // namespace
