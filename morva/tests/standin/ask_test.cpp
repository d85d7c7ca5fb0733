// Asking through the stand-in: it forwards to a local model server (our
// stand-in of one, speaking the Ollama forms) and streams the answer back as
// AnswerPiece pushes; asks and device reports make the account's history.

#include <csignal>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "morva/proto/wire.hpp"
#include "morva/standin/store.hpp"
#include "standin/standin_fixture.hpp"
#include "velk_testing/model_server.hpp"
#include "velk_testing/reporting_child.hpp"
#include "velk_testing/refusing_port.hpp"

namespace {

using namespace standin_testing;
using velk_testing::ModelTurn;

constexpr const char* prompt = "Facts:\n[1] report.pdf\n[2] notes.txt\nQuestion: where is the report?";

// Only the ask id and the question vary. The fixed facts let other tests build the same request
// again to get the facts they expect back from the history.
v0::Request ask_request(const std::string& ask_id, const std::string& question = "where is the report?") {
    v0::Request request;
    auto& ask = request.kind.set_ask();
    ask.ask_id = ask_id;
    ask.prompt = prompt;
    ask.question = question;
    ask.facts = {v0::AskFact{.name = "report.pdf", .shown = "~/Documents/report.pdf", .words = "the report",
                             .why = {"name", "words"}}};
    ask.lang = "en";
    return request;
}

v0::Request stop_request(const std::string& ask_id) {
    v0::Request request;
    request.kind.set_stop_ask().ask_id = ask_id;
    return request;
}

v0::Request history_request(std::int64_t before_ms, std::uint32_t limit) {
    v0::Request request;
    request.kind.set_list_history() = {.before_ms = before_ms, .limit = limit};
    return request;
}

// Zero for both arguments means no time bound and the default page. A refusal fails the test and
// gives an empty list, so callers check the size before indexing.
std::vector<v0::HistoryItem> history(Wire& wire, std::int64_t before_ms = 0, std::uint32_t limit = 0) {
    auto answer = wire.ask(history_request(before_ms, limit));
    EXPECT_TRUE(answer.kind.ask_history()) << morva::proto::wire::debug_string(answer);
    return answer.kind.ask_history() ? answer.kind.ask_history()->items : std::vector<v0::HistoryItem>{};
}

// An answer's pushes and what came before them, in order of arrival.
struct Asked {
    // Holds everything that was read, answers and pushes alike, so a test can check their order
    // and look for pushes of other asks.
    std::vector<v0::Frame> frames;
    std::optional<v0::Response> answer;  // to the Ask
    std::vector<v0::AnswerPiece> pushes;

    // Pushes carry successive parts and not the text so far, so joining them in order gives the
    // answer.
    std::string text() const {
        std::string joined;
        for (const auto& push : pushes) joined += push.text;
        return joined;
    }
};

// Sends the Ask and reads until its answer refuses it or its last push has come.
Asked ask_and_read(Wire& wire, const v0::Request& request, std::uint64_t req_id) {
    // Sent as a raw frame and not through Wire::ask because the pushes that follow the answer have
    // to be read too.
    v0::Frame frame;
    frame.req_id = req_id;
    frame.body.set_request(request);
    wire.send(frame);
    Asked asked;
    for (;;) {
        auto got = wire.read();
        // When nothing more can be read, what has come so far is returned and the answer may be
        // unset, so tests assert on it first.
        if (!got) return asked;
        asked.frames.push_back(*got);
        if (got->req_id == req_id && got->body.response()) {
            asked.answer = *got->body.response();
            // A refused ask has no pushes to come, so waiting on would only run into the read's
            // end.
            if (!asked.answer->kind.asking()) return asked;
        }
        const auto* push = got->body.push();
        if (push && push->kind.answer_piece()) {
            asked.pushes.push_back(*push->kind.answer_piece());
            // A done push ends the loop whichever ask it belongs to, so this fits a connection
            // with one ask running at a time.
            if (asked.pushes.back().done) return asked;
        }
    }
}

// Waits, within a generous bound, for `condition` to hold.
bool eventually(const std::function<bool()>& condition) {
    // The steady clock keeps the bound right if the system time is changed. The condition is tried
    // before the deadline is looked at, so it is tested at least once.
    const auto deadline = std::chrono::steady_clock::now() + generous;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class AskTest : public StandinTest {
protected:
    void SetUp() override {
        // The address has to be in the settings before the base set-up uses them; a later change
        // needs restart(), as the refusal test does.
        service_.model_server = model_.url();
        StandinTest::SetUp();
    }
    // A connection of a new account; `device_id` is set to its device.
    std::unique_ptr<Wire> account_wire(const std::string& phone, std::string* device_id = nullptr,
                                       std::string* token = nullptr) {
        // Both out-parameters are optional. The token lets a test open a second connection to the
        // same account.
        auto [session, account] = sign_in(phone);
        v0::Welcome welcome;
        auto wire = greeted(session_hello(session), &welcome);
        if (device_id) *device_id = welcome.device_id;
        if (token) *token = session;
        return wire;
    }

    // Built together with the fixture, so its address exists by the time SetUp asks for it.
    velk_testing::ModelServer model_;
};

TEST_F(AskTest, AnswerNamesTheModelThenPushesJoinToTheModelsAnswer) {
    std::string device_id;
    std::string token;
    auto wire = account_wire("+15550001001", &device_id, &token);
    // Opened before the ask is sent, so that this connection is there for the pushes from the
    // first one on.
    auto other_device_view = greeted(session_hello(token));  // the same account, another connection

    const auto asked = ask_and_read(*wire, ask_request("ask-1"), 7);
    ASSERT_TRUE(asked.answer && asked.answer->kind.asking()) << asked.frames.size();
    EXPECT_EQ(asked.answer->kind.asking()->ask_id, "ask-1");
    EXPECT_EQ(asked.answer->kind.asking()->model, "deepseek-r1:8b") << "the first model the server lists";
    EXPECT_TRUE(asked.frames.front().body.response()) << "a push came before the answer naming the model";

    ASSERT_FALSE(asked.pushes.empty());
    EXPECT_EQ(asked.text(), velk_testing::ModelServer::answer_to(prompt));
    for (std::size_t i = 0; i < asked.pushes.size(); ++i) {
        EXPECT_EQ(asked.pushes[i].ask_id, "ask-1");
        // Numbers start at 1 and have no gaps, so a client can notice a lost push; done is set on
        // the last one and on no other.
        EXPECT_EQ(asked.pushes[i].seq, i + 1);
        EXPECT_EQ(asked.pushes[i].done, i + 1 == asked.pushes.size());
        EXPECT_TRUE(asked.pushes[i].error.empty());
    }

    std::string seen_elsewhere;
    for (;;) {
        auto push = other_device_view->next_push();
        ASSERT_TRUE(push);
        // Other kinds of push may come in between and are passed over; the loop ends at the done
        // push or fails when no push comes.
        if (!push->kind.answer_piece()) continue;
        seen_elsewhere += push->kind.answer_piece()->text;
        if (push->kind.answer_piece()->done) break;
    }
    EXPECT_EQ(seen_elsewhere, asked.text()) << "every connection of the account gets the pushes";

    const auto requests = model_.requests();
    // Each ask makes two calls to the model server, first the list of models and then the
    // generation. The tests that script the server queue one turn for each, in that order.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/api/tags");
    EXPECT_EQ(requests[1].target, "/api/generate");
    EXPECT_EQ(requests[1].json.value("prompt", ""), prompt) << "the prompt goes as the device composed it";
    EXPECT_EQ(requests[1].json.value("model", ""), "deepseek-r1:8b");

    const auto items = history(*wire);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].ask_id, "ask-1");
    EXPECT_EQ(items[0].writer, "velk");
    EXPECT_EQ(items[0].model, "deepseek-r1:8b");
    EXPECT_EQ(items[0].question, "where is the report?");
    // The facts are stored with the answer, so the history can show what it rested on without the
    // device's help.
    EXPECT_EQ(items[0].facts, ask_request("ask-1").kind.ask()->facts);
    EXPECT_EQ(items[0].answer, asked.text()) << "the whole answer is kept once it ends";
    EXPECT_EQ(items[0].status, "done");
    EXPECT_EQ(items[0].device_id, device_id);
}

TEST_F(AskTest, AskIsRefusedWhenItCannotBeAnswered) {
    auto wire = account_wire("+15550001002");
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string ask_id;
        Code code;
        std::string message;
    };
    // Each arrange step readies the model server just before its ask. The missing id is a fault of
    // the request and gives INVALID; the others leave no usable model and give UNAVAILABLE. The
    // embedding filter ignores case, which "mxbai-EMBED-large" shows.
    const std::vector<Case> cases = {
        {"an ask without its id", [] {}, "", Code::CODE_INVALID, "an ask carries its ask id"},
        {"only embedding models", [this] { model_.set_models({"nomic-embed-text:latest", "mxbai-EMBED-large"}); },
         "ask-embed", Code::CODE_UNAVAILABLE, "no model answers here"},
        {"no models at all", [this] { model_.set_models({}); }, "ask-none", Code::CODE_UNAVAILABLE,
         "no model answers here"},
        {"a model list that is not JSON", [this] { model_.script({.body = "<html>"}); }, "ask-html",
         Code::CODE_UNAVAILABLE, "no model answers here"},
        {"a failing model server", [this] { model_.script({.kind = ModelTurn::Kind::server_error}); }, "ask-500",
         Code::CODE_UNAVAILABLE, "no model answers here"},
    };
    std::uint64_t req_id = 100;
    for (const auto& c : cases) {
        c.arrange();
        const auto asked = ask_and_read(*wire, ask_request(c.ask_id), ++req_id);
        ASSERT_TRUE(asked.answer) << c.what;
        EXPECT_EQ(refusal_code(*asked.answer), c.code) << c.what;
        // The error is looked at only if there is one; otherwise an empty text is compared, which
        // fails without reading through a null pointer.
        EXPECT_EQ(asked.answer->kind.error() ? asked.answer->kind.error()->message : "", c.message) << c.what;
        EXPECT_TRUE(asked.pushes.empty()) << c.what;
        // Past a client's 10 s deadline, so the asker is told at once rather than retrying.
        if (c.code == Code::CODE_UNAVAILABLE)
            EXPECT_GT(asked.answer->kind.error()->retry_after_ms, 10'000u) << c.what;
    }
    EXPECT_TRUE(history(*wire).empty()) << "a refused ask is not history";

    // Nothing listening where the model server should be.
    const velk_testing::RefusingPort nobody;
    // The running service still holds the old address, so the new one takes effect only with the
    // restart.
    service_.model_server = nobody.url();
    restart();
    auto again = account_wire("+15550001003");
    const auto asked = ask_and_read(*again, ask_request("ask-nobody"), 200);
    ASSERT_TRUE(asked.answer);
    EXPECT_EQ(refusal_code(*asked.answer), Code::CODE_UNAVAILABLE);
    EXPECT_EQ(asked.answer->kind.error()->message, "no model answers here");
}

TEST_F(AskTest, StopAskEndsTheStreamAndNothingFollowsTheOk) {
    auto wire = account_wire("+15550001004");
    model_.script({});  // the model list
    // Sends "one " and then keeps the connection open, so the stop is sure to meet a running
    // stream.
    model_.script({.pieces = std::vector<std::string>{"one ", "two ", "three"}, .hold_after = 1});
    v0::Frame frame;
    frame.req_id = 1;
    frame.body.set_request(ask_request("ask-held"));
    wire->send(frame);
    // Waiting for the first piece fixes the order: without it the stop could arrive before the
    // stream had begun, which is the other case, tested further down.
    auto first = wire->next_push();
    ASSERT_TRUE(first && first->kind.answer_piece());
    EXPECT_EQ(first->kind.answer_piece()->text, "one ");

    ASSERT_TRUE(wire->ask(stop_request("ask-held")).kind.ok());
    // A stop must also close the connection to the model server, not just silence the pushes. The
    // close is seen on the other side a little later, hence the wait.
    EXPECT_TRUE(eventually([this] { return model_.hung_up() == 1; })) << "the held stream is still open";
    EXPECT_TRUE(wire->ask(stop_request("ask-never-asked")).kind.ok()) << "stopping an unknown ask is no fault";

    // A second ask runs to its end; nothing of the stopped one comes in between.
    const auto next = ask_and_read(*wire, ask_request("ask-after"), 2);
    ASSERT_TRUE(next.answer && next.answer->kind.asking());
    // Looks through the raw frames and not only the joined text, because a late piece of the
    // stopped ask would otherwise be mixed into the second answer unnoticed.
    for (const auto& seen : next.frames) {
        const auto* push = seen.body.push();
        if (push && push->kind.answer_piece()) {
            EXPECT_EQ(push->kind.answer_piece()->ask_id, "ask-after");
        }
    }
    const auto items = history(*wire);
    // Newest first, so the stopped ask is the second entry. Asks that began to stream stay in the
    // history with whatever text had come.
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[1].ask_id, "ask-held");
    EXPECT_EQ(items[1].status, "stopped");
    EXPECT_EQ(items[1].answer, "one ") << "what had come before the stop";

    // Stopped while the model list is still awaited: the ask is refused, ahead of the stop's ok.
    model_.script({.hold_before_head = true});
    // This turn meets the request for the model list and holds it before any reply, so the ask has
    // not been answered yet when the stop comes.
    frame.req_id = 3;
    frame.body.set_request(ask_request("ask-early"));
    wire->send(frame);
    // The stop goes out only once the model server has the request in hand; sooner, it might
    // overtake the ask's own work.
    ASSERT_TRUE(eventually([this] { return model_.holding() == 1; }));
    v0::Frame stop;
    stop.req_id = 4;
    stop.body.set_request(stop_request("ask-early"));
    // Sent without waiting, since two answers are now due on one connection: the ask's refusal (3)
    // must come first and then the stop's ok (4).
    wire->send(stop);
    const auto refused = wire->read();
    ASSERT_TRUE(refused && refused->body.response());
    EXPECT_EQ(refused->req_id, 3u);
    EXPECT_EQ(refusal_code(*refused->body.response()), Code::CODE_UNAVAILABLE);
    const auto stopped = wire->read();
    ASSERT_TRUE(stopped && stopped->body.response());
    EXPECT_EQ(stopped->req_id, 4u);
    EXPECT_TRUE(stopped->body.response()->kind.ok());
}

TEST_F(AskTest, StreamThatBreaksOffEndsWithADonePushNamingWhy) {
    auto wire = account_wire("+15550001005");
    const std::vector<std::string> words = {"alpha ", "beta ", "gamma"};
    struct Case {
        const char* what;
        ModelTurn turn;
        std::string before;  // the text pushed before the failure
    };
    // In each case the model list succeeds and the generation fails, so the ask has already been
    // accepted and the failure can only be told by a push. Text counts as complete only after the
    // closing line: the second case delivers all three words and still fails.
    const std::vector<Case> cases = {
        {"cut off midway", {.pieces = words, .cut_after = 2}, "alpha beta "},
        {"ended without a closing line", {.pieces = words, .send_done = false}, "alpha beta gamma"},
        {"hung up before answering", {.kind = ModelTurn::Kind::hang_up}, ""},
        {"refused the model", {.kind = ModelTurn::Kind::unknown_model}, ""},
        {"sent a line that is not JSON", {.pieces = words, .raw_lines = {{1, "{not json"}}}, "alpha "},
        {"sent an error line", {.pieces = words, .raw_lines = {{2, R"({"error":"out of memory"})"}}}, "alpha beta "},
    };
    std::uint64_t req_id = 0;
    for (const auto& c : cases) {
        // An ordinary turn for the model list; the failing turn after it meets the generation.
        model_.script({});
        model_.script(c.turn);
        const std::string ask_id = "ask-" + std::to_string(++req_id);
        const auto asked = ask_and_read(*wire, ask_request(ask_id), req_id);
        ASSERT_TRUE(asked.answer && asked.answer->kind.asking()) << c.what;
        ASSERT_FALSE(asked.pushes.empty()) << c.what;
        const auto& last = asked.pushes.back();
        EXPECT_TRUE(last.done) << c.what;
        EXPECT_FALSE(last.error.empty()) << c.what;
        // The closing push carries the reason and no text, so the pieces before it join to exactly
        // what the model had sent. After a hang-up with no words it is the only push, with number
        // 1.
        EXPECT_TRUE(last.text.empty()) << c.what;
        EXPECT_EQ(asked.text(), c.before) << c.what;
        EXPECT_EQ(last.seq, asked.pushes.size()) << c.what;
        // A page of one gives the newest entry, which is the ask just made; earlier cases remain
        // below it.
        const auto items = history(*wire, 0, 1);
        ASSERT_EQ(items.size(), 1u) << c.what;
        EXPECT_EQ(items[0].status, "failed") << c.what;
        EXPECT_EQ(items[0].answer, c.before) << c.what;
    }
}

TEST_F(AskTest, HistoryListsAsksAndReportsNewestFirstByPage) {
    std::string device_id;
    auto wire = account_wire("+15550001006", &device_id);
    ASSERT_TRUE(ask_and_read(*wire, ask_request("answered"), 1).answer);

    // Reports an ask the device answered by itself, with a time the test chooses, so the pages
    // below have fixed bounds.
    const auto report = [&](const std::string& ask_id, std::int64_t at_ms, const std::string& answer) {
        v0::Request request;
        request.kind.set_report_ask() = {.ask_id = ask_id, .prompt = prompt, .question = "q " + ask_id,
                                         .facts = ask_request(ask_id).kind.ask()->facts, .earlier = {},
                                         .answer = answer, .model = "llama3.2:latest", .at_ms = at_ms, .ms = 900};
        return wire->ask(request);
    };
    ASSERT_TRUE(report("r1", 1000, "first").kind.ok());
    ASSERT_TRUE(report("r2", 2000, "second").kind.ok());
    ASSERT_TRUE(report("r3", 3000, "third").kind.ok());
    // The repeat has another time and answer. It is accepted so a device can send again after a
    // lost reply, but must change nothing.
    ASSERT_TRUE(report("r2", 2500, "second again").kind.ok()) << "a report sent again is still ok";
    EXPECT_EQ(refusal_code(report("", 4000, "x")), Code::CODE_INVALID);

    struct Case {
        std::int64_t before_ms;
        std::uint32_t limit;
        std::vector<std::string> ids;
    };
    // The second row also proves the repeat was not stored: r2 is still found before 2500, so its
    // time is 2000. Had it moved to 2500, the strict bound would leave only r1.
    const std::vector<Case> cases = {
        {0, 0, {"answered", "r3", "r2", "r1"}},
        {2500, 0, {"r2", "r1"}},
        {3000, 1, {"r2"}},  // strictly before
        {0, 2, {"answered", "r3"}},
        {1000, 0, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> ids;
        for (const auto& item : history(*wire, c.before_ms, c.limit)) ids.push_back(item.ask_id);
        EXPECT_EQ(ids, c.ids) << "before " << c.before_ms << ", limit " << c.limit;
    }

    const auto items = history(*wire, 2500, 1);
    ASSERT_EQ(items.size(), 1u);
    const v0::HistoryItem expected{.ask_id = "r2", .at_ms = 2000, .writer = "device", .model = "llama3.2:latest",
                                   .question = "q r2", .facts = ask_request("r2").kind.ask()->facts,
                                   .answer = "second", .status = "done", .device_id = device_id};
    EXPECT_EQ(items[0], expected) << "the first report of an ask id is the one kept";

    auto stranger = account_wire("+15550001007");
    EXPECT_TRUE(history(*stranger).empty()) << "another account's history shows";
}

TEST_F(AskTest, ProfileLinesAreTheAccountsSeededLines) {
    auto [token, account] = sign_in("+15550001008");
    auto wire = greeted(session_hello(token));
    v0::Request request;
    request.kind.set_get_profile_lines();
    // An account without lines gets an empty list and not an error.
    auto none = wire->ask(request);
    ASSERT_TRUE(none.kind.profile_lines());
    EXPECT_TRUE(none.kind.profile_lines()->lines.empty());
    EXPECT_FALSE(none.kind.profile_lines()->building);

    // The second line has no id, so the store has to give it one; it is therefore compared by its
    // text and time and not as a whole.
    const std::vector<v0::ProfileLine> seeded = {
        {.line_id = "line-1", .kind = "work", .text = "Writes reports", .source = "velk", .rests_on = "asks",
         .refs = {"ask-1", "ask-2"}, .at_ms = 1234},
        {.line_id = {}, .kind = "home", .text = "Keeps bees", .source = "device-9", .rests_on = {}, .refs = {},
         .at_ms = 5678},
    };
    {
        auto store = morva::standin::Store::open(folder_ / "standin.db");
        ASSERT_TRUE(store) << store.error().message;
        ASSERT_TRUE(store->set_profile_lines(account, seeded));
    }
    // The same request is sent again on the same connection, so the lines are read anew and not
    // remembered from the first answer.
    auto lines = wire->ask(request);
    ASSERT_TRUE(lines.kind.profile_lines());
    const auto& got = lines.kind.profile_lines()->lines;
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], seeded[0]);
    EXPECT_FALSE(got[1].line_id.empty()) << "a line is given an id";
    EXPECT_EQ(got[1].text, "Keeps bees");
    EXPECT_EQ(got[1].at_ms, 5678);

    auto stranger = account_wire("+15550001009");
    auto theirs = stranger->ask(request);
    ASSERT_TRUE(theirs.kind.profile_lines());
    EXPECT_TRUE(theirs.kind.profile_lines()->lines.empty());
}

TEST_F(AskTest, DroppingTheServerEndsItsRunningStreams) {
    auto wire = account_wire("+15550001010");
    model_.script({});
    // Held before the first piece, so the stream is open but has nothing to read, the state in
    // which a worker could block for good.
    model_.script({.hold_after = 0});
    v0::Frame frame;
    frame.req_id = 1;
    frame.body.set_request(ask_request("ask-held"));
    wire->send(frame);
    // Dropping the server before the stream is open would test nothing, so the test waits until
    // the model server is holding it.
    ASSERT_TRUE(eventually([this] { return model_.holding() == 1; }));
    server_.reset();  // returns once every worker has been joined
    // Checked with a wait, because the model server notices the closed connection in its own time.
    EXPECT_TRUE(eventually([this] { return model_.hung_up() == 1; })) << "a stream outlived the server";
}

TEST_F(AskTest, ProgramForwardsAsksToTheModelServerItIsGiven) {
    // Runs the real program with its own database file and port 0, which lets the system pick a
    // free port; the program reports its address once it listens.
    auto started = velk_testing::start_reporting(
        MORVA_STANDIN_PROGRAM, {"--test-code", test_code, "--model-server", model_.url(),
                                (folder_ / "program.db").string(), "0"});
    ASSERT_TRUE(started) << "the stand-in program did not start";
    const std::string& url = started->second;  // "ws://127.0.0.1:PORT/v0/ws"
    // The last colon is the one before the port; the first belongs to the scheme.
    const auto after_host = url.rfind(':') + 1;
    const auto port = static_cast<std::uint16_t>(std::stoi(url.substr(after_host, url.find('/', after_host))));

    // The port sends the sign-in and the greeting to the program and not to the fixture's own
    // server, which is running as well.
    auto [token, account] = sign_in("+15550001011", port);
    auto wire = greeted(session_hello(token), nullptr, port);
    const auto asked = ask_and_read(*wire, ask_request("ask-program"), 1);
    ASSERT_TRUE(asked.answer && asked.answer->kind.asking());
    EXPECT_EQ(asked.answer->kind.asking()->model, "deepseek-r1:8b");
    EXPECT_EQ(asked.text(), velk_testing::ModelServer::answer_to(prompt));
    // The signal goes to the program's whole group, and the wait that follows collects it so no
    // process outlasts the test.
    started->first.kill_group(SIGTERM);
    (void)started->first.wait();
}

}  // namespace
