// An identify exchange on loopback over an open connection, as p50/p99,
// ours against two pinned js-libp2p nodes doing the same in the same run.
// The ratio is ours over the peer's: lower is better.
//
// Run: build/bench/bench_peer_identify [exchanges]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "ovro/network/identify.hpp"
#include "velk_testing/peer_oracle.hpp"

namespace {

using namespace ovro::network;
using Clock = std::chrono::steady_clock;
using Millis = std::vector<double>;

// Sorts its own copy and takes the element at the truncated rank, without interpolating: of 500
// values p50 is index 249 and p99 index 494. The list must not be empty, since size() - 1 would
// wrap.
double percentile(Millis values, double p) {
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

[[noreturn]] void give_up(const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    std::exit(1);
}

// A node that serves identify; its manager is declared after the service,
// so it stops first.
struct IdentifyingNode {
    Keypair keypair = Keypair::generate();
    // Built from `keypair`, so it must be declared after it.
    identify::Service identify{keypair, {}};
    std::unique_ptr<Manager> manager;

    // The handlers have to be in the options before start, which takes them over; attach comes
    // last because it needs the running manager. Port 0 lets the system pick a free port, read
    // back through listen_address().
    IdentifyingNode() {
        ManagerOptions options;
        options.listen = "/ip4/127.0.0.1/tcp/0";
        identify.add_handlers(options);
        auto started = Manager::start(keypair, std::move(options));
        if (!started) give_up(started.error().message);
        manager = std::move(*started);
        identify.attach(*manager);
    }
};

Millis ours(int count) {
    IdentifyingNode listener, dialler;
    auto address = listener.manager->listen_address();
    address.peer = listener.manager->local_peer();
    // Dialled once before the loop, so connection setup stays out of the samples.
    auto connection = dialler.manager->run(dialler.manager->dial(address));
    if (!connection) give_up(connection.error().message);
    Millis ms;
    for (int i = 0; i < count; ++i) {
        const auto began = Clock::now();
        auto info = dialler.manager->run(dialler.identify.ask(*connection));
        // The time is taken before the result is checked; a failed exchange ends the program, so
        // no failed sample reaches the table.
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
        if (!info) give_up(info.error().message);
    }
    return ms;
}

// The dialling node repeats the exchange `count` times and reports its own times, so the requests
// sent from here are not measured by this process.
Millis oracle(int count) {
    auto listener = velk_testing::PeerOracle::start(VELK_SOURCE_DIR);
    auto dialler = velk_testing::PeerOracle::start(VELK_SOURCE_DIR);
    if (!listener || !dialler) give_up("the oracle did not start");
    const auto timed = dialler->ask({{"cmd", "identifies"}, {"addr", listener->address()}, {"count", count}});
    if (!timed.value("ok", false)) give_up(timed.dump());
    return timed.at("ms").get<Millis>();
}

}  // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for text that is no number; raising it to 1 keeps the samples from being empty,
    // as percentile() requires.
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 500;
    const auto a = ours(count);
    const auto o = oracle(count);
    std::printf("%-28s %12s %12s %8s\n", "identify exchange (ms)", "ours", "js-libp2p", "ratio");
    for (const auto& [name, p] : {std::pair{"p50", 0.5}, std::pair{"p99", 0.99}}) {
        const double mine = percentile(a, p);
        const double theirs = percentile(o, p);
        std::printf("%-28s %12.3f %12.3f %8.2f\n", name, mine, theirs, mine / theirs);
    }
    return 0;
}
