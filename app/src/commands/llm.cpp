#include "velk_terminal/commands/llm.hpp"

#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/runtime.hpp"

namespace velk_terminal::commands::llm {
namespace {

// The module's queries and the threads they stream on. The threads are
// joined first, after every stream was told to stop, so a stream never
// outlives what it uses.
struct Commands {
    explicit Commands(Services s) : services(std::move(s)) {}
    Commands(const Commands&) = delete;
    Commands& operator=(const Commands&) = delete;
    ~Commands() { stop.request_stop(); }

    Services services;
    std::stop_source stop;
    base::BlockingPool streams{};
};

}  // namespace

void write_stdout(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void write_stderr(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

void answer_query(const Services& services, std::string_view query, std::stop_token stop) {
    const auto send = [&services](std::string_view text) {
        if (services.emit) services.emit(chat_event, nlohmann::ordered_json(std::string(text)));
    };
    const auto request = ollama::generation_request(chat_model, query, ollama::Delivery::streamed);
    if (!request) {
        services.err(fmt::format("[llm] failed to build generation request: {}\n", request.error()));
        send(not_prepared);
        send(end_marker);
        return;
    }
    const ollama::Client client(services.server);
    const auto on_item = [&](ollama::Item item) {
        if (!item) {
            base::log::warn(log_target, "[llm] the answer broke off: {}", ollama::diagnostic(item.error()));
            return ollama::Next::stop;
        }
        // The closing piece's own text is not sent; the stream is still read to its end.
        if (item->done) {
            send(end_marker);
            return ollama::Next::go_on;
        }
        services.out(item->response);
        send(item->response);
        return ollama::Next::go_on;
    };
    const auto ended = client.generate_stream(*request, {.on_item = on_item}, std::move(stop));
    if (!ended) {
        services.err(fmt::format("[llm] failed to connect to LLM backend: {}\n",
                                 ollama::describe_ollama_error(ended.error())));
        send(not_reachable);
        send(end_marker);
    }
}

base::Result<void> register_llm_commands(router::Router& router, Services services) {
    auto commands = std::make_shared<Commands>(std::move(services));
    return router.handle("chat_query", [commands](const router::Args& args) -> router::Answer {
        router::ArgReader read(args);
        auto query = read.required<std::string>("query");
        if (read.failed()) return read.error();
        // The pool is joined before the rest of Commands goes, so the task
        // may hold it by address.
        Commands* here = commands.get();
        here->streams.spawn([here, query = std::move(query)] {
            answer_query(here->services, query, here->stop.get_token());
        });
        return "";
    });
}

}  // namespace velk_terminal::commands::llm
