// velk-account-standin: the local stand-in for the messaging and account
// service, on 127.0.0.1. Usage: velk-account-standin <database file> [port]
// Sign-in codes are written to the log beside the masked number.

#include <csignal>
#include <cstdio>
#include <string>

#include "base/log.hpp"
#include "morva/standin/server.hpp"

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: velk-account-standin <database file> [port]\n");
        return 2;
    }
    base::log::init_from_env();
    morva::standin::ServerOptions options{.database = argv[1], .port = 8081, .service = {}};
    if (argc == 3) options.port = static_cast<std::uint16_t>(std::stoul(argv[2]));

    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);  // before the network thread starts

    auto server = morva::standin::Server::start(std::move(options));
    if (!server) {
        std::fprintf(stderr, "velk-account-standin: %s\n", server.error().message.c_str());
        return 1;
    }
    base::log::info("morva::standin", "listening on 127.0.0.1:{}", (*server)->port());
    int signal = 0;
    sigwait(&stop_signals, &signal);
    return 0;
}
