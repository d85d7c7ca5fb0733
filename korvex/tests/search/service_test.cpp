/*
 * Runs the search service over a database of 230 small text files and checks what a caller can
 * observe: limits, replies, a failed start, log lines and how often the translation helper is
 * launched. The fixture fills the database, options() points a service at it, and started() waits
 * for the start to report before a test asks anything. Tests that need a model, a helper or a
 * clock put their fake into the options before the start, since the options are moved into the
 * service.
 */
#include "korvex/search/service.hpp"

#include <ctime>

#include <gmock/gmock.h>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "fake_helper.hpp"
#include "fake_models.hpp"
#include "velk_testing/log_capture.hpp"
#include "velk_testing/search_rows.hpp"

namespace {

using namespace korvex::search;
using namespace korvex::search::service;
using namespace std::chrono_literals;
using korvex_testing::FileRow;
using korvex_testing::TextRow;
using testing::StartsWith;
using velk_testing::ok;

class Service : public ::testing::Test {
protected:
    Service() {
        // More rows than the cap of 200, so a limit of 1000 shows the cap at work and not the end
        // of the data. The texts share the word "quarterly" and each holds its own id, which lets
        // a test match the whole set or aim at one file.
        for (int i = 0; i < 230; ++i) {
            const auto id = fmt::format("f{:03}", i);
            rows_.put(FileRow{.id = id, .path = "/d/" + id + ".txt"});
            rows_.text(id, TextRow{.text = "quarterly report " + id});
        }
    }

    SearchServiceOptions options() {
        // The constant now gives the service the same time on each run. Translation is off here,
        // so a test that wants the helper has to turn it on.
        return {.db_path = rows_.db_path, .translate = false, .now = [] { return std::int64_t{1'797'336'000}; }};
    }

    static SearchService started(SearchServiceOptions options) {
        auto [service, ready] = SearchService::start(std::move(options));
        // The wait yields an optional around the start's own result: value() throws if no report
        // came, and ok() then unwraps the result itself.
        ok(ready.wait().value());
        return service;
    }

    korvex_testing::SearchRows rows_;
};

TEST_F(Service, LimitsDefaultTo25AndAreCappedAt200) {
    const auto service = started(options());
    // No limit gives 25, while 0 is a limit in its own right and gives nothing. A value of 1000 is
    // cut to 200 without an error.
    const std::vector<std::pair<std::optional<std::uint64_t>, std::size_t>> cases{
        {std::nullopt, 25}, {1000, 200}, {7, 7}, {0, 0}};
    for (const auto& [limit, expected] : cases) {
        // In a failure message the case without a limit prints as 18446744073709551615, because -1
        // is converted to the unsigned type.
        EXPECT_EQ(ok(service.query_with_filters("quarterly", limit, {})).size(), expected) << limit.value_or(-1);
    }
}

TEST_F(Service, QueriesAreAnsweredOneAtATimeInTheOrderSent) {
    const auto service = started(options());
    std::vector<base::OneshotReceiver<Answer>> replies;
    const std::vector<std::string> questions{"f001", "f002", "f003", "quarterly"};
    // The questions are all submitted before the first reply is read, so several can be queued at
    // once and each receiver must still get the answer to its own question.
    for (const auto& question : questions) replies.push_back(ok(service.submit(question, 3, {})));
    {
        // The receiver is destroyed at the end of this block without being read. The later replies
        // and the fresh f005 query show that an abandoned question does not stop the service.
        auto dropped = ok(service.submit("f004", 3, {}));  // its caller stops waiting
    }
    for (std::size_t i = 0; i < 3; ++i) {
        const auto hits = ok(*replies[i].wait());
        ASSERT_FALSE(hits.empty());
        EXPECT_EQ(hits.front().file_id, questions[i]);
    }
    EXPECT_EQ(ok(*replies[3].wait()).size(), 3u);
    EXPECT_EQ(ok(service.query_with_filters("f005", 1, {})).front().file_id, "f005");
}

TEST_F(Service, ADatabaseThatCannotBeOpenedFailsTheStart) {
    auto settings = options();
    // The "missing" directory is not created, so SQLite has nowhere to create the file and the
    // open fails.
    settings.db_path = rows_.temp.path() / "missing" / "korvex.db";
    auto [service, ready] = SearchService::start(std::move(settings));
    const auto started_up = ready.wait();
    // Two layers are checked: a report did arrive, and what it holds is an error.
    ASSERT_TRUE(started_up);
    ASSERT_FALSE(*started_up);
    EXPECT_THAT(started_up->error().message, StartsWith("db open failed at \""));
    // A failed start still hands back a service object. Queries on it return an error at once
    // usable by the caller, rather than waiting for an answer that cannot come.
    const auto query = service.query_with_filters("quarterly", 5, {});
    ASSERT_FALSE(query);
    EXPECT_THAT(query.error().message, StartsWith("search service down: "));
}

TEST_F(Service, WarmsItsVectorsAndSearchesOnceUnlessAModelFailedToLoad) {
    for (const bool loads : {true, false}) {
        auto models = std::make_shared<korvex_testing::FakeModels>();
        models->loads = loads;
        // The capture is set up before the service starts, so it also catches the lines logged
        // during the warm-up.
        velk_testing::LogCapture log("info");
        {
            auto settings = options();
            settings.models = models;
            const auto service = started(std::move(settings));
            EXPECT_FALSE(ok(service.query_with_filters("quarterly", 5, {})).empty());
        }  // the last handle gone, the service and its warm-ups have ended
        // The fixture stores no vectors, hence the 0. This line is expected once in both rounds,
        // while the warming search is logged only in the round where the models load.
        EXPECT_EQ(log.count("[SearchService] 0 vectors in memory in "), 1u) << log.text();
        EXPECT_EQ(log.count("[SearchService] warmed by a first search of its own in "), loads ? 1u : 0u)
            << log.text();
    }
}

TEST_F(Service, TranslationOffStartsNoHelper) {
    korvex_testing::FakeHelper helper(R"(  echo '{"text":"report"}')");
    velk_testing::ScopedEnv off("KORVEX_TRANSLATE", "off");
    EXPECT_FALSE(translation_on());
    auto settings = options();
    settings.translate = translation_on();
    // A working helper is supplied on purpose: zero starts then comes from the translation switch
    // and not from a helper that could not be found.
    settings.helper = helper.locate();
    {
        const auto service = started(std::move(settings));
        // The stored texts are English, so without a translation this Chinese question matches
        // none of them.
        EXPECT_EQ(ok(service.query_with_filters("季度", 5, {})).size(), 0u);
    }
    EXPECT_EQ(helper.starts(), 0u);
}

TEST_F(Service, TheHelperRestsAfterTenIdleMinutesAndStartsAgainWhenAsked) {
    // The fake replies f001 whatever it is asked. No stored text holds Chinese, so a Chinese
    // question that finds f001 must have gone through the translation.
    korvex_testing::FakeHelper helper(R"(  echo '{"text":"f001"}')");
    // Declared before the service, which keeps a pointer to it; locals are destroyed in reverse
    // order, so the clock outlives its user.
    base::ManualClock clock;
    auto settings = options();
    settings.translate = true;
    settings.helper = helper.locate();
    settings.clock = &clock;
    const auto service = started(std::move(settings));
    // A translation that misses a question's budget on a busy machine is
    // cached when it comes, so asking again finds it.
    const auto found = [&](std::string_view question) {
        std::string first;
        for (int attempt = 0; attempt < 10 && first.empty(); ++attempt) {
            const auto hits = ok(service.query_with_filters(question, 5, {}));
            if (!hits.empty()) first = hits.front().file_id;
        }
        return first;
    };
    clock.wait_for_sleepers(1);      // the rest loop waits
    EXPECT_EQ(helper.starts(), 0u);  // nobody has searched yet
    // A first query in any language starts it in the background, so a later
    // question in Chinese finds it running.
    EXPECT_FALSE(ok(service.query_with_filters("quarterly", 5, {})).empty());
    // The helper starts in the background, so this polls in real time for up to 500 × 10 ms, about
    // five seconds.
    for (int wait = 0; wait < 500 && helper.starts() == 0; ++wait) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(helper.starts(), 1u);
    EXPECT_EQ(found("季度报告"), "f001");  // found through the other-language question
    EXPECT_EQ(helper.starts(), 1u);
    // Past ten idle minutes every check rests the helper; a few more checks,
    // each given a moment to run, make sure one ran before the next question.
    for (int minute = 0; minute < 16; ++minute) {
        // The rest loop must be asleep before the clock moves, or an advance could pass before it
        // has begun to wait. Sixteen steps of 60 s make 16 idle minutes, and the real pauses begin
        // with the step that reaches minute 12.
        clock.wait_for_sleepers(1);
        clock.advance(60s);
        if (minute >= 11) std::this_thread::sleep_for(20ms);
    }
    clock.wait_for_sleepers(1);
    // A different question from the one before: translations are cached, so repeating the earlier
    // one could be answered without starting the helper again.
    EXPECT_EQ(found("季度"), "f001");
    EXPECT_EQ(helper.starts(), 2u);
}

}  // namespace
