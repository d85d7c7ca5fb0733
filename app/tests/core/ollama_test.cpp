#include "velk_terminal/core/ollama.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "velk_testing/model_server.hpp"
#include "velk_testing/support.hpp"
#include "velk_testing/refusing_port.hpp"

namespace {

namespace ollama = velk_terminal::ollama;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using velk_testing::ModelServer;
using velk_testing::ModelTurn;

ollama::Server server_at(const std::string& url) { return velk_testing::ok(ollama::server_address(url)); }

std::string piece_line(std::string_view text, bool done = false) {
    return nlohmann::json{{"model", "m"}, {"created_at", "t"}, {"response", text}, {"done", done}}.dump();
}

// An item as a short text, so whole streams compare at a glance.
std::string shown(const ollama::Item& item) {
    if (item) return item->done ? "done:" + item->response : "piece:" + item->response;
    return fmt::format("error:{}", ollama::diagnostic(item.error()));
}

TEST(OllamaAddress, OnlyPlainHttpToThisMachineWithAnOptionalPort) {
    struct Case {
        std::optional<std::string> value;
        std::string base_url;  // empty: refused
        std::string why = {};
    };
    const Case cases[] = {
        {std::nullopt, "http://127.0.0.1:11434"},
        {"", "http://127.0.0.1:11434"},
        {"http://127.0.0.1:11500", "http://127.0.0.1:11500"},
        {"http://127.0.0.5:8080/", "http://127.0.0.5:8080"},
        {"http://LOCALHOST:9", "http://localhost:9"},
        {"http://localhost", "http://localhost"},
        {"http://[::1]:11434", "http://[::1]:11434"},
        {"http://192.168.1.20:11434", "", "must name this machine"},
        {"http://gpu-box.local:11434", "", "must name this machine"},
        {"http://localhost.example.com:11434", "", "must name this machine"},
        {"https://127.0.0.1:11434", "", "must begin with http://"},
        {"ftp://127.0.0.1/", "", "must begin with http://"},
        {"http://me:secret@127.0.0.1:11434", "", "must not carry a user name or password"},
        {"http://127.0.0.1:11434/api", "", "must not have a path"},
        {"http://127.0.0.1:11434/?x=1", "", "must not have a query or fragment"},
        {"http://127.0.0.1:11434/?", "", "must not have a query or fragment"},
        {"http://127.0.0.1:11434#top", "", "must not have a query or fragment"},
        {"127.0.0.1:11434", "", "is not an address"},
        {"http://127.0.0.1:99999", "", "is not an address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        const auto server = ollama::server_address(c.value);
        if (!c.base_url.empty()) {
            ASSERT_TRUE(server.has_value()) << ollama::describe_ollama_error(server.error());
            EXPECT_EQ(server->base_url(), c.base_url);
            continue;
        }
        ASSERT_FALSE(server.has_value());
        EXPECT_EQ(server.error().kind, ollama::ErrorKind::invalid_address);
        const std::string sentence = ollama::describe_ollama_error(server.error());
        EXPECT_THAT(sentence, StartsWith("the model service address is invalid: VELK_LOCAL_MODEL_SERVER "));
        EXPECT_THAT(sentence, HasSubstr(c.why));
        EXPECT_THAT(sentence, ::testing::Not(HasSubstr("secret")));
    }
    // The process reads the variable once; whatever it holds, the answer is the same rule's.
    const char* set = std::getenv("VELK_LOCAL_MODEL_SERVER");
    EXPECT_EQ(ollama::server_from_environment(),
              ollama::server_address(set ? std::optional<std::string_view>(set) : std::nullopt));
}

// Other parts of the application show these sentences; their starts are fixed.
TEST(OllamaErrors, EachKindReadsAsItsSentence) {
    using Kind = ollama::ErrorKind;
    struct Case {
        ollama::Error error;
        std::string sentence;
    };
    const Case cases[] = {
        {{Kind::transport, "http://127.0.0.1:1: Couldn't connect to server"},
         "cannot reach the model service: http://127.0.0.1:1: Couldn't connect to server"},
        {{Kind::empty_response}, "the model service returned an empty response"},
        {{.kind = Kind::http_status, .status = 404, .reason = "Not Found"}, "the model service answered HTTP 404 Not Found"},
        {{.kind = Kind::http_status, .status = 599}, "the model service answered HTTP 599"},
        {{Kind::malformed_stream_event, "missing field `done`"}, "the model service sent a malformed streaming event"},
        {{Kind::no_stream_callback}, "streaming was requested without a callback"},
        {{Kind::model_not_found, "model \"x\" not found"}, "the requested model does not exist on the model service"},
        {{Kind::streaming_disabled}, "the model service has streaming disabled"},
        {{Kind::invalid_address, "VELK_LOCAL_MODEL_SERVER must not have a path"},
         "the model service address is invalid: VELK_LOCAL_MODEL_SERVER must not have a path"},
        {{Kind::unreadable_reply, "syntax error at line 1"},
         "the model service sent an unreadable reply: syntax error at line 1"},
    };
    for (const Case& c : cases) EXPECT_EQ(ollama::describe_ollama_error(c.error), c.sentence);
}

TEST(OllamaRequest, CarriesOnlyTheModelThePromptAndTheDeliveryAsked) {
    EXPECT_EQ(ollama::generation_request("deepseek-r1:8b", "Why?\n", ollama::Delivery::streamed),
              R"({"model":"deepseek-r1:8b","prompt":"Why?\n"})");
    EXPECT_EQ(ollama::generation_request("m", "", ollama::Delivery::whole), R"({"model":"m","prompt":"","stream":false})");
    const auto refused = ollama::generation_request("m", "bad \xff byte", ollama::Delivery::streamed);
    ASSERT_FALSE(refused.has_value());
    EXPECT_THAT(refused.error(), HasSubstr("UTF-8"));
}

// However the body is cut into chunks, each line arrives once, whole.
TEST(OllamaLineReader, EachLineIsOneItemWhateverTheChunking) {
    const std::string a = piece_line("Hel");
    const std::string b = piece_line("lo");
    const std::string end = piece_line("", true);
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::vector<std::string> items;
        std::size_t stop_after = 99;  // the handler stops after this many items
    };
    const Case cases[] = {
        {"a line per chunk", {a + "\n", b + "\n", end + "\n"}, {"piece:Hel", "piece:lo", "done:"}},
        {"a line split three ways", {a.substr(0, 5), a.substr(5, 9), a.substr(14) + "\n" + b + "\n"},
         {"piece:Hel", "piece:lo"}},
        {"several lines in one chunk", {a + "\n" + b + "\n" + end + "\n"}, {"piece:Hel", "piece:lo", "done:"}},
        {"a last line without its line feed", {a + "\n", end}, {"piece:Hel", "done:"}},
        {"CRLF and blank lines", {a + "\r\n\r\n", "\n  \n" + b + "\r\n"}, {"piece:Hel", "piece:lo"}},
        {"an unreadable line between pieces", {a + "\n{\"model\":\n" + b + "\n"},
         {"piece:Hel", "error:malformed_stream_event: " + base::parse_json("{\"model\":").error().message, "piece:lo"}},
        {"a line without created_at",
         {R"({"model":"m","response":"x","done":false})" "\n"},
         {"error:malformed_stream_event: missing field `created_at`"}},
        {"done of another type", {R"({"model":"m","created_at":"t","response":"x","done":"yes"})" "\n"},
         {"error:malformed_stream_event: `done` is not a boolean"}},
        {"the server's model error", {R"({"error":"model \"x\" not found, try pulling it first"})" "\n"},
         {"error:model_not_found: model \"x\" not found, try pulling it first"}},
        {"the server's other errors", {R"({"error":"out of memory"})" "\n"},
         {"error:malformed_stream_event: the server reported: out of memory"}},
        {"a stop ends the reading", {a + "\n" + b + "\n", end + "\n"}, {"piece:Hel"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> items;
        ollama::LineReader reader([&](ollama::Item item) {
            items.push_back(shown(item));
            return items.size() >= c.stop_after ? ollama::Next::stop : ollama::Next::go_on;
        });
        for (const auto& chunk : c.chunks) (void)reader.feed(chunk);
        (void)reader.finish();
        EXPECT_EQ(items, c.items);
    }
}

class OllamaClient : public ::testing::Test {
protected:
    // Streams `prompt` and keeps every item, shown.
    struct Streamed {
        std::expected<ollama::Ended, ollama::Error> ended;
        std::vector<std::string> items{};
        int starts = 0;
    };
    Streamed stream(std::string_view model, std::string_view prompt, std::stop_token stop = {},
                    std::function<ollama::Next(const ollama::Item&)> after = {}) {
        Streamed out{.ended = ollama::Ended::finished};
        const ollama::StreamHandlers handlers{
            .on_start = [&] { ++out.starts; },
            .on_item = [&](ollama::Item item) {
                EXPECT_EQ(out.starts, 1) << "an item before the start";
                out.items.push_back(shown(item));
                return after ? after(item) : ollama::Next::go_on;
            }};
        out.ended = client().generate_stream(
            velk_testing::ok(ollama::generation_request(model, prompt, ollama::Delivery::streamed)), handlers,
            std::move(stop));
        return out;
    }

    ollama::Client client() const { return ollama::Client(server_at(stand_in_.url())); }

    static std::vector<std::string> shown_pieces(const std::vector<std::string>& texts, bool with_done = true) {
        std::vector<std::string> shown_items;
        for (const auto& text : texts) shown_items.push_back("piece:" + text);
        if (with_done) shown_items.push_back("done:");
        return shown_items;
    }

    ModelServer stand_in_;
};

const std::string facts_prompt =
    "You are Velk.\n\nFacts:\n[1] budget.xlsx (Documents)\nQ3 totals\n\n[2] notes.txt\nmore\n\nQuestion: budget?\nAnswer:";

TEST_F(OllamaClient, ListsEveryModelInTheServersOrderOrSaysWhyNot) {
    stand_in_.set_models({"nomic-embed-text:latest", "deepseek-r1:8b", "qwen3:4b"});
    EXPECT_EQ(client().list_models(),
              (std::vector<std::string>{"nomic-embed-text:latest", "deepseek-r1:8b", "qwen3:4b"}));

    struct Case {
        const char* name;
        ModelTurn turn;
        ollama::ErrorKind kind;
        std::string sentence_start;
    };
    const Case cases[] = {
        {"not JSON", {.body = "<html>"}, ollama::ErrorKind::unreadable_reply,
         "the model service sent an unreadable reply: invalid JSON: "},
        {"no model list", {.body = R"({"tags":[]})"}, ollama::ErrorKind::unreadable_reply,
         "the model service sent an unreadable reply: missing field `models`"},
        {"a model without a name", {.body = R"({"models":[{"model":"x"}]})"}, ollama::ErrorKind::unreadable_reply,
         "the model service sent an unreadable reply: a model without a `name`"},
        {"empty", {.body = ""}, ollama::ErrorKind::empty_response, "the model service returned an empty response"},
        {"a server error", {.kind = ModelTurn::Kind::server_error}, ollama::ErrorKind::http_status,
         "the model service answered HTTP 500 Internal Server Error"},
        {"hung up", {.kind = ModelTurn::Kind::hang_up}, ollama::ErrorKind::transport,
         "cannot reach the model service: http://127.0.0.1:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stand_in_.script(c.turn);
        const auto listed = client().list_models();
        ASSERT_FALSE(listed.has_value());
        EXPECT_EQ(listed.error().kind, c.kind);
        EXPECT_THAT(ollama::describe_ollama_error(listed.error()), StartsWith(c.sentence_start));
    }
    const velk_testing::RefusingPort nobody;
    const auto unreachable = ollama::Client(server_at(nobody.url())).list_models();
    ASSERT_FALSE(unreachable.has_value());
    EXPECT_THAT(ollama::describe_ollama_error(unreachable.error()), StartsWith("cannot reach the model service: "));
}

TEST_F(OllamaClient, StreamsThePiecesAsTheServerFramesThem) {
    const auto answer = ModelServer::pieces_of(ModelServer::answer_to(facts_prompt));
    ASSERT_EQ(ModelServer::answer_to(facts_prompt), "From fact [1]: budget.xlsx (Documents). See also [2].");
    struct Case {
        const char* name;
        ModelTurn turn;
        std::vector<std::string> items;
    };
    auto with_bad_line = shown_pieces(answer);
    with_bad_line.insert(with_bad_line.begin() + 1,
                         "error:malformed_stream_event: the server reported: the runner is busy");
    const Case cases[] = {
        {"a line per write", {}, shown_pieces(answer)},
        {"lines split across writes", {.framing = ModelTurn::Framing::split_lines}, shown_pieces(answer)},
        {"every line in one write", {.framing = ModelTurn::Framing::all_at_once}, shown_pieces(answer)},
        {"the last line unterminated", {.last_line_unterminated = true}, shown_pieces(answer)},
        {"a line that is no piece", {.raw_lines = {{1, R"({"error":"the runner is busy"})"}}}, with_bad_line},
        {"pieces of any text, empty ones too", {.pieces = std::vector<std::string>{"", "两", "\n"}, .done_text = "end"},
         {"piece:", "piece:两", "piece:\n", "done:end"}},
        {"no closing piece", {.pieces = std::vector<std::string>{"a", "b"}, .send_done = false}, {"piece:a", "piece:b"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stand_in_.script(c.turn);
        const Streamed streamed = stream("deepseek-r1:8b", facts_prompt);
        EXPECT_EQ(streamed.ended, ollama::Ended::finished);
        EXPECT_EQ(streamed.starts, 1);
        EXPECT_EQ(streamed.items, c.items);
    }
    // The request is the one formed, and nothing else: the server's defaults hold.
    const auto requests = stand_in_.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().method, "POST");
    EXPECT_EQ(requests.back().target, "/api/generate");
    EXPECT_EQ(requests.back().json, (nlohmann::json{{"model", "deepseek-r1:8b"}, {"prompt", facts_prompt}}));
}

// Failures before any piece are the call's error; no handler hears of them.
TEST_F(OllamaClient, AStreamThatCannotBeginIsTheCallsError) {
    struct Case {
        const char* name;
        std::optional<ModelTurn> turn;
        std::string model;
        ollama::ErrorKind kind;
        std::string sentence_start;
    };
    const Case cases[] = {
        {"an unknown model", std::nullopt, "missing:7b", ollama::ErrorKind::model_not_found,
         "the requested model does not exist on the model service"},
        {"a server error", ModelTurn{.kind = ModelTurn::Kind::server_error}, "deepseek-r1:8b",
         ollama::ErrorKind::http_status, "the model service answered HTTP 500 Internal Server Error"},
        {"hung up", ModelTurn{.kind = ModelTurn::Kind::hang_up}, "deepseek-r1:8b", ollama::ErrorKind::transport,
         "cannot reach the model service: http://127.0.0.1:"},
        {"streaming switched off", ModelTurn{.one_document = true}, "deepseek-r1:8b",
         ollama::ErrorKind::streaming_disabled, "the model service has streaming disabled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.turn) stand_in_.script(*c.turn);
        const Streamed streamed = stream(c.model, "hi");
        ASSERT_FALSE(streamed.ended.has_value());
        EXPECT_EQ(streamed.ended.error().kind, c.kind);
        EXPECT_THAT(ollama::describe_ollama_error(streamed.ended.error()), StartsWith(c.sentence_start));
        EXPECT_EQ(streamed.starts, 0);
        EXPECT_TRUE(streamed.items.empty());
    }
    const std::size_t asked = stand_in_.requests().size();
    const auto no_receiver = client().generate_stream(R"({"model":"m","prompt":""})", {});
    EXPECT_EQ(no_receiver.error().kind, ollama::ErrorKind::no_stream_callback);
    EXPECT_EQ(stand_in_.requests().size(), asked) << "nothing is sent without a receiver";

    const velk_testing::RefusingPort nobody;
    const auto unreachable = ollama::Client(server_at(nobody.url()))
                                 .generate_stream(R"({"model":"m","prompt":""})",
                                                  {.on_item = [](ollama::Item) { return ollama::Next::go_on; }});
    EXPECT_EQ(unreachable.error().kind, ollama::ErrorKind::transport);
}

TEST_F(OllamaClient, ACutStreamEndsWithTheBreakAsItsLastItem) {
    stand_in_.script({.pieces = std::vector<std::string>{"one ", "two ", "three"}, .cut_after = 2});
    const Streamed streamed = stream("deepseek-r1:8b", "count");
    EXPECT_EQ(streamed.ended, ollama::Ended::finished);
    ASSERT_EQ(streamed.items.size(), 3u);
    EXPECT_EQ(std::vector(streamed.items.begin(), streamed.items.begin() + 2),
              (std::vector<std::string>{"piece:one ", "piece:two "}));
    EXPECT_THAT(streamed.items.back(), StartsWith("error:transport: http://127.0.0.1:"));
}

// A silent server holds a stream; a stop ends it there and the server sees
// the connection go, whether it was silent before its head or midway.
TEST_F(OllamaClient, AStopEndsASilentStreamAndItsConnection) {
    struct Case {
        const char* name;
        ModelTurn turn;
        std::vector<std::string> items;
        int starts;
    };
    const Case cases[] = {
        {"silent before the head", {.hold_before_head = true}, {}, 0},
        {"silent after a piece", {.pieces = std::vector<std::string>{"a", "b"}, .hold_after = 1}, {"piece:a"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t hung_up = stand_in_.hung_up();
        stand_in_.script(c.turn);
        std::stop_source stop;
        std::jthread stopper([&] {
            EXPECT_TRUE(velk_testing::eventually([&] { return stand_in_.holding() == 1; }));
            stop.request_stop();
        });
        Streamed streamed;
        streamed.ended = ollama::Ended::finished;
        const ollama::StreamHandlers handlers{.on_start = [&] { ++streamed.starts; },
                                              .on_item = [&](ollama::Item item) {
                                                  streamed.items.push_back(shown(item));
                                                  return ollama::Next::go_on;
                                              }};
        streamed.ended = client().generate_stream(R"({"model":"deepseek-r1:8b","prompt":"wait"})", handlers,
                                                  stop.get_token());
        EXPECT_EQ(streamed.ended, ollama::Ended::stopped);
        EXPECT_EQ(streamed.items, c.items);
        EXPECT_EQ(streamed.starts, c.starts);
        EXPECT_TRUE(velk_testing::eventually([&] { return stand_in_.hung_up() == hung_up + 1; }));
    }
}

TEST_F(OllamaClient, AReaderThatStopsEndsTheStreamThere) {
    stand_in_.script({.pieces = std::vector<std::string>{"a", "b", "c"}, .piece_delay = std::chrono::milliseconds(20)});
    const Streamed streamed =
        stream("deepseek-r1:8b", "x", {}, [](const ollama::Item& item) {
            return item && item->response == "b" ? ollama::Next::stop : ollama::Next::go_on;
        });
    EXPECT_EQ(streamed.ended, ollama::Ended::stopped);
    EXPECT_EQ(streamed.items, (std::vector<std::string>{"piece:a", "piece:b"}));
    EXPECT_TRUE(velk_testing::eventually([&] { return stand_in_.hung_up() == 1; }));
}

TEST_F(OllamaClient, AWholeAnswerIsItsTextOrWhyNot) {
    const auto request = velk_testing::ok(ollama::generation_request("deepseek-r1:8b", facts_prompt, ollama::Delivery::whole));
    EXPECT_EQ(client().generate(request), ModelServer::answer_to(facts_prompt));
    EXPECT_EQ(stand_in_.requests().back().json.value("stream", true), false);

    struct Case {
        const char* name;
        ModelTurn turn;
        ollama::ErrorKind kind;
        std::string sentence_start;
    };
    const Case cases[] = {
        {"an unknown model", {.kind = ModelTurn::Kind::unknown_model}, ollama::ErrorKind::model_not_found,
         "the requested model does not exist on the model service"},
        {"not JSON", {.body = "oops"}, ollama::ErrorKind::unreadable_reply,
         "the model service sent an unreadable reply: invalid JSON: "},
        {"not a piece", {.body = R"({"model":"m","response":"x"})"}, ollama::ErrorKind::unreadable_reply,
         "the model service sent an unreadable reply: missing field `created_at`"},
        {"empty", {.body = ""}, ollama::ErrorKind::empty_response, "the model service returned an empty response"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stand_in_.script(c.turn);
        const auto answered = client().generate(request);
        ASSERT_FALSE(answered.has_value());
        EXPECT_EQ(answered.error().kind, c.kind);
        EXPECT_THAT(ollama::describe_ollama_error(answered.error()), StartsWith(c.sentence_start));
    }
}

}  // namespace
