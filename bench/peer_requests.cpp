// The request-response protocol on loopback over an open connection: news
// round trips as p50/p99 and one shared file fetched into a file, as MB/s,
// ours against two pinned js-libp2p nodes speaking the same protocol in the
// same run. Time ratios are ours over the peer's (lower is better); the
// throughput ratio is ours over the peer's (higher is better).
//
// Run: build/bench/bench_peer_requests [round trips] [file MB]

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/fs.hpp"
#include "ovro/network/behaviour.hpp"
#include "velk_testing/peer_oracle.hpp"

namespace {

using namespace ovro::network;
using Clock = std::chrono::steady_clock;
using Millis = std::vector<double>;

// Takes the samples by value, so the sort leaves the caller's order alone. The index is cut down
// to a whole number: of 500 samples p50 reads index 249 (0.5 * 499 = 249.5) and p99 index 494
// (494.01). It needs at least one sample, which main ensures by raising the count to 1.
double percentile(Millis values, double p) {
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

[[noreturn]] void give_up(const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    std::exit(1);
}

// A node that serves and sends requests, answering every request at once;
// its manager is declared after the part, so it stops first.
struct RequestingNode {
    // Guards outcomes, which the event callback fills while ask() waits for it.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<req_res::Event> outcomes;
    // Optional because its options hold a callback bound to this node, so it is built in the
    // constructor body.
    std::optional<behaviour::RequestResponse> part;
    std::unique_ptr<Manager> manager;

    explicit RequestingNode(const req_res::Folders& folders) {
        behaviour::RequestResponseOptions options;
        options.folders = folders;
        // The callback keeps a pointer to this node, so the node must stay where it was built; the
        // mutex member already rules out copying and moving it.
        options.on_event = [this](req_res::Event event) {
            if (auto* request = std::get_if<req_res::Request>(&event)) {
                (void)request->channel.send(req_res::answer(request->request));
                return;
            }
            // Only an outcome of one of our own requests may wake ask(), so other events are
            // dropped here.
            if (!std::holds_alternative<req_res::Response>(event) &&
                !std::holds_alternative<req_res::OutboundFailure>(event))
                return;
            const std::lock_guard lock(mutex);
            outcomes.push_back(std::move(event));
            changed.notify_all();
        };
        // The order matters: the part must exist to add its handlers, the handlers must be in the
        // options before the manager starts, and attach needs the started manager.
        part.emplace(std::move(options));
        ManagerOptions manager_options;
        // Port 0 lets the system pick a free port, which is why address() asks the manager for the
        // real one.
        manager_options.listen = "/ip4/127.0.0.1/tcp/0";
        part->add_handlers(manager_options);
        auto started = Manager::start(Keypair::generate(), std::move(manager_options));
        if (!started) give_up(started.error().message);
        manager = std::move(*started);
        part->attach(*manager);
    }

    Multiaddr address() const {
        auto address = manager->listen_address();
        address.peer = manager->local_peer();
        return address;
    }

    // Sends one request and blocks until its outcome arrives. Outcomes are not matched to
    // requests, so a node may have only one ask() under way; a second would take the first one's
    // answer.
    req_res::RResponse ask(const PeerId& peer, req_res::RRequest request) {
        part->send_request(peer, {}, std::move(request));
        std::unique_lock lock(mutex);
        // The condition is tested before sleeping, so an answer that came before this line is not
        // missed.
        changed.wait(lock, [&] { return !outcomes.empty(); });
        auto outcome = std::move(outcomes.front());
        outcomes.clear();
        if (auto* failed = std::get_if<req_res::OutboundFailure>(&outcome)) give_up(failed->error.message);
        // The callback stores only responses and outbound failures, and a failure has just ended
        // the program, so this must hold a response.
        return std::get<req_res::Response>(outcome).response;
    }
};

struct Folders {
    base::PrivateTempDir temp = [] {
        auto made = base::PrivateTempDir::create();
        if (!made) give_up(made.error().message);
        return std::move(*made);
    }();
    // Built from temp's path, so it must stay declared after temp.
    req_res::Folders folders{temp.path() / "shared", temp.path() / "downloads"};
    Folders() {
        for (const auto& folder : {folders.shared, folders.downloads})
            if (auto made = base::ensure_private_dir(folder); !made) give_up(made.error().message);
    }
};

std::string file_of(std::size_t bytes) {
    std::string content(bytes, '\0');
    // 31 is odd, so the bytes run through all 256 values before they repeat: index 0 gives 7,
    // index 1 gives 38, index 9 gives 286 - 256 = 30.
    for (std::size_t i = 0; i < bytes; ++i) content[i] = static_cast<char>(i * 31 + 7);
    return content;
}

// One side's results, all in milliseconds: a sample for each round trip and the time of the single
// file fetch.
struct Sides {
    Millis round_trips;
    double file_ms = 0;
};

Sides ours(int count, const std::string& content) {
    // Declared before the nodes so that the folders outlive them; each node has its own pair, so
    // the fetched copy cannot land beside the original.
    Folders listener_files, dialler_files;
    if (auto written = base::write_file_atomic(listener_files.folders.shared / "clip.bin", content); !written)
        give_up(written.error().message);
    RequestingNode listener(listener_files.folders), dialler(dialler_files.folders);
    const auto peer = listener.manager->local_peer();
    // The connection is made before any clock starts, so dialling is in none of the figures.
    auto connection = dialler.manager->run(dialler.manager->dial(listener.address()));
    if (!connection) give_up(connection.error().message);
    Sides sides;
    for (int i = 0; i < count; ++i) {
        const auto began = Clock::now();
        (void)dialler.ask(peer, req_res::GetNews{"Hello from client"});
        sides.round_trips.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
    }
    const auto began = Clock::now();
    (void)dialler.ask(peer, req_res::GetFile{"clip.bin"});
    sides.file_ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
    return sides;
}

// The same two measurements with both ends played by oracle processes; the times are those the
// dialling oracle reports, not ones taken here.
Sides oracle(int count, const std::string& content) {
    Folders files;
    if (auto written = base::write_file_atomic(files.folders.shared / "clip.bin", content); !written)
        give_up(written.error().message);
    auto listener = velk_testing::PeerOracle::start(VELK_SOURCE_DIR);
    auto dialler = velk_testing::PeerOracle::start(VELK_SOURCE_DIR);
    if (!listener || !dialler) give_up("the oracle did not start");
    // A reply without an "ok" field counts as a refusal, here and in the checks below.
    if (!listener->ask({{"cmd", "share"}, {"dir", files.folders.shared.string()}}).value("ok", false))
        give_up("the oracle took no shared folder");
    Sides sides;
    const auto trips = dialler->ask({{"cmd", "round-trips"}, {"addr", listener->address()}, {"count", count}});
    if (!trips.value("ok", false)) give_up(trips.dump());
    sides.round_trips = trips.at("ms").get<Millis>();
    const auto fetched = dialler->ask({{"cmd", "fetch"},
                                       {"addr", listener->address()},
                                       {"name", "clip.bin"},
                                       {"save", (files.folders.downloads / "downloaded_clip.bin").string()}});
    if (!fetched.value("ok", false)) give_up(fetched.dump());
    sides.file_ms = fetched.at("ms").get<double>();
    return sides;
}

}  // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for text that is no number, so such an argument becomes 1 rather than an empty
    // run.
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 500;
    const std::size_t megabytes = argc > 2 ? static_cast<std::size_t>(std::max(1, std::atoi(argv[2]))) : 64;
    // Megabytes are decimal, so 64 means 64,000,000 bytes, the same unit the MB/s below uses. Both
    // sides send this same content.
    const auto content = file_of(megabytes * 1'000'000);
    // The two sides run one after the other, so they do not compete for the processor.
    const auto a = ours(count, content);
    const auto o = oracle(count, content);
    std::printf("%-28s %12s %12s %8s\n", "news round trip (ms)", "ours", "js-libp2p", "ratio");
    for (const auto& [name, p] : {std::pair{"p50", 0.5}, std::pair{"p99", 0.99}}) {
        const double mine = percentile(a.round_trips, p);
        const double theirs = percentile(o.round_trips, p);
        std::printf("%-28s %12.3f %12.3f %8.2f\n", name, mine, theirs, mine / theirs);
    }
    // Milliseconds become seconds first: 64 MB in 500 ms is 64 / 0.5 = 128 MB/s.
    const double mine = static_cast<double>(megabytes) / (a.file_ms / 1000);
    const double theirs = static_cast<double>(megabytes) / (o.file_ms / 1000);
    std::printf("%-28s %12.1f %12.1f %8.2f\n", "GetFile (MB/s)", mine, theirs, mine / theirs);
    return 0;
}
