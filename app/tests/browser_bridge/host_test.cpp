/*
 * Tests the browser bridge's host from its byte framing up to the real program. Requests and
 * answers are both frames, a 4-byte length followed by JSON, which host::serve reads and writes in
 * a loop. The early tests use in-memory streams and a socket path that does not exist, so nothing
 * can be relayed. Later ones put up a stalled socket, then a real VaultSocket whose routes record
 * what they receive and answer as told, and the last ones run velk-drusk-host as a child process
 * against it.
 */
#include "velk_terminal/browser_bridge/host.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/process.hpp"
#include "velk_terminal/service_bus/bus.hpp"
#include "velk_terminal/service_bus/socket.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace host = velk_terminal::browser_bridge::host;
namespace bus = velk_terminal::service_bus;
using nlohmann::json;
using velk_testing::ok;

std::string frame(std::string_view payload) {
    // The length goes out lowest byte first: 300 bytes of payload, 0x12c, give 2c 01 00 00.
    const auto n = static_cast<std::uint32_t>(payload.size());
    std::string out{static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff),
                    static_cast<char>((n >> 16) & 0xff), static_cast<char>(n >> 24)};
    return out + std::string(payload);
}

// Hands out its bytes a few at a time, as pipes do.
class BytesReader final : public host::Reader {
public:
    explicit BytesReader(std::string bytes) : bytes_(std::move(bytes)) {}
    std::expected<std::size_t, host::IoError> read_some(std::span<char> into) override {
        // At most 7 bytes a call, so code that expected one call to fill a longer buffer would
        // fail here. Once everything is handed out n is 0, which stands for end of input.
        const std::size_t n = std::min({into.size(), bytes_.size() - at_, std::size_t{7}});
        std::memcpy(into.data(), bytes_.data() + at_, n);
        at_ += n;
        return n;
    }

private:
    std::string bytes_;
    std::size_t at_ = 0;
};

class BytesWriter final : public host::Writer {
public:
    std::expected<void, host::IoError> write_all(std::string_view bytes) override {
        written += bytes;
        return {};
    }
    std::expected<void, host::IoError> flush() override { return {}; }
    std::string written;
};

// read_message gives an error, an empty optional at the end, or a message. The first two both stop
// the loop, so a malformed answer shows up as a list that is too short.
std::vector<json> answers_in(std::string bytes) {
    std::vector<json> answers;
    BytesReader reader(std::move(bytes));
    while (auto message = host::read_message(reader)) {
        if (!*message) break;
        answers.push_back(**message);
    }
    return answers;
}

std::vector<json> serve_bytes(std::string input, const std::filesystem::path& socket = "/nonexistent/vault.sock") {
    BytesReader reader(std::move(input));
    BytesWriter writer;
    EXPECT_TRUE(host::serve(reader, writer, socket));
    return answers_in(writer.written);
}

TEST(HostFrames, PingMatchesTheWireExample) {
    BytesReader reader(frame(R"({"id":5,"op":"ping"})"));
    BytesWriter writer;
    ASSERT_TRUE(host::serve(reader, writer, "/nonexistent/vault.sock"));
    EXPECT_EQ(writer.written, frame(R"({"body":{"host":"0.1.0"},"id":5,"ok":true,"status":200})"));
    // The payload is 55 bytes, 0x37. The explicit length 4 is needed because a plain literal would
    // end at the first zero byte.
    EXPECT_EQ(writer.written.substr(0, 4), std::string("\x37\0\0\0", 4));
}

TEST(HostFrames, BadFramesAnswer400AndKeepTheStreamAligned) {
    const std::string ping = frame(R"({"id":1,"op":"ping"})");
    // The fixed text around the padding is 29 bytes: 27 before the x's and 2 after. The payload is
    // therefore exactly frame_cap, 1048576 bytes, which the assertion confirms before the case
    // relies on it.
    const std::string at_cap = frame(R"({"id":2,"op":"ping","pad":")" + std::string(host::frame_cap - 29, 'x') + "\"}");
    ASSERT_EQ(at_cap.size() - 4, host::frame_cap);
    const std::string over_cap = frame(std::string(host::frame_cap + 1, ' '));
    struct Case {
        std::string name;
        std::string input;
        std::vector<std::string> errors;  // "" for an answer that is not an error
    };
    // Where a ping follows the bad frame, its 200 proves that the bad payload was consumed to its
    // last byte. A frame cut short has nothing after it: one error is answered and the stream
    // ends. The cut at 9 leaves the prefix and 5 of 13 payload bytes, and the cut at 5000 ends
    // while an over-cap payload is being skipped.
    const std::vector<Case> cases = {
        {"empty input", "", {}},
        {"empty payload", frame("") + ping, {"parse error", ""}},
        {"not json", frame("{nope") + ping, {"parse error", ""}},
        {"exactly at the cap", at_cap, {""}},
        {"one over the cap", over_cap + ping, {"message of 1048577 bytes exceeds the cap", ""}},
        {"ends inside the prefix", ping + std::string("\x05\x00", 2), {"", "truncated length prefix"}},
        {"ends inside the payload", frame(R"({"op":"ping"})").substr(0, 9), {"truncated payload"}},
        {"ends while discarding", over_cap.substr(0, 5000), {"truncated over-cap frame"}},
    };
    for (const auto& c : cases) {
        const auto answers = serve_bytes(c.input);
        ASSERT_EQ(answers.size(), c.errors.size()) << c.name;
        for (std::size_t i = 0; i < answers.size(); ++i) {
            if (c.errors[i].empty()) {
                EXPECT_EQ(answers[i]["status"], 200) << c.name;
                continue;
            }
            EXPECT_EQ(answers[i]["id"], nullptr) << c.name;
            EXPECT_EQ(answers[i]["status"], 400) << c.name;
            EXPECT_EQ(answers[i]["ok"], false) << c.name;
            EXPECT_NE(answers[i]["error"].get<std::string>().find(c.errors[i]), std::string::npos)
                << c.name << ": " << answers[i]["error"];
        }
    }
}

// Random and mutated streams: the loop always ends cleanly at end of input and
// every answer is a well-formed frame.
TEST(HostFrames, HostileStreamsNeverBreakTheLoop) {
    std::mt19937 random(20261217);
    const std::vector<std::string> pieces = {frame(R"({"id":1,"op":"ping"})"), frame(R"({"op":"match"})"),
                                             frame("[1,2"), frame(std::string(300, '[')), frame(R"({"id":{"a":[1]}})")};
    for (int round = 0; round < 500; ++round) {
        std::string input;
        const int parts = std::uniform_int_distribution(0, 6)(random);
        for (int i = 0; i < parts; ++i) {
            std::string piece = pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(random)];
            switch (std::uniform_int_distribution(0, 3)(random)) {
                // A shortened piece makes the bytes that follow count as its payload, so the
                // reader can lose its place and take text for lengths.
                case 0: piece.resize(std::uniform_int_distribution<std::size_t>(0, piece.size())(random)); break;
                case 1: piece[std::uniform_int_distribution<std::size_t>(0, piece.size() - 1)(random)] ^= 0x5a; break;
                case 2:
                    // The prefix is random too, so a length may claim nearly 4 GiB with only a few
                    // bytes behind it.
                    for (auto& c : piece) c = static_cast<char>(random());
                    break;
                default: break;
            }
            input += piece;
        }
        BytesReader reader(input);
        BytesWriter writer;
        ASSERT_TRUE(host::serve(reader, writer, "/nonexistent/vault.sock")) << round;
        for (const auto& answer : answers_in(writer.written)) {
            ASSERT_TRUE(answer.contains("id") && answer.contains("ok") && answer.contains("status")) << answer;
        }
    }
}

TEST(HostRequests, OpsAreCheckedBeforeAnythingIsRelayed) {
    const std::filesystem::path nowhere = "/nonexistent/vault.sock";
    struct Case {
        json request;
        json answer;
    };
    // The id comes back as it was sent, object or number, and is null when absent. An op must be a
    // string in an object, is matched with its case, and is quoted with JSON escapes in the error.
    // Only the match case passes these checks and tries the socket; nobody listens there, so its
    // status is 0, not an HTTP code.
    const std::vector<Case> cases = {
        {json{{"op", "ping"}}, json{{"id", nullptr}, {"ok", true}, {"status", 200}, {"body", {{"host", "0.1.0"}}}}},
        {json{{"id", {{"n", 1}}}, {"op", "ping"}},
         json{{"id", {{"n", 1}}}, {"ok", true}, {"status", 200}, {"body", {{"host", "0.1.0"}}}}},
        {json{{"id", 3}}, json{{"id", 3}, {"ok", false}, {"status", 400}, {"error", "op is required"}}},
        {json{{"id", 3}, {"op", 7}}, json{{"id", 3}, {"ok", false}, {"status", 400}, {"error", "op is required"}}},
        {json::array({1, 2}), json{{"id", nullptr}, {"ok", false}, {"status", 400}, {"error", "op is required"}}},
        {json{{"id", 4}, {"op", "PING"}},
         json{{"id", 4}, {"ok", false}, {"status", 400}, {"error", "unknown op \"PING\""}}},
        {json{{"id", 4}, {"op", "a\"b\\c\n"}},
         json{{"id", 4}, {"ok", false}, {"status", 400}, {"error", "unknown op \"a\\\"b\\\\c\\n\""}}},
        {json{{"id", 6}, {"op", "match"}, {"url", "https://a.example"}},
         json{{"id", 6}, {"ok", false}, {"status", 0}, {"error", std::string(host::not_running)}}},
    };
    for (const auto& c : cases) EXPECT_EQ(host::handle(c.request, nowhere), c.answer) << c.request;
}

// A socket that accepts one connection, writes what it is given and then
// only reads until the other side hangs up.
class StalledSocket {
public:
    // Binding and listening are done before the thread starts, so a client can connect as soon as
    // the constructor returns. The thread keeps a pointer to this object, so it must stay where it
    // is.
    StalledSocket(const std::filesystem::path& path, std::string said) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listener_, 1), 0);
        worker_ = std::jthread([this, said = std::move(said)] {
            const int peer = ::accept(listener_, nullptr, nullptr);
            if (peer < 0) return;
            (void)!::write(peer, said.data(), said.size());
            std::array<char, 4096> sink{};
            while (::read(peer, sink.data(), sink.size()) > 0) {}
            ::close(peer);
        });
    }
    ~StalledSocket() {
        // Joined before the listener is closed, because the thread accepts on it. The join waits
        // until a client has connected and hung up, so every use needs one.
        worker_.join();
        ::close(listener_);
    }

private:
    int listener_ = -1;
    std::jthread worker_;
};

TEST(HostPost, ASilentApplicationAnswersTheTimeoutAfterTheDeadline) {
    // Silence at three points of an answer: before it, after the status line, and in the body,
    // where 3 of the 10 promised bytes arrive. None may be taken for a full answer; each has to
    // end in no_answer.
    const std::string_view said_before_silence[] = {
        "",
        "HTTP/1.1 200 OK\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n[1,",
    };
    for (const auto said : said_before_silence) {
        const auto dir = ok(base::PrivateTempDir::create());
        const auto path = dir.path() / "vault.sock";
        const StalledSocket stalled(path, std::string(said));
        const auto posted = host::post(path, "/v1/vault/match", json{{"url", "u"}}, std::chrono::milliseconds(50));
        ASSERT_FALSE(posted) << said;
        EXPECT_EQ(posted.error(), host::no_answer) << said;
    }
}

// A vault socket whose routes record what they were sent and answer as told.
class HostRelayTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_.emplace(ok(base::PrivateTempDir::create()));
        bus::Router routes;
        for (const std::string op : {"match", "fill", "save"}) {
            routes.route(bus::http::verb::post, "/" + op, bus::Router::Body::json, [this, op](const bus::Call& call) {
                // The handlers and answer_next() share next_, so both take the mutex. next_ is not
                // used up by a call: it answers each request until it is replaced.
                std::scoped_lock lock(mutex_);
                received_.push_back({op, call.body});
                return next_;
            });
        }
        auto served = bus::socket::VaultSocket::serve(routes, socket());
        ASSERT_TRUE(served) << served.error().message;
        socket_server_.emplace(std::move(*served));
    }

    std::filesystem::path socket() const { return dir_->path() / "vault.sock"; }

    void answer_next(bus::Response response) {
        std::scoped_lock lock(mutex_);
        next_ = std::move(response);
    }

    std::optional<base::PrivateTempDir> dir_;
    std::mutex mutex_;
    std::vector<std::pair<std::string, json>> received_;
    bus::Response next_ = bus::json_response(bus::http::status::ok, "[]");
    // Declared last so that it is destroyed first, while the mutex and records its handlers use,
    // and the folder its socket lies in, still exist.
    std::optional<bus::socket::VaultSocket> socket_server_;
};

TEST_F(HostRelayTest, FillSendsTheEntryAsIdAndDropsTheHostsMembers) {
    // The message's id and op serve the host and are not passed on; entry takes the name id for
    // the route. Without an entry no id is sent, so the message's own id 2 must not slip into the
    // body.
    host::handle(json{{"id", 1}, {"op", "fill"}, {"entry", "E1"}, {"url", "https://a.example"}}, socket());
    host::handle(json{{"id", 2}, {"op", "fill"}, {"url", "https://a.example"}}, socket());
    host::handle(json{{"id", 3}, {"op", "save"}, {"url", "u"}, {"username", "n"}, {"password", "p"}}, socket());
    ASSERT_EQ(received_.size(), 3u);
    EXPECT_EQ(received_[0], (std::pair<std::string, json>{"fill", {{"id", "E1"}, {"url", "https://a.example"}}}));
    EXPECT_EQ(received_[1], (std::pair<std::string, json>{"fill", {{"url", "https://a.example"}}}));
    EXPECT_EQ(received_[2],
              (std::pair<std::string, json>{"save", {{"url", "u"}, {"username", "n"}, {"password", "p"}}}));
}

TEST_F(HostRelayTest, RouteAnswersTakeTheirFourShapes) {
    struct Case {
        bus::Response response;
        json answer;
    };
    // Success carries a body, parsed if the route sent JSON and a string if it sent text; failure
    // carries the text as error, plus the parsed body for JSON. The byte 0xff is not valid UTF-8
    // and comes out as U+FFFD, ef bf bd. A route answer one byte over the cap becomes an error
    // with status 0, although the route said 200.
    const std::vector<Case> cases = {
        {bus::json_response(bus::http::status::created, R"({"saved":true})"),
         json{{"id", 9}, {"ok", true}, {"status", 201}, {"body", {{"saved", true}}}}},
        {bus::text_response(bus::http::status::ok, ""), json{{"id", 9}, {"ok", true}, {"status", 200}, {"body", ""}}},
        {bus::text_response(bus::http::status::ok, "plain \xff"),
         json{{"id", 9}, {"ok", true}, {"status", 200}, {"body", "plain \xef\xbf\xbd"}}},
        {bus::text_response(bus::http::status::locked, "vault is locked"),
         json{{"id", 9}, {"ok", false}, {"status", 423}, {"error", "vault is locked"}}},
        {bus::json_response(bus::http::status::conflict, R"({"why":"held"})"),
         json{{"id", 9}, {"ok", false}, {"status", 409}, {"error", R"({"why":"held"})"}, {"body", {{"why", "held"}}}}},
        {bus::text_response(bus::http::status::ok, std::string(host::frame_cap + 1, 'x')),
         json{{"id", 9},
              {"ok", false},
              {"status", 0},
              {"error", "vault socket: the answer exceeds the 1048576-byte cap"}}},
    };
    for (const auto& c : cases) {
        answer_next(c.response);
        EXPECT_EQ(host::handle(json{{"id", 9}, {"op", "match"}, {"url", "u"}}, socket()), c.answer);
    }
}

class HostProgramTest : public HostRelayTest {
protected:
    base::process::Output run_host(std::string input) {
        base::process::Command command;
        command.program = std::filesystem::path(VELK_BINARY_DIR) / "app" / "velk-drusk-host";
        command.env = std::vector<std::string>{"VELK_VAULT_SOCKET=" + socket().string(),
                                               "HOME=" + dir_->path().string()};
        command.stdin_data = std::move(input);
        command.time_limit = std::chrono::seconds(60);
        return ok(base::process::run(command));
    }
};

TEST_F(HostProgramTest, RelaysThroughTheSocketNamedByTheEnvironment) {
    answer_next(bus::json_response(bus::http::status::ok, R"([{"id":"E1"}])"));
    const auto output = run_host(frame(R"({"id":1,"op":"match","url":"https://a.example"})") +
                                 frame(R"({"id":2,"op":"ping"})"));
    EXPECT_EQ(output.exit_code, 0) << output.stderr_data;
    const auto answers = answers_in(output.stdout_data);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0], (json{{"id", 1}, {"ok", true}, {"status", 200}, {"body", json::array({{{"id", "E1"}}})}}));
    EXPECT_EQ(answers[1]["status"], 200);
}

TEST_F(HostProgramTest, EndsCleanlyOnEmptyInputAndFailsOnAnOversizedAnswer) {
    const auto empty = run_host("");
    EXPECT_EQ(empty.exit_code, 0);
    EXPECT_EQ(empty.stdout_data, "");

    // Quotes double when the text is written as a JSON string.
    answer_next(bus::text_response(bus::http::status::ok, std::string(700'000, '"')));
    // 700,000 bytes are below the cap for a vault answer, but written as JSON each quote takes two
    // bytes, 1,400,000 in all and above 1,048,576. The program then exits with 1 and writes
    // nothing to its output, not even part of a frame.
    const auto oversized = run_host(frame(R"({"id":1,"op":"match","url":"u"})"));
    EXPECT_EQ(oversized.exit_code, 1);
    EXPECT_EQ(oversized.stdout_data, "");
    EXPECT_EQ(oversized.stderr_data, "velk-drusk-host: answer exceeds the browsers' 1 MiB cap\n");
}

}  // namespace
