/*
 * Tests the ask commands against doubles made here: a fixture seeds a real search service with one
 * file, registers the commands with callbacks that point back into the fixture, and calls them
 * through a harness. A question goes to ask, which returns numbered facts. Those facts go to
 * ask_answer, which passes them by the gate to a scripted model. The answer does not come back
 * from the call but as events collected under a lock, so a test waits for closing events before it
 * compares anything. Events pile up over a test, which is why later waits ask for a higher count.
 */
#include "velk_terminal/commands/ask/answer.hpp"

#include <condition_variable>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "command_harness.hpp"
#include "korvex/search/service.hpp"
#include "velk_testing/search_rows.hpp"
#include "velk_testing/support.hpp"

namespace {

using namespace std::chrono_literals;
namespace ask = velk_terminal::commands::ask;
using nlohmann::json;
using nlohmann::ordered_json;
using velk_testing::ok;

// A requested name is trimmed but compared with its case, so " qwen2:7b " is found and "QWEN2:7B"
// falls back to llama3:8b. Embedders are known by "embed" in either case and skipped only in the
// fallback: asked for by its full name, nomic-Embed-text is picked.
TEST(AskPickModel, TheRequestedModelElseTheFirstThatIsNoEmbedder) {
    const std::vector<std::string> names = {"nomic-Embed-text", "llama3:8b", "qwen2:7b"};
    const struct {
        std::optional<std::string> requested;
        std::optional<std::string> picked;
    } cases[] = {
        {std::nullopt, "llama3:8b"},   {" qwen2:7b ", "qwen2:7b"}, {"QWEN2:7B", "llama3:8b"},
        {"nomic-Embed-text", "nomic-Embed-text"}, {"  ", "llama3:8b"}, {"velk", "llama3:8b"},
    };
    for (const auto& c : cases) EXPECT_EQ(ask::pick_model(names, c.requested), c.picked) << c.requested.value_or("-");
    // With nothing but an embedder there is no fallback, and the result is empty rather than a
    // model that cannot answer.
    EXPECT_EQ(ask::pick_model({"all-embed"}, std::nullopt), std::nullopt);
}

// A local model server of the test's own making: its models, and an answer
// script the test moves on piece by piece.
struct ScriptedModels {
    std::vector<std::string> models = {"llama3:8b"};
    // Each text goes with its done flag. The last piece is empty and done, so a full answer makes
    // three events.
    std::vector<std::pair<std::string, bool>> pieces = {{"From fact ", false}, {"[1].", false}, {"", true}};
    // When set, generate returns it before any piece is handed over.
    std::optional<ask::NotBegun> refusal;
    bool hold = false;  // waits before the first piece until stopped
    // Filled under the lock as generate is entered, so a test can tell from its size that a call
    // is running.
    std::vector<std::pair<std::string, std::string>> asked;  // model, prompt
    std::mutex lock;
    // The wait that takes a stop token exists only on condition_variable_any, not on the plain
    // condition_variable.
    std::condition_variable_any changed;

    // The callbacks keep a pointer to this object, so it must outlive the router they are
    // registered with, and changes to its fields take effect on later calls.
    ask::LocalModels doubles() {
        return ask::LocalModels{
            .names = [this] { return models; },
            .all_names = [this]() -> std::expected<std::vector<std::string>, std::string> { return models; },
            .generate = [this](const std::string& model, const std::string& prompt,
                               const std::function<bool(std::string_view, bool)>& on_piece,
                               std::stop_token stop) -> std::optional<ask::NotBegun> {
                {
                    // The lock covers the record and the hold but not the pieces, so on_piece
                    // never runs with it held.
                    std::unique_lock held(lock);
                    asked.emplace_back(model, prompt);
                    changed.notify_all();
                    // The predicate is never true, so nothing but a stop ends this wait. The lock
                    // is held from the record until the wait lets go of it, so a test that sees
                    // the entry under the lock knows that a held call is already waiting.
                    if (hold) changed.wait(held, stop, [] { return false; });
                }
                if (refusal) return refusal;
                // A stop is looked for before each piece, so a held call that was stopped hands
                // over none. Its closing event must then come from the caller.
                for (const auto& [text, done] : pieces)
                    if (stop.stop_requested() || !on_piece(text, done)) break;
                return std::nullopt;
            }};
    }
};

// Runs the commands as on a computer with no account and no team, so that answers come from the
// local doubles.
class AskCommands : public ::testing::Test {
protected:
    void SetUp() override {
        // The rows are written before the service starts on their database.
        rows_.put(korvex_testing::FileRow{.id = "plan", .path = "/home/ann/work/plan.md"});
        rows_.text("plan", korvex_testing::TextRow{.text = "the zephyrine plan ends in May"});
        // The clock is fixed, so results do not depend on the day the test runs.
        auto [service, ready] = korvex::search::service::SearchService::start(
            {.db_path = rows_.db_path, .translate = false, .now = [] { return std::int64_t{1'797'336'000}; }});
        // Waits for the service to report that it has started before it is handed to the app and
        // searched.
        ok(ready.wait().value());
        app_->search.set(std::make_shared<korvex::search::service::SearchService>(std::move(service)));
        ASSERT_TRUE(ask::register_ask_commands(
            harness_.router,
            {.app = app_,
             .mail = {},
             .korvex_db_path = [this] { return rows_.db_path; },
             .home = [] { return std::optional<std::filesystem::path>("/home/ann"); },
             .local = models_.doubles(),
             .gate = [this](std::string_view question, const std::vector<ask::Fact>& facts, std::string_view label,
                            bool here, std::int64_t) -> std::expected<ask::MayGo, std::string> {
                 // Each call is noted before the decision, so refused ones count too. When it lets
                 // a call through, question and facts go on unchanged.
                 gated_.push_back({std::string(label), here, facts.size()});
                 if (refuse_) return std::unexpected(std::string(label) + " is not a model your team allows");
                 return ask::MayGo{std::string(question), facts};
             },
             .emit =
                 [this](std::string_view event, const ordered_json& payload) {
                     // Answers may be sent from another thread than the test's, so events are
                     // added under the lock that answer_events waits with.
                     const std::lock_guard lock(events_lock_);
                     events_.emplace_back(std::string(event), payload);
                     events_changed_.notify_all();
                 },
             .open_db = [this] { return database_.open(); },
             .signed_in = [] { return false; },
             .held = []() -> std::expected<std::shared_ptr<velk_terminal::velk_chat::account_link::live::Held>, std::string> {
                 return std::unexpected(std::string("This computer is not signed in."));
             },
             .team_in_force = [] { return false; }}));
    }

    // The events of the answer once one with done true has come.
    std::vector<ordered_json> answer_events(std::size_t done_events = 1) {
        // If the closing events do not come within the allowed time, this returns what has
        // arrived, so a missing event shows as a failed size check instead of a hang.
        std::unique_lock lock(events_lock_);
        events_changed_.wait_for(lock, velk_testing::patience, [&] {
            return std::ranges::count_if(events_, [](const auto& e) { return e.second["done"] == true; }) >=
                   static_cast<long>(done_events);
        });
        std::vector<ordered_json> payloads;
        for (const auto& [event, payload] : events_) {
            EXPECT_EQ(event, ask::answer_event);
            payloads.push_back(payload);
        }
        return payloads;
    }

    json found_facts(const std::string& question) {
        const auto asked = harness_.value("ask", {{"question", question}});
        // The reply keeps its keys in order. Going through text turns it into plain json that can
        // be sent back as the facts of ask_answer.
        return json::parse(asked["facts"].dump());
    }

    korvex_testing::SearchRows rows_;
    base::PrivateTempDir folder_ = ok(base::PrivateTempDir::create());
    // Built from folder_ and used by app_, so these three must stay in this order.
    velk_terminal::db::AppDatabase database_{folder_.path() / "velk.db"};
    std::shared_ptr<velk_terminal::AppState> app_ = ok(velk_terminal::AppState::create(database_));
    ScriptedModels models_;
    // One call to the gate: the model's label, whether it runs on this computer, and how many
    // facts were offered.
    struct Gating {
        std::string label;
        bool here;
        std::size_t facts;
    };
    std::vector<Gating> gated_;
    bool refuse_ = false;
    std::mutex events_lock_;
    std::condition_variable events_changed_;
    std::vector<std::pair<std::string, ordered_json>> events_;
    // Declared last and so destroyed first, while the models, events and rows its callbacks point
    // to still exist.
    velk_testing::CommandHarness harness_;
};

TEST_F(AskCommands, AskFindsNumberedFactsShownByTheirPlace) {
    const auto asked = harness_.value("ask", {{"question", "zephyrine"}});
    ASSERT_EQ(asked["facts"].size(), 1U) << asked;
    EXPECT_EQ(asked["facts"][0]["name"], "plan.md");
    // The file lies in /home/ann/work and home is /home/ann, so its folder is shown as ~/work,
    // without the file name.
    EXPECT_EQ(asked["facts"][0]["shown"], "~/work");
    // The marks around matched words are gone from the snippet.
    EXPECT_EQ(asked["facts"][0]["snippet"].get<std::string>().find("**"), std::string::npos);
    EXPECT_EQ(asked["counted"], nullptr);
}

// Every passage of a fact stands in its file's text between white space: no
// word or number is cut.
void expect_whole_words(const std::string& snippet, const std::string& text) {
    std::istringstream words(text);
    // White space is collapsed to single blanks, with one at each end, so the first and last words
    // have a blank on both sides as well.
    std::string collapsed = " ";
    for (std::string word; words >> word;) collapsed += word + " ";
    for (std::size_t from = 0;;) {
        const auto cut = snippet.find(" ... ", from);
        // In "a b ... c d" the mark is found at 3, which gives "a b", and the search goes on from
        // 8, which gives "c d". Without a further mark the length is npos and the rest is taken.
        const std::string passage = snippet.substr(from, cut == std::string::npos ? cut : cut - from);
        // The blanks around the passage make the check strict: "ren" is not found in " rent ". A
        // text without white space, such as the Chinese lease, counts as one word and passes only
        // whole.
        EXPECT_NE(collapsed.find(" " + passage + " "), std::string::npos) << "cut passage: " << passage;
        if (cut == std::string::npos) break;
        from = cut + 5;
    }
}

// Without a meaning model, a whole question still finds the file that holds
// its words, and the fact holds them whole.
TEST_F(AskCommands, AWholeQuestionFindsTheFileHoldingItsWords) {
    std::string work;
    // The forty lines put 1,630 characters between the invoice's heading and its total, so a
    // snippet that holds both has to join passages that lie far apart.
    for (int line = 0; line < 40; ++line) work += "Replaced the " + std::to_string(line) + "th joint, 0.5 h at 62.00. ";
    const std::string lease =
        "Lease between Ann Berg and Quay Flats. The flat at 4 Quay Street is let from 1 March "
        "2026. Monthly rent 1,250 EUR, paid on the first day of each month.";
    const std::string invoice = "Plumbing invoice 2291 from Dry Pipes. Work done at 4 Quay Street: " + work +
                                "Total due: 412.80 EUR. Pay within 14 days.";
    const std::string tenancy = "租约。月租9800元，每月一日支付。";
    rows_.put(korvex_testing::FileRow{.id = "lease", .path = "/home/ann/flat/lease.pdf"});
    rows_.text("lease", korvex_testing::TextRow{.text = lease});
    rows_.put(korvex_testing::FileRow{.id = "invoice", .path = "/home/ann/flat/invoice-2291.pdf"});
    rows_.text("invoice", korvex_testing::TextRow{.text = invoice});
    rows_.put(korvex_testing::FileRow{.id = "tenancy", .path = "/home/ann/flat/租约.txt"});
    rows_.text("tenancy", korvex_testing::TextRow{.text = tenancy});
    const struct {
        const char* question;
        const char* file;
        const std::string& text;
        // Parts the first fact's snippet must contain. The first question has words the lease
        // lacks, such as "how" and "much", so a file need not match every word.
        std::vector<std::string> holds;
    } cases[] = {
        {"how much is my monthly rent?", "lease.pdf", lease, {"Monthly rent 1,250 EUR"}},
        {"What is the monthly rent for the flat?", "lease.pdf", lease, {"The flat", "Monthly rent 1,250 EUR"}},
        {"plumbing invoice total", "invoice-2291.pdf", invoice, {"Plumbing invoice 2291", "Total due: 412.80 EUR."}},
        {"how much is the total due on my plumbing invoice?",
         "invoice-2291.pdf",
         invoice,
         {"Plumbing invoice", "Total due: 412.80 EUR."}},
        {"我的月租是多少？", "租约.txt", tenancy, {"月租9800元"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.question);
        const auto facts = found_facts(c.question);
        // Stops the test here when nothing was found, since facts[0] below needs an entry.
        ASSERT_FALSE(facts.empty());
        EXPECT_EQ(facts[0]["name"], c.file) << facts.dump();
        EXPECT_EQ(facts[0]["maybe"], false) << "a maybe stays out of the prompt";
        const std::string snippet = facts[0]["snippet"];
        for (const auto& part : c.holds) EXPECT_NE(snippet.find(part), std::string::npos) << snippet;
        expect_whole_words(snippet, c.text);
    }
}

// A count of zero still makes a fact, placed first, and counted names what was counted. For other
// questions counted is null.
TEST_F(AskCommands, ACountingQuestionPutsItsExactCountFirst) {
    const auto asked = harness_.value("ask", {{"question", "how many documents do I have?"}});
    ASSERT_FALSE(asked["facts"].empty()) << asked;
    EXPECT_EQ(asked["facts"][0]["name"], "Velk's count");
    EXPECT_EQ(asked["facts"][0]["snippet"], "Velk counted on this computer: 0 documents / 文件.");
    EXPECT_EQ(asked["counted"]["what"], "documents");
}

TEST_F(AskCommands, TheLocalModelAnswersFromTheGatedFactsUnderItsTurn) {
    const auto facts = found_facts("zephyrine");
    const auto answerer = harness_.value(
        "ask_answer", {{"question", "when does the plan end?"}, {"facts", facts}, {"turn", "t1"}});
    // No model was named, so the first one that can answer is taken. The empty place and masked
    // false mark an answer made on this computer.
    EXPECT_EQ(answerer.dump(), R"({"model":"llama3:8b","at":"","masked":false})");
    const auto events = answer_events();
    ASSERT_EQ(events.size(), 3U);
    EXPECT_EQ(events[0].dump(), R"({"turn":"t1","text":"From fact ","done":false,"failed":false})");
    EXPECT_EQ(events[2].dump(), R"({"turn":"t1","text":"","done":true,"failed":false})");
    ASSERT_EQ(gated_.size(), 1U);
    EXPECT_EQ(gated_[0].label, "llama3:8b");
    EXPECT_TRUE(gated_[0].here);
    const std::lock_guard lock(models_.lock);
    ASSERT_EQ(models_.asked.size(), 1U);
    // A fact enters the prompt as its number, name and place on one line with the snippet on the
    // next.
    EXPECT_NE(models_.asked[0].second.find("[1] plan.md (~/work)\nthe zephyrine plan ends in May"), std::string::npos)
        << models_.asked[0].second;
    EXPECT_TRUE(models_.asked[0].second.ends_with("Question: when does the plan end?\nAnswer:"));
}

TEST_F(AskCommands, NoModelOrARefusalAnswersWithoutStreaming) {
    models_.models = {"nomic-embed-text"};
    // An embedder alone cannot answer. The two errors tell a missing model from a chosen one that
    // is not there.
    EXPECT_EQ(harness_.error("ask_answer", {{"question", "q"}, {"facts", json::array()}}), "no model");
    EXPECT_EQ(harness_.error("ask_answer", {{"question", "q"}, {"facts", json::array()}, {"model", "gpt-x"}}),
              "chosen model not answering");
    models_.models = {"llama3:8b"};
    refuse_ = true;
    EXPECT_EQ(harness_.error("ask_answer", {{"question", "q"}, {"facts", json::array()}}),
              "llama3:8b is not a model your team allows");
    // The gate still refuses here, yet the error is about the missing name, so facts are read
    // before the gate is asked.
    EXPECT_EQ(harness_.error("ask_answer", {{"question", "q"}, {"facts", json::array({{{"path", "/a"}}})}}),
              "missing field `name`");
    const std::lock_guard lock(events_lock_);
    EXPECT_TRUE(events_.empty());
}

// The call itself succeeds and the failure comes as an event. A plain refusal shows its sentence
// with failed false, while request_failed gives failed true and leaves the sentence out.
TEST_F(AskCommands, AFailureBeforeTheStreamIsOneClosingEvent) {
    const struct {
        ask::NotBegun refusal;
        const char* event;
    } cases[] = {
        {{.sentence = "cannot reach the model service: Connection refused"},
         R"({"turn":"a","text":"cannot reach the model service: Connection refused","done":true,"failed":false})"},
        {{.sentence = "text that is not UTF-8", .request_failed = true},
         R"({"turn":"b","text":"","done":true,"failed":true})"},
    };
    std::size_t answered = 0;
    for (const auto& c : cases) {
        // Can be changed between rounds because the closing event of the round before was made
        // from the old value.
        models_.refusal = c.refusal;
        harness_.value("ask_answer", {{"question", "q"}, {"facts", json::array()}, {"turn", answered == 0 ? "a" : "b"}});
        // Events of earlier rounds stay in the list, so the second round waits for two closing
        // events and looks at the last.
        const auto events = answer_events(++answered);
        ASSERT_EQ(events.size(), answered);
        EXPECT_EQ(events.back().dump(), c.event);
    }
}

TEST_F(AskCommands, StoppingATurnEndsItsAnswerWithOneClosingEvent) {
    // Stopping a turn that has no answer is no error and returns null.
    EXPECT_EQ(harness_.value("ask_stop", {{"turn", "nothing"}}), nullptr);
    models_.hold = true;
    harness_.value("ask_answer", {{"question", "q"}, {"facts", json::array()}, {"turn", "t2"}});
    {
        std::unique_lock held(models_.lock);
        // Waits until generate is running, so that the stop meets an answer under way and not one
        // that has yet to begin.
        models_.changed.wait(held, [&] { return !models_.asked.empty(); });
    }
    EXPECT_EQ(harness_.value("ask_stop", {{"turn", "t2"}}), nullptr);
    const auto events = answer_events();
    ASSERT_EQ(events.size(), 1U);
    // A stop is not a failure: the closing event has no text and failed is false.
    EXPECT_EQ(events[0].dump(), R"({"turn":"t2","text":"","done":true,"failed":false})");
}

TEST_F(AskCommands, ASecondAnswerUnderOneTurnStopsTheFirst) {
    models_.hold = true;
    harness_.value("ask_answer", {{"question", "first"}, {"facts", json::array()}, {"turn", "t3"}});
    {
        std::unique_lock held(models_.lock);
        models_.changed.wait(held, [&] { return models_.asked.size() == 1; });
        // The first call is already waiting and does not look at hold again, so this frees only
        // the second.
        models_.hold = false;
    }
    harness_.value("ask_answer", {{"question", "second"}, {"facts", json::array()}, {"turn", "t3"}});
    const auto events = answer_events(2);
    // One closing event of the stopped answer and three pieces of the second. The first must close
    // before the second speaks, since both use the same turn.
    ASSERT_EQ(events.size(), 4U);
    EXPECT_EQ(events[0].dump(), R"({"turn":"t3","text":"","done":true,"failed":false})") << "the first is closed";
    EXPECT_EQ(events[1]["text"], "From fact ");
    EXPECT_EQ(events[3]["done"], true);
}

// The list keeps its order and includes the embedder that picking a model would skip.
TEST_F(AskCommands, AskModelsListsEveryModel) {
    models_.models = {"nomic-embed-text", "llama3:8b"};
    EXPECT_EQ(harness_.value("ask_models"), ordered_json::array({"nomic-embed-text", "llama3:8b"}));
}

}  // namespace
