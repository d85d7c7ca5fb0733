// The peer network on loopback: connection setup (TCP, multistream-select,
// Noise XX, Yamux) as p50/p99 over fresh connections, and one Yamux stream's
// echo throughput, ours against two pinned js-libp2p nodes doing the same
// work, with a plain Asio TCP connection as the ceiling. Ratios are ours over
// the peer's (setup: lower is better; throughput: higher is better).
//
// Run: build/bench/bench_peer_network [setups] [megabytes]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "velk_testing/peer_network.hpp"
#include "velk_testing/peer_oracle.hpp"

namespace {

using namespace ovro::network;
using Clock = std::chrono::steady_clock;
using Millis = std::vector<double>;

// Takes the element at the truncated rank of a sorted copy: of 200 values p50 is index 99 and p99
// index 197. It needs at least one value.
double percentile(Millis values, double p) {
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

double since(Clock::time_point began) {
    return std::chrono::duration<double, std::milli>(Clock::now() - began).count();
}

// Listener and dialler are made alike, both serving the echo. Port 0 lets the system choose, so
// two nodes can run side by side, and the caller asks the listener for its address.
std::unique_ptr<Manager> start_node() {
    ManagerOptions options;
    options.listen = "/ip4/127.0.0.1/tcp/0";
    options.handlers[std::string(velk_testing::echo_protocol)] = velk_testing::serve_echo;
    auto manager = Manager::start(Keypair::generate(), std::move(options));
    if (!manager) {
        std::fprintf(stderr, "%s\n", manager.error().message.c_str());
        std::exit(1);
    }
    return std::move(*manager);
}

struct Sides {
    Millis setups;
    double throughput_ms = 0;
};

// Measures setups first, each on a connection closed before the next dial, then the echo on one
// more connection whose setup is not timed.
Sides ours(int setups, std::size_t bytes) {
    auto listener = start_node();
    auto dialler = start_node();
    auto address = listener->listen_address();
    address.peer = listener->local_peer();
    Sides sides;
    for (int i = 0; i < setups; ++i) {
        const auto began = Clock::now();
        auto connection = dialler->run(dialler->dial(address));
        sides.setups.push_back(since(began));
        // The comma expression prints the message first and then yields 1 as the exit status.
        if (!connection) std::exit((std::fprintf(stderr, "%s\n", connection.error().message.c_str()), 1));
        (*connection)->close("measured");
    }
    auto connection = dialler->run(dialler->dial(address));
    if (!connection) std::exit(1);
    // The payload is made before the clock starts; opening the stream falls inside the timed part.
    auto sent = velk_testing::pattern(bytes, 0);
    const auto began = Clock::now();
    // The coroutine gets the connection and data as parameters, which are kept in its own frame.
    // Captures would live in the temporary lambda and be valid only as long as that object.
    auto echoed =
        dialler->run([](std::shared_ptr<Connection> over, std::vector<std::uint8_t> data) -> net::awaitable<bool> {
            auto stream = co_await over->open_stream(std::string(velk_testing::echo_protocol));
            if (!stream) co_return false;
            // Read before `data` is moved away, as the length is needed afterwards to check the
            // echo.
            const auto size = data.size();
            auto back = co_await velk_testing::echo_through(*stream, std::move(data));
            co_return back && back->size() == size;
        }(*connection, std::move(sent)));
    sides.throughput_ms = since(began);
    if (!echoed) std::exit((std::fprintf(stderr, "our echo failed\n"), 1));
    return sides;
}

// Both measurements run inside the dialling node, which reports its own milliseconds; this process
// only sends the commands and checks the replies.
Sides oracle(int setups, std::size_t bytes) {
    auto listener = velk_testing::PeerOracle::start(VELK_SOURCE_DIR);
    auto dialler = velk_testing::PeerOracle::start(VELK_SOURCE_DIR);
    if (!listener || !dialler) std::exit((std::fprintf(stderr, "the oracle did not start\n"), 1));
    Sides sides;
    const auto timed = dialler->ask({{"cmd", "setups"}, {"addr", listener->address()}, {"count", setups}});
    if (!timed.value("ok", false)) std::exit((std::fprintf(stderr, "%s\n", timed.dump().c_str()), 1));
    sides.setups = timed.at("ms").get<Millis>();
    const auto echoed = dialler->ask({{"cmd", "throughput"}, {"addr", listener->address()}, {"bytes", bytes}});
    // A reply without "intact" counts as a failure, so a missing field cannot pass for a good
    // echo.
    if (!echoed.value("intact", false)) std::exit((std::fprintf(stderr, "%s\n", echoed.dump().c_str()), 1));
    sides.throughput_ms = echoed.at("ms").get<double>();
    return sides;
}

Sides plain_tcp(int setups, std::size_t bytes) {
    net::io_context io;
    net::ip::tcp::acceptor acceptor(io, {net::ip::make_address_v4("127.0.0.1"), 0});
    Sides sides;
    for (int i = 0; i < setups; ++i) {
        const auto began = Clock::now();
        net::ip::tcp::socket dialled(io);
        // One thread can connect before it accepts, because the kernel completes the handshake and
        // queues the connection on the listening socket.
        dialled.connect(acceptor.local_endpoint());
        auto accepted = acceptor.accept();
        sides.setups.push_back(since(began));
    }
    net::ip::tcp::socket dialled(io);
    dialled.connect(acceptor.local_endpoint());
    auto accepted = acceptor.accept();
    const auto sent = velk_testing::pattern(bytes, 0);
    const auto began = Clock::now();
    // Echoing, writing and reading must go on at once. If one thread wrote the whole payload
    // before reading, the socket buffers would fill both ways and every side would block.
    std::thread echo([&] {
        std::vector<std::uint8_t> chunk(64 * 1024);
        boost::system::error_code ec;
        // Passes on whatever has arrived, up to 64 KiB at a time, until end of stream or an error.
        for (std::size_t n; (n = accepted.read_some(net::buffer(chunk), ec)) > 0 && !ec;)
            net::write(accepted, net::buffer(chunk.data(), n));
    });
    std::thread writer([&] {
        net::write(dialled, net::buffer(sent));
        // Closes only the sending half: the echo thread then reads end of stream and stops, while
        // echoed bytes can still come back.
        dialled.shutdown(net::ip::tcp::socket::shutdown_send);
    });
    std::vector<std::uint8_t> back(bytes);
    // Returns once all `bytes` are back, and the clock stops before the threads are joined.
    net::read(dialled, net::buffer(back));
    sides.throughput_ms = since(began);
    // The writer still uses `dialled`, so it is joined before that socket closes. Both threads
    // must be joined before they go out of scope, or the program would terminate.
    writer.join();
    accepted.shutdown(net::ip::tcp::socket::shutdown_send);
    dialled.close();
    echo.join();
    return sides;
}

}  // namespace

int main(int argc, char** argv) {
    const int setups = argc > 1 ? std::atoi(argv[1]) : 200;
    const std::size_t megabytes = argc > 2 ? static_cast<std::size_t>(std::atoi(argv[2])) : 64;
    // Megabytes are decimal: 64 means 64,000,000 bytes.
    const std::size_t bytes = megabytes * 1'000'000;
    // The three run one after another, so they do not compete with each other for the processor.
    const auto a = ours(setups, bytes);
    const auto o = oracle(setups, bytes);
    const auto t = plain_tcp(setups, bytes);
    // Counts the payload once although it travels both ways: 64 MB echoed in 500 ms is 128 MB/s.
    auto rate = [&](const Sides& s) { return static_cast<double>(bytes) / 1e6 / (s.throughput_ms / 1000); };

    std::printf("peer network on loopback: %d fresh connections, one stream echoing %zu MB\n\n", setups, megabytes);
    std::printf("%-28s %12s %12s %12s %14s %14s\n", "measure", "ours", "js-libp2p", "plain TCP", "ours/js", "ours/TCP");
    for (double p : {0.5, 0.99}) {
        const double mine = percentile(a.setups, p), theirs = percentile(o.setups, p), tcp = percentile(t.setups, p);
        std::printf("%-28s %12.3f %12.3f %12.3f %14.2f %14.2f\n", p == 0.5 ? "setup p50 (ms)" : "setup p99 (ms)", mine,
                    theirs, tcp, mine / theirs, mine / tcp);
    }
    std::printf("%-28s %12.1f %12.1f %12.1f %14.2f %14.2f\n", "stream echo (MB/s)", rate(a), rate(o), rate(t),
                rate(a) / rate(o), rate(a) / rate(t));
    return 0;
}
