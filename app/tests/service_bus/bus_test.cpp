/*
 * Runs the service bus over TCP and its vault routes over a Unix socket, and checks what comes
 * back as raw bytes, mostly against one echo route. Requests are written out by hand, so repeated
 * headers, half-sent heads and declared but unsent bodies reach the server exactly as written. The
 * descriptor tests need a process they can starve, so they drive a child: its first two stdout
 * lines give ports and secrets, its stdin takes commands, its stderr is the log, and closing its
 * stdin ends it. A reader thread for each output pipe collects lines under a mutex, which lets the
 * tests wait with a time limit. The search test opens no connection and calls the handler
 * directly.
 */
#include "velk_terminal/service_bus/bus.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "velk_terminal/core/app_state.hpp"
#include "velk_terminal/core/db.hpp"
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

// The guard cases derive near misses from this value, such as its first 63 characters or the whole
// with one more byte, so its length of 64 matters to them.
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

// Gives each test a bus of its own, reached on whatever port bus_->port() reports, so no test
// depends on a fixed port or on connections left by another.
class ServiceBusTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The echo routes go in as the second router. They register /match, and the tests reach it
        // at /v1/vault/match.
        auto started = bus::ServiceBus::start(bus_token, bus::build_router(bus::Router{}, echo_routes()));
        ASSERT_TRUE(started) << started.error().message;
        bus_.emplace(std::move(*started));
    }

    Reply send(const std::string& bytes) { return velk_testing::raw_http::exchange_tcp(bus_->port(), bytes); }

    // Each entry in headers must bring its own trailing \r\n, because Content-Length follows it
    // directly. The length is taken from body, so an empty body sends 0, and Connection: close
    // asks the bus to end the connection after this answer.
    static std::string request(std::string_view method, std::string_view target, std::string_view headers,
                               std::string_view body = {}) {
        return fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n{}Content-Length: {}\r\n\r\n{}",
                           method, target, headers, body.size(), body);
    }

    // Optional because a bus comes only out of start(), which can fail; SetUp fills it before a
    // test body runs.
    std::optional<bus::ServiceBus> bus_;
};

// The near misses differ from the right token in one respect each: 63 characters, 65 characters,
// or 64 bytes whose last is 0xc3. In the last case the right token comes second, which must not
// rescue a wrong first one. Header names match in either case, values only exactly.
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
    // An unknown path without a token gives 401 and not 404, so the guard answers before routing
    // and a caller without the token can't learn which paths exist.
    EXPECT_EQ(send(request("GET", "/nowhere", "")).status, 401);

    const Reply missing = send(request("GET", "/nowhere", token));
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "");

    const Reply wrong_method = send(request("GET", "/v1/vault/match", token));
    EXPECT_EQ(wrong_method.status, 405);
    EXPECT_EQ(wrong_method.header("allow"), "POST");

    // The query string plays no part in matching the route. HEAD keeps the headers GET would give,
    // so content-length is 2, the size of "ok", while the body stays empty.
    const Reply head = send(request("HEAD", "/health?probe=1", token));
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-length"), "2");
    EXPECT_EQ(head.body, "");
}

// The cases fix the order of the checks: token first (401), then content type (415), then JSON
// syntax (400), then the shape of the data (422). The last case has both a wrong type and a bad
// body but no token, and still gets 401.
TEST_F(ServiceBusTest, JsonBodiesAreRefusedBeforeTheHandlerRuns) {
    const std::string token = "x-velk-token: " + bus_token + "\r\n";
    const std::string json = token + "Content-Type: application/json\r\n";
    struct Case {
        std::string name;
        std::string headers;
        std::string body;
        int status;
        // Compared as a prefix, so a case may give just the start of a message, as the repeated
        // key case does, and leave the detail after it open.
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

    // Each chunk is half the cap plus one byte, so either one alone fits and only the sum goes
    // over, by one or two bytes. No total is declared up front, so the bus has to count while it
    // reads. The sizes are written with {:x} because chunked coding gives them in hexadecimal.
    const std::string chunk(bus::max_body_bytes / 2 + 1, ' ');
    const Reply chunked = send(fmt::format(
        "POST /v1/vault/match HTTP/1.1\r\nHost: h\r\n{}Transfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n{:x}\r\n{}\r\n0\r\n\r\n",
        headers, chunk.size(), chunk, chunk.size(), chunk));
    EXPECT_EQ(chunked.status, 413);

    // The same oversized length without a token gives 401 and not 413, so the token check also
    // comes before the size check.
    const Reply unauthenticated =
        send(fmt::format("POST /v1/vault/match HTTP/1.1\r\nHost: h\r\nContent-Type: "
                         "application/json\r\nContent-Length: {}\r\n\r\n",
                         bus::max_body_bytes + 1));
    EXPECT_EQ(unauthenticated.status, 401);
}

TEST_F(ServiceBusTest, OneConnectionCarriesSeveralRequests) {
    const std::string token = "x-velk-token: " + bus_token + "\r\n";
    // This request has no Connection: close, so HTTP/1.1 keeps the connection open for the second
    // one, which does carry it. Both are handed over as one string, so the bus must keep bytes
    // that belong to the next request.
    const std::string first = fmt::format("GET /health HTTP/1.1\r\nHost: h\r\n{}\r\n", token);
    const auto replies = velk_testing::raw_http::exchange_tcp_all(bus_->port(), first + request("GET", "/health", token));
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].body, "ok");
    EXPECT_EQ(replies[1].body, "ok");
}

// A connection that sends no complete request head in time is closed: one
// that never does, and one that sits idle after a kept-alive answer.
TEST_F(ServiceBusTest, ConnectionsWithoutACompleteHeadAreClosed) {
    struct Case {
        std::string name;
        std::string sent;
        bool answered;
    };
    const std::vector<Case> cases = {
        {"silent", "", false},
        {"half a request head", "GET /health HTTP/1.1\r\nHost: h\r\n", false},
        {"idle after a kept-alive answer", "GET /health HTTP/1.1\r\nHost: h\r\nx-velk-token: " + bus_token + "\r\n\r\n",
         true},
    };
    // All at once, so the test waits out the head time only once.
    std::vector<base::UniqueFd> connections;
    for (const auto& c : cases) {
        connections.push_back(velk_testing::raw_http::detail::connect_tcp(bus_->port()));
        ASSERT_TRUE(connections.back()) << c.name;
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE could end the whole test process. The silent case sends zero bytes and expects 0
        // back.
        ASSERT_EQ(::send(connections.back().get(), c.sent.data(), c.sent.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(c.sent.size()));
    }
    // The 30 seconds bound each wait separately. For the unanswered cases it is enough that the
    // connection closes without a 200, whether or not bytes came first.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto received = velk_testing::raw_http::received_until_closed(connections[i].get(), std::chrono::seconds(30));
        ASSERT_TRUE(received) << cases[i].name << ": still open";
        EXPECT_EQ(received->starts_with("HTTP/1.1 200 OK"), cases[i].answered) << cases[i].name << ": " << *received;
    }
}

TEST(InternalApiConfig, WaitsBrieflyForTheBusToListen) {
    const auto folder = ok(base::PrivateTempDir::create());
    velk_terminal::db::AppDatabase database{folder.path() / "velk.db"};
    auto state = ok(velk_terminal::AppState::create(database));
    // No port has been set yet, so this call has to end in an error and not wait forever.
    EXPECT_EQ(bus::get_internal_api_config(*state).error().message, "internal service bus is still starting");

    // The port arrives 120 ms later on another thread, so the next call succeeds only if it waits
    // for it. The thread uses state by reference; being declared after it, the jthread is joined
    // before state is destroyed.
    std::jthread bus_starts([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
        state->set_service_port(4321);
    });
    const auto config = bus::get_internal_api_config(*state);
    ASSERT_TRUE(config) << config.error().message;
    // Compared as dumped text, which fixes the field names, the order of base_url and token, and
    // the absence of other fields.
    EXPECT_EQ(config->to_json().dump(), R"({"base_url":"http://localhost:4321","token":")" + state->token() + "\"}");
}

// Covers an empty token, one of equal length with other content, and the right one with a trailing
// space, which must not be trimmed away.
TEST(TokenMatches, ComparesWholeTokens) {
    EXPECT_TRUE(bus::token_matches(bus_token, bus_token));
    EXPECT_FALSE(bus::token_matches("", bus_token));
    EXPECT_FALSE(bus::token_matches(std::string(64, 'b'), bus_token));
    EXPECT_FALSE(bus::token_matches(bus_token + " ", bus_token));
}

// Gives each test a fresh private directory for the socket and sends the log to a string, so that
// refusals, which the peer sees only as silence, can be checked by their warnings.
class VaultSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_.emplace(ok(base::PrivateTempDir::create()));
        base::log::init("info", std::make_shared<spdlog::sinks::ostream_sink_mt>(logged_));
    }
    // The sink installed in SetUp writes into logged_ by reference, so logging must be set up anew
    // here, before the fixture's members are destroyed.
    void TearDown() override { base::log::init("info"); }

    std::filesystem::path path() const { return dir_->path() / "vault.sock"; }

    Reply send(const std::string& bytes) { return velk_testing::raw_http::exchange_unix(path(), bytes); }

    std::optional<base::PrivateTempDir> dir_;
    std::ostringstream logged_;
};

TEST_F(VaultSocketTest, ServesHealthAndVaultRoutesWithoutAToken) {
    // With the mask at 0 nothing is stripped from new files, so the 0600 checked below has to come
    // from serve itself and not from the user's umask. The mask belongs to the whole process and
    // is put back before an assertion can leave the test.
    const mode_t old_mask = ::umask(0);
    auto socket = socket_::VaultSocket::serve(echo_routes(), path());
    ::umask(old_mask);
    ASSERT_TRUE(socket) << socket.error().message;

    struct stat status{};
    ASSERT_EQ(::stat(path().c_str(), &status), 0);
    // st_mode also holds the file type; the 0777 mask leaves just the permission bits.
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    EXPECT_EQ(send("GET /health HTTP/1.1\r\nHost: velk-terminal\r\nConnection: close\r\n\r\n").body, "ok");
    const Reply matched = send(
        "POST /v1/vault/match HTTP/1.1\r\nHost: velk-terminal\r\nConnection: close\r\n"
        "Content-Type: application/json\r\nContent-Length: 11\r\n\r\n{\"url\":\"u\"}");
    EXPECT_EQ(matched.status, 200);
    EXPECT_EQ(matched.body, R"({"url":"u"})");
    // The search route is not offered on this socket, so its path gives 404.
    EXPECT_EQ(send("GET /v1/search/files HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n").status, 404);
}

TEST_F(VaultSocketTest, ALiveSocketIsLeftToItsOwnerAndALeftoverIsReplaced) {
    {
        // The inner scope closes the file before serve looks at the path. A plain file has no
        // listener behind it, so it counts as a leftover and is replaced.
        std::ofstream leftover(path());
        leftover << "not a socket";
    }
    auto first = socket_::VaultSocket::serve(echo_routes(), path());
    ASSERT_TRUE(first) << first.error().message;

    auto second = socket_::VaultSocket::serve(echo_routes(), path());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message,
              "vault socket: " + path().string() + " is live \u2014 another Velk Terminal is serving this vault");
    // The refused second serve must leave the path alone: the first socket still answers through
    // it.
    EXPECT_EQ(send("GET /health HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n").body, "ok");
}

TEST_F(VaultSocketTest, PeersOfAnotherUserOrWithoutCredentialsAreClosedUnanswered) {
    const std::string health = "GET /health HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
    struct Case {
        std::string name;
        // The uid lookup is passed in, so a test can pose as another user or fail the lookup
        // without a second account.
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
        // Each round's socket is destroyed at the end of the loop body, and the next one is served
        // at the same path. The log is not cleared in between, which works because each case looks
        // for a different text.
        auto socket = socket_::VaultSocket::serve_with(echo_routes(), path(), c.peer_uid);
        ASSERT_TRUE(socket) << socket.error().message;
        const Reply reply = send(health);
        EXPECT_EQ(reply.status, c.answered ? 200 : 0) << c.name;
        // An answered reply is compared with itself, so this line only constrains the refused
        // cases, where not one byte may arrive.
        EXPECT_EQ(reply.raw, c.answered ? reply.raw : "") << c.name;
        EXPECT_NE(logged_.str().find(c.warning), std::string::npos) << c.name << ": " << logged_.str();
    }
}

// The lines a child writes to one of its pipes, gathered as they come by a
// thread of their own, so that a test waits for them with a bound and the child
// never blocks on a full pipe.
class LinesFrom {
public:
    // The thread starts inside this initializer and uses the mutex, the condition variable and the
    // lines at once. They are declared before reader_ and so already exist. The descriptor is
    // borrowed: it is never closed here and must stay open as long as this object lives.
    explicit LinesFrom(int fd) : reader_([this, fd](std::stop_token stop) { gather(fd, stop); }) {}

    // Waits at most `limit` until `enough` holds for the lines so far.
    bool wait_for(std::chrono::seconds limit, const std::function<bool(const std::vector<std::string>&)>& enough) {
        std::unique_lock lock(mutex_);
        // The predicate runs with mutex_ held, so it must not call this object's locking members;
        // use the static count_containing on the lines passed in. It is tested before the first
        // wait, so lines already there count, and on a timeout its last result is returned.
        return changed_.wait_for(lock, limit, [&] { return enough(lines_); });
    }

    // The next line not taken yet, waiting at most `limit`.
    std::optional<std::string> next(std::chrono::seconds limit) {
        // The lock is released between the wait and the read. That holds for a single calling
        // thread, since lines_ only grows and taken_ moves nowhere else.
        if (!wait_for(limit, [this](const auto& lines) { return lines.size() > taken_; })) return std::nullopt;
        std::lock_guard lock(mutex_);
        return lines_[taken_++];
    }

    std::size_t count_containing(std::string_view needle) {
        std::lock_guard lock(mutex_);
        return count_containing(lines_, needle);
    }

    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

    static std::size_t count_containing(const std::vector<std::string>& lines, std::string_view needle) {
        return static_cast<std::size_t>(std::ranges::count_if(
            lines, [needle](const std::string& line) { return line.find(needle) != std::string::npos; }));
    }

private:
    void gather(int fd, const std::stop_token& stop) {
        // Holds the unfinished end of a read until its newline comes. A read of "ab\ncd" stores
        // "ab" and keeps "cd" for the next round; text with no newline at end of file is dropped.
        std::string partial;
        while (!stop.stop_requested()) {
            pollfd wait{fd, POLLIN, 0};
            // The 100 ms limit lets the loop notice a stop request while the child is quiet. A
            // timeout and a failed poll both just go round again.
            if (::poll(&wait, 1, 100) <= 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            // Zero means the child closed its end, and a negative value a failed read; either way
            // the thread ends and the lines gathered so far stay available.
            if (n <= 0) return;
            partial.append(buffer, static_cast<std::size_t>(n));
            std::lock_guard lock(mutex_);
            for (auto end = partial.find('\n'); end != std::string::npos; end = partial.find('\n')) {
                lines_.push_back(partial.substr(0, end));
                partial.erase(0, end + 1);
            }
            changed_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    std::size_t taken_ = 0;
    std::jthread reader_;  // last: it stops before the lines go
};

// The served page and the bus in one child process whose descriptor limit is
// 128, flooded with idle connections and starved of descriptors from inside.
class ListenersUnderALowDescriptorLimit : public ::testing::Test {
protected:
    static constexpr int descriptor_limit = 128;
    static constexpr int flood = 200;  // idle connections: more than the child may open
    static constexpr std::chrono::seconds generous{20};
    static constexpr std::string_view served_accept_failed = "platform::served: accept failed: ";
    static constexpr std::string_view bus_accept_failed = "ServiceBus: accept failed: ";

    // Each of the first two lines holds a word that is dropped, a port, and the key or token:
    // first for the served page, then for the bus. If a line doesn't come in time, an empty string
    // is parsed, the port stays 0 and the assertions stop the test. Both pipes get readers before
    // anything is waited for.
    void SetUp() override {
        child_.emplace(ok(base::process::Child::spawn(
            {.program = VELK_DESCRIPTOR_LIMIT_CHILD, .args = {std::to_string(descriptor_limit)}})));
        stdout_.emplace(child_->stdout_fd());
        log_.emplace(child_->stderr_fd());
        std::istringstream served(stdout_->next(generous).value_or(""));
        std::istringstream bus(stdout_->next(generous).value_or(""));
        std::string word;
        served >> word >> served_port_ >> key_;
        bus >> word >> bus_port_ >> token_;
        ASSERT_NE(served_port_, 0) << "the child did not start";
        ASSERT_NE(bus_port_, 0) << "the child did not start";
    }

    // Closing stdin is the signal to end. The child must then exit successfully, so a crash during
    // a test fails it here even if its own checks passed. Without a child there is nothing to wait
    // for.
    void TearDown() override {
        if (!child_) return;
        child_->close_stdin();
        std::optional<base::process::ExitStatus> status;
        ASSERT_TRUE(eventually([&] { return (status = child_->try_wait()).has_value(); }))
            << "the child did not end after its stdin closed";
        EXPECT_TRUE(status->success()) << "exit " << status->exit_code << ", signal " << status->term_signal;
    }

    // Relies on the child answering each command with exactly one stdout line, since next() hands
    // lines out in order. A short write or no answer in time gives an empty string, which the
    // callers' checks reject.
    std::string command(const std::string& line) {
        const std::string sent = line + "\n";
        if (::write(child_->stdin_fd(), sent.data(), sent.size()) != static_cast<ssize_t>(sent.size())) return {};
        return stdout_->next(generous).value_or("");
    }

    static std::vector<base::UniqueFd> idle_connections(std::uint16_t port, int count) {
        std::vector<base::UniqueFd> connections;
        // Nothing is sent, and the connections stay open until the returned vector is destroyed.
        // The kernel can complete a connect before the listener accepts it, so one may succeed
        // while the child has no descriptor left.
        for (int i = 0; i < count; ++i) connections.push_back(velk_testing::raw_http::detail::connect_tcp(port));
        return connections;
    }

    bool bus_answers() const {
        const std::string request = fmt::format(
            "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nx-velk-token: {}\r\n\r\n", token_);
        const auto received = velk_testing::raw_http::exchange_tcp_within(bus_port_, request, generous);
        return received && received->starts_with("HTTP/1.1 200 OK") && received->ends_with("\r\n\r\nok");
    }

    // One call as the page makes it: upgrade, key, "echo"; true when the
    // reply carries the arguments back within the generous time.
    bool served_answers() const {
        namespace net = boost::asio;
        namespace beast = boost::beast;
        using Json = nlohmann::ordered_json;
        net::io_context io;
        beast::websocket::stream<beast::tcp_stream> page(io);
        bool answered = false;
        const std::string host = "127.0.0.1:" + std::to_string(served_port_);
        // Made outside the coroutine: GCC 12 cannot keep initializer lists across co_await.
        const std::string auth = Json{{"type", "auth"}, {"key", key_}}.dump();
        const std::string echo = Json{{"type", "call"}, {"id", 1}, {"cmd", "echo"}, {"args", {{"n", 7}}}}.dump();
        const Json echoed{{"n", 7}};
        auto call = [&]() -> net::awaitable<void> {
            co_await beast::get_lowest_layer(page).async_connect(
                net::ip::tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), served_port_), net::use_awaitable);
            // Adds an Origin header that matches the served address, as a browser page would send.
            // It has to be set before the handshake, which is the request it changes.
            page.set_option(beast::websocket::stream_base::decorator([&host](beast::websocket::request_type& request) {
                request.set(beast::http::field::origin, "http://" + host);
            }));
            co_await page.async_handshake(host, "/ipc", net::use_awaitable);
            page.text(true);
            co_await page.async_write(net::buffer(auth), net::use_awaitable);
            co_await page.async_write(net::buffer(echo), net::use_awaitable);
            for (;;) {
                beast::flat_buffer buffer;
                co_await page.async_read(buffer, net::use_awaitable);
                const Json frame = Json::parse(beast::buffers_to_string(buffer.data()));
                // Frames of other types may come before the reply and are skipped, so the loop
                // ends with the reply, an exception or the time limit.
                if (frame.value("type", "") != "reply") continue;
                answered = frame.value("ok", false) && frame.value("value", Json()) == echoed;
                co_return;
            }
        };
        // A refused connection, a failed handshake or a malformed frame ends the coroutine with an
        // exception. It is dropped here and answered stays false, which lets eventually() simply
        // try again.
        net::co_spawn(io, call, [](const std::exception_ptr&) {});
        io.run_for(generous);
        return answered;
    }

    // Asks again until `answers` holds, for a minute at most: a listener frees
    // the places of connections closed by their peers only once it reads their end.
    static bool eventually(const std::function<bool()>& answers) {
        // The deadline is checked only between attempts, and one attempt may itself take up to 20
        // s. One begun at 59 s can therefore end near 79 s, and still counts if it succeeds.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!answers()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }

    // Declared before the two readers so that it is destroyed after them: their threads read from
    // descriptors this object supplies.
    std::optional<base::process::Child> child_;
    std::optional<LinesFrom> stdout_;
    std::optional<LinesFrom> log_;
    std::uint16_t served_port_ = 0;
    std::uint16_t bus_port_ = 0;
    std::string key_;
    std::string token_;
};

TEST_F(ListenersUnderALowDescriptorLimit, AFloodOfIdleConnectionsStarvesNeitherListener) {
    {
        // held lives until the closing brace, so the other listener is tested during the flood and
        // recovery only after the 200 connections have been closed.
        const auto held = idle_connections(served_port_, flood);
        // Past its cap the served port closes a new connection at once.
        EXPECT_EQ(velk_testing::raw_http::exchange_tcp_within(served_port_, "", generous), "");
        EXPECT_TRUE(bus_answers()) << "the bus is starved by a flood of the served port";
    }
    EXPECT_TRUE(eventually([this] { return served_answers(); })) << "the served port did not recover";

    {
        const auto held = idle_connections(bus_port_, flood);
        EXPECT_TRUE(served_answers()) << "the served port is starved by a flood of the bus";
    }
    EXPECT_TRUE(eventually([this] { return bus_answers(); })) << "the bus did not recover";
    // A flood of 200 against a limit of 128 would make accept fail if connections were taken
    // without a cap, so a log with no such line shows that the caps held.
    EXPECT_EQ(log_->count_containing("accept failed"), 0u) << "the caps left descriptors free";
}

// How many accepts failed as far as the log tells: one per line written, plus
// the ones each line says were held back before it.
std::size_t failures_told(const std::vector<std::string>& lines, std::string_view accept_failed) {
    constexpr std::string_view held_back = " more held back)";
    std::size_t failures = 0;
    for (const auto& line : lines) {
        if (line.find(accept_failed) == std::string::npos) continue;
        ++failures;
        // For a line ending in " (4 more held back)", rfind finds the last " (", stoul reads 4 and
        // stops at the space, and the line counts as 5 failures. Searching from the end keeps
        // parentheses earlier in the message out of it.
        if (line.ends_with(held_back)) failures += std::stoul(line.substr(line.rfind(" (") + 2));
    }
    return failures;
}

// Descriptors taken by the rest of the process make every accept fail with
// EMFILE, and keep failing while the connection waits: each listener pauses
// longer and longer, says so at most once a second, and serves again once
// descriptors are back.
TEST_F(ListenersUnderALowDescriptorLimit, AcceptFailuresPauseAndAreLoggedOnceASecond) {
    ASSERT_TRUE(command("exhaust").starts_with("exhausted "));
    const auto started = std::chrono::steady_clock::now();
    // One waiting connection per listener is enough: it can't be accepted, so it stays queued and
    // each retry fails again.
    const auto waiting = idle_connections(served_port_, 1);
    const auto waiting_too = idle_connections(bus_port_, 1);
    const bool both_failed_thrice = log_->wait_for(std::chrono::seconds(60), [](const auto& lines) {
        return LinesFrom::count_containing(lines, served_accept_failed) >= 3 &&
               LinesFrom::count_containing(lines, bus_accept_failed) >= 3;
    });
    // The lines are copied before the clock is read, so the elapsed time covers at least the span
    // in which they were written and the upper bounds stay valid.
    const auto lines = log_->lines();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    EXPECT_TRUE(both_failed_thrice) << "served: " << LinesFrom::count_containing(lines, served_accept_failed)
                                    << ", bus: " << LinesFrom::count_containing(lines, bus_accept_failed);
    // Bounds that a loaded machine only undercuts: one line a second at most;
    // pauses of 50 ms doubling to 1 s allow six failures in the first 1.55 s
    // and one a second after.
    const auto most_lines = static_cast<std::size_t>(seconds.count()) + 2;
    // Failures at 0, 0.05, 0.15, 0.35, 0.75 and 1.55 s are the first six, then one a second. After
    // 3.9 s that makes eight, at 2.55 and 3.55 s as well, within the bound of 3 + 7 = 10.
    const auto most_failures = static_cast<std::size_t>(seconds.count()) + 7;
    for (const auto accept_failed : {served_accept_failed, bus_accept_failed}) {
        EXPECT_LE(LinesFrom::count_containing(lines, accept_failed), most_lines) << accept_failed;
        EXPECT_LE(failures_told(lines, accept_failed), most_failures) << accept_failed;
    }

    // The connections opened above are still held here, so recovery has to come from the freed
    // descriptors and not from the waiting peers leaving.
    ASSERT_EQ(command("release"), "released");
    EXPECT_TRUE(eventually([this] { return bus_answers(); })) << "the bus did not recover";
    EXPECT_TRUE(eventually([this] { return served_answers(); })) << "the served port did not recover";
}

}  // namespace

namespace {

TEST(SearchRoute, AnswersBeforeTheServiceOrRefusesPlainly) {
    namespace search = velk_terminal::service_bus::search;
    // With no service behind it, the state shows which answers come before the service is needed:
    // a blank query gives an empty list and bad input gives 422, while a real query fails with
    // 500.
    const bus::BusState nothing_running{};
    struct Case {
        nlohmann::json body;
        unsigned status;
        // An empty string means the body is not checked, which leaves the wording of the 422
        // answers open.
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
