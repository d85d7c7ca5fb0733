/*
 * Checks that a question gets its meaning vector and its picture vector together or gets neither.
 * Each case configures a fresh FakeModels and reads the log afterwards, because the log line is
 * what tells a loading model from a failed one.
 */
#include "korvex/search/embed.hpp"

#include <gtest/gtest.h>

#include "fake_models.hpp"
#include "velk_testing/log_capture.hpp"

namespace {

using korvex::search::embed::embed_query;
using korvex_testing::FakeModels;

TEST(EmbedQuery, BothVectorsOrNeitherWithTheReasonLogged) {
    struct Case {
        std::string name;
        bool ready;
        std::optional<std::string> text_failure;
        std::optional<std::string> picture_failure;
        bool vectors;
        std::string logged;
    };
    const std::vector<Case> cases{
        {"both models answer", true, {}, {}, true, ""},
        {"still loading", false, {}, {}, false, "search: models still loading; keyword results only"},
        {"text model fails", true, "text model broke", {}, false,
         "search: meaning search unavailable (text model broke); keyword results only"},
        {"picture model fails", true, {}, "picture model broke", false,
         "search: meaning search unavailable (picture model broke); keyword results only"},
    };
    base::BlockingPool pool;
    for (const auto& c : cases) {
        FakeModels models;
        models.ready = c.ready;
        models.text_failure = c.text_failure;
        models.picture_failure = c.picture_failure;
        // A new capture for each case keeps the count of one from including lines of the case
        // before.
        velk_testing::LogCapture log("info");
        const auto vectors = embed_query(&models, "tax return", pool);
        // One failing model empties both vectors: with "picture model broke" the text model still
        // answers, yet meaning must be empty as well.
        EXPECT_EQ(vectors.meaning.empty(), !c.vectors) << c.name;
        EXPECT_EQ(vectors.picture.empty(), !c.vectors) << c.name;
        if (c.vectors) {
            EXPECT_EQ(vectors.meaning, models.text_vector);
            EXPECT_EQ(vectors.picture, models.picture_vector);
            EXPECT_EQ(log.text(), "") << c.name;
        } else {
            EXPECT_EQ(log.count(c.logged), 1u) << c.name << ": " << log.text();
        }
    }
    // Having no models at all is a valid state and must give empty vectors, not a crash.
    const auto none = embed_query(nullptr, "tax return", pool);
    EXPECT_TRUE(none.meaning.empty() && none.picture.empty());
}

}  // namespace
