// mDNS discovery on one local network: 2 and then 20 of our nodes are
// running, and a newcomer finds them all; the time from making the newcomer
// until it has discovered every one. Ours (an ovro node in this process)
// beside the oracle's js-libp2p node (`node node.mjs --mdns`) finding the
// same nodes in the same run, its time read from its own events (from the
// making of its node, so its process start is not counted). The two take
// turns; medians over the runs, and ours / oracle (above 1: ours is slower).
//
// The nodes send multicast, so the bench runs itself again inside network,
// mount and process namespaces of its own (testing/scripts/private_mdns.sh,
// without avahi).
//
// Run: build/bench/bench_peer_discovery [runs]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "ovro/network/client.hpp"
#include "private_network.hpp"
#include "velk_testing/peer_oracle.hpp"

namespace {

namespace client = ovro::network::client;
using Clock = std::chrono::steady_clock;

constexpr const char* inside_flag = "VELK_PEER_DISCOVERY_INSIDE";
constexpr auto patience = std::chrono::seconds(60);

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "bench_peer_discovery: %s\n", why.c_str());
    std::exit(1);
}

// One of our nodes with mDNS on; its reader notes when it has discovered
// every peer of `wanted`, and drains the rest so the node never waits on a
// full channel.
struct DiscoveringNode {
    base::PrivateTempDir folder = [] {
        auto made = base::PrivateTempDir::create();
        if (!made) fail(made.error().message);
        return std::move(*made);
    }();
    std::optional<client::ClientHandle> handle;
    std::string peer;
    std::jthread loop;
    std::jthread reader;
    std::atomic<bool> found_all = false;

    explicit DiscoveringNode(std::set<std::string> wanted = {}) {
        auto [event_tx, event_rx] = base::bounded_channel<client::OvroEvent>(64);
        auto keys = ovro::network::Keypair::generate();
        peer = ovro::network::peer_id_from_keypair(keys);
        auto built = client::Client::create(std::move(keys), 0, std::move(event_tx),
                                            {.data_folder = folder.path(), .mdns = true});
        if (!built) fail(built.error().message);
        handle.emplace(std::move(built->second));
        loop = client::start_network_service(std::move(built->first));
        reader = std::jthread(
            [this, wanted = std::move(wanted), events = std::move(event_rx)](std::stop_token stop) mutable {
                found_all = wanted.empty();
                while (auto event = events.recv(stop)) {
                    if (const auto* found = std::get_if<client::PeerDiscovered>(&*event)) wanted.erase(found->peer);
                    if (wanted.empty()) found_all = true;
                }
            });
    }
};

std::set<std::string> peers_of(const std::vector<std::unique_ptr<DiscoveringNode>>& nodes) {
    std::set<std::string> peers;
    for (const auto& node : nodes) peers.insert(node->peer);
    return peers;
}

double ours(const std::set<std::string>& wanted) {
    const auto began = Clock::now();
    DiscoveringNode newcomer(wanted);
    while (!newcomer.found_all) {
        if (Clock::now() - began > patience) fail("our newcomer did not find every node");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return ms(Clock::now() - began);
}

double oracle(std::set<std::string> wanted) {
    auto started = velk_testing::PeerOracle::start(VELK_SOURCE_DIR, {}, {"--mdns"});
    if (!started) fail(started.error().message);
    double last = 0;
    while (!wanted.empty()) {
        auto event =
            started->wait_for_event([](const nlohmann::json& e) { return e.value("event", "") == "discovered"; });
        if (!event) fail("the oracle's node ended");
        if (wanted.erase(event->at("peer").get<std::string>()) == 1) last = event->at("at_ms").get<double>();
    }
    return last;
}

int measure(int runs) {
    base::log::init("warn");  // the nodes' lines would bury the table
    std::printf("%-36s %12s %12s %8s\n", ("median over " + std::to_string(runs) + " runs (ms)").c_str(), "ours",
                "oracle", "ratio");
    for (const std::size_t count : {std::size_t{2}, std::size_t{20}}) {
        std::vector<std::unique_ptr<DiscoveringNode>> nodes;
        for (std::size_t i = 0; i < count; ++i) nodes.push_back(std::make_unique<DiscoveringNode>());
        const auto wanted = peers_of(nodes);
        std::vector<double> mine, theirs;
        for (int i = 0; i < runs; ++i) {
            // Turns alternate, so neither always meets caches the other warmed.
            if (i % 2 == 0) mine.push_back(ours(wanted));
            theirs.push_back(oracle(wanted));
            if (i % 2 == 1) mine.push_back(ours(wanted));
        }
        const std::string row = "a newcomer finds " + std::to_string(count) + " nodes";
        std::printf("%-36s %12.1f %12.1f %8.2f\n", row.c_str(), median(mine), median(theirs),
                    median(mine) / median(theirs));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    if (std::getenv(inside_flag)) return measure(runs);
    return bench::again_in_private_network(inside_flag, {std::to_string(runs)});
}
