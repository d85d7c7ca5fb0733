// The stand-in model server's OpenAI-style routes, through the application's
// own HTTP client: the client tests of the added model server lean on these
// answers being what a real server sends.
#include "velk_testing/model_server.hpp"

#include <algorithm>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/http.hpp"
#include "velk_testing/https_server.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace http = base::http;
using ::testing::HasSubstr;
using velk_testing::eventually;
using velk_testing::ModelServer;
using velk_testing::ModelTurn;
using velk_testing::ok;

// body and reads are filled while bytes arrive, so they keep what came in before a failure even
// when response holds an error. The cut-off stream case depends on that.
struct Fetched {
    base::Result<http::Response> response;
    std::string body;
    std::vector<std::string> reads;  // the body as the client's reads cut it
};

Fetched fetch(const http::Request& request) {
    Fetched out;
    // The callback accepts every read, so the transfer is never stopped from this side. A test
    // that has to stop it midway calls http::fetch with a callback of its own.
    out.response = http::fetch(request, [&](std::string_view bytes) -> base::Result<void> {
        out.body += bytes;
        out.reads.emplace_back(bytes);
        return {};
    });
    return out;
}

// Both the request and the expected answers are built from this one constant, so a change to the
// text moves both sides together.
const std::string facts_prompt =
    "You are Velk.\n\nFacts:\n[1] budget.xlsx (Documents)\nQ3 totals\n\n[2] notes.txt\nmore\n\nQuestion: budget?\nAnswer:";

// A chat request whose last user message is the facts prompt, after others
// that must not be answered.
http::Request chat(const std::string& url, const nlohmann::json& stream,
                   std::vector<std::pair<std::string, std::string>> headers = {}) {
    // nlohmann turns a braced list of string-keyed pairs into an object and other lists into an
    // array, so messages becomes an array of four objects. The system message comes last on
    // purpose: a server that answered simply the final message, or the first user message, would
    // give a different text.
    nlohmann::json body{{"model", "deepseek-r1:8b"},
                        {"messages",
                         {{{"role", "user"}, {"content", "an older question"}},
                          {{"role", "assistant"}, {"content", "an older answer"}},
                          {{"role", "user"}, {"content", facts_prompt}},
                          {{"role", "system"}, {"content", "a late instruction"}}}}};
    // A null stream leaves the key out altogether instead of sending "stream": null, which is how
    // a caller asks for the server's default.
    if (!stream.is_null()) body["stream"] = stream;
    headers.emplace_back("Content-Type", "application/json");
    return {.method = http::Method::post,
            .url = url + "/v1/chat/completions",
            .headers = std::move(headers),
            .body = body.dump()};
}

// An event stream as short texts: "piece:TEXT" and "stop:TEXT" for chunks,
// "[DONE]", "raw:DATA" for data that is neither, and "partial:BYTES" for what
// follows the last blank line.
std::vector<std::string> events_of(std::string_view body) {
    // For example, a body of one content chunk "a", a blank line and then "data: [DONE]" without
    // its blank line gives "piece:a" and "partial:data: [DONE]".
    std::vector<std::string> events;
    for (std::size_t end = body.find("\n\n"); end != std::string_view::npos; end = body.find("\n\n")) {
        const std::string_view event = body.substr(0, end);
        body.remove_prefix(end + 2);
        const std::string_view data = event.starts_with("data: ") ? event.substr(6) : event;
        // With exceptions switched off, text that is not JSON yields a discarded value, for which
        // is_object() is false. So "[DONE]", comments and broken data can all be parsed here
        // without a throw and are sorted out below.
        const auto chunk = nlohmann::json::parse(data, nullptr, false);
        if (data == "[DONE]") {
            events.emplace_back(data);
        } else if (chunk.is_object() && chunk.contains("choices")) {
            // The chunk is const, so operator[] cannot add a missing key: a chunk with "choices"
            // must have at least one choice, and that choice must carry delta and finish_reason.
            const auto& choice = chunk["choices"][0];
            // A delta without content counts as empty text, so a closing chunk that carries none
            // reads as "stop:".
            const std::string text = choice["delta"].value("content", "");
            events.push_back((choice["finish_reason"].is_null() ? "piece:" : "stop:") + text);
        } else {
            events.push_back("raw:" + std::string(data));
        }
    }
    // Whatever is left has no blank line after it. A client that waits for complete events would
    // not have seen it as one, so it is reported apart.
    if (!body.empty()) events.push_back("partial:" + std::string(body));
    return events;
}

// Builds the list events_of gives for a complete stream: pieces "a " and "b" with closing "!"
// become "piece:a ", "piece:b", "stop:!" and "[DONE]".
std::vector<std::string> answered(const std::vector<std::string>& pieces, const std::string& closing = "") {
    std::vector<std::string> events;
    for (const auto& piece : pieces) events.push_back("piece:" + piece);
    events.push_back("stop:" + closing);
    events.emplace_back("[DONE]");
    return events;
}

// GoogleTest makes a new fixture for each test, so scripts, keys and recorded requests do not leak
// between tests. The cases looped over inside one test do share the server.
class ModelServerV1 : public ::testing::Test {
protected:
    ModelServer stand_in_;
};

TEST_F(ModelServerV1, ListsItsModelsOrTheBodyAsGiven) {
    stand_in_.set_models({"qwen3:4b", "deepseek-r1:8b"});
    const Fetched listed = fetch({.url = stand_in_.url() + "/v1/models"});
    EXPECT_EQ(ok(listed.response).status, 200);
    const auto list = nlohmann::json::parse(listed.body);
    EXPECT_EQ(list["object"], "list");
    ASSERT_EQ(list["data"].size(), 2U);
    // The whole object is compared, so an extra or missing field fails too; the order of the keys
    // does not matter to nlohmann::json equality.
    EXPECT_EQ(list["data"][1], (nlohmann::json{{"id", "deepseek-r1:8b"},
                                               {"object", "model"},
                                               {"created", ModelServer::created},
                                               {"owned_by", "standin"}}));
    EXPECT_EQ(list["data"][0]["id"], "qwen3:4b");

    // A scripted body replaces the model list and must come back byte for byte, even as a bare
    // array without the usual "data" wrapper.
    stand_in_.script({.body = R"([{"id":"qwen3:4b"}])"});
    EXPECT_EQ(fetch({.url = stand_in_.url() + "/v1/models"}).body, R"([{"id":"qwen3:4b"}])");
}

TEST_F(ModelServerV1, AnswersTheLastUserMessageInOneDocumentUnlessAStreamIsAsked) {
    struct Case {
        const char* name;
        nlohmann::json stream;
        ModelTurn turn;
    };
    const Case cases[] = {
        {"stream false", false, {}},
        {"no stream key: OpenAI's default", nullptr, {}},
        {"streaming switched off", true, {.one_document = true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stand_in_.script(c.turn);
        const Fetched fetched = fetch(chat(stand_in_.url(), c.stream));
        EXPECT_EQ(ok(fetched.response).status, 200);
        // The matcher fails when the header is absent, and the substring match leaves room for
        // parameters after the media type.
        EXPECT_THAT(ok(fetched.response).header("content-type"), ::testing::Optional(HasSubstr("application/json")));
        const auto completion = nlohmann::json::parse(fetched.body);
        EXPECT_EQ(completion["object"], "chat.completion");
        EXPECT_EQ(completion["model"], "deepseek-r1:8b");
        EXPECT_EQ(completion["choices"][0]["message"],
                  (nlohmann::json{{"role", "assistant"}, {"content", ModelServer::answer_to(facts_prompt)}}));
        EXPECT_EQ(completion["choices"][0]["finish_reason"], "stop");
    }

    // Takes the body of an ordinary chat request and changes nothing but the model, so the 404 can
    // come from the unknown name alone.
    nlohmann::json unknown = nlohmann::json::parse(chat(stand_in_.url(), false).body);
    unknown["model"] = "gpt-9";
    const Fetched missing = fetch({.method = http::Method::post,
                                   .url = stand_in_.url() + "/v1/chat/completions",
                                   .body = unknown.dump()});
    EXPECT_EQ(ok(missing.response).status, 404);
    EXPECT_EQ(nlohmann::json::parse(missing.body)["error"]["message"],
              "model \"gpt-9\" not found, try pulling it first");
}

TEST_F(ModelServerV1, StreamsOneEventPerPieceAsTheTurnFramesIt) {
    const auto words = ModelServer::pieces_of(ModelServer::answer_to(facts_prompt));
    // With more than three pieces, the framing cases below have several events to split or join; a
    // one-piece answer would prove little.
    ASSERT_GT(words.size(), 3U);
    using Framing = ModelTurn::Framing;
    struct Case {
        const char* name;
        ModelTurn turn;
        std::vector<std::string> events;
        bool finished = true;  // false: the body is cut, the call fails
    };
    // A raw line's number counts the pieces sent before it: {1, ": keep-alive"} lands between "a"
    // and "b". Lacking the "data: " prefix, that comment is kept whole, hence "raw:: keep-alive"
    // with two colons. Switching send_done off drops the closing chunk as well as "[DONE]", so the
    // case with more on its line expects just the piece and the raw text.
    const Case cases[] = {
        {"word by word, one write each", {}, answered(words)},
        {"each event split inside its data line", {.framing = Framing::split_lines}, answered(words)},
        {"every event in one write", {.framing = Framing::all_at_once}, answered(words)},
        {"pieces and a closing text of the test's", {.pieces = {{"a ", "b"}}, .done_text = "!"},
         answered({"a ", "b"}, "!")},
        {"[DONE] with more on its line",
         {.pieces = {{"a"}}, .send_done = false, .raw_lines = {{1, "data: [DONE] and more\n\n"}}},
         {"piece:a", "raw:[DONE] and more"}},
        {"a comment between pieces, as given", {.pieces = {{"a", "b"}}, .raw_lines = {{1, ": keep-alive\n\n"}}},
         {"piece:a", "raw:: keep-alive", "piece:b", "stop:", "[DONE]"}},
        {"the last line without its blank line", {.pieces = {{"a"}}, .last_line_unterminated = true},
         {"piece:a", "stop:", "partial:data: [DONE]"}},
        {"cut after a piece", {.pieces = {{"a", "b"}}, .cut_after = 1}, {"piece:a"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stand_in_.script(c.turn);
        const Fetched fetched = fetch(chat(stand_in_.url(), true));
        // Compared before the outcome is looked at, because the cut case must also deliver the
        // piece sent ahead of the cut.
        EXPECT_EQ(events_of(fetched.body), c.events);
        if (!c.finished) {
            ASSERT_FALSE(fetched.response);
            EXPECT_EQ(fetched.response.error().kind, base::ErrorKind::network);
            continue;
        }
        EXPECT_EQ(ok(fetched.response).status, 200);
        EXPECT_EQ(ok(fetched.response).header("content-type"), "text/event-stream");
        EXPECT_EQ(ok(fetched.response).header("transfer-encoding"), "chunked");
        // events_of joins the reads again, so split and whole events look the same to it. The
        // recorded reads tell them apart: every event ends in a newline, so a read that does not
        // was cut inside a line.
        if (c.turn.framing == Framing::split_lines) {
            EXPECT_TRUE(std::ranges::any_of(fetched.reads, [](const auto& read) { return !read.ends_with('\n'); }))
                << "some read ends inside a line";
        }
    }

    // The chunk a client sees, whole.
    stand_in_.script({.pieces = {{"a"}}, .send_done = false});
    const std::string body = fetch(chat(stand_in_.url(), true)).body;
    ASSERT_TRUE(body.starts_with("data: ") && body.ends_with("\n\n")) << body;
    // Skipping six characters removes "data: ", and the parser ignores the trailing newlines as
    // whitespace. This works because send_done is off and the body is a single event; a second one
    // would make the parse throw.
    EXPECT_EQ(nlohmann::json::parse(body.substr(6)),
              nlohmann::json::parse(R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":)" +
                                    std::to_string(ModelServer::created) +
                                    R"(,"model":"deepseek-r1:8b","choices":[{"index":0,"delta":{"content":"a"},)"
                                    R"("finish_reason":null}]})"));
}

TEST_F(ModelServerV1, AsksForItsKeyUnderV1Only) {
    stand_in_.set_key("sk-test");
    struct Case {
        const char* name;
        std::string target;
        std::optional<std::string> authorization;
        long status;
        std::string code;  // of the error object; empty: no error
    };
    // A missing header gives 401 while a wrong one gives 403, and the bare key without "Bearer "
    // counts as wrong. The last case sends no key to a route outside /v1 and still gets 200.
    const Case cases[] = {
        {"no key", "/v1/models", std::nullopt, 401, "missing_api_key"},
        {"another key", "/v1/models", "Bearer sk-other", 403, "invalid_api_key"},
        {"the key without its scheme", "/v1/models", "sk-test", 403, "invalid_api_key"},
        {"the key", "/v1/models", "Bearer sk-test", 200, ""},
        {"Ollama's routes stay open", "/api/tags", std::nullopt, 200, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        http::Request request{.url = stand_in_.url() + c.target};
        if (c.authorization) request.headers.emplace_back("Authorization", *c.authorization);
        const Fetched fetched = fetch(request);
        EXPECT_EQ(ok(fetched.response).status, c.status);
        const auto reply = nlohmann::json::parse(fetched.body);
        // An error object without a code reads as "?", which matches no case, so it cannot pass
        // for the empty string that means no error.
        EXPECT_EQ(reply.contains("error") ? reply["error"].value("code", "?") : "", c.code);
        // Both sides are optionals, so the case without a key also checks that no authorization
        // was recorded.
        EXPECT_EQ(stand_in_.requests().back().authorization, c.authorization);
    }

    const Fetched refused = fetch(chat(stand_in_.url(), true));
    EXPECT_EQ(ok(refused.response).status, 401);
    EXPECT_EQ(stand_in_.requests().back().json["model"], "deepseek-r1:8b") << "a refused request is still recorded";
    stand_in_.set_key(std::nullopt);
    EXPECT_EQ(ok(fetch(chat(stand_in_.url(), true)).response).status, 200);
}

TEST_F(ModelServerV1, AnswersAnyStatusOrRedirectAsScripted) {
    struct Case {
        const char* name;
        ModelTurn turn;
        long status;
        std::optional<std::string> location;
        std::string body;
    };
    // A redirect without a status of its own goes out as 302, and a failing status without a body
    // gets an error object made from its reason phrase. The redirect cases also show that the
    // client hands the redirect back instead of following it.
    const Case cases[] = {
        {"a status with its body", {.body = R"({"error":"busy"})", .status = 503}, 503, std::nullopt,
         R"({"error":"busy"})"},
        {"a status without a body", {.status = 500}, 500, std::nullopt,
         R"({"error":{"message":"500 Internal Server Error","type":"api_error","param":null,"code":null}})"},
        {"a redirect", {.kind = ModelTurn::Kind::redirect, .location = "http://127.0.0.1:9/v1/models"}, 302,
         "http://127.0.0.1:9/v1/models", ""},
        {"a redirect of another status",
         {.kind = ModelTurn::Kind::redirect, .status = 307, .location = "https://elsewhere.test/"}, 307,
         "https://elsewhere.test/", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stand_in_.script(c.turn);
        const Fetched fetched = fetch(chat(stand_in_.url(), true));
        EXPECT_EQ(ok(fetched.response).status, c.status);
        // For the cases that expect no location, this checks that the header is absent.
        EXPECT_EQ(ok(fetched.response).header("location"), c.location);
        EXPECT_EQ(fetched.body, c.body);
    }
}

TEST_F(ModelServerV1, StallsUntilReleasedOrTheClientLeaves) {
    // A line that never ends: every byte comes, then nothing, until the client gives up.
    constexpr std::size_t endless = 200'000;
    stand_in_.script({.endless_line_bytes = endless});
    std::string line;
    const auto ended = http::fetch(chat(stand_in_.url(), true), [&](std::string_view bytes) -> base::Result<void> {
        line += bytes;
        // The six extra bytes are the "data: " prefix, so the callback keeps accepting until
        // 200,006 bytes have come and then fails. That error ends the call and is what http::fetch
        // returns.
        if (line.size() < endless + 6) return {};
        return base::fail(base::ErrorKind::invalid_input, "the line is over the cap");
    });
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().message, "the line is over the cap");
    EXPECT_EQ(line, "data: " + std::string(endless, 'x'));
    // The server learns of the closed connection in its own time, so the counters are polled
    // instead of read once.
    EXPECT_TRUE(eventually([&] { return stand_in_.holding() == 0 && stand_in_.hung_up() == 1; }))
        << "the hold notices the client left";

    // Held after one piece: the client has it and waits for the rest.
    stand_in_.script({.pieces = {{"a", "b"}}, .hold_after = 1});
    // Declared before the thread that writes to it, so it is destroyed after the thread has been
    // joined.
    Fetched held;
    std::jthread client([&] { held = fetch(chat(stand_in_.url(), true)); });
    // Waiting for the hold first makes sure the answer really stopped midway. The release must
    // then come before the join, since the client's call does not end while the server holds; the
    // join in turn must come before held is read here.
    ASSERT_TRUE(eventually([&] { return stand_in_.holding() == 1; }));
    stand_in_.release();
    client.join();
    EXPECT_EQ(events_of(held.body), answered({"a", "b"}));
}

TEST(ModelServerTls, ServesHttpsUnderAnotherNameToAClientTrustingItsRoot) {
    velk_testing::CertificateAuthority authority;
    ModelServer stand_in({"deepseek-r1:8b"}, authority.issue({"models.example"}));
    stand_in.set_key("sk-test");
    const velk_testing::TempFiles temp;
    const auto root = temp.write("root.pem", authority.certificate());
    EXPECT_EQ(stand_in.url(), "https://127.0.0.1:" + std::to_string(stand_in.port()));
    // This URL carries no port, unlike url(), so it cannot reach the server by itself; the
    // connect_to entry set below leads the connection there while the name stays in the request.
    ASSERT_EQ(stand_in.url_as("models.example"), "https://models.example");

    http::Request request = chat(stand_in.url_as("models.example"), true, {{"Authorization", "Bearer sk-test"}});
    request.connect_to = {stand_in.connect_to("models.example")};
    request.trusted_roots = root;
    const Fetched fetched = fetch(request);
    EXPECT_EQ(ok(fetched.response).status, 200);
    EXPECT_EQ(events_of(fetched.body), answered(ModelServer::pieces_of(ModelServer::answer_to(facts_prompt))));
    const auto seen = stand_in.requests();
    ASSERT_EQ(seen.size(), 1U);
    // The server sees the name from the URL and not the loopback address that was really dialled.
    EXPECT_EQ(seen[0].host, "models.example");
    EXPECT_EQ(seen[0].authorization, "Bearer sk-test");

    // connect_to is left as it was, so the second call reaches the same server and differs from
    // the first in nothing but the roots it trusts.
    request.trusted_roots.reset();  // the system's roots do not know the test's
    const Fetched untrusted = fetch(request);
    ASSERT_FALSE(untrusted.response);
    EXPECT_THAT(untrusted.response.error().message, HasSubstr("certificate"));
    EXPECT_EQ(stand_in.requests().size(), 1U) << "a refused handshake is no request";
}

}  // namespace
