// velk-relay-standin: the local stand-in for the fleet relay, on 127.0.0.1.
// Usage: velk-relay-standin [--port N] [--fault ROUTE=KIND]... <database file>
// The port is 7900 unless given (0 picks a free one). Its state lives in the
// one SQLite file. Once listening, its address is written as the first line
// of stdout. --fault makes a route (register, membership, publish, pull,
// wait) misbehave for every request: KIND is 403, 500, malformed,
// duplicate-key, stall or drop; for tests only.

#include <charconv>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "base/log.hpp"
#include "tamsel/standin/server.hpp"

namespace {

constexpr const char* usage = "usage: velk-relay-standin [--port N] [--fault ROUTE=KIND]... <database file>\n";

std::optional<tamsel::standin::ServerOptions> parse_options(int argc, char** argv) {
    tamsel::standin::ServerOptions options;
    int next = 1;
    for (; next < argc && std::string_view(argv[next]).starts_with("--"); next += 2) {
        const std::string_view flag = argv[next];
        if (next + 1 >= argc) return std::nullopt;
        const std::string_view value = argv[next + 1];
        if (flag == "--port") {
            std::uint16_t port = 0;
            const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), port);
            if (error != std::errc{} || end != value.data() + value.size()) return std::nullopt;
            options.port = port;
        } else if (flag == "--fault") {
            const auto equals = value.find('=');
            if (equals == std::string_view::npos) return std::nullopt;
            const auto route = tamsel::standin::route_from(value.substr(0, equals));
            const auto fault = tamsel::standin::fault_from(value.substr(equals + 1));
            if (!route || !fault) return std::nullopt;
            options.faults[*route] = *fault;
        } else {
            return std::nullopt;
        }
    }
    if (argc - next != 1) return std::nullopt;
    options.database = argv[next];
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    auto options = parse_options(argc, argv);
    if (!options) {
        std::fputs(usage, stderr);
        return 2;
    }
    base::log::init_from_env();

    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);  // before the network thread starts

    auto server = tamsel::standin::Server::start(std::move(*options));
    if (!server) {
        std::fprintf(stderr, "velk-relay-standin: %s\n", server.error().message.c_str());
        return 1;
    }
    // Port 0 picks a free port: whoever started us learns it here.
    std::printf("%s\n", (*server)->address().c_str());
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stop_signals, &signal);
    return 0;
}
