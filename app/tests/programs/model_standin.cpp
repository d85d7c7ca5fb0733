// The stand-in local model server as a program, for the browser tests that
// start the real application against it:
//   velk-model-standin [--key KEY] <requests file>
// Its first line on stdout is the server's base URL. It serves llama3:8b in
// both dialects (Ollama's /api and the OpenAI-style /v1); with --key, /v1
// asks for "Authorization: Bearer KEY". Until SIGTERM or SIGINT it appends to
// the requests file one JSON line per request:
// - /api/generate: the body as sent;
// - /v1/chat/completions: the body with "_authorization" added, the
//   Authorization header as sent or null, so a test sees whether a key went
//   out. A body that is not an object goes under "_body" as text.

#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "velk_testing/model_server.hpp"

namespace {

// The line a chat request leaves in the requests file.
nlohmann::json chat_line(const velk_testing::ModelRequest& request) {
    nlohmann::json line = request.json.is_object() ? request.json : nlohmann::json{{"_body", request.body}};
    line["_authorization"] = request.authorization ? nlohmann::json(*request.authorization) : nlohmann::json(nullptr);
    return line;
}

// Appends the generate and chat requests after the first `written`; answers
// how many requests it has looked at.
std::size_t append_generated(const velk_testing::ModelServer& server, std::ofstream& out, std::size_t written) {
    const auto requests = server.requests();
    for (std::size_t i = written; i < requests.size(); ++i) {
        const auto& request = requests[i];
        if (request.target == "/api/generate") {
            const nlohmann::json line = request.json.is_null() ? nlohmann::json(request.body) : request.json;
            out << line.dump() << '\n';
        } else if (request.target == "/v1/chat/completions") {
            out << chat_line(request).dump() << '\n';
        }
    }
    out.flush();
    return requests.size();
}

struct Arguments {
    std::optional<std::string> key;
    std::string requests_file;
};

std::optional<Arguments> arguments_of(int argc, char** argv) {
    Arguments arguments;
    int at = 1;
    if (at + 1 < argc && std::string_view(argv[at]) == "--key") {
        arguments.key = argv[at + 1];
        at += 2;
    }
    if (at + 1 != argc) return std::nullopt;
    arguments.requests_file = argv[at];
    return arguments;
}

}  // namespace

int main(int argc, char** argv) {
    const auto arguments = arguments_of(argc, argv);
    if (!arguments) {
        std::cerr << "usage: velk-model-standin [--key KEY] <requests file>\n";
        return 2;
    }
    std::ofstream out(arguments->requests_file, std::ios::app);
    if (!out) {
        std::cerr << "velk-model-standin: cannot write " << arguments->requests_file << '\n';
        return 1;
    }

    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);  // before the server's thread starts

    velk_testing::ModelServer server({"llama3:8b"});
    server.set_key(arguments->key);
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
