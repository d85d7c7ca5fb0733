#pragma once
// The simple chat command: chat_query streams the local model's answer to a
// bare query as "chat_response" events to every window, each payload one
// JSON string: a piece of the answer, an error sentence, or the end marker
// "</end>". The model is fixed, the query is the prompt unchanged. Several
// queries may stream at once; their events interleave with nothing to tell
// them apart. A stream that fails midway, or ends without a closing piece,
// sends no "</end>"; every other ending does.

#include <functional>
#include <stop_token>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "velk_terminal/core/ollama.hpp"
#include "velk_terminal/core/router.hpp"

namespace velk_terminal::commands::llm {

inline constexpr std::string_view log_target = "velk_terminal::commands::llm";
inline constexpr std::string_view chat_model = "deepseek-r1:8b";
inline constexpr std::string_view chat_event = "chat_response";
inline constexpr std::string_view end_marker = "</end>";
inline constexpr std::string_view not_prepared = "Something went wrong preparing your request. Please try again.";
inline constexpr std::string_view not_reachable =
    "The local AI model is not reachable. Please make sure the model service is running and try again.";

// Sends an event to every application webview; one that cannot go is dropped.
using Emit = std::function<void(std::string_view event, const nlohmann::ordered_json& payload)>;
// Writes text out and flushes it.
using Write = std::function<void(std::string_view text)>;

void write_stdout(std::string_view text);
void write_stderr(std::string_view text);

struct Services {
    ollama::Server server;  // server_from_environment() in the application
    Emit emit{};
    Write out = write_stdout;  // each piece of the answer, as it comes
    Write err = write_stderr;  // "[llm] failed to ...: <reason>\n"
};

// The task of one query, on the calling thread: until the model server's
// stream ends, or the stop token is set (then nothing more is sent).
void answer_query(const Services& services, std::string_view query, std::stop_token stop = {});

// Installs chat_query {query}: answers "" at once and runs answer_query on
// threads of its own. The interface cannot stop a query; dropping the
// router stops the ones still streaming.
base::Result<void> register_llm_commands(router::Router& router, Services services);

}  // namespace velk_terminal::commands::llm
