#include "velk_terminal/service_bus/bus.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "velk_terminal/app_state.hpp"
#include "velk_terminal/db.hpp"
#include "velk_terminal/service_bus/search.hpp"
#include "velk_terminal/service_bus/socket.hpp"
#include "velk_testing/raw_http.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace bus = velk_terminal::service_bus;
namespace socket_ = velk_terminal::service_bus::socket;
using bus::http::verb;
using velk_testing::ok;
using velk_testing::raw_http::Reply;

const std::string bus_token(64, 'a');

// Stands in for the vault routes: echoes the url it was sent.
bus::Router echo_routes() {
    bus::Router routes;
    routes.route(verb::post, "/match", bus::Router::Body::json, [](const bus::Call& call) {
        auto url = bus::required_string(call.body, "url");
        if (!url) return url.error();
        return bus::json_response(bus::http::status::ok, nlohmann::json{{"url", *url}}.dump());
    });
    return routes;
}

class ServiceBusTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = bus::ServiceBus::start(bus_token, bus::build_router(bus::Router{}, echo_routes()));
        ASSERT_TRUE(started) << started.error().message;
        bus_.emplace(std::move(*started));
    }

    Reply send(const std::string& bytes) { return velk_testing::raw_http::exchange_tcp(bus_->port(), bytes); }

    static std::string request(std::string_view method, std::string_view target, std::string_view headers,
                               std::string_view body = {}) {
        return fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n{}Content-Length: {}\r\n\r\n{}",
                           method, target, headers, body.size(), body);
    }

    std::optional<bus::ServiceBus> bus_;
};

TEST_F(ServiceBusTest, TokenGuardAcceptsOnlyTheExactFirstHeaderValue) {
    const std::string refused(bus::refused_token);
    struct Case {
        std::string name;
        std::string headers;
        int status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"missing", "", 401, refused},
        {"right, lower case", "x-velk-token: " + bus_token + "\r\n", 200, "ok"},
        {"right, any case", "X-Velk-TOKEN: " + bus_token + "\r\n", 200, "ok"},
        {"prefix", "x-velk-token: " + bus_token.substr(0, 63) + "\r\n", 401, refused},
        {"longer", "x-velk-token: " + bus_token + "b\r\n", 401, refused},
        {"byte above 126", "x-velk-token: " + bus_token.substr(0, 63) + "\xc3\r\n", 401, refused},
        {"first of two wrong", "x-velk-token: " + std::string(64, 'b') + "\r\nx-velk-token: " + bus_token + "\r\n", 401,
         refused},
    };
    for (const auto& c : cases) {
        const Reply reply = send(request("GET", "/health", c.headers));
        EXPECT_EQ(reply.status, c.status) << c.name;
        EXPECT_EQ(reply.body, c.body) << c.name;
    }
}

TEST_F(ServiceBusTest, RoutesAnswerNotFoundMethodNotAllowedAndHead) {
    const std::string token = "x-velk-token: " + bus_token + "\r\n";
    EXPECT_EQ(send(request("GET", "/nowhere", "")).status, 401);

    const Reply missing = send(request("GET", "/nowhere", token));
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "");

    const Reply wrong_method = send(request("GET", "/v1/vault/match", token));
    EXPECT_EQ(wrong_method.status, 405);
    EXPECT_EQ(wrong_method.header("allow"), "POST");

    const Reply head = send(request("HEAD", "/health?probe=1", token));
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-length"), "2");
    EXPECT_EQ(head.body, "");
}

TEST_F(ServiceBusTest, JsonBodiesAreRefusedBeforeTheHandlerRuns) {
    const std::string token = "x-velk-token: " + bus_token + "\r\n";
    const std::string json = token + "Content-Type: application/json\r\n";
    struct Case {
        std::string name;
        std::string headers;
        std::string body;
        int status;
        std::string body_start;
    };
    const std::vector<Case> cases = {
        {"fits", json, R"({"url":"https://a.example","extra":1})", 200, R"({"url":"https://a.example"})"},
        {"+json type with parameters", token + "Content-Type: application/vnd.velk+json; charset=utf-8\r\n",
         R"({"url":"u"})", 200, R"({"url":"u"})"},
        {"plain text", token + "Content-Type: text/plain\r\n", R"({"url":"u"})", 415,
         "Expected request with `Content-Type: application/json`"},
        {"no type", token, R"({"url":"u"})", 415, "Expected request with `Content-Type: application/json`"},
        {"not json", json, R"({"url":)", 400, "Failed to parse the request body as JSON"},
        {"repeated key", json, R"({"url":"a","url":"b"})", 422,
         "Failed to deserialize the JSON body into the target type"},
        {"wrong type", json, R"({"url":5})", 422,
         "Failed to deserialize the JSON body into the target type: url: expected a string"},
        {"missing field", json, R"({})", 422,
         "Failed to deserialize the JSON body into the target type: url: missing field `url`"},
        {"no token, bad body", "Content-Type: text/plain\r\n", "x", 401, std::string(bus::refused_token)},
    };
    for (const auto& c : cases) {
        const Reply reply = send(request("POST", "/v1/vault/match", c.headers, c.body));
        EXPECT_EQ(reply.status, c.status) << c.name;
        EXPECT_TRUE(reply.body.starts_with(c.body_start)) << c.name << ": " << reply.body;
    }
}

TEST_F(ServiceBusTest, BodiesOverTheCapAreRefusedWithoutReadingThem) {
    const std::string headers = "x-velk-token: " + bus_token + "\r\nContent-Type: application/json\r\n";
    // Declared length: answered before a single body byte is sent.
    const Reply declared = send(fmt::format("POST /v1/vault/match HTTP/1.1\r\nHost: h\r\n{}Content-Length: {}\r\n\r\n",
                                            headers, bus::max_body_bytes + 1));
    EXPECT_EQ(declared.status, 413);
    EXPECT_EQ(declared.body, "Failed to buffer the request body: length limit exceeded");

    const std::string chunk(bus::max_body_bytes / 2 + 1, ' ');
    const Reply chunked = send(fmt::format(
        "POST /v1/vault/match HTTP/1.1\r\nHost: h\r\n{}Transfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n{:x}\r\n{}\r\n0\r\n\r\n",
        headers, chunk.size(), chunk, chunk.size(), chunk));
    EXPECT_EQ(chunked.status, 413);

    const Reply unauthenticated =
        send(fmt::format("POST /v1/vault/match HTTP/1.1\r\nHost: h\r\nContent-Type: "
                         "application/json\r\nContent-Length: {}\r\n\r\n",
                         bus::max_body_bytes + 1));
    EXPECT_EQ(unauthenticated.status, 401);
}

TEST_F(ServiceBusTest, OneConnectionCarriesSeveralRequests) {
    const std::string token = "x-velk-token: " + bus_token + "\r\n";
    const std::string first = fmt::format("GET /health HTTP/1.1\r\nHost: h\r\n{}\r\n", token);
    const auto replies = velk_testing::raw_http::exchange_tcp_all(bus_->port(), first + request("GET", "/health", token));
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].body, "ok");
    EXPECT_EQ(replies[1].body, "ok");
}

TEST(InternalApiConfig, WaitsBrieflyForTheBusToListen) {
    const auto folder = ok(base::PrivateTempDir::create());
    velk_terminal::db::AppDatabase database{folder.path() / "velk.db"};
    auto state = ok(velk_terminal::AppState::create(database));
    EXPECT_EQ(bus::get_internal_api_config(*state).error().message, "internal service bus is still starting");

    std::jthread bus_starts([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
        state->set_service_port(4321);
    });
    const auto config = bus::get_internal_api_config(*state);
    ASSERT_TRUE(config) << config.error().message;
    EXPECT_EQ(config->to_json().dump(), R"({"base_url":"http://localhost:4321","token":")" + state->token() + "\"}");
}

TEST(TokenMatches, ComparesWholeTokens) {
    EXPECT_TRUE(bus::token_matches(bus_token, bus_token));
    EXPECT_FALSE(bus::token_matches("", bus_token));
    EXPECT_FALSE(bus::token_matches(std::string(64, 'b'), bus_token));
    EXPECT_FALSE(bus::token_matches(bus_token + " ", bus_token));
}

class VaultSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_.emplace(ok(base::PrivateTempDir::create()));
        base::log::init("info", std::make_shared<spdlog::sinks::ostream_sink_mt>(logged_));
    }
    void TearDown() override { base::log::init("info"); }

    std::filesystem::path path() const { return dir_->path() / "vault.sock"; }

    Reply send(const std::string& bytes) { return velk_testing::raw_http::exchange_unix(path(), bytes); }

    std::optional<base::PrivateTempDir> dir_;
    std::ostringstream logged_;
};

TEST_F(VaultSocketTest, ServesHealthAndVaultRoutesWithoutAToken) {
    const mode_t old_mask = ::umask(0);
    auto socket = socket_::VaultSocket::serve(echo_routes(), path());
    ::umask(old_mask);
    ASSERT_TRUE(socket) << socket.error().message;

    struct stat status{};
    ASSERT_EQ(::stat(path().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    EXPECT_EQ(send("GET /health HTTP/1.1\r\nHost: velk-terminal\r\nConnection: close\r\n\r\n").body, "ok");
    const Reply matched = send(
        "POST /v1/vault/match HTTP/1.1\r\nHost: velk-terminal\r\nConnection: close\r\n"
        "Content-Type: application/json\r\nContent-Length: 11\r\n\r\n{\"url\":\"u\"}");
    EXPECT_EQ(matched.status, 200);
    EXPECT_EQ(matched.body, R"({"url":"u"})");
    EXPECT_EQ(send("GET /v1/search/files HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n").status, 404);
}

TEST_F(VaultSocketTest, ALiveSocketIsLeftToItsOwnerAndALeftoverIsReplaced) {
    {
        std::ofstream leftover(path());
        leftover << "not a socket";
    }
    auto first = socket_::VaultSocket::serve(echo_routes(), path());
    ASSERT_TRUE(first) << first.error().message;

    auto second = socket_::VaultSocket::serve(echo_routes(), path());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message,
              "vault socket: " + path().string() + " is live \u2014 another Velk Terminal is serving this vault");
    EXPECT_EQ(send("GET /health HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n").body, "ok");
}

TEST_F(VaultSocketTest, PeersOfAnotherUserOrWithoutCredentialsAreClosedUnanswered) {
    const std::string health = "GET /health HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
    struct Case {
        std::string name;
        socket_::PeerUid peer_uid;
        bool answered;
        std::string warning;
    };
    const std::vector<Case> cases = {
        {"same user", socket_::kernel_peer_uid, true, "vault socket listening at"},
        {"another user", [](const auto&) -> std::expected<uid_t, std::error_code> { return 4242; }, false,
         "vault socket: refused a connection from uid 4242"},
        {"no credentials",
         [](const auto&) -> std::expected<uid_t, std::error_code> {
             return std::unexpected(std::make_error_code(std::errc::operation_not_permitted));
         },
         false, "vault socket: refused a connection with no peer credentials: "},
    };
    for (const auto& c : cases) {
        auto socket = socket_::VaultSocket::serve_with(echo_routes(), path(), c.peer_uid);
        ASSERT_TRUE(socket) << socket.error().message;
        const Reply reply = send(health);
        EXPECT_EQ(reply.status, c.answered ? 200 : 0) << c.name;
        EXPECT_EQ(reply.raw, c.answered ? reply.raw : "") << c.name;
        EXPECT_NE(logged_.str().find(c.warning), std::string::npos) << c.name << ": " << logged_.str();
    }
}

}  // namespace

namespace {

TEST(SearchRoute, AnswersBeforeTheServiceOrRefusesPlainly) {
    namespace search = velk_terminal::service_bus::search;
    const bus::BusState nothing_running{};
    struct Case {
        nlohmann::json body;
        unsigned status;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {{{"query", "   "}}, 200, "[]"},
        {{{"query", "budget"}}, 500, "search failed"},
        {{{"query", "budget"}, {"limit", -1}}, 422, ""},
        {{{"query", "budget"}, {"limit", 2.5}}, 422, ""},
        {{{"limit", 3}}, 422, ""},
    };
    for (const auto& c : cases) {
        const auto response = search::search_files_handler(nothing_running, c.body);
        EXPECT_EQ(response.result_int(), c.status) << c.body;
        if (!c.answer.empty()) {
            EXPECT_EQ(response.body(), c.answer) << c.body;
        }
    }
}

}  // namespace
