#include "velk_terminal/service_bus/bus.hpp"

#include <algorithm>
#include <utility>

#include <fmt/core.h>
#include <sodium.h>
#include <boost/asio/ip/tcp.hpp>

#include "base/json.hpp"
#include "base/log.hpp"
#include "server.hpp"
#include "velk_terminal/core/app_state.hpp"

namespace velk_terminal::service_bus {

namespace {

constexpr std::string_view log_target = "velk_terminal::service_bus";

Response make_response(http::status status, std::string_view content_type, std::string body) {
    Response response{status, 11};
    if (!content_type.empty()) response.set(http::field::content_type, content_type);
    response.body() = std::move(body);
    return response;
}

std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

std::string allowed_methods(const std::vector<Router::Route>& routes) {
    std::string allow;
    for (const auto& route : routes) {
        if (!allow.empty()) allow += ',';
        allow += std::string_view(http::to_string(route.method));
        if (route.method == http::verb::get) allow += ",HEAD";
    }
    return allow;
}

std::size_t io_threads() { return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 4); }

}  // namespace

std::string_view json_type_name(const nlohmann::json& value) {
    if (value.is_boolean()) return "a boolean";
    if (value.is_number()) return "a number";
    if (value.is_string()) return "a string";
    if (value.is_array()) return "an array";
    if (value.is_object()) return "an object";
    return "null";
}

Response text_response(http::status status, std::string text) {
    return make_response(status, "text/plain; charset=utf-8", std::move(text));
}

Response json_response(http::status status, std::string json_text) {
    return make_response(status, "application/json", std::move(json_text));
}

Response unfit_body(std::string_view field, std::string_view problem) {
    return text_response(
        http::status::unprocessable_entity,
        fmt::format("Failed to deserialize the JSON body into the target type: {}: {}", field, problem));
}

std::expected<std::optional<std::string>, Response> optional_string(const nlohmann::json& body, std::string_view key) {
    if (!body.is_object()) {
        return std::unexpected(unfit_body(".", fmt::format("expected an object, found {}", json_type_name(body))));
    }
    const auto found = body.find(key);
    if (found == body.end() || found->is_null()) return std::nullopt;
    if (!found->is_string()) {
        return std::unexpected(unfit_body(key, fmt::format("expected a string, found {}", json_type_name(*found))));
    }
    return found->get<std::string>();
}

std::expected<std::string, Response> required_string(const nlohmann::json& body, std::string_view key) {
    auto value = optional_string(body, key);
    if (!value) return std::unexpected(std::move(value.error()));
    if (!*value) return std::unexpected(unfit_body(key, fmt::format("missing field `{}`", key)));
    return std::move(**value);
}

std::expected<std::optional<std::uint64_t>, Response> optional_unsigned(const nlohmann::json& body,
                                                                        std::string_view key) {
    if (!body.is_object()) {
        return std::unexpected(unfit_body(".", fmt::format("expected an object, found {}", json_type_name(body))));
    }
    const auto found = body.find(key);
    if (found == body.end() || found->is_null()) return std::nullopt;
    if (!found->is_number_unsigned()) {
        return std::unexpected(
            unfit_body(key, fmt::format("expected a whole number from 0 up, found {}", found->dump())));
    }
    return found->get<std::uint64_t>();
}

Router& Router::route(http::verb method, std::string path, Body body, Handler handler) {
    paths_[std::move(path)].push_back(Route{method, body, std::move(handler)});
    return *this;
}

Router& Router::nest(std::string_view prefix, const Router& inner) {
    for (const auto& [path, routes] : inner.paths_) {
        auto& mine = paths_[std::string(prefix) + path];
        mine.insert(mine.end(), routes.begin(), routes.end());
    }
    return *this;
}

std::expected<const Router::Route*, Response> Router::resolve(const Request& request) const {
    const auto found = paths_.find(path_of(request.target()));
    if (found == paths_.end()) return std::unexpected(make_response(http::status::not_found, "", ""));
    const http::verb method = request.method() == http::verb::head ? http::verb::get : request.method();
    for (const auto& route : found->second) {
        if (route.method == method) return &route;
    }
    Response refused = make_response(http::status::method_not_allowed, "", "");
    refused.set(http::field::allow, allowed_methods(found->second));
    return std::unexpected(std::move(refused));
}

Response health_handler(const Call&) { return text_response(http::status::ok, "ok"); }

bool token_matches(std::string_view presented, std::string_view token) {
    if (presented.size() != token.size()) return false;
    return token.empty() || sodium_memcmp(presented.data(), token.data(), token.size()) == 0;
}

std::optional<Response> auth_middleware(std::string_view token, const Request& request) {
    std::string_view presented;
    if (const auto header = request.find(token_header); header != request.end()) {
        presented = header->value();
        const bool printable = std::ranges::all_of(presented, [](char c) {
            const auto byte = static_cast<unsigned char>(c);
            return byte == '\t' || (byte >= 32 && byte <= 126);
        });
        if (!printable) presented = {};
    }
    if (token_matches(presented, token)) return std::nullopt;
    return text_response(http::status::unauthorized, std::string(refused_token));
}

bool is_json_content_type(std::string_view content_type) {
    std::string essence(content_type.substr(0, content_type.find(';')));
    std::ranges::transform(essence, essence.begin(), [](unsigned char c) { return std::tolower(c); });
    while (!essence.empty() && (essence.back() == ' ' || essence.back() == '\t')) essence.pop_back();
    if (!essence.starts_with("application/")) return false;
    return essence == "application/json" || essence.ends_with("+json");
}

std::expected<nlohmann::json, Response> parse_json_body(std::string_view body) {
    auto parsed = base::parse_json(body);
    if (!parsed) {
        return std::unexpected(text_response(http::status::bad_request,
                                             "Failed to parse the request body as JSON: " + parsed.error().message));
    }
    if (auto strict = base::parse_json_strict(body); !strict) {
        return std::unexpected(unfit_body(".", strict.error().message));
    }
    return std::move(*parsed);
}

std::optional<Response> refuse_before_body(const Pipeline& pipeline, const Request& head,
                                           std::optional<std::uint64_t> content_length, const Router::Route*& route) {
    if (pipeline.token) {
        if (auto refused = auth_middleware(*pipeline.token, head)) return refused;
    }
    auto resolved = pipeline.router.resolve(head);
    if (!resolved) return std::move(resolved.error());
    route = *resolved;
    if (route->body != Router::Body::json) return std::nullopt;
    if (!is_json_content_type(head[http::field::content_type])) {
        return text_response(http::status::unsupported_media_type,
                             "Expected request with `Content-Type: application/json`");
    }
    if (content_length && *content_length > max_body_bytes) {
        return text_response(http::status::payload_too_large,
                             "Failed to buffer the request body: length limit exceeded");
    }
    return std::nullopt;
}

Answer answer_with_body(const Router::Route& route, const Request& request) {
    if (route.body != Router::Body::json) return route.handler(Call{request, nullptr});
    auto body = parse_json_body(request.body());
    if (!body) return std::move(body.error());
    return route.handler(Call{request, *body});
}

void finish(Response& response, const Request& request, bool keep_alive) {
    response.version(11);
    response.keep_alive(keep_alive);
    if (request.method() == http::verb::head) {
        const auto length = response.body().size();
        response.body().clear();
        response.content_length(length);
        return;
    }
    response.prepare_payload();
}

nlohmann::ordered_json InternalApiConfig::to_json() const {
    nlohmann::ordered_json json;
    json["base_url"] = base_url;
    json["token"] = token;
    return json;
}

base::Result<InternalApiConfig> get_internal_api_config(const AppState& state) {
    constexpr int waits = 20;
    std::uint16_t port = state.service_port();
    for (int waited = 0; port == 0 && waited < waits; ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        port = state.service_port();
    }
    if (port == 0) return base::fail(base::ErrorKind::unavailable, "internal service bus is still starting");
    return InternalApiConfig{fmt::format("http://localhost:{}", port), state.token()};
}

Router build_router(const Router& search_routes, const Router& vault_routes, const Router& chat_routes) {
    Router router;
    router.route(http::verb::get, "/health", Router::Body::none, health_handler);
    router.nest("/v1/search", search_routes);
    router.nest("/v1/vault", vault_routes);
    router.nest("/v1/chat", chat_routes);
    return router;
}

Server::Server(std::size_t threads) : thread_count_(threads), context_(static_cast<int>(threads)) {}

Server::~Server() {
    context_.stop();
    threads_.clear();
}

void Server::run() {
    for (std::size_t i = 0; i < thread_count_; ++i) {
        threads_.emplace_back([this] { context_.run(); });
    }
}

std::function<void(std::exception_ptr)> log_unexpected_end(std::string_view log_target, std::string_view prefix) {
    return [target = std::string(log_target), text = std::string(prefix)](std::exception_ptr failure) {
        if (!failure) return;
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            base::log::error(target, "{}{}", text, e.what());
        }
    };
}

ServiceBus::ServiceBus(std::unique_ptr<Server> server, std::uint16_t port) : server_(std::move(server)), port_(port) {}
ServiceBus::ServiceBus(ServiceBus&&) noexcept = default;
ServiceBus& ServiceBus::operator=(ServiceBus&&) noexcept = default;
ServiceBus::~ServiceBus() = default;

base::Result<ServiceBus> ServiceBus::start(std::string token, Router routes) {
    using net::ip::tcp;
    auto server = std::make_unique<Server>(io_threads());
    tcp::acceptor acceptor(server->context());
    boost::system::error_code error;
    acceptor.open(tcp::v4(), error);
    if (!error) acceptor.bind(tcp::endpoint(net::ip::address_v4::loopback(), 0), error);
    if (!error) acceptor.listen(net::socket_base::max_listen_connections, error);
    if (error) return base::fail(base::ErrorKind::io, "ServiceBus: bind failed: " + error.message());
    const auto endpoint = acceptor.local_endpoint(error);
    if (error) return base::fail(base::ErrorKind::io, "ServiceBus: local_addr failed: " + error.message());
    const std::uint16_t port = endpoint.port();

    base::log::info(log_target, "ServiceBus listening on http://127.0.0.1:{}", port);
    auto pipeline = std::make_shared<const Pipeline>(Pipeline{std::move(token), std::move(routes)});
    net::co_spawn(server->context(),
                  accept_connections(
                      std::move(acceptor), std::move(pipeline), [](const tcp::socket&) { return true; }, log_target,
                      "ServiceBus: accept failed: "),
                  log_unexpected_end(log_target, "ServiceBus terminated unexpectedly: "));
    server->run();
    return ServiceBus(std::move(server), port);
}

}  // namespace velk_terminal::service_bus
