// mDNS discovery on one local network: 2 and then 20 nodes started together,
// the time until every node has found every other; ours (ovro nodes in this
// process) beside the oracle's js-libp2p nodes (`node node.mjs --mdns`, one
// process each) doing the same. The oracle's clock starts once all its nodes
// said they were ready, so its process starts are not counted. Medians over
// the runs, and ours / oracle (above 1: ours is slower).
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
#include <filesystem>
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
#include "base/process.hpp"
#include "ovro/network/client.hpp"
#include "velk_testing/peer_oracle.hpp"

namespace {

namespace fs = std::filesystem;
namespace client = ovro::network::client;
using Clock = std::chrono::steady_clock;

constexpr const char* inside_flag = "VELK_PEER_DISCOVERY_INSIDE";
constexpr auto patience = std::chrono::seconds(120);

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "bench_peer_discovery: %s\n", why.c_str());
    std::exit(1);
}

// One of our nodes with mDNS on, counting the distinct peers it discovers on
// a thread of its own, so no node waits for the bench to read another.
struct DiscoveringNode {
    base::PrivateTempDir folder = [] {
        auto made = base::PrivateTempDir::create();
        if (!made) fail(made.error().message);
        return std::move(*made);
    }();
    std::optional<client::ClientHandle> handle;
    std::jthread loop;
    std::jthread reader;
    std::atomic<bool> found_all = false;

    DiscoveringNode(std::size_t others, Clock::time_point deadline) {
        auto [event_tx, event_rx] = base::bounded_channel<client::OvroEvent>(64);
        auto built = client::Client::create(ovro::network::Keypair::generate(), 0, std::move(event_tx),
                                            {.data_folder = folder.path(), .mdns = true});
        if (!built) fail(built.error().message);
        handle.emplace(std::move(built->second));
        loop = client::start_network_service(std::move(built->first));
        reader = std::jthread([this, others, deadline, events = std::move(event_rx)](std::stop_token stop) mutable {
            std::set<std::string> peers;
            while (peers.size() < others) {
                auto event = events.recv_until(base::system_clock(), deadline, stop);
                if (!event) return;
                if (const auto* found = std::get_if<client::PeerDiscovered>(&*event)) peers.insert(found->peer);
            }
            found_all = true;
            // Later events are drained, so the node never waits on a full channel.
            while (events.recv(stop)) {}
        });
    }
};

double ours(std::size_t count) {
    const auto began = Clock::now();
    const auto deadline = began + patience;
    std::vector<std::unique_ptr<DiscoveringNode>> nodes;
    for (std::size_t i = 0; i < count; ++i) nodes.push_back(std::make_unique<DiscoveringNode>(count - 1, deadline));
    for (;;) {
        if (std::all_of(nodes.begin(), nodes.end(), [](const auto& node) { return node->found_all.load(); }))
            return ms(Clock::now() - began);
        if (Clock::now() > deadline) fail("our nodes did not all find each other");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

double oracle(std::size_t count) {
    std::vector<velk_testing::PeerOracle> nodes;
    for (std::size_t i = 0; i < count; ++i) {
        auto started = velk_testing::PeerOracle::start(VELK_SOURCE_DIR, {}, {"--mdns"});
        if (!started) fail(started.error().message);
        nodes.push_back(std::move(*started));
    }
    const auto began = Clock::now();
    // Each node's events wait in its pipe while another is read: the last
    // node to find all the others sets the time.
    for (auto& node : nodes) {
        std::set<std::string> peers;
        while (peers.size() < count - 1) {
            auto event =
                node.wait_for_event([](const nlohmann::json& e) { return e.value("event", "") == "discovered"; });
            if (!event) fail("an oracle node ended");
            peers.insert(event->at("peer").get<std::string>());
            if (Clock::now() - began > patience) fail("the oracle's nodes did not all find each other");
        }
    }
    return ms(Clock::now() - began);
}

int measure(int runs) {
    base::log::init("warn");  // the nodes' lines would bury the table
    std::printf("%-36s %12s %12s %8s\n", ("median over " + std::to_string(runs) + " runs (ms)").c_str(), "ours",
                "oracle", "ratio");
    for (const std::size_t count : {std::size_t{2}, std::size_t{20}}) {
        std::vector<double> mine, theirs;
        for (int i = 0; i < runs; ++i) {
            mine.push_back(ours(count));
            theirs.push_back(oracle(count));
        }
        const std::string row = std::to_string(count) + " nodes, all found by all";
        std::printf("%-36s %12.1f %12.1f %8.2f\n", row.c_str(), median(mine), median(theirs),
                    median(mine) / median(theirs));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    if (std::getenv(inside_flag)) return measure(runs);
    const auto self = fs::read_symlink("/proc/self/exe").string();
    auto folder = base::PrivateTempDir::create();
    if (!folder) fail(folder.error().message);
    auto ran = base::process::run(
        {.program = "/usr/bin/env",
         .args = {"PRIVATE_MDNS_AVAHI=no", "/usr/bin/unshare", "-n", "-m", "-p", "-f", "--mount-proc", "--propagation",
                  "private", "/bin/bash", VELK_SOURCE_DIR "/testing/scripts/private_mdns.sh", folder->path().string(),
                  "/usr/bin/env", std::string(inside_flag) + "=1", self, std::to_string(runs)},
         .time_limit = std::chrono::minutes(20)});
    if (!ran) fail(ran.error().message);
    std::fputs(ran->stdout_data.c_str(), stdout);
    std::fputs(ran->stderr_data.c_str(), stderr);
    return ran->success() ? 0 : 1;
}
