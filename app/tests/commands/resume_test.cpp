#include "velk_terminal/commands/resume.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "command_harness.hpp"
#include "home_rows.hpp"

namespace {

namespace resume = velk_terminal::commands::resume;
using velk_testing::ok;

constexpr std::int64_t now_ms = 1'000'000'000'500;
constexpr std::int64_t since_s = (now_ms - resume::window_ms) / 1000;

class Resume : public ::testing::Test {
protected:
    Resume() {
        ok(resume::register_resume_commands(harness_.router, {.open_app_db = rows_.app_db(),
                                                              .open_korvex_db_ro = rows_.engine_db(),
                                                              .now_ms = [] { return now_ms; }}));
    }
    std::vector<std::string> picks() {
        std::vector<std::string> out;
        for (const auto& p : harness_.value("home_resume")) out.push_back(std::string(p["kind"]) + ":" +
                                                                          std::string(p["title"]));
        return out;
    }
    velk_testing::HomeRows rows_;
    velk_testing::CommandHarness harness_;
};

TEST_F(Resume, NothingRecentIsAnEmptyList) {
    rows_.page("https://a.org/", "A", "a.org");
    rows_.reading("https://a.org/", "page", since_s - 1);
    EXPECT_EQ(harness_.value("home_resume"), nlohmann::json::array());
}

TEST_F(Resume, AVideoIsOfferedFromThirtySecondsUntilNinetyFivePercent) {
    struct Case {
        std::int64_t position;
        std::int64_t duration;
        bool offered;
    };
    const Case cases[] = {{29, 100, false}, {30, 100, true}, {94, 100, true}, {95, 100, false}, {40, 0, false}};
    for (const auto& c : cases) {
        velk_testing::HomeRows rows;
        velk_testing::CommandHarness harness;
        ok(resume::register_resume_commands(
            harness.router,
            {.open_app_db = rows.app_db(), .open_korvex_db_ro = rows.engine_db(), .now_ms = [] { return now_ms; }}));
        rows.page("https://v.org/", "V", "v.org");
        rows.reading("https://v.org/", "video", since_s + 10, "", c.position, c.duration);
        EXPECT_EQ(harness.value("home_resume").size(), c.offered ? 1u : 0u) << c.position << "/" << c.duration;
    }
}

TEST_F(Resume, FourPicksNewestFirstWithTiesInSourceOrder) {
    rows_.page("https://www.youtube.com/watch?v=x&t=1", "", "youtube.com");
    rows_.reading("https://www.youtube.com/watch?v=x&t=1", "video", since_s + 50, "", 60, 600);
    rows_.page("https://a.org/p", "Page", "a.org");
    rows_.reading("https://a.org/p", "page", since_s + 50);
    rows_.page("https://a.org/old", "Old", "a.org");
    rows_.reading("https://a.org/old", "page", since_s);  // exactly three days old: still offered, but older
    rows_.add({.id = "d", .path = "/h/Docs/a.docx", .file_type = "docx", .created_at = since_s,
               .modified_at = since_s + 61});
    rows_.add({.id = "e", .path = "/h/b.epub", .file_type = "epub", .created_at = 0, .modified_at = since_s + 90});
    rows_.kept_searches_table();
    rows_.kept_search("k", 0, "Where?", R"({"turns":[{"facts":[{"name":"A"},{"name":"B","maybe":true}]}]})", "[]", 0,
                      (since_s + 70) * 1000);
    const auto list = harness_.value("home_resume");
    EXPECT_EQ(picks(), (std::vector<std::string>{"search:Where?", "document:a.docx", "video:youtube.com",
                                                 "page:Page"}));
    EXPECT_EQ(list[0]["line"], "A");
    EXPECT_EQ(list[1]["line"], "Docs");
    EXPECT_EQ(list[2], nlohmann::ordered_json::parse(fmt::format(
                           R"({{"kind":"video","at_ms":{},"title":"youtube.com","line":"youtube.com",)"
                           R"("open":"https://www.youtube.com/watch?v=x&t=60s","position":60,"duration":600}})",
                           (since_s + 50) * 1000)));
    EXPECT_EQ(list[2].dump().find("\"kind\""), 1u);
}

TEST_F(Resume, ADocumentChangedWithinAMinuteOfItsCreationIsNotOffered) {
    rows_.add({.id = "d", .path = "/h/a.pdf", .created_at = since_s + 10, .modified_at = since_s + 70});
    EXPECT_EQ(harness_.value("home_resume"), nlohmann::json::array());
    rows_.add({.id = "n", .path = "/h/n.txt", .file_type = "txt", .modified_at = since_s + 5});
    EXPECT_EQ(picks(), (std::vector<std::string>{"document:n.txt"}));
}

}  // namespace
