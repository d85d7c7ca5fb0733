// A node of ours in a process of its own, for the tests across two processes:
// it listens on 127.0.0.1, serves the echo protocol, prints its peer id and
// address on one line, and stops when its standard input ends.

#include <cstdio>
#include <iostream>
#include <string>

#include "velk_testing/peer_network.hpp"

int main() {
    using namespace ovro::network;
    ManagerOptions options;
    options.listen = "/ip4/127.0.0.1/tcp/0";
    options.handlers[std::string(velk_testing::echo_protocol)] = velk_testing::serve_echo;
    auto manager = Manager::start(Keypair::generate(), std::move(options));
    if (!manager) {
        std::cerr << manager.error().message << "\n";
        return 1;
    }
    std::cout << (*manager)->local_peer().to_text() << " " << (*manager)->listen_address().to_text() << std::endl;
    for (std::string line; std::getline(std::cin, line);) {}
    return 0;
}
