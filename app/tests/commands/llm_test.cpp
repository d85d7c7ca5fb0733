#include "velk_terminal/commands/llm.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "command_harness.hpp"
#include "velk_testing/model_server.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace llm = velk_terminal::commands::llm;
namespace ollama = velk_terminal::ollama;
using ::testing::StartsWith;
using velk_testing::ModelServer;
using velk_testing::ModelTurn;

// What a query left behind: its events, its standard output and error.
class Seen {
public:
    llm::Services services(const std::string& url) {
        return {.server = velk_testing::ok(ollama::server_address(url)),
                .emit = [this](std::string_view event, const nlohmann::ordered_json& payload) {
                    const std::lock_guard lock(mutex_);
                    EXPECT_EQ(event, "chat_response");
                    EXPECT_TRUE(payload.is_string()) << payload.dump();
                    events_.push_back(payload.is_string() ? payload.get<std::string>() : payload.dump());
                },
                .out = [this](std::string_view text) { add(out_, text); },
                .err = [this](std::string_view text) { add(err_, text); }};
    }
    std::vector<std::string> events() const {
        const std::lock_guard lock(mutex_);
        return events_;
    }
    std::string out() const {
        const std::lock_guard lock(mutex_);
        return out_;
    }
    std::string err() const {
        const std::lock_guard lock(mutex_);
        return err_;
    }

private:
    void add(std::string& to, std::string_view text) {
        const std::lock_guard lock(mutex_);
        to += text;
    }

    mutable std::mutex mutex_;
    std::vector<std::string> events_;
    std::string out_;
    std::string err_;
};

const std::string not_reachable(llm::not_reachable);
const std::string end(llm::end_marker);

TEST(ChatQuery, EachPieceIsAnEventAndOnlyAClosingPieceSendsTheEnd) {
    struct Case {
        const char* name;
        ModelTurn turn;
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {"a whole answer", {.pieces = std::vector<std::string>{"Hello", ", ", "world"}}, {"Hello", ", ", "world", end}},
        {"the closing piece's own text is not sent",
         {.pieces = std::vector<std::string>{"a", "b"}, .done_text = "tail"},
         {"a", "b", end}},
        {"an empty piece is still an event", {.pieces = std::vector<std::string>{"a", "", "b"}}, {"a", "", "b", end}},
        {"no closing piece, no end", {.pieces = std::vector<std::string>{"a", "b"}, .send_done = false}, {"a", "b"}},
        {"a stream cut midway ends after what came",
         {.pieces = std::vector<std::string>{"a", "b", "c"}, .cut_after = 2},
         {"a", "b"}},
        {"an unreadable line ends it there",
         {.pieces = std::vector<std::string>{"a", "b"}, .raw_lines = {{1, "not json"}}},
         {"a"}},
        {"lines split across writes", {.pieces = std::vector<std::string>{"x", "y"}, .framing = ModelTurn::Framing::split_lines},
         {"x", "y", end}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelServer stand_in;
        stand_in.script(c.turn);
        Seen seen;
        llm::answer_query(seen.services(stand_in.url()), "Say hello");
        EXPECT_EQ(seen.events(), c.events);
        std::string printed;
        for (const auto& event : c.events) printed += event == end ? "" : event;
        EXPECT_EQ(seen.out(), printed);
        EXPECT_EQ(seen.err(), "");
        ASSERT_EQ(stand_in.requests().size(), 1u);
        EXPECT_EQ(stand_in.requests()[0].json, (nlohmann::json{{"model", "deepseek-r1:8b"}, {"prompt", "Say hello"}}));
    }
}

// Whatever keeps the stream from starting, the person sees the same two
// events; only standard error tells the kind.
TEST(ChatQuery, AStreamThatCannotStartSendsTheSameTwoEvents) {
    struct Case {
        const char* name;
        std::optional<ModelTurn> turn;
        std::vector<std::string> models;
        std::string err_start;
    };
    const std::vector<std::string> installed = {"deepseek-r1:8b"};
    const Case cases[] = {
        {"the model is not installed", std::nullopt, {"llama3.2:latest"},
         "[llm] failed to connect to LLM backend: the requested model does not exist on the model service\n"},
        {"a server error", ModelTurn{.kind = ModelTurn::Kind::server_error}, installed,
         "[llm] failed to connect to LLM backend: the model service answered HTTP 500 Internal Server Error\n"},
        {"the connection dropped", ModelTurn{.kind = ModelTurn::Kind::hang_up}, installed,
         "[llm] failed to connect to LLM backend: cannot reach the model service: http://127.0.0.1:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelServer stand_in(c.models);
        if (c.turn) stand_in.script(*c.turn);
        Seen seen;
        llm::answer_query(seen.services(stand_in.url()), "hi");
        EXPECT_EQ(seen.events(), (std::vector<std::string>{not_reachable, end}));
        EXPECT_THAT(seen.err(), StartsWith(c.err_start));
        EXPECT_TRUE(seen.err().ends_with("\n"));
        EXPECT_EQ(seen.out(), "");
    }

    std::string gone_url;
    {
        const ModelServer gone;
        gone_url = gone.url();
    }
    Seen seen;
    llm::answer_query(seen.services(gone_url), "hi");
    EXPECT_EQ(seen.events(), (std::vector<std::string>{not_reachable, end}));
    EXPECT_THAT(seen.err(), StartsWith("[llm] failed to connect to LLM backend: cannot reach the model service: "));
}

TEST(ChatQuery, AQueryThatCannotBeFormedIsNeverSent) {
    ModelServer stand_in;
    Seen seen;
    llm::answer_query(seen.services(stand_in.url()), "bad \xc3 byte");
    EXPECT_EQ(seen.events(), (std::vector<std::string>{std::string(llm::not_prepared), end}));
    EXPECT_THAT(seen.err(), StartsWith("[llm] failed to build generation request: invalid UTF-8 byte"));
    EXPECT_TRUE(stand_in.requests().empty());
}

// Through the router: "" at once, the events after, from a thread of the
// module's own; dropping the router stops a stream still running.
TEST(ChatQuery, AnswersAtOnceAndStreamsOnItsOwnThreads) {
    ModelServer stand_in;
    Seen seen;
    {
        velk_testing::CommandHarness harness;
        ASSERT_TRUE(llm::register_llm_commands(harness.router, seen.services(stand_in.url())).has_value());
        EXPECT_EQ(harness.value("chat_query", {{"query", ""}}), "");
        std::vector<std::string> expected = ModelServer::pieces_of(ModelServer::answer_to(""));
        expected.push_back(end);
        EXPECT_TRUE(velk_testing::eventually([&] { return seen.events() == expected; }));
        EXPECT_EQ(stand_in.requests().at(0).json.value("prompt", "?"), "") << "an empty query is sent as it is";

        stand_in.script({.hold_before_head = true});
        EXPECT_EQ(harness.value("chat_query", {{"query", "and now?"}}), "");
        EXPECT_TRUE(velk_testing::eventually([&] { return stand_in.holding() == 1; })) << "the stream did not start";
        EXPECT_THAT(harness.error("chat_query", nlohmann::json::object()), ::testing::HasSubstr("query"));
    }
    EXPECT_TRUE(velk_testing::eventually([&] { return stand_in.hung_up() == 1; }))
        << "the held stream outlived its router";
}

}  // namespace
