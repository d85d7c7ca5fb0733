#pragma once
// The local service bus: a small HTTP/1.1 server on 127.0.0.1 through which
// local tools reach a few services of the running application. Every request
// must carry the per-run token in `x-velk-token`; the guard runs before the
// route is looked up and before any body is read.
//
// The route table, the JSON body reader and the connection loop are shared
// with the vault socket, which serves the same vault routes without a token.
//
// A handler answers at once with a Response, or hands back a Deferred: a
// coroutine that answers later through a Reply without holding an I/O
// thread meanwhile, whole or as a body sent piece by piece (an event stream).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>
#include <nlohmann/json.hpp>

#include "base/channel.hpp"
#include "base/error.hpp"
#include "velk_terminal/core/app_state.hpp"
#include "velk_terminal/core/shared_vault.hpp"

namespace velk_terminal::service_bus {

namespace http = boost::beast::http;
namespace net = boost::asio;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

inline constexpr std::size_t max_body_bytes = 2'097'152;
inline constexpr std::string_view token_header = "x-velk-token";
inline constexpr std::string_view refused_token = "Missing or invalid X-Velk-Token header";

Response text_response(http::status status, std::string text);
Response json_response(http::status status, std::string json_text);

// What a handler sees: the request, and for JSON routes its parsed body (null
// for routes without one).
struct Call {
    const Request& request;
    const nlohmann::json& body;
};

// How a Deferred answers, on the connection's own executor.
class Reply {
public:
    virtual ~Reply() = default;
    // Sends a whole answer; later calls do nothing.
    virtual net::awaitable<void> send(Response response) = 0;
    // Sends the head of an answer whose body follows through write(), chunked
    // (for an HTTP/1.0 caller: unframed, ended by closing the connection).
    // False when the caller is gone.
    virtual net::awaitable<bool> start(Response head) = 0;
    // Sends these bytes at once as the next piece of the body, nothing held
    // back; false once the caller is gone or has not read for read_timeout.
    virtual net::awaitable<bool> write(std::string bytes) = 0;
    // Completes once the caller has closed its end of the connection. Meant
    // to race the answer's own waits (awaitable operator ||), which cancels it.
    virtual net::awaitable<void> caller_gone() = 0;
};
// Runs once the handler returns; the Call is gone by then, so it keeps
// copies of what it needs. Answering nothing is a 500; ending after start()
// ends the body.
using Deferred = std::function<net::awaitable<void>(Reply& reply)>;
using Answer = std::variant<Response, Deferred>;
using Handler = std::function<Answer(const Call&)>;

// "a string", "an array", "null": a JSON value's type as refusals name it.
std::string_view json_type_name(const nlohmann::json& value);

// Reading a route's request record out of a JSON body. A missing or null key
// is absent; a value of another type is the 422 answer naming the field.
Response unfit_body(std::string_view field, std::string_view problem);
std::expected<std::optional<std::string>, Response> optional_string(const nlohmann::json& body,
                                                                    std::string_view key);
std::expected<std::string, Response> required_string(const nlohmann::json& body, std::string_view key);
// A whole number from 0 up; a negative, fractional or non-number value is 422.
std::expected<std::optional<std::uint64_t>, Response> optional_unsigned(const nlohmann::json& body,
                                                                        std::string_view key);

// Exact paths, each with its methods. A path known under another method is
// answered 405 with Allow; any other path 404 with an empty body; GET routes
// also answer HEAD.
class Router {
public:
    enum class Body { none, json };
    struct Route {
        http::verb method;
        Body body;
        Handler handler;
    };

    Router& route(http::verb method, std::string path, Body body, Handler handler);
    Router& nest(std::string_view prefix, const Router& inner);

    // Looks only at the method and target, so a refusal needs no body.
    std::expected<const Route*, Response> resolve(const Request& request) const;

private:
    std::map<std::string, std::vector<Route>, std::less<>> paths_;
};

// 200 with "ok".
Response health_handler(const Call& call);

// Constant time over the token's length; a length difference refuses at once.
bool token_matches(std::string_view presented, std::string_view token);
// The 401 answer when the first x-velk-token value is missing, holds a byte
// outside tab and 32..126, or differs from the token; nothing otherwise.
std::optional<Response> auth_middleware(std::string_view token, const Request& request);

// The content types the JSON body reader takes: application/json, or any
// application/...+json, parameters allowed.
bool is_json_content_type(std::string_view content_type);
// The parsed body of a JSON route, or its refusal: 400 for text that is not
// JSON, 422 for a key repeated inside one object.
std::expected<nlohmann::json, Response> parse_json_body(std::string_view body);

// How a connection is answered: the guard's token (none on the vault socket)
// and the routes.
struct Pipeline {
    std::optional<std::string> token;
    Router router;
};

// health at /health; the search, vault and chat route sets under /v1/search,
// /v1/vault and /v1/chat.
Router build_router(const Router& search_routes, const Router& vault_routes, const Router& chat_routes = Router{});

class Server;  // the I/O threads and listeners, shared with the vault socket

// What the vault routes ask of the application's window.
enum class Nudge : std::uint8_t { step_up = 0, unlock = 1, entries_changed = 2 };
using NudgeSlot = Slot<base::Sender<Nudge>, std::mutex>;

// Shared by every route set that needs it; all copies share the handles.
struct BusState {
    std::shared_ptr<AppState> app;  // the search service slot and the fleet-sync wake
    std::shared_ptr<SharedVault> vault;
    std::shared_ptr<NudgeSlot> nudges;
};

// What the interface needs to call the bus.
struct InternalApiConfig {
    std::string base_url;  // "http://localhost:<port>"
    std::string token;

    nlohmann::ordered_json to_json() const;
};

// The bus's address and token; while the bus is still starting, waits up to
// about a second for its port ("internal service bus is still starting").
base::Result<InternalApiConfig> get_internal_api_config(const AppState& state);

class ServiceBus {
public:
    // Binds 127.0.0.1 with a port the system chooses, logs the address and
    // serves on background threads until the bus is dropped. Errors are the
    // texts the caller logs ("ServiceBus: bind failed: ...").
    static base::Result<ServiceBus> start(std::string token, Router routes);

    ServiceBus(ServiceBus&&) noexcept;
    ServiceBus& operator=(ServiceBus&&) noexcept;
    ~ServiceBus();

    std::uint16_t port() const { return port_; }

private:
    ServiceBus(std::unique_ptr<Server> server, std::uint16_t port);

    std::unique_ptr<Server> server_;
    std::uint16_t port_ = 0;
};

}  // namespace velk_terminal::service_bus
