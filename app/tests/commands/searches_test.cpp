#include "velk_terminal/commands/searches.hpp"

#include <atomic>
#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "command_harness.hpp"
#include "home_rows.hpp"
#include "korvex/search/service.hpp"
#include "velk_terminal/commands/ask/facts.hpp"
#include "velk_terminal/commands/files/search.hpp"
#include "velk_testing/search_rows.hpp"

namespace {

namespace searches = velk_terminal::commands::searches;
using nlohmann::json;
using velk_testing::ok;

constexpr std::int64_t day_ms = 86'400'000;
constexpr std::int64_t now_ms = 1'800'000'000'000;

json story_with(std::initializer_list<std::string_view> paths) {
    json facts = json::array();
    for (const auto path : paths) facts.push_back({{"path", path}, {"name", path}});
    return {{"turns", json::array({json{{"q", "first"}}, json{{"facts", facts}}})}};
}

class KeptSearches : public ::testing::Test {
protected:
    KeptSearches() {
        ok(searches::register_search_commands(harness_.router,
                                              {.open_app_db = rows_.app_db(), .now_ms = [this] { return now_; }, .rounds = {}}));
    }
    void keep(std::string_view id, std::int64_t at, const json& story = {{"turns", json::array()}}) {
        now_ = at;
        harness_.value("search_keep", {{"id", id}, {"question", "where is it"}, {"story", story}});
    }
    std::vector<std::string> ids(const json& args) {
        std::vector<std::string> out;
        for (const auto& kept : harness_.value("searches_list", args)) out.push_back(kept["id"]);
        return out;
    }

    velk_testing::HomeRows rows_;
    velk_testing::CommandHarness harness_;
    std::int64_t now_ = now_ms;
};

TEST_F(KeptSearches, KeepRefusesWhatCannotBeKept) {
    const std::string big_padding(searches::max_story_bytes - std::string(R"({"turns":[],"x":""})").size(), 'a');
    const struct {
        std::string name;
        json args;
        std::string error;  // empty: kept
    } cases[] = {
        {"64-byte id", {{"id", std::string(64, 'i')}, {"question", "q"}, {"story", {{"turns", json::array()}}}}, ""},
        {"65-byte id", {{"id", std::string(65, 'i')}, {"question", "q"}, {"story", {{"turns", json::array()}}}},
         "a story needs an id"},
        {"65 bytes trimming would cut",
         {{"id", " " + std::string(63, 'i') + " "}, {"question", "q"}, {"story", {{"turns", json::array()}}}},
         "a story needs an id"},
        {"id of spaces", {{"id", "   "}, {"question", "q"}, {"story", {{"turns", json::array()}}}},
         "a story needs an id"},
        {"blank question", {{"id", "a"}, {"question", " \t"}, {"story", {{"turns", json::array()}}}},
         "a story needs its question"},
        {"story not an object", {{"id", "a"}, {"question", "q"}, {"story", json::array()}},
         "a story is a list of turns"},
        {"turns not an array", {{"id", "a"}, {"question", "q"}, {"story", {{"turns", json::object()}}}},
         "a story is a list of turns"},
        {"exactly the most", {{"id", "a"}, {"question", "q"}, {"story", {{"turns", json::array()}, {"x", big_padding}}}},
         ""},
        {"one byte more",
         {{"id", "a"}, {"question", "q"}, {"story", {{"turns", json::array()}, {"x", big_padding + "a"}}}},
         "a story is at most 1024 KB"},
    };
    for (const auto& c : cases) {
        const auto answer = harness_.call("search_keep", c.args);
        if (c.error.empty())
            EXPECT_TRUE(answer.has_value()) << c.name << ": " << (answer ? "" : answer.error());
        else
            EXPECT_EQ(answer ? "kept" : answer.error(), c.error) << c.name;
    }
}

TEST_F(KeptSearches, KeepingAgainReplacesOnlyQuestionAndStory) {
    keep("a", 1000, story_with({"/x"}));
    ok(rows_.app.execute("UPDATE kept_searches SET fresh = '[{\"path\":\"/y\"}]', checked_ms = 5"));
    now_ = 2000;
    harness_.value("search_keep", {{"id", " a "}, {"question", " new question "}, {"story", story_with({"/z"})}});
    const auto kept = harness_.value("search_get", {{"id", "a"}});
    EXPECT_EQ(kept["at_ms"], 1000);
    EXPECT_EQ(kept["updated_ms"], 2000);
    EXPECT_EQ(kept["question"], "new question");
    EXPECT_EQ(kept["story"], story_with({"/z"}));
    EXPECT_EQ(kept["fresh"], json::parse(R"([{"path":"/y"}])"));
    EXPECT_EQ(kept["checked_ms"], 5);
}

TEST_F(KeptSearches, IdsAreTrimmedByEveryCommand) {
    keep(" spaced ", 1000, story_with({}));
    EXPECT_EQ(harness_.value("search_get", {{"id", "spaced"}})["id"], "spaced");
    EXPECT_EQ(harness_.value("search_get", {{"id", " spaced "}})["id"], "spaced");
    EXPECT_EQ(harness_.value("searches_forget", {{"ids", {" spaced"}}, {"all", false}}), 1);
    EXPECT_EQ(harness_.value("search_get", {{"id", "spaced"}}), nullptr);
}

TEST_F(KeptSearches, ListPagesByTimeThenId) {
    for (int i = 0; i < 205; ++i) keep(fmt::format("s{:03}", i), 1000 + i / 2);
    const struct {
        json args;
        std::size_t count;
        std::string first;
    } cases[] = {
        {json::object(), 50, "s204"},
        {{{"limit", 0}}, 1, "s204"},
        {{{"limit", -5}}, 1, "s204"},
        {{{"limit", 500}}, 200, "s204"},
        {{{"beforeMs", 1002}}, 4, "s003"},
        {{{"beforeMs", 1002}, {"beforeId", "s005"}}, 5, "s004"},
        {{{"beforeId", "s005"}}, 50, "s204"},  // an id without a time is no cursor
    };
    for (const auto& c : cases) {
        const auto got = ids(c.args);
        ASSERT_EQ(got.size(), c.count) << c.args.dump();
        EXPECT_EQ(got.front(), c.first) << c.args.dump();
    }
}

TEST_F(KeptSearches, SeenPutsTheFreshFactsInFrontOfTheLastTurns) {
    keep("a", 1000, story_with({"/old"}));
    keep("empty", 1000);
    ok(rows_.app.execute(
        "UPDATE kept_searches SET fresh = '[{\"path\":\"/x\"},{\"path\":\"/y\"}]', checked_ms = 7"));
    harness_.value("search_seen", {{"id", "a"}});
    harness_.value("search_seen", {{"id", "empty"}});
    harness_.value("search_seen", {{"id", "unknown"}});
    const auto a = harness_.value("search_get", {{"id", "a"}});
    EXPECT_EQ(a["story"]["turns"][1]["facts"],
              json::parse(R"([{"path":"/x"},{"path":"/y"},{"path":"/old","name":"/old"}])"));
    EXPECT_EQ(a["story"]["turns"][0], json({{"q", "first"}}));
    EXPECT_EQ(a["fresh"], json::array());
    EXPECT_EQ(a["checked_ms"], 7);
    const auto empty = harness_.value("search_get", {{"id", "empty"}});
    EXPECT_EQ(empty["story"], json({{"turns", json::array()}}));
    EXPECT_EQ(empty["fresh"], json::array());
    EXPECT_EQ(ok(rows_.app.query_row<std::string>("SELECT fresh FROM kept_searches WHERE id = 'a'")), "[]");
}

TEST_F(KeptSearches, MalformedCopiesReadAsEmpty) {
    keep("a", 1000);
    ok(rows_.app.execute("UPDATE kept_searches SET story = 'not json', fresh = '[oops'"));
    const auto kept = harness_.value("search_get", {{"id", "a"}});
    EXPECT_EQ(kept["story"], json({{"turns", json::array()}}));
    EXPECT_EQ(kept["fresh"], json::array());
    harness_.value("search_seen", {{"id", "a"}});
    EXPECT_EQ(ok(rows_.app.query_row<std::string>("SELECT story FROM kept_searches")), "not json");
    EXPECT_TRUE(ok(searches::due(rows_.app, 0, 50)).front().known.empty());
}

TEST_F(KeptSearches, ForgetCountsWhatWent) {
    for (const auto* id : {"a", "b", "c"}) keep(id, 1000);
    EXPECT_EQ(harness_.value("searches_forget", {{"ids", {"a", "nope"}}, {"all", false}}), 1);
    EXPECT_EQ(harness_.value("searches_forget", {{"ids", json::array()}, {"all", true}}), 2);
    EXPECT_EQ(ids(json::object()), std::vector<std::string>{});
}

TEST(KeptSearchTable, AnOlderTableGainsTheLateColumns) {
    velk_testing::HomeRows rows;
    ok(rows.app.execute_batch(
        "CREATE TABLE kept_searches (id TEXT PRIMARY KEY, at_ms INTEGER NOT NULL, updated_ms INTEGER NOT NULL, "
        "question TEXT NOT NULL, story TEXT NOT NULL);"
        "INSERT INTO kept_searches VALUES ('old', 1, 1, 'q', '{\"turns\":[]}')"));
    const auto kept = ok(searches::get(rows.app, "old"));
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->fresh, json::array());
    EXPECT_EQ(kept->checked_ms, 0);
    EXPECT_EQ(ok(rows.app.query_row<std::string>("SELECT fresh FROM kept_searches")), "[]");
    ok(searches::table(rows.app));  // a second time changes nothing
}

TEST(KeptSearchFacts, NewFactsAreSureAndUnknown) {
    const std::set<std::string> known = searches::known_paths(
        json::parse(R"({"turns":[{"facts":[{"path":"/a"},{"path":""},{"path":3},"x"]},{"facts":{}},5]})"),
        json::parse(R"([{"path":"/b"},{}])"));
    EXPECT_EQ(known, (std::set<std::string>{"/a", "/b"}));
    const struct {
        std::string name;
        json hits;
        json kept;
    } cases[] = {
        {"known ones go", json::parse(R"([{"path":"/a"},{"path":"/c"},{"path":"/b"}])"),
         json::parse(R"([{"path":"/c"}])")},
        {"maybe ones go", json::parse(R"([{"path":"/c","maybe":true},{"path":"/d","maybe":false}])"),
         json::parse(R"([{"path":"/d","maybe":false}])")},
        {"no path, no fact", json::parse(R"([{"name":"x"},{"path":""},{"path":1}])"), json::array()},
        {"a new path twice stays twice", json::parse(R"([{"path":"/e","n":1},{"path":"/e","n":2}])"),
         json::parse(R"([{"path":"/e","n":1},{"path":"/e","n":2}])")},
    };
    for (const auto& c : cases) {
        const auto got = searches::new_facts(c.hits.get<std::vector<json>>(), known);
        EXPECT_EQ(json(got), c.kept) << c.name;
    }
}

TEST(KeptSearchRuns, TheLogKeepsTheFiftyNewestAndTheirTies) {
    velk_testing::HomeRows rows;
    for (int i = 0; i < 60; ++i) ok(searches::note_run(rows.app, i, 1, 0, ""));
    ok(searches::note_run(rows.app, 10, 1, 0, ""));  // ties with the 50th newest
    EXPECT_EQ(ok(rows.app.query_row<std::int64_t>("SELECT COUNT(*) FROM kept_searches_runs")), 51);
    EXPECT_EQ(ok(rows.app.query_row<std::int64_t>("SELECT MIN(at_ms) FROM kept_searches_runs")), 10);
}

// Rounds over a real search service on a catalogue of one report, with a
// clock the test moves.
class Rounds : public ::testing::Test {
protected:
    Rounds() {
        add_report("r1", "/home/ann/report-one.txt", 100);
        start_service();
        round_ = {.open_app_db = app_rows_.app_db(),
                  .open_korvex_db_ro = [path = rows_.db_path] { return korvex::db::open_sync_ro(path); },
                  .search = [this](std::string_view question, std::uint64_t limit)
                      -> std::expected<std::vector<json>, std::string> {
                      ++searched_;
                      if (failing_) return std::unexpected(std::string("the search service is down"));
                      auto hits = velk_terminal::commands::files::search_files_backend(&*service_, question, limit, {});
                      if (!hits) return std::unexpected(hits.error().message);
                      std::vector<json> facts;
                      for (const auto& fact : velk_terminal::commands::ask::facts_from(*hits, "/home/ann"))
                          facts.push_back(korvex::ask::to_json(fact));
                      return facts;
                  },
                  .now_ms = [this] { return now_; }};
    }
    void add_report(std::string_view id, std::string_view path, std::int64_t indexed_at) {
        rows_.put({.id = std::string(id), .path = std::string(path)});
        rows_.text(id, {.text = "quarterly report of the boat"});
        ok(rows_.db.execute("UPDATE files SET indexed_at = ?2 WHERE id = ?1", id, indexed_at));
    }
    void start_service() {
        service_.reset();
        auto [service, ready] = korvex::search::service::SearchService::start(
            {.db_path = rows_.db_path, .translate = false, .now = [] { return std::int64_t{1'797'336'000}; }});
        ok(ready.wait().value());
        service_.emplace(std::move(service));
    }
    void keep(std::string_view id, std::int64_t at, const json& story) {
        ok(searches::keep(app_, id, "quarterly report", story, at));
    }
    json fresh(std::string_view id) { return ok(searches::get(app_, id))->fresh; }

    korvex_testing::SearchRows rows_;
    velk_testing::HomeRows app_rows_;
    base::sqlite::Connection& app_ = app_rows_.app;
    std::optional<korvex::search::service::SearchService> service_;
    searches::Round round_;
    searches::Marks marks_;
    std::int64_t now_ = now_ms;
    int searched_ = 0;
    bool failing_ = false;
};

TEST_F(Rounds, ARoundSetsNewFilesAsideOnceAndOnlyWhenDue) {
    keep("a", now_ - day_ms, {{"turns", json::array()}});
    keep("known", now_ - day_ms, story_with({"/home/ann/report-one.txt"}));
    keep("old", now_ - 31 * day_ms, {{"turns", json::array()}});

    EXPECT_EQ(searches::run_again(round_, marks_), 1);
    EXPECT_EQ(fresh("a").size(), 1u);
    EXPECT_EQ(fresh("a")[0]["path"], "/home/ann/report-one.txt");
    EXPECT_EQ(fresh("a")[0]["shown"], "~/");
    EXPECT_EQ(fresh("known"), json::array());
    EXPECT_EQ(ok(searches::get(app_, "known"))->checked_ms, now_);
    EXPECT_EQ(ok(searches::get(app_, "old"))->checked_ms, 0);  // 31 days: still listed, never re-run
    EXPECT_EQ(searched_, 2);

    // Within the hour nothing runs, whatever was indexed.
    add_report("r2", "/home/ann/report-two.txt", 200);
    start_service();
    now_ += searches::round_gap_ms - 1;
    EXPECT_EQ(searches::run_again(round_, marks_), 0);
    EXPECT_EQ(searched_, 2);

    // An hour on, the new file is set aside and the one already aside is not again.
    now_ += 1;
    EXPECT_EQ(searches::run_again(round_, marks_), 2);
    EXPECT_EQ(fresh("a").size(), 2u);
    EXPECT_EQ(fresh("known").size(), 1u);

    // Nothing newly indexed: no round, though the hour has passed.
    now_ += searches::round_gap_ms;
    EXPECT_EQ(searches::run_again(round_, marks_), 0);
    EXPECT_EQ(searched_, 4);
    EXPECT_EQ(ok(app_.query_row<std::int64_t>("SELECT COUNT(*) FROM kept_searches_runs")), 2);
}

TEST_F(Rounds, NothingIndexedRunsNoRound) {
    ok(rows_.db.execute("UPDATE files SET indexed_at = 0"));
    keep("a", now_, {{"turns", json::array()}});
    EXPECT_EQ(searches::run_again(round_, marks_), 0);
    EXPECT_EQ(searched_, 0);
}

TEST_F(Rounds, WhenEverySearchFailsTheMarksStayAndTheFailureIsLogged) {
    keep("a", now_, {{"turns", json::array()}});
    failing_ = true;
    EXPECT_EQ(searches::run_again(round_, marks_), std::unexpected(std::string("the search service is down")));
    EXPECT_EQ(marks_.last_run_ms, 0);
    const auto logged = ok(app_.query_row<std::int64_t, std::int64_t, std::string>(
        "SELECT ran, grown, failed FROM kept_searches_runs"));
    EXPECT_EQ(*logged, std::make_tuple(std::int64_t{0}, std::int64_t{0}, std::string("the search service is down")));
    failing_ = false;
    EXPECT_EQ(searches::run_again(round_, marks_), 1);  // the next tick tries again
    EXPECT_EQ(marks_.last_run_ms, now_);
}

// A seen meeting a re-run on the same row: every fact found ends up either
// folded into the story or still fresh, none lost.
TEST(KeptSearchRace, SeenRacingFoundAgainLosesNothing) {
    velk_testing::HomeRows rows;
    ok(searches::keep(rows.app, "a", "q", story_with({}), 1));
    constexpr int rounds = 200;
    std::atomic<bool> done = false;
    std::jthread seer([&] {
        auto app = ok(rows.app_database.open());
        while (!done) ok(searches::seen(app, "a"));
    });
    {
        auto app = ok(rows.app_database.open());
        for (int i = 0; i < rounds; ++i)
            ok(searches::found_again(app, "a", {json{{"path", fmt::format("/f{}", i)}}}, 2));
    }
    done = true;
    seer.join();
    const auto kept = ok(searches::get(rows.app, "a"));
    EXPECT_EQ(searches::known_paths(kept->story, kept->fresh).size(), static_cast<std::size_t>(rounds));
}

}  // namespace
