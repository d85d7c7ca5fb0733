#include "velk_terminal/commands/box_choices.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "command_harness.hpp"
#include "korvex/search/service.hpp"
#include "velk_terminal/commands/files/newest_wins.hpp"
#include "velk_terminal/core/db.hpp"
#include "velk_testing/search_rows.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace box = velk_terminal::commands::box_choices;
using nlohmann::json;
using nlohmann::ordered_json;
using velk_testing::ok;
using namespace std::chrono_literals;

box::Choice choice(std::string typed, std::string chosen, std::string how = "enter", std::int64_t place = 0,
                   std::string first = "mine", std::optional<std::string> meaning = {}) {
    return box::Choice{std::move(typed),  std::move(first), std::move(chosen), place, std::move(how), false,
                       std::move(meaning)};
}

// Bag-of-words vectors: each word counts in the dimension of its hash.
class WordModel final : public box::MeaningModel {
public:
    bool query_ready() const override { return ready; }
    base::Result<std::vector<float>> embed_text(std::string_view text) override {
        ++embedded;
        if (fail) return base::fail(base::ErrorKind::internal, "model fell over");
        std::vector<float> vector(64, 0);
        std::istringstream words{std::string(text)};
        for (std::string word; words >> word;) vector[std::hash<std::string>{}(word) % 64] += 1;
        return vector;
    }

    std::atomic<bool> ready = true;
    std::atomic<bool> fail = false;
    std::atomic<int> embedded = 0;
};

class BoxChoices : public ::testing::Test {
protected:
    BoxChoices() {
        ok(database_.init());
        ok(box::register_box_commands(
            harness_.router, box::Services{.app = app_,
                                           .open_db = [this] { return database_.open(); },
                                           .mail = {},
                                           .meaning_model = [this] { return model_; },
                                           .catalogue = {{"ask", {"what is the answer", "explain why"}},
                                                         {"mine", {"my tax papers", "holiday photos"}},
                                                         {"web", {"weather tomorrow", "news today"}}},
                                           .forget_activity =
                                               [this](const std::vector<std::pair<std::int64_t, std::int64_t>>& gone) {
                                                   if (record_fails_)
                                                       return base::Result<void>(
                                                           base::fail(base::ErrorKind::database, "disk full"));
                                                   told_.push_back(gone);
                                                   return base::Result<void>{};
                                               },
                                           .tell_activity =
                                               [this] {
                                                   if (activity_fails_)
                                                       return base::Result<void>(
                                                           base::fail(base::ErrorKind::network, "offline"));
                                                   return base::Result<void>{};
                                               },
                                           .now_s = [this] { return now_; }}));
    }

    base::sqlite::Connection db() { return ok(database_.open()); }

    base::PrivateTempDir folder_ = ok(base::PrivateTempDir::create());
    velk_terminal::db::AppDatabase database_{folder_.path() / "velk.db"};
    std::shared_ptr<velk_terminal::AppState> app_ = ok(velk_terminal::AppState::create(database_));
    std::shared_ptr<WordModel> model_;
    std::vector<std::vector<std::pair<std::int64_t, std::int64_t>>> told_;
    bool activity_fails_ = false;
    bool record_fails_ = false;
    std::int64_t now_ = 1'800'000'000;
    velk_testing::CommandHarness harness_;
};

TEST_F(BoxChoices, AFreshDatabaseHasSixZerosAndNoHistory) {
    EXPECT_EQ(harness_.value("box_scoreboard").dump(),
              R"({"taken":0,"by_enter":0,"first_row":0,"judged":0,"rules_right":0,"meaning_right":0})");
    EXPECT_EQ(harness_.value("box_history"), ordered_json::array());
}

TEST_F(BoxChoices, AnOlderTableGetsTheLateColumnAndItsRowsAreNotJudged) {
    auto connection = db();
    ok(connection.execute_batch(
        "CREATE TABLE box_choices (at_s INTEGER NOT NULL, typed TEXT NOT NULL, first_lane TEXT NOT NULL, "
        "chosen_lane TEXT NOT NULL, place INTEGER NOT NULL, how TEXT NOT NULL, on_page INTEGER NOT NULL);"
        "INSERT INTO box_choices VALUES (1, 'tax', 'mine', 'mine', 0, 'enter', 0);"));
    EXPECT_EQ(ok(box::board(connection)), (box::Board{.taken = 1, .by_enter = 1, .first_row = 1}));
    ok(box::note(connection, choice("tax", "mine", "enter", 0, "mine", "mine"), 2));
    EXPECT_EQ(ok(box::board(connection)), (box::Board{2, 2, 2, 1, 1, 1}));
}

TEST_F(BoxChoices, TheScoreboardCountsEachJudgement) {
    auto connection = db();
    const std::vector<box::Choice> choices{
        choice("tax", "mine", "enter", 0, "mine", "mine"),  // first row, rules and meaning right
        choice("tax", "mine", "enter", 2, "web", "web"),    // rules and meaning wrong
        choice("news", "web", "click", 1, "web", "web"),    // both right, not by Enter
        choice("why", "ask", "ask", 0, "mine", {}),         // not judged
        choice("go", "go", "enter", 0, "go", "mine"),       // rules right, meaning wrong
    };
    for (const auto& c : choices) ok(box::note(connection, c, 10));
    EXPECT_EQ(
        ok(box::board(connection)),
        (box::Board{.taken = 5, .by_enter = 3, .first_row = 2, .judged = 4, .rules_right = 3, .meaning_right = 2}));
}

TEST_F(BoxChoices, OwnExamplesAreTheNewest300NonBlankCatalogueChoices) {
    auto connection = db();
    ok(box::note(connection, choice("open settings", "go"), 5000));
    ok(box::note(connection, choice(" \u3000", "mine"), 5000));
    ok(box::note(connection, choice("old tax", "mine"), 1));
    for (int i = 0; i < 305; ++i) ok(box::note(connection, choice("t" + std::to_string(i), "web"), 100 + i));
    const auto own = ok(box::own_examples(connection));
    ASSERT_EQ(own.size(), 300u);
    EXPECT_EQ(own.front(), (std::pair<std::string, std::string>{"web", "t304"}));
    EXPECT_EQ(own.back().second, "t5");
}

TEST_F(BoxChoices, HistoryIsNewestFirstWithClampedLimits) {
    auto connection = db();
    ok(connection.execute("BEGIN"));
    for (int i = 0; i < 1001; ++i) ok(box::note(connection, choice("q" + std::to_string(i), "mine"), 7));
    ok(connection.execute("COMMIT"));
    const std::vector<std::pair<json, std::size_t>> cases{
        {json::object(), 200},     {{{"limit", 0}}, 1}, {{{"limit", -5}}, 1},
        {{{"limit", 5000}}, 1000}, {{{"limit", 3}}, 3},
    };
    for (const auto& [args, size] : cases) EXPECT_EQ(harness_.value("box_history", args).size(), size) << args;
    const auto newest = harness_.value("box_history", {{"limit", 1}})[0];
    EXPECT_EQ(newest.dump(), R"({"id":1001,"at_s":7,"typed":"q1000","chosen_lane":"mine","how":"enter"})");
}

TEST_F(BoxChoices, ChoicesArriveAsObjectsOrSevenValueArrays) {
    EXPECT_EQ(harness_.value("box_chose", {{"choice",
                                            {{"typed", "tax"},
                                             {"first_lane", ""},
                                             {"chosen_lane", "mine"},
                                             {"place", 1},
                                             {"how", "click"},
                                             {"on_page", true},
                                             {"extra", 1}}}}),
              nullptr);
    EXPECT_EQ(harness_.value("box_chose", {{"choice", json::array({"news", "web", "web", 0, "enter", false, "web"})}}),
              nullptr);
    for (const json& bad :
         {json::array({"news", "web", "web", 0, "enter", false}),
          json{{"typed", "x"}, {"first_lane", ""}, {"chosen_lane", "mine"}, {"how", "enter"}, {"on_page", false}}}) {
        EXPECT_FALSE(harness_.call("box_chose", {{"choice", bad}})) << bad;
    }
    auto connection = db();
    EXPECT_EQ(ok(box::board(connection)), (box::Board{2, 1, 1, 1, 1, 1}));
    EXPECT_EQ(harness_.value("box_history")[0]["at_s"], now_);
}

TEST_F(BoxChoices, ForgettingDeletesHereAndTellsTheAccountWhatWent) {
    auto connection = db();
    for (int i = 0; i < 4; ++i) ok(box::note(connection, choice("q", "mine"), 10 + i));
    EXPECT_EQ(harness_.value("box_forget", {{"ids", {99, 98}}, {"all", false}}), 0);
    EXPECT_TRUE(told_.empty()) << "nothing went, nothing is told";
    EXPECT_EQ(harness_.value("box_forget", {{"ids", {2, 99}}, {"all", false}}), 1);
    ASSERT_EQ(told_.size(), 1u);
    EXPECT_EQ(told_[0], (std::vector<std::pair<std::int64_t, std::int64_t>>{{2, 11}}));

    activity_fails_ = true;
    EXPECT_EQ(harness_.value("box_forget", {{"ids", json::array()}, {"all", true}}), 3) << "the local count stands";
    EXPECT_EQ(told_.back().size(), 3u);
    EXPECT_EQ(harness_.value("box_history"), ordered_json::array());
}

TEST_F(BoxChoices, AChoiceWhoseDeletionCannotBeRecordedStays) {
    auto connection = db();
    ok(box::note(connection, choice("q", "mine"), 10));
    record_fails_ = true;
    EXPECT_FALSE(harness_.call("box_forget", {{"ids", {1}}, {"all", false}}));
    EXPECT_EQ(harness_.value("box_history").size(), 1u) << "a deletion the account would never hear of";
    record_fails_ = false;
    EXPECT_EQ(harness_.value("box_forget", {{"ids", {1}}, {"all", false}}), 1);
}

TEST_F(BoxChoices, MeaningAnswersNullUntilTheModelIsLoaded) {
    EXPECT_EQ(harness_.value("box_meaning", {{"typed", "my tax"}}), nullptr) << "no embedding service";
    model_ = std::make_shared<WordModel>();
    model_->ready = false;
    EXPECT_EQ(harness_.value("box_meaning", {{"typed", "my tax"}}), nullptr) << "query models still loading";
    model_->ready = true;
    EXPECT_EQ(harness_.value("box_meaning", {{"typed", "  \t"}}), nullptr);
    EXPECT_EQ(model_->embedded, 0);

    auto connection = db();
    ok(box::note(connection, choice("weather in oslo", "web"), 1));
    const auto order = harness_.value("box_meaning", {{"typed", "my tax"}});
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(order[0][0], "mine");
    EXPECT_EQ(model_->embedded, 6 + 1 + 1) << "six built-in examples, one own, then the typed text";
    EXPECT_EQ(harness_.value("box_meaning", {{"typed", "weather in oslo"}})[0][0], "web");
    EXPECT_EQ(model_->embedded, 9) << "the examples are embedded once";
    const auto tie = harness_.value("box_meaning", {{"typed", "zzz"}});
    EXPECT_EQ(tie.dump(), R"([["ask",0.0],["mine",0.0],["web",0.0]])") << "equal scores go by lane name";
}

TEST_F(BoxChoices, AFailedFillingIsTriedAgain) {
    model_ = std::make_shared<WordModel>();
    model_->fail = true;
    EXPECT_EQ(harness_.error("box_meaning", {{"typed", "my tax"}}), "model fell over");
    model_->fail = false;
    EXPECT_EQ(harness_.value("box_meaning", {{"typed", "my tax"}})[0][0], "mine");
}

TEST_F(BoxChoices, BoxSearchAnswersLikeTheFileSearchAndRefusesAnOvertakenNumber) {
    EXPECT_EQ(harness_.value("box_search", {{"query", "  "}, {"seq", 10}}), ordered_json::array());
    EXPECT_EQ(harness_.error("box_search", {{"query", "tax"}, {"seq", 11}, {"limit", 1000}}),
              "semantic search unavailable for query 'tax': SearchService not ready");
    EXPECT_EQ(harness_.error("box_search", {{"query", "  "}, {"seq", 9}}), "superseded");
    EXPECT_EQ(harness_.value("box_search", {{"query", "  "}}), ordered_json::array())
        << "unnumbered searches always run";
}

TEST_F(BoxChoices, BoxSearchRowsAreFullResultRowsAndAtMost200) {
    korvex_testing::SearchRows rows;
    for (int i = 0; i < 230; ++i) {
        const std::string id = "r" + std::to_string(i);
        rows.put(korvex_testing::FileRow{.id = id, .path = "/d/" + id + ".txt"});
        rows.text(id, korvex_testing::TextRow{.text = "harbour log " + id});
    }
    auto [service, ready] = korvex::search::service::SearchService::start(
        {.db_path = rows.db_path, .translate = false, .now = [] { return std::int64_t{1'797'336'000}; }});
    ok(ready.wait().value());
    app_->search.set(std::make_shared<korvex::search::service::SearchService>(std::move(service)));
    const std::vector<std::pair<json, std::size_t>> cases{
        {{{"query", "harbour"}}, 12},
        {{{"query", " harbour "}, {"limit", 1000}, {"seq", 20}}, 200},
        {{{"query", "harbour"}, {"limit", 3}, {"seq", 21}}, 3},
    };
    for (const auto& [args, size] : cases) {
        const auto found = harness_.value("box_search", args);
        ASSERT_EQ(found.size(), size) << args;
        EXPECT_EQ(found[0].size(), 9u) << "every key of the row travels to the box";
    }
}

TEST(NewestWins, AWaitingSearchOvertakenByANewerOneDoesNotRun) {
    velk_terminal::commands::files::NewestWins gate;
    std::promise<void> release;
    std::promise<void> holding;
    std::vector<std::uint64_t> ran;
    std::mutex ran_lock;
    const auto record = [&](std::uint64_t seq) {
        std::lock_guard hold(ran_lock);
        ran.push_back(seq);
    };
    std::thread first([&] {
        gate.run(1, [&] {
            holding.set_value();
            release.get_future().wait();
            record(1);
        });
    });
    holding.get_future().wait();
    std::atomic<int> superseded = 0;
    std::thread ten([&] { superseded += gate.run(10, [&] { record(10); }) ? 0 : 1; });
    while (gate.highest() < 10) std::this_thread::yield();
    std::thread eleven([&] { superseded += gate.run(11, [&] { record(11); }) ? 0 : 1; });
    while (gate.highest() < 11) std::this_thread::yield();
    release.set_value();
    for (auto* t : {&first, &ten, &eleven}) t->join();
    EXPECT_EQ(ran, (std::vector<std::uint64_t>{1, 11}));
    EXPECT_EQ(superseded, 1);
    EXPECT_FALSE(gate.run(5, [&] { record(5); })) << "a number lower than one seen is overtaken already";
}

}  // namespace
