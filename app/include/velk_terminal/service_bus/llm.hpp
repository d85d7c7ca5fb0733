#pragma once
// The chat-completions route: POST /v1/chat/completions on the bus (behind
// its token) offers local tools the familiar chat-completions shape in front
// of the local model server. The conversation is flattened into one prompt,
// sent to the model server's generate endpoint with the caller's model name
// unchanged, and the text comes back as one "chat.completion" object or,
// with "stream": true, as server-sent events of "chat.completion.chunk"
// objects written the moment each piece arrives. The route keeps nothing
// between requests.
//
// Answers:
//   200 application/json  {"id","object":"chat.completion","model","choices":[{"index":0,
//                          "message":{"role":"assistant","content"},"finish_reason":"stop"}]}
//   200 text/event-stream "data: <chunk>\n\n" events: the opening chunk (delta {"role":"assistant"}),
//                          one per piece (delta {"content"}), the closing chunk (delta {},
//                          finish_reason "stop"), then "data: [DONE]\n\n"; ":\n\n" after each
//                          keep_alive without an event.
//   400 / 415 / 422       the bus's body reader, or a request that cannot be formed
//   502 text/plain        "LLM unavailable: <describe_ollama_error>" when the model server fails
//                          before anything is streamed (an unknown model included).
//
// A stream that breaks midway (the model server's transfer cut or failed)
// ends with an error chunk and without "[DONE]", so a caller never takes a
// cut answer for a whole one:
//   data: {"id","object":"chat.completion.chunk","model","choices":[{"index":0,"delta":{},
//          "finish_reason":"error"}],"error":{"message":"<describe_ollama_error>"}}
// A line of the model server's stream that does not read as a piece is
// logged and passed over. The caller leaving ends the model server's stream
// and closes that connection.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "velk_terminal/core/ollama.hpp"
#include "velk_terminal/service_bus/bus.hpp"

namespace velk_terminal::service_bus::llm {

inline constexpr std::string_view log_target = "velk_terminal::service_bus::llm";

struct ChatMessage {
    std::string role;
    std::string content;
    bool operator==(const ChatMessage&) const = default;
};

// The request body; keys not listed are ignored. temperature and max_tokens
// are read (a wrong type refuses the body) but not passed on.
struct ChatCompletionRequest {
    std::string model;
    std::vector<ChatMessage> messages;
    bool stream = false;
    std::optional<float> temperature{};
    std::optional<std::uint32_t> max_tokens{};
};

// The most of a whole (non-streamed) answer the route collects from the
// model server: past it the call ends, its connection is closed and the
// caller gets the 502. A streamed answer is passed on as it comes instead.
inline constexpr std::uint64_t max_whole_answer_bytes = std::uint64_t{4} << 20;

struct Options {
    ollama::Server server;  // server_from_environment() in the application
    std::chrono::milliseconds keep_alive = std::chrono::seconds(15);
};

// The request out of a parsed body, or the bus reader's 422 naming the field
// ("messages[1].content: expected a string, found an array").
std::expected<ChatCompletionRequest, Response> read_request(const nlohmann::json& body);

// "[System]: ", "[Assistant]: " or "[User]: " (every other role, compared
// exactly) before each content, joined by "\n\n"; nothing before or after.
std::string messages_to_prompt(const std::vector<ChatMessage>& messages);

// "chatcmpl-" and 32 lower-case hex digits of a fresh random UUID.
std::string completion_id();

// One event of the stream, "data: " + text + "\n\n".
std::string sse_event(std::string_view data);

// The route set to nest under "/v1/chat": POST "/completions".
Router routes(Options options);

Answer chat_completions_handler(const Options& options, const nlohmann::json& body);

}  // namespace velk_terminal::service_bus::llm
