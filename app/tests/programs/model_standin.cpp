// The stand-in local model server as a program, for the browser tests that
// start the real application against it:
//   velk-model-standin <requests file>
// Its first line on stdout is the server's base URL. It serves llama3:8b and
// appends the body of every /api/generate request to the requests file, one
// JSON line each, until SIGTERM or SIGINT.

#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "velk_testing/model_server.hpp"

namespace {

// Appends the generate requests after the first `written`; answers how many
// requests it has looked at.
std::size_t append_generated(const velk_testing::ModelServer& server, std::ofstream& out, std::size_t written) {
    const auto requests = server.requests();
    for (std::size_t i = written; i < requests.size(); ++i) {
        const auto& request = requests[i];
        if (request.target != "/api/generate") continue;
        const nlohmann::json line = request.json.is_null() ? nlohmann::json(request.body) : request.json;
        out << line.dump() << '\n';
    }
    out.flush();
    return requests.size();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: velk-model-standin <requests file>\n";
        return 2;
    }
    std::ofstream out(argv[1], std::ios::app);
    if (!out) {
        std::cerr << "velk-model-standin: cannot write " << argv[1] << '\n';
        return 1;
    }

    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);  // before the server's thread starts

    velk_testing::ModelServer server({"llama3:8b"});
    std::printf("%s\n", server.url().c_str());
    std::fflush(stdout);

    // The server records requests on its own thread; they are written out
    // while waiting for the stop, so a test can read them before it stops us.
    std::size_t seen = 0;
    const timespec tick{.tv_sec = 0, .tv_nsec = 50'000'000};
    while (sigtimedwait(&stop_signals, nullptr, &tick) < 0) seen = append_generated(server, out, seen);
    append_generated(server, out, seen);
    return 0;
}
