#include "velk_terminal/service_bus/llm.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "velk_testing/log_capture.hpp"
#include "velk_testing/model_server.hpp"
#include "velk_testing/peak_memory.hpp"
#include "velk_testing/raw_http.hpp"
#include "velk_testing/refusing_port.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace bus = velk_terminal::service_bus;
namespace llm = velk_terminal::service_bus::llm;
namespace ollama = velk_terminal::ollama;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using velk_testing::ModelServer;
using velk_testing::ModelTurn;
using Json = nlohmann::json;

const std::string token(64, 't');
constexpr std::chrono::seconds generous{60};

std::string request_bytes(std::string_view body, std::string_view extra_headers = "Content-Type: application/json\r\n",
                          std::string_view method = "POST") {
    return fmt::format("{} /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                       "x-velk-token: {}\r\n{}Content-Length: {}\r\n\r\n{}",
                       method, token, extra_headers, body.size(), body);
}

// An answer as it came over the wire: its head, and its body with the
// chunks kept apart when it was chunked.
struct Wire {
    std::string head;
    std::vector<std::string> chunks;  // the body's chunks; one entry for an unchunked body
    bool ended = false;               // the last (empty) chunk came

    std::string body() const {
        std::string all;
        for (const auto& chunk : chunks) all += chunk;
        return all;
    }
    int status() const { return head.size() > 12 ? std::stoi(head.substr(9, 3)) : 0; }
    std::string header(std::string_view name) const {
        const std::regex line(fmt::format("\r\n{}: ([^\r]*)\r\n", name), std::regex::icase);
        std::smatch found;
        return std::regex_search(head, found, line) ? found[1].str() : std::string();
    }
};

Wire parse_wire(const std::string& raw) {
    Wire wire;
    const auto end = raw.find("\r\n\r\n");
    if (end == std::string::npos) return wire;
    wire.head = raw.substr(0, end + 4);
    std::string_view rest = std::string_view(raw).substr(end + 4);
    if (wire.header("transfer-encoding") != "chunked") {
        wire.chunks.emplace_back(rest);
        wire.ended = true;
        return wire;
    }
    while (true) {
        const auto line_end = rest.find("\r\n");
        if (line_end == std::string_view::npos) break;
        const std::size_t size = std::stoul(std::string(rest.substr(0, line_end)), nullptr, 16);
        if (rest.size() < line_end + 2 + size + 2) break;  // not all here yet
        if (size == 0) {
            wire.ended = true;
            break;
        }
        wire.chunks.emplace_back(rest.substr(line_end + 2, size));
        rest.remove_prefix(line_end + 2 + size + 2);
    }
    return wire;
}

// A caller that reads an answer as it comes.
class Caller {
public:
    Caller(std::uint16_t port, std::string_view bytes) : fd_(velk_testing::raw_http::detail::connect_tcp(port)) {
        EXPECT_TRUE(fd_) << "cannot reach the bus";
        EXPECT_EQ(::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }

    // Reads until `enough` holds for what came, or the bus closes; false on neither within the wait.
    bool read_until(const std::function<bool(const Wire&)>& enough) {
        const auto give_up = std::chrono::steady_clock::now() + generous;
        while (!enough(parse_wire(raw_))) {
            if (closed_ || std::chrono::steady_clock::now() > give_up) return false;
            pollfd wait{fd_.get(), POLLIN, 0};
            if (::poll(&wait, 1, 50) <= 0) continue;
            char buffer[4096];
            const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
            if (n <= 0) {
                closed_ = true;
                continue;
            }
            raw_.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }
    Wire to_the_end() {
        EXPECT_TRUE(read_until([](const Wire&) { return false; }) || closed_);
        return parse_wire(raw_);
    }
    Wire so_far() const { return parse_wire(raw_); }
    void leave() { fd_ = base::UniqueFd(); }

private:
    base::UniqueFd fd_;
    std::string raw_;
    bool closed_ = false;
};

// The events an answer should carry, with its own id.
struct Events {
    std::string id;
    std::string model;

    std::string chunk(const std::string& delta, const std::string& finish) const {
        return fmt::format(
            R"(data: {{"id":"{}","object":"chat.completion.chunk","model":"{}","choices":[{{"index":0,"delta":{},"finish_reason":{}}}]}})"
            "\n\n",
            id, model, delta, finish);
    }
    std::string opening() const { return chunk(R"({"role":"assistant"})", "null"); }
    std::string content(const std::string& text) const { return chunk(Json{{"content", text}}.dump(), "null"); }
    std::string closing() const { return chunk("{}", "\"stop\""); }
    std::string error(const std::string& sentence) const {
        return fmt::format(
            R"(data: {{"id":"{}","object":"chat.completion.chunk","model":"{}","choices":[{{"index":0,"delta":{{}},"finish_reason":"error"}}],"error":{{"message":{}}}}})"
            "\n\n",
            id, model, Json(sentence).dump());
    }
    static std::string done() { return "data: [DONE]\n\n"; }
};

// The id of the first event of a stream, or of a whole answer.
std::string id_in(const std::string& text) {
    std::smatch found;
    const std::regex id(R"re("id":"(chatcmpl-[0-9a-f]{32})")re");
    return std::regex_search(text, found, id) ? found[1].str() : std::string();
}

class ChatRoute : public ::testing::Test {
protected:
    void start(std::chrono::milliseconds keep_alive = std::chrono::seconds(15)) {
        started_.emplace(velk_testing::ok(bus::ServiceBus::start(
            token, bus::build_router(bus::Router{}, bus::Router{},
                                     llm::routes({.server = velk_testing::ok(ollama::server_address(stand_in_.url())),
                                                  .keep_alive = keep_alive})))));
    }
    void SetUp() override { start(); }

    std::uint16_t port() const { return started_->port(); }
    Wire exchange(std::string_view bytes) {
        return parse_wire(velk_testing::raw_http::exchange_tcp_within(port(), bytes, generous).value_or(""));
    }
    static std::string chat(const std::string& model, bool stream, const std::string& extra = "") {
        return fmt::format(
            R"({{"model":"{}","messages":[{{"role":"system","content":"Be brief."}},{{"role":"user","content":"Hi?"}}]{}{}}})",
            model, stream ? R"(,"stream":true)" : "", extra);
    }

    ModelServer stand_in_;
    std::optional<bus::ServiceBus> started_;
};

const std::string chat_prompt = "[System]: Be brief.\n\n[User]: Hi?";

TEST_F(ChatRoute, AnswersOneCompletionObject) {
    const std::string text = ModelServer::answer_to(chat_prompt);
    struct Case {
        const char* name;
        std::string body;
    };
    const Case cases[] = {
        {"stream absent", chat("llama3.2:latest", false)},
        {"stream false", chat("llama3.2:latest", false, R"(,"stream":false)")},
        {"settings read and not passed on", chat("llama3.2:latest", false, R"(,"temperature":0.2,"max_tokens":10)")},
        {"null settings", chat("llama3.2:latest", false, R"(,"temperature":null,"max_tokens":null,"stream":null)")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Wire wire = exchange(request_bytes(c.body));
        EXPECT_EQ(wire.status(), 200);
        EXPECT_EQ(wire.header("content-type"), "application/json");
        const std::string id = id_in(wire.body());
        EXPECT_EQ(wire.body(),
                  fmt::format(R"({{"id":"{}","object":"chat.completion","model":"llama3.2:latest","choices":[{{"index":0,)"
                              R"("message":{{"role":"assistant","content":"{}"}},"finish_reason":"stop"}}]}})",
                              id, text));
        EXPECT_EQ(stand_in_.requests().back().body,
                  Json({{"model", "llama3.2:latest"}, {"prompt", chat_prompt}, {"stream", false}}).dump());
    }
    EXPECT_EQ(exchange(request_bytes(R"({"model":"llama3.2:latest","messages":[]})")).status(), 200);
    EXPECT_EQ(stand_in_.requests().back().json.value("prompt", "?"), "") << "no messages, the empty prompt";
}

TEST_F(ChatRoute, StreamsEachPieceAsOneEventOfItsOwn) {
    const velk_testing::LogCapture log;
    stand_in_.script({.pieces = std::vector<std::string>{"Hel", "", "lo \"you\"\n"},
                      .framing = ModelTurn::Framing::split_lines,
                      .raw_lines = {{1, "not a piece"}}});
    const Wire wire = Caller(port(), request_bytes(chat("deepseek-r1:8b", true))).to_the_end();
    EXPECT_EQ(wire.status(), 200);
    EXPECT_EQ(wire.header("content-type"), "text/event-stream");
    EXPECT_EQ(wire.header("cache-control"), "no-cache");
    EXPECT_TRUE(wire.ended);
    const Events events{id_in(wire.body()), "deepseek-r1:8b"};
    EXPECT_THAT(events.id, StartsWith("chatcmpl-"));
    EXPECT_EQ(wire.chunks, (std::vector<std::string>{events.opening(), events.content("Hel"), events.content(""),
                                                     events.content("lo \"you\"\n"), events.closing(), Events::done()}));
    EXPECT_EQ(stand_in_.requests().back().body, Json({{"model", "deepseek-r1:8b"}, {"prompt", chat_prompt}}).dump());
    EXPECT_EQ(log.count("Ollama stream error: malformed_stream_event: "), 1u) << log.text();
}

// Each event leaves the moment its piece arrives; while the model is silent,
// a comment every keep-alive interval keeps the caller's connection open.
TEST_F(ChatRoute, EventsLeaveAsPiecesComeAndSilenceIsKeptAlive) {
    started_.reset();
    start(std::chrono::milliseconds(100));
    stand_in_.script({.pieces = std::vector<std::string>{"a", "b", "c"}, .hold_after = 2});
    Caller caller(port(), request_bytes(chat("deepseek-r1:8b", true)));
    const auto comments = [](const Wire& wire) {
        return std::count(wire.chunks.begin(), wire.chunks.end(), ":\n\n");
    };
    ASSERT_TRUE(caller.read_until([&](const Wire& wire) { return comments(wire) >= 2; }));
    EXPECT_EQ(stand_in_.holding(), 1u) << "the events before the silence came while the model still held";
    const Events events{id_in(caller.so_far().body()), "deepseek-r1:8b"};
    stand_in_.release();
    const Wire wire = caller.to_the_end();
    ASSERT_GE(wire.chunks.size(), 3u);
    EXPECT_EQ(std::vector(wire.chunks.begin(), wire.chunks.begin() + 3),
              (std::vector<std::string>{events.opening(), events.content("a"), events.content("b")}));
    std::vector<std::string> without_comments;
    std::ranges::copy_if(wire.chunks, std::back_inserter(without_comments), [](const auto& c) { return c != ":\n\n"; });
    EXPECT_EQ(without_comments, (std::vector<std::string>{events.opening(), events.content("a"), events.content("b"),
                                                          events.content("c"), events.closing(), Events::done()}));
}

TEST_F(ChatRoute, AFastStreamNeedsNoKeepAlive) {
    const Wire wire = Caller(port(), request_bytes(chat("deepseek-r1:8b", true))).to_the_end();
    EXPECT_EQ(std::count(wire.chunks.begin(), wire.chunks.end(), ":\n\n"), 0);
    EXPECT_EQ(wire.chunks.back(), Events::done());
}

// The caller going away ends the model server's answer too, whether it
// waited for a whole answer or read a stream.
TEST_F(ChatRoute, TheCallerLeavingEndsTheModelServersAnswer) {
    struct Case {
        const char* name;
        bool stream;
        ModelTurn turn;
        std::size_t chunks_first;  // read before leaving
    };
    const Case cases[] = {
        {"a whole answer, before the model answers", false, {.hold_before_head = true}, 0},
        {"a stream, before the model answers", true, {.hold_before_head = true}, 0},
        {"a stream, midway", true, {.pieces = std::vector<std::string>{"a", "b"}, .hold_after = 1}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t hung_up = stand_in_.hung_up();
        stand_in_.script(c.turn);
        Caller caller(port(), request_bytes(chat("deepseek-r1:8b", c.stream)));
        ASSERT_TRUE(velk_testing::eventually([&] { return stand_in_.holding() == 1; }));
        ASSERT_TRUE(caller.read_until([&](const Wire& wire) { return wire.chunks.size() >= c.chunks_first; }));
        caller.leave();
        EXPECT_TRUE(velk_testing::eventually([&] { return stand_in_.hung_up() == hung_up + 1; }))
            << "the model server still answers a caller who left";
    }
}

// Before anything is streamed, a failure of the model server is a 502 with
// its sentence, for both forms.
TEST_F(ChatRoute, AModelServerFailingBeforeTheAnswerIs502) {
    struct Case {
        const char* name;
        std::optional<ModelTurn> turn;
        std::string model;
        bool stream;
        std::string answer_start;
        std::string logged;
    };
    const std::string model = "deepseek-r1:8b";
    const Case cases[] = {
        {"an unknown model, whole", std::nullopt, "nope:1b", false,
         "LLM unavailable: the requested model does not exist on the model service", "Ollama error: "},
        {"an unknown model, streamed", std::nullopt, "nope:1b", true,
         "LLM unavailable: the requested model does not exist on the model service", "Ollama unavailable: "},
        {"a server error, streamed", ModelTurn{.kind = ModelTurn::Kind::server_error}, model, true,
         "LLM unavailable: the model service answered HTTP 500 Internal Server Error", "Ollama unavailable: "},
        {"hung up, whole", ModelTurn{.kind = ModelTurn::Kind::hang_up}, model, false,
         "LLM unavailable: cannot reach the model service: http://127.0.0.1:", "Ollama error: cannot reach"},
        {"an unreadable whole answer", ModelTurn{.body = "{\"response\":"}, model, false,
         "LLM unavailable: the model service sent an unreadable reply: invalid JSON: ", "Ollama error: the model"},
        {"streaming switched off", ModelTurn{.one_document = true}, model, true,
         "LLM unavailable: the model service has streaming disabled", "Ollama unavailable: the model service has"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const velk_testing::LogCapture log;
        if (c.turn) stand_in_.script(*c.turn);
        const Wire wire = exchange(request_bytes(chat(c.model, c.stream)));
        EXPECT_EQ(wire.status(), 502);
        EXPECT_EQ(wire.header("content-type"), "text/plain; charset=utf-8");
        EXPECT_THAT(wire.body(), StartsWith(c.answer_start));
        EXPECT_EQ(log.count(c.logged), 1u) << log.text();
    }

    // No model server at all: the same for both forms, and nothing streamed.
    started_.reset();
    const velk_testing::RefusingPort gone;
    started_.emplace(velk_testing::ok(bus::ServiceBus::start(
        token, bus::build_router(bus::Router{}, bus::Router{},
                                 llm::routes({.server = velk_testing::ok(ollama::server_address(gone.url()))})))));
    for (const bool stream : {false, true}) {
        const Wire wire = exchange(request_bytes(chat(model, stream)));
        EXPECT_EQ(wire.status(), 502) << stream;
        EXPECT_THAT(wire.body(), StartsWith("LLM unavailable: cannot reach the model service: ")) << stream;
    }
}

TEST_F(ChatRoute, AStreamCutMidwayEndsWithAnErrorEventAndNoDone) {
    const velk_testing::LogCapture log;
    stand_in_.script({.pieces = std::vector<std::string>{"a", "b", "c"}, .cut_after = 2});
    const Wire wire = Caller(port(), request_bytes(chat("deepseek-r1:8b", true))).to_the_end();
    EXPECT_EQ(wire.status(), 200);
    const Events events{id_in(wire.body()), "deepseek-r1:8b"};
    ASSERT_EQ(wire.chunks.size(), 4u);
    EXPECT_EQ(std::vector(wire.chunks.begin(), wire.chunks.begin() + 3),
              (std::vector<std::string>{events.opening(), events.content("a"), events.content("b")}));
    // "data: " and "\n\n" around the chunk's JSON.
    const Json error_chunk = Json::parse(wire.chunks[3].substr(6, wire.chunks[3].size() - 8));
    const std::string sentence = error_chunk["error"]["message"];
    EXPECT_THAT(sentence, StartsWith("cannot reach the model service: http://127.0.0.1:"));
    EXPECT_EQ(wire.chunks[3], events.error(sentence));
    EXPECT_THAT(wire.body(), ::testing::Not(HasSubstr("[DONE]")));
    EXPECT_TRUE(wire.ended) << "the HTTP body still ends properly";
    EXPECT_EQ(log.count("Ollama stream error: transport: "), 1u) << log.text();
}

TEST_F(ChatRoute, BodiesThatDoNotFitAreRefusedBeforeTheModelServerIsAsked) {
    struct Case {
        const char* name;
        std::string bytes;
        int status;
        std::string answer_start;
    };
    const std::string json = "Content-Type: application/json\r\n";
    const std::string unfit = "Failed to deserialize the JSON body into the target type: ";
    const auto body = [&](std::string text) { return request_bytes(text, json); };
    const Case cases[] = {
        {"no JSON type", request_bytes(chat("m", false), "Content-Type: text/plain\r\n"), 415, "Expected request with"},
        {"not JSON", body("{\"model\":"), 400, "Failed to parse the request body as JSON"},
        {"not an object", body("[]"), 422, unfit + ".: expected an object, found an array"},
        {"no model", body(R"({"messages":[]})"), 422, unfit + "model: missing field `model`"},
        {"no messages", body(R"({"model":"m"})"), 422, unfit + "messages: missing field `messages`"},
        {"messages not a list", body(R"({"model":"m","messages":{}})"), 422,
         unfit + "messages: expected an array, found an object"},
        {"a message without a role", body(R"({"model":"m","messages":[{"content":"x"}]})"), 422,
         unfit + "messages[0].role: missing field `role`"},
        {"content in parts", body(R"({"model":"m","messages":[{"role":"user","content":"a"},{"role":"user","content":[{"type":"text","text":"x"}]}]})"),
         422, unfit + "messages[1].content: expected a string, found an array"},
        {"stream as text", body(R"({"model":"m","messages":[],"stream":"yes"})"), 422,
         unfit + "stream: expected a boolean, found a string"},
        {"temperature as text", body(R"({"model":"m","messages":[],"temperature":"hot"})"), 422,
         unfit + "temperature: expected a number, found a string"},
        {"max_tokens negative", body(R"({"model":"m","messages":[],"max_tokens":-1})"), 422, unfit + "max_tokens: "},
        {"max_tokens fractional", body(R"({"model":"m","messages":[],"max_tokens":2.5})"), 422, unfit + "max_tokens: "},
        {"max_tokens too large", body(R"({"model":"m","messages":[],"max_tokens":4294967296})"), 422,
         unfit + "max_tokens: "},
        {"a key twice", body(R"({"model":"m","model":"n","messages":[]})"), 422, unfit},
        {"another method", request_bytes("", "", "GET"), 405, ""},
        {"no token",
         fmt::format("POST /v1/chat/completions HTTP/1.1\r\nHost: h\r\nConnection: close\r\n{}Content-Length: 2\r\n\r\n{{}}",
                     json),
         401, std::string(bus::refused_token)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Wire wire = exchange(c.bytes);
        EXPECT_EQ(wire.status(), c.status);
        EXPECT_THAT(wire.body(), StartsWith(c.answer_start));
        if (c.status == 405) {
            EXPECT_EQ(wire.header("allow"), "POST");
        }
    }
    EXPECT_TRUE(stand_in_.requests().empty());
}

// A model server whose whole answer never ends: each caller gets the 502 once
// the cap is passed, the model server's connection is closed, and the
// process never holds much more than the caps of the answers at once.
TEST_F(ChatRoute, AWholeAnswerThatNeverEndsIsCutAtTheCap) {
    constexpr std::size_t callers = 4;
    const std::size_t hung_up = stand_in_.hung_up();
    for (std::size_t i = 0; i < callers; ++i) stand_in_.script({.endless_document = true});
    ASSERT_TRUE(velk_testing::reset_peak_memory());
    const std::uint64_t before = velk_testing::peak_memory_kib();
    std::vector<std::unique_ptr<Caller>> waiting;
    for (std::size_t i = 0; i < callers; ++i)
        waiting.push_back(std::make_unique<Caller>(port(), request_bytes(chat("deepseek-r1:8b", false))));
    for (auto& caller : waiting) {
        const Wire wire = caller->to_the_end();
        EXPECT_EQ(wire.status(), 502);
        EXPECT_THAT(wire.body(), StartsWith("LLM unavailable: "));
        EXPECT_THAT(wire.body(), HasSubstr("over the 4 MiB cap"));
    }
    EXPECT_TRUE(velk_testing::eventually([&] { return stand_in_.hung_up() == hung_up + callers; }))
        << "the model server still writes to a call that was cut";
    const std::uint64_t grown_kib = velk_testing::peak_memory_kib() - before;
    EXPECT_LT(grown_kib, callers * 2 * llm::max_whole_answer_bytes / 1024 + 32 * 1024)
        << grown_kib << " KiB more at the peak";
}

// Two answers streamed at once keep apart: one id each, on every event.
TEST_F(ChatRoute, AnswersAtTheSameTimeCarryTheirOwnIds) {
    stand_in_.script({.piece_delay = std::chrono::milliseconds(10)});
    stand_in_.script({.piece_delay = std::chrono::milliseconds(10)});
    Caller first(port(), request_bytes(chat("deepseek-r1:8b", true)));
    Caller second(port(), request_bytes(chat("deepseek-r1:8b", true)));
    std::vector<std::string> ids;
    for (Caller* caller : {&first, &second}) {
        const Wire wire = caller->to_the_end();
        const std::string id = id_in(wire.body());
        ids.push_back(id);
        for (const auto& chunk : wire.chunks) {
            if (chunk != Events::done()) {
                EXPECT_EQ(id_in(chunk), id) << chunk;
            }
        }
    }
    EXPECT_NE(ids[0], ids[1]);
}

TEST(MessagesToPrompt, PrefixesEachRoleExactlyAndJoinsWithBlankLines) {
    struct Case {
        std::vector<llm::ChatMessage> messages;
        std::string prompt;
    };
    const Case cases[] = {
        {{}, ""},
        {{{"system", "Be brief."}, {"user", "Hi?"}}, "[System]: Be brief.\n\n[User]: Hi?"},
        {{{"assistant", "line one\nline two"}}, "[Assistant]: line one\nline two"},
        {{{"Assistant", "a"}, {"developer", "b"}, {"tool", "c"}, {"", "d"}, {"System", "e"}},
         "[User]: a\n\n[User]: b\n\n[User]: c\n\n[User]: d\n\n[User]: e"},
        {{{"user", ""}}, "[User]: "},
    };
    for (const Case& c : cases) EXPECT_EQ(llm::messages_to_prompt(c.messages), c.prompt);
}

}  // namespace
