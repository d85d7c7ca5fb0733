/*
 * Talks to an Ollama server on this machine: checks its address, builds request bodies, lists
 * models and fetches answers whole or as a stream. Whole answers are collected first, then judged
 * by status, presence of a body and shape. Streamed ones go through LineReader, which cuts the
 * bytes into lines and hands the non-blank ones to the caller's on_item as a Piece or an Error.
 * Errors carry a kind, which describe_ollama_error puts into words and diagnostic gives by name.
 */
#include "velk_terminal/core/ollama.hpp"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/ascii.hpp"
#include "base/http.hpp"
#include "base/json.hpp"
#include "base/url.hpp"

namespace velk_terminal::ollama {
namespace {

namespace http = base::http;

// The model list is asked for on every question; a server that hangs there
// must not hold the question long.
constexpr std::chrono::seconds listing_stall_limit{30};
// Of a refusal's body, only enough to recognise the server's error object.
constexpr std::size_t kept_refusal_bytes = 64 * 1024;

std::unexpected<Error> failure(ErrorKind kind, std::string detail = {}) {
    return std::unexpected(Error{.kind = kind, .detail = std::move(detail)});
}

std::unexpected<Error> bad_address(std::string_view why) {
    return failure(ErrorKind::invalid_address, fmt::format("{} {}", server_variable, why));
}

std::string_view kind_name(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::transport: return "transport";
        case ErrorKind::empty_response: return "empty_response";
        case ErrorKind::http_status: return "http_status";
        case ErrorKind::malformed_stream_event: return "malformed_stream_event";
        case ErrorKind::no_stream_callback: return "no_stream_callback";
        case ErrorKind::model_not_found: return "model_not_found";
        case ErrorKind::streaming_disabled: return "streaming_disabled";
        case ErrorKind::invalid_address: return "invalid_address";
        case ErrorKind::unreadable_reply: return "unreadable_reply";
    }
    return "unknown";
}

bool is_success(long status) { return status >= 200 && status <= 299; }

// "model \"x\" not found, try pulling it first" (and the older
// "model 'x' not found"): what the server says of a model it lacks.
bool names_missing_model(std::string_view text) {
    const std::string lower = base::ascii_lower(text);
    return lower.find("model") != std::string::npos && lower.find("not found") != std::string::npos;
}

// The server's {"error": "..."} object, when the text is one.
std::optional<std::string> error_object_text(const nlohmann::json& value) {
    if (!value.is_object()) return std::nullopt;
    const auto found = value.find("error");
    if (found == value.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// A refusal: the server's model error where it says so, else the status.
Error status_error(long status, std::string_view body) {
    // A body that is not JSON, or has some other error in it, falls through to the status. So 404
    // with {"error":"model 'x' not found"} gives model_not_found, while 503 with an HTML page
    // gives http_status, 503 and "Service Unavailable".
    if (auto parsed = base::parse_json(body)) {
        if (auto text = error_object_text(*parsed); text && names_missing_model(*text)) {
            return Error{.kind = ErrorKind::model_not_found, .detail = std::move(*text)};
        }
    }
    const auto known = boost::beast::http::int_to_status(static_cast<unsigned>(status));
    std::string reason;
    // Boost has only a placeholder text for a status it does not know; the reason stays empty
    // then, and describe_ollama_error prints the number alone.
    if (known != boost::beast::http::status::unknown) reason = std::string(boost::beast::http::obsolete_reason(known));
    return Error{.kind = ErrorKind::http_status, .status = static_cast<int>(status), .reason = std::move(reason)};
}

Error transport_error(const base::Error& error) { return Error{.kind = ErrorKind::transport, .detail = error.message}; }

// The four fields every answer piece has; the rest are the server's own.
std::expected<Piece, std::string> piece_of(const nlohmann::json& value) {
    if (!value.is_object()) return std::unexpected(std::string("not a JSON object"));
    // The message names the first field at fault: a reply lacking both `model` and `response` is
    // reported for `model`. Fields beyond the four are ignored.
    for (const char* key : {"model", "created_at", "response"}) {
        const auto found = value.find(key);
        if (found == value.end()) return std::unexpected(fmt::format("missing field `{}`", key));
        if (!found->is_string()) return std::unexpected(fmt::format("`{}` is not a string", key));
    }
    const auto done = value.find("done");
    if (done == value.end()) return std::unexpected(std::string("missing field `done`"));
    if (!done->is_boolean()) return std::unexpected(std::string("`done` is not a boolean"));
    return Piece{value["response"].get<std::string>(), done->get<bool>()};
}

http::Request request_to(const Server& server, std::string_view path, const Limits& limits, std::stop_token stop) {
    return http::Request{.url = server.base_url() + std::string(path),
                         .max_body_bytes = limits.max_reply_bytes,
                         .stall_limit = limits.stall,
                         .stop = std::move(stop)};
}

http::Request generate_request(const Server& server, std::string_view request_json, const Limits& limits,
                               std::stop_token stop) {
    http::Request request = request_to(server, "/api/generate", limits, std::move(stop));
    request.method = http::Method::post;
    request.headers = {{"Content-Type", "application/json"}};
    request.body = std::string(request_json);
    return request;
}

// A whole answer's body: the status first, then the body's presence.
std::expected<std::string, Error> whole_body(const http::Request& request) {
    std::string body;
    auto response = http::fetch(request, [&](std::string_view bytes) -> base::Result<void> {
        body += bytes;
        return {};
    });
    if (!response) return std::unexpected(transport_error(response.error()));
    if (!is_success(response->status)) return std::unexpected(status_error(response->status, body));
    if (body.empty()) return failure(ErrorKind::empty_response);
    return body;
}

// Whether a streamed request was answered as one JSON document instead.
bool is_one_document(const http::Response& head) {
    // A missing header counts as a stream. Letter case and parameters do not matter:
    // "Application/JSON; charset=utf-8" is cut at the semicolon and matches, while
    // "application/x-ndjson" does not. `type` must outlive `essence`, a view into it.
    const std::string type = base::ascii_lower(head.header("content-type").value_or(""));
    const std::string_view essence = base::trim_ascii(std::string_view(type).substr(0, type.find(';')));
    return essence == "application/json";
}

}  // namespace

std::string describe_ollama_error(const Error& error) {
    switch (error.kind) {
        case ErrorKind::transport: return "cannot reach the model service: " + error.detail;
        case ErrorKind::empty_response: return "the model service returned an empty response";
        case ErrorKind::http_status:
            return error.reason.empty() ? fmt::format("the model service answered HTTP {}", error.status)
                                        : fmt::format("the model service answered HTTP {} {}", error.status, error.reason);
        case ErrorKind::malformed_stream_event: return "the model service sent a malformed streaming event";
        case ErrorKind::no_stream_callback: return "streaming was requested without a callback";
        case ErrorKind::model_not_found: return "the requested model does not exist on the model service";
        case ErrorKind::streaming_disabled: return "the model service has streaming disabled";
        case ErrorKind::invalid_address: return "the model service address is invalid: " + error.detail;
        case ErrorKind::unreadable_reply: return "the model service sent an unreadable reply: " + error.detail;
    }
    return "the model service failed";
}

std::string diagnostic(const Error& error) {
    if (error.kind == ErrorKind::http_status) {
        return fmt::format("{}: {} {}", kind_name(error.kind), error.status, error.reason);
    }
    if (error.detail.empty()) return std::string(kind_name(error.kind));
    return fmt::format("{}: {}", kind_name(error.kind), error.detail);
}

std::expected<Server, Error> server_address(std::optional<std::string_view> variable) {
    // A variable set to empty text counts as unset, and the default goes through the same checks
    // as a given address.
    const std::string_view text = variable && !variable->empty() ? *variable : default_server;
    auto url = base::Url::parse(text);
    if (!url) return bad_address(fmt::format("is not an address ({})", url.error().message));
    if (url->scheme() != "http") return bad_address("must begin with http://");
    if (!url->username().empty() || !url->password().empty()) {
        return bad_address("must not carry a user name or password");
    }
    if (!url->has_loopback_host()) return bad_address("must name this machine (127.0.0.0/8, [::1] or localhost)");
    // A parsed http address without a path still has "/" here, so it is accepted with or without
    // the final slash. Any longer path would be lost below, where only the origin is kept.
    if (url->pathname() != "/") return bad_address("must not have a path");
    // An empty "?" or "#" is still there in the address, though the getters
    // answer empty for it; after the host, only these can carry one.
    if (url->href().find_first_of("?#") != std::string::npos) {
        return bad_address("must not have a query or fragment");
    }
    return Server(url->origin());
}

// The environment is read on the first call only, and the static is initialised once even with
// several threads. A bad address is remembered too, so a later change of the variable has no
// effect while the program runs.
const std::expected<Server, Error>& server_from_environment() {
    static const std::expected<Server, Error> server = [] {
        const char* value = std::getenv(server_variable.data());
        return server_address(value ? std::optional<std::string_view>(value) : std::nullopt);
    }();
    return server;
}

std::expected<std::string, std::string> generation_request(std::string_view model, std::string_view prompt,
                                                           Delivery delivery) {
    nlohmann::ordered_json request;
    request["model"] = model;
    request["prompt"] = prompt;
    // Ollama streams unless told not to, so leaving the field out asks for a stream.
    if (delivery == Delivery::whole) request["stream"] = false;
    // Storing text that is not valid UTF-8 does not throw; dump() does, by its default strict
    // handling. Such a prompt thus comes back as an error text, not as an exception.
    try {
        return request.dump();
    } catch (const nlohmann::json::exception& error) {
        // "[json.exception.type_error.316] invalid UTF-8 byte ...": the tag means nothing to a person.
        std::string why = error.what();
        if (const auto tag_end = why.find("] "); why.starts_with("[json.exception.") && tag_end != std::string::npos) {
            why.erase(0, tag_end + 2);
        }
        return std::unexpected(std::move(why));
    }
}

// Tries the line as a piece before looking for an error, so an object with all four fields is a
// piece even if it also has `error`. {"error":"model 'x' not found"} gives model_not_found,
// {"error":"out of memory"} gives malformed_stream_event with "the server reported: out of
// memory", and anything else carries the complaint from piece_of.
Item read_piece(std::string_view line) {
    auto parsed = base::parse_json(line);
    if (!parsed) return failure(ErrorKind::malformed_stream_event, parsed.error().message);
    auto piece = piece_of(*parsed);
    if (piece) return std::move(*piece);
    if (auto text = error_object_text(*parsed)) {
        if (names_missing_model(*text)) return failure(ErrorKind::model_not_found, std::move(*text));
        return failure(ErrorKind::malformed_stream_event, "the server reported: " + *text);
    }
    return failure(ErrorKind::malformed_stream_event, std::move(piece.error()));
}

// Chunks may end anywhere, even inside a character, so only text up to a newline is delivered and
// the rest waits in partial_. Fed "ab\ncd" and then "ef\n", it delivers "ab", keeps "cd", then
// delivers "cdef".
Next LineReader::feed(std::string_view bytes) {
    if (stopped_) return Next::stop;
    partial_ += bytes;
    std::size_t start = 0;
    for (auto end = partial_.find('\n'); end != std::string::npos; end = partial_.find('\n', start)) {
        const Next next = deliver(std::string_view(partial_).substr(start, end - start));
        start = end + 1;
        if (next == Next::stop) break;
    }
    // Erased only after the loop, because `start` counts from the front of partial_ and the
    // delivered lines are views into it.
    partial_.erase(0, start);
    return stopped_ ? Next::stop : Next::go_on;
}

// Delivers a last line that came without its newline. partial_ is emptied first, so a second call
// finds only a blank line and delivers nothing.
Next LineReader::finish() {
    if (stopped_) return Next::stop;
    const std::string last = std::exchange(partial_, {});
    return deliver(last);
}

// An item that is an error does not end the reading; only the callback's answer does. Once
// stopped_ is set, feed and finish return at once without delivering.
Next LineReader::deliver(std::string_view line) {
    if (base::trim_ascii(line).empty()) return Next::go_on;
    if (on_item_(read_piece(line)) == Next::stop) stopped_ = true;
    return stopped_ ? Next::stop : Next::go_on;
}

// One entry without a string `name` fails the whole list, while an empty `models` array gives an
// empty list and no error.
std::expected<std::vector<std::string>, Error> Client::list_models(std::stop_token stop) const {
    Limits limits = limits_;
    // The shorter limit wins: a configured stall of 120 seconds becomes 30, one of 10 stays 10.
    // Only this copy changes, so generating keeps its own limit.
    limits.stall = std::min(limits.stall, listing_stall_limit);
    auto body = whole_body(request_to(server_, "/api/tags", limits, std::move(stop)));
    if (!body) return std::unexpected(std::move(body.error()));
    auto parsed = base::parse_json(*body);
    if (!parsed) return failure(ErrorKind::unreadable_reply, parsed.error().message);
    const auto models = parsed->is_object() ? parsed->find("models") : parsed->end();
    if (!parsed->is_object() || models == parsed->end() || !models->is_array()) {
        return failure(ErrorKind::unreadable_reply, "missing field `models`");
    }
    std::vector<std::string> names;
    for (const auto& model : *models) {
        const auto name = model.is_object() ? model.find("name") : model.end();
        if (!model.is_object() || name == model.end() || !name->is_string()) {
            return failure(ErrorKind::unreadable_reply, "a model without a `name`");
        }
        names.push_back(name->get<std::string>());
    }
    return names;
}

// Reads the reply as one JSON document, so request_json should be built with Delivery::whole.
// `done` must be present but its value is not looked at.
std::expected<std::string, Error> Client::generate(std::string_view request_json, std::stop_token stop) const {
    auto body = whole_body(generate_request(server_, request_json, limits_, std::move(stop)));
    if (!body) return std::unexpected(std::move(body.error()));
    auto parsed = base::parse_json(*body);
    if (!parsed) return failure(ErrorKind::unreadable_reply, parsed.error().message);
    auto piece = piece_of(*parsed);
    if (!piece) return failure(ErrorKind::unreadable_reply, std::move(piece.error()));
    return std::move(piece->response);
}

// Until the stream has started, a failure is the returned Error and on_item is not called. Once it
// has started, a broken transfer goes to on_item as an error and the call still returns
// Ended::finished. A stop by the token while waiting for the answer gives Ended::stopped, though
// nothing was started. on_item is required, on_start may be empty.
std::expected<Ended, Error> Client::generate_stream(std::string_view request_json, const StreamHandlers& handlers,
                                                     std::stop_token stop) const {
    if (!handlers.on_item) return failure(ErrorKind::no_stream_callback);
    bool started = false;
    bool reader_stopped = false;
    std::optional<Error> refusal;
    long status = 0;
    std::string refusal_body;
    LineReader reader(handlers.on_item);

    http::Request request = generate_request(server_, request_json, limits_, stop);
    request.on_head = [&](const http::Response& head) -> base::Result<void> {
        status = head.status;
        if (!is_success(status)) return {};  // its body tells why; kept below
        if (is_one_document(head)) {
            refusal = Error{.kind = ErrorKind::streaming_disabled};
            return base::fail(base::ErrorKind::cancelled, "streaming disabled");
        }
        started = true;
        if (handlers.on_start) handlers.on_start();
        return {};
    };
    const auto fetched = http::fetch(request, [&](std::string_view bytes) -> base::Result<void> {
        if (!started) {
            // Takes only the room left: with 65,000 of 65,536 bytes held, the next chunk adds at
            // most 536, and a full buffer adds none. A body cut this way may no longer parse, and
            // status_error then reports the status.
            refusal_body.append(bytes.substr(0, kept_refusal_bytes - std::min(kept_refusal_bytes, refusal_body.size())));
            return {};
        }
        // Checked here too: no item goes out once the caller has stopped.
        if (stop.stop_requested() || reader.feed(bytes) == Next::stop) {
            reader_stopped = true;
            return base::fail(base::ErrorKind::cancelled, "stopped by the reader");
        }
        return {};
    });
    // A refusal and a stop both end the fetch with an error of their own making, so they are told
    // apart before `fetched` is looked at; later they would pass for transport errors. After a
    // stop, a half line left in the reader is not delivered.
    if (refusal) return std::unexpected(std::move(*refusal));
    if (reader_stopped || stop.stop_requested()) return Ended::stopped;
    if (!fetched) {
        if (!started) return std::unexpected(transport_error(fetched.error()));
        // A broken transfer: a half line is not a piece, the break is the last item.
        (void)handlers.on_item(std::unexpected(transport_error(fetched.error())));
        return Ended::finished;
    }
    if (!started) return std::unexpected(status_error(status, refusal_body));
    return reader.finish() == Next::stop ? Ended::stopped : Ended::finished;
}

}  // namespace velk_terminal::ollama
