#include "velk_terminal/service_bus/llm.hpp"

#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/log.hpp"
#include "base/uuid.hpp"

namespace velk_terminal::service_bus::llm {
namespace {

constexpr auto no_throw = net::as_tuple(net::use_awaitable);
using Json = nlohmann::ordered_json;

Response unfit(std::string_view path, std::string_view expected, const nlohmann::json& found) {
    return unfit_body(path, fmt::format("expected {}, found {}", expected, json_type_name(found)));
}

// A present value: neither missing nor null.
const nlohmann::json* present(const nlohmann::json& object, std::string_view key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return nullptr;
    return &*found;
}

std::expected<std::string, Response> text_at(const nlohmann::json& object, std::string_view key,
                                             std::string_view path) {
    const nlohmann::json* value = present(object, key);
    if (value == nullptr) return std::unexpected(unfit_body(path, fmt::format("missing field `{}`", key)));
    if (!value->is_string()) return std::unexpected(unfit(path, "a string", *value));
    return value->get<std::string>();
}

std::expected<std::vector<ChatMessage>, Response> read_messages(const nlohmann::json& body) {
    const nlohmann::json* list = present(body, "messages");
    if (list == nullptr) return std::unexpected(unfit_body("messages", "missing field `messages`"));
    if (!list->is_array()) return std::unexpected(unfit("messages", "an array", *list));
    std::vector<ChatMessage> messages;
    for (std::size_t i = 0; i < list->size(); ++i) {
        const nlohmann::json& message = (*list)[i];
        const std::string path = fmt::format("messages[{}]", i);
        if (!message.is_object()) return std::unexpected(unfit(path, "an object", message));
        auto role = text_at(message, "role", path + ".role");
        if (!role) return std::unexpected(std::move(role.error()));
        auto content = text_at(message, "content", path + ".content");
        if (!content) return std::unexpected(std::move(content.error()));
        messages.push_back({std::move(*role), std::move(*content)});
    }
    return messages;
}

// ---- answer objects, formed outside coroutines (GCC 12 mishandles
// initializer lists across co_await) ----

struct Prepared {
    ollama::Client client;
    std::string request_json;  // the generate request
    std::string id;
    std::string model;
    std::chrono::milliseconds keep_alive;
};

std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string chunk_event(const Prepared& prepared, Json delta, Json finish_reason) {
    Json choice;
    choice["index"] = 0;
    choice["delta"] = std::move(delta);
    choice["finish_reason"] = std::move(finish_reason);
    Json chunk;
    chunk["id"] = prepared.id;
    chunk["object"] = "chat.completion.chunk";
    chunk["model"] = prepared.model;
    chunk["choices"] = Json::array({std::move(choice)});
    return sse_event(compact(chunk));
}

std::string opening_event(const Prepared& prepared) {
    Json delta;
    delta["role"] = "assistant";
    return chunk_event(prepared, std::move(delta), nullptr);
}

std::string content_event(const Prepared& prepared, const std::string& text) {
    Json delta;
    delta["content"] = text;
    return chunk_event(prepared, std::move(delta), nullptr);
}

std::string closing_event(const Prepared& prepared) { return chunk_event(prepared, Json::object(), "stop"); }

std::string error_event(const Prepared& prepared, const std::string& sentence) {
    Json choice;
    choice["index"] = 0;
    choice["delta"] = Json::object();
    choice["finish_reason"] = "error";
    Json error;
    error["message"] = sentence;
    Json chunk;
    chunk["id"] = prepared.id;
    chunk["object"] = "chat.completion.chunk";
    chunk["model"] = prepared.model;
    chunk["choices"] = Json::array({std::move(choice)});
    chunk["error"] = std::move(error);
    return sse_event(compact(chunk));
}

Response completion_response(const Prepared& prepared, const std::string& text) {
    Json message;
    message["role"] = "assistant";
    message["content"] = text;
    Json choice;
    choice["index"] = 0;
    choice["message"] = std::move(message);
    choice["finish_reason"] = "stop";
    Json completion;
    completion["id"] = prepared.id;
    completion["object"] = "chat.completion";
    completion["model"] = prepared.model;
    completion["choices"] = Json::array({std::move(choice)});
    return json_response(http::status::ok, compact(completion));
}

Response event_stream_head() {
    Response head{http::status::ok, 11};
    head.set(http::field::content_type, "text/event-stream");
    head.set(http::field::cache_control, "no-cache");
    return head;
}

Response unavailable(const ollama::Error& error) {
    return text_response(http::status::bad_gateway, "LLM unavailable: " + ollama::describe_ollama_error(error));
}

// ---- the model server's call, on a thread of its own ----

struct Started {};
struct StreamEnded {
    std::expected<ollama::Ended, ollama::Error> result;
};
struct WholeAnswer {
    std::expected<std::string, ollama::Error> result;
};
using Event = std::variant<Started, ollama::Item, StreamEnded, WholeAnswer>;

// Hands events from the call's thread to the connection. The thread never
// waits on the connection: events queue up, and a bell wakes the reader.
class Mailbox {
public:
    explicit Mailbox(net::any_io_executor executor) : bell_(std::move(executor), 1) {}

    void post(Event event) {
        const std::lock_guard lock(mutex_);
        if (closed_) return;
        events_.push_back(std::move(event));
        (void)bell_.try_send(boost::system::error_code{});  // full: already ringing
    }
    std::deque<Event> take() {
        const std::lock_guard lock(mutex_);
        return std::exchange(events_, {});
    }
    // After this, the call's thread touches nothing here.
    void close() {
        const std::lock_guard lock(mutex_);
        closed_ = true;
    }
    net::awaitable<void> ring() { (void)co_await bell_.async_receive(no_throw); }

private:
    std::mutex mutex_;
    std::deque<Event> events_;
    bool closed_ = false;
    net::experimental::concurrent_channel<void(boost::system::error_code)> bell_;
};

// One call to the model server. Dropping it stops the call (the client ends
// it within moments, even mid-wait) and joins its thread.
class Generation {
public:
    using Work = std::function<void(Mailbox&, std::stop_token)>;

    Generation(net::any_io_executor executor, Work work)
        : mailbox_(std::make_shared<Mailbox>(std::move(executor))),
          worker_([mailbox = mailbox_, work = std::move(work)](std::stop_token stop) { work(*mailbox, stop); }) {}
    Generation(const Generation&) = delete;
    Generation& operator=(const Generation&) = delete;
    ~Generation() {
        mailbox_->close();
        worker_.request_stop();
    }

    Mailbox& mailbox() { return *mailbox_; }

private:
    std::shared_ptr<Mailbox> mailbox_;
    std::jthread worker_;  // last: joined before the mailbox goes
};

// None when no thread could be had; logged.
std::optional<Generation> start_generation(net::any_io_executor executor, Generation::Work work) {
    try {
        return std::optional<Generation>(std::in_place, std::move(executor), std::move(work));
    } catch (const std::system_error& error) {
        base::log::error(log_target, "Ollama unavailable: no thread for the call: {}", error.what());
        return std::nullopt;
    }
}

Generation::Work streamed_call(const Prepared& prepared) {
    return [client = prepared.client, request = prepared.request_json](Mailbox& mailbox, std::stop_token stop) {
        const ollama::StreamHandlers handlers{.on_start = [&mailbox] { mailbox.post(Started{}); },
                                              .on_item = [&mailbox](ollama::Item item) {
                                                  mailbox.post(std::move(item));
                                                  return ollama::Next::go_on;
                                              }};
        mailbox.post(StreamEnded{client.generate_stream(request, handlers, std::move(stop))});
    };
}

Generation::Work whole_call(const Prepared& prepared) {
    return [client = prepared.client, request = prepared.request_json](Mailbox& mailbox, std::stop_token stop) {
        mailbox.post(WholeAnswer{client.generate(request, std::move(stop))});
    };
}

net::awaitable<void> wait_on(net::steady_timer& timer) { (void)co_await timer.async_wait(no_throw); }

enum class Woke { events, idle, caller_gone };

// The next thing to act on; the idle timer only once the stream is open.
net::awaitable<Woke> next_wake(Mailbox& mailbox, Reply& reply, net::steady_timer* idle) {
    using namespace net::experimental::awaitable_operators;
    if (idle == nullptr) {
        const auto woke = co_await (mailbox.ring() || reply.caller_gone());
        co_return woke.index() == 0 ? Woke::events : Woke::caller_gone;
    }
    const auto woke = co_await (mailbox.ring() || wait_on(*idle) || reply.caller_gone());
    co_return static_cast<Woke>(woke.index());
}

// The non-streamed answer: the whole text, or 502.
net::awaitable<void> blocking_response(Reply& reply, Prepared prepared) {
    auto generation = start_generation(co_await net::this_coro::executor, whole_call(prepared));
    if (!generation) {
        co_await reply.send(text_response(http::status::service_unavailable, "LLM unavailable: the bus is overloaded"));
        co_return;
    }
    for (;;) {
        const Woke woke = co_await next_wake(generation->mailbox(), reply, nullptr);
        if (woke == Woke::caller_gone) co_return;
        for (Event& event : generation->mailbox().take()) {
            auto* whole = std::get_if<WholeAnswer>(&event);
            if (whole == nullptr) continue;
            if (whole->result) {
                co_await reply.send(completion_response(prepared, *whole->result));
            } else {
                base::log::error(log_target, "Ollama error: {}", ollama::describe_ollama_error(whole->result.error()));
                co_await reply.send(unavailable(whole->result.error()));
            }
            co_return;
        }
    }
}

// The streamed answer: 502 until the model server has accepted, then the
// event stream, each event written as its piece arrives.
net::awaitable<void> stream_response(Reply& reply, Prepared prepared) {
    const auto executor = co_await net::this_coro::executor;
    auto generation = start_generation(executor, streamed_call(prepared));
    if (!generation) {
        co_await reply.send(text_response(http::status::service_unavailable, "LLM unavailable: the bus is overloaded"));
        co_return;
    }
    net::steady_timer idle(executor);
    bool streaming = false;
    for (;;) {
        const Woke woke = co_await next_wake(generation->mailbox(), reply, streaming ? &idle : nullptr);
        if (woke == Woke::caller_gone) co_return;
        if (woke == Woke::idle) {
            const bool kept = co_await reply.write(":\n\n");
            if (!kept) co_return;
            idle.expires_after(prepared.keep_alive);
            // No continue: a bell that rang as the timer won is lost with the
            // race, so the mailbox is looked at on every wake.
        }
        for (Event& event : generation->mailbox().take()) {
            std::optional<std::string> out;  // the event to write now
            if (std::holds_alternative<Started>(event)) {
                const bool opened = co_await reply.start(event_stream_head());
                if (!opened) co_return;
                streaming = true;
                out = opening_event(prepared);
            } else if (auto* item = std::get_if<ollama::Item>(&event)) {
                if (item->has_value()) {
                    if (!(*item)->done) out = content_event(prepared, (*item)->response);
                } else {
                    base::log::error(log_target, "Ollama stream error: {}", ollama::diagnostic(item->error()));
                    if (item->error().kind == ollama::ErrorKind::transport) {
                        co_await reply.write(error_event(prepared, ollama::describe_ollama_error(item->error())));
                        co_return;  // no "[DONE]": the answer is cut
                    }
                }
            } else if (auto* ended = std::get_if<StreamEnded>(&event)) {
                if (!ended->result) {
                    const std::string sentence = ollama::describe_ollama_error(ended->result.error());
                    base::log::error(log_target, "Ollama unavailable: {}", sentence);
                    co_await reply.send(unavailable(ended->result.error()));
                } else if (streaming) {
                    const bool closed = co_await reply.write(closing_event(prepared));
                    if (closed) co_await reply.write(sse_event("[DONE]"));
                }
                co_return;
            }
            if (out) {
                const bool written = co_await reply.write(std::move(*out));
                if (!written) co_return;
                idle.expires_after(prepared.keep_alive);
            }
        }
    }
}

}  // namespace

std::expected<ChatCompletionRequest, Response> read_request(const nlohmann::json& body) {
    auto model = required_string(body, "model");
    if (!model) return std::unexpected(std::move(model.error()));
    auto messages = read_messages(body);
    if (!messages) return std::unexpected(std::move(messages.error()));
    ChatCompletionRequest request{.model = std::move(*model), .messages = std::move(*messages)};
    if (const nlohmann::json* stream = present(body, "stream")) {
        if (!stream->is_boolean()) return std::unexpected(unfit("stream", "a boolean", *stream));
        request.stream = stream->get<bool>();
    }
    if (const nlohmann::json* temperature = present(body, "temperature")) {
        if (!temperature->is_number()) return std::unexpected(unfit("temperature", "a number", *temperature));
        request.temperature = temperature->get<float>();
    }
    auto max_tokens = optional_unsigned(body, "max_tokens");
    if (!max_tokens) return std::unexpected(std::move(max_tokens.error()));
    if (*max_tokens) {
        if (**max_tokens > std::numeric_limits<std::uint32_t>::max()) {
            return std::unexpected(unfit_body("max_tokens", fmt::format("{} is over the most, 4294967295", **max_tokens)));
        }
        request.max_tokens = static_cast<std::uint32_t>(**max_tokens);
    }
    return request;
}

std::string messages_to_prompt(const std::vector<ChatMessage>& messages) {
    std::string prompt;
    for (const ChatMessage& message : messages) {
        if (&message != &messages.front()) prompt += "\n\n";
        if (message.role == "assistant") {
            prompt += "[Assistant]: ";
        } else if (message.role == "system") {
            prompt += "[System]: ";
        } else {
            prompt += "[User]: ";
        }
        prompt += message.content;
    }
    return prompt;
}

std::string completion_id() { return "chatcmpl-" + base::uuid_v4_simple(); }

std::string sse_event(std::string_view data) { return fmt::format("data: {}\n\n", data); }

Answer chat_completions_handler(const Options& options, const nlohmann::json& body) {
    auto request = read_request(body);
    if (!request) return std::move(request.error());
    const std::string prompt = messages_to_prompt(request->messages);
    const auto delivery = request->stream ? ollama::Delivery::streamed : ollama::Delivery::whole;
    auto formed = ollama::generation_request(request->model, prompt, delivery);
    if (!formed) return text_response(http::status::bad_request, std::move(formed.error()));
    const ollama::Limits limits =
        request->stream ? ollama::Limits{} : ollama::Limits{.max_reply_bytes = max_whole_answer_bytes};
    Prepared prepared{.client = ollama::Client(options.server, limits),
                      .request_json = std::move(*formed),
                      .id = completion_id(),
                      .model = std::move(request->model),
                      .keep_alive = options.keep_alive};
    if (request->stream) {
        return Deferred([prepared = std::move(prepared)](Reply& reply) { return stream_response(reply, prepared); });
    }
    return Deferred([prepared = std::move(prepared)](Reply& reply) { return blocking_response(reply, prepared); });
}

Router routes(Options options) {
    Router set;
    set.route(http::verb::post, "/completions", Router::Body::json,
              [options = std::move(options)](const Call& call) { return chat_completions_handler(options, call.body); });
    return set;
}

}  // namespace velk_terminal::service_bus::llm
