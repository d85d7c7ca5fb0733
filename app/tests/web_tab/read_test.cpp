/*
 * Checks how reading is measured and reopened. `open_at` turns a stored address, kind and position
 * into the address to open, `checked` and `playing_of` sort the tracker's JSON messages into beats
 * and playing reports, and `page_script` is the script that runs inside pages. The first three are
 * called directly with small tables and literals; the script is written to disk and run under node
 * against a page harness.
 */
#include "velk_terminal/web_tab/read.hpp"

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/process.hpp"
#include "velk_testing/support.hpp"

namespace {

using velk_terminal::web_tab::read::open_at;

// Each row that must not get a start time breaks one condition: kind, host, position or a parsable
// address. Such an address comes back unchanged.
TEST(OpenAt, OnlyAVideoOnTheVideoSiteFromFiveSecondsGetsAStartTime) {
    struct Case {
        const char* name;
        const char* address;
        const char* kind;
        std::int64_t position;
        const char* opened;
    };
    // In the old-pairs row both "t=3" and "t=9s" go, v and list keep their order, and "t=40s"
    // lands at the end of the query but before "#c". Position 5 is the lowest that counts; 4
    // leaves the address alone. Only a pair named exactly "t" is dropped, so "tt=1" stays.
    const Case cases[] = {
        {"plain", "https://www.youtube.com/watch?v=abc", "video", 95, "https://www.youtube.com/watch?v=abc&t=95s"},
        {"the site itself", "https://youtube.com/watch?v=abc", "video", 5, "https://youtube.com/watch?v=abc&t=5s"},
        {"old t pairs go, others keep order", "https://m.youtube.com/watch?t=3&v=abc&t=9s&list=x#c", "video", 40,
         "https://m.youtube.com/watch?v=abc&list=x&t=40s#c"},
        {"no query", "https://youtube.com/shorts/abc", "video", 12, "https://youtube.com/shorts/abc?t=12s"},
        {"under five seconds", "https://youtube.com/watch?v=abc", "video", 4, "https://youtube.com/watch?v=abc"},
        {"audio", "https://youtube.com/watch?v=abc", "audio", 60, "https://youtube.com/watch?v=abc"},
        {"another site", "https://vimeo.com/1", "video", 60, "https://vimeo.com/1"},
        {"a look-alike host", "https://notyoutube.com/watch?v=a", "video", 60, "https://notyoutube.com/watch?v=a"},
        {"a name that is no pair", "https://youtube.com/watch?v=a&tt=1", "video", 60,
         "https://youtube.com/watch?v=a&tt=1&t=60s"},
        {"not an address", "not a url", "video", 60, "not a url"},
    };
    for (const auto& c : cases) EXPECT_EQ(open_at(c.address, c.kind, c.position), c.opened) << c.name;
}

}  // namespace

namespace {

namespace read = velk_terminal::web_tab::read;

// Starts from one accepted beat and changes one field per row, so a refusal can be traced to that
// field.
TEST(TrackerBeat, OnlyAWellFormedHttpsBeatOfAKnownKindIsAReading) {
    const nlohmann::json good = {{"origin", "https://a.test"}, {"url", "https://a.test/p"}, {"title", "  Title "},
                                 {"kind", "page"}, {"seconds", 20}, {"text", "words"}, {"newVisit", true}};
    const auto reading = read::checked(good);
    ASSERT_TRUE(reading);
    EXPECT_EQ(reading->title, "Title");
    EXPECT_EQ(reading->seconds, 20);
    EXPECT_EQ(reading->text, "words");
    EXPECT_TRUE(reading->new_visit);
    EXPECT_EQ(read::checked({{"url", "https://www.b.test/"}, {"kind", "audio"}})->title, "b.test")
        << "a missing title is the domain";

    struct Case {
        const char* what;
        nlohmann::json change;
        bool accepted;
        // Equals the seconds of the good beat, so a row that leaves them alone need not repeat
        // them.
        std::int64_t seconds = 20;
    };
    // Whole seconds out of range are clamped and the beat is kept: 900 becomes 600 and -5 becomes
    // 0. A wrong type or a fraction refuses the whole beat instead.
    const Case cases[] = {
        {"seconds over the cap", {{"seconds", 900}}, true, 600},
        {"negative seconds", {{"seconds", -5}}, true, 0},
        {"seconds with a fraction", {{"seconds", 20.5}}, false},
        {"a duration with a fraction", {{"duration", 0.5}}, false},
        {"kind in capitals", {{"kind", "Video"}}, false},
        {"no kind", {{"kind", nullptr}}, false},
        {"plain http", {{"url", "http://a.test/p"}}, false},
        {"user information", {{"url", "https://me:pw@a.test/p"}}, false},
        {"not an address", {{"url", "a.test/p"}}, false},
        {"a title that is no text", {{"title", 3}}, false},
        {"text that is no text", {{"text", 3}}, false},
        {"a null text", {{"text", nullptr}}, true},
        {"newVisit as a number", {{"newVisit", 1}}, false},
    };
    for (const auto& c : cases) {
        // A fresh copy for each row, so one row's change does not leak into the next.
        nlohmann::json beat = good;
        for (const auto& [key, value] : c.change.items()) {
            // Here null means taking the key out, which tests a missing kind. For other keys null
            // is put in as it stands, and a null text is accepted.
            if (key == "kind" && value.is_null()) {
                beat.erase("kind");
            } else {
                beat[key] = value;
            }
        }
        const auto checked = read::checked(beat);
        EXPECT_EQ(checked.has_value(), c.accepted) << c.what;
        if (checked) {
            EXPECT_EQ(checked->seconds, c.seconds) << c.what;
        }
    }
    // A message that is no object is refused without throwing.
    EXPECT_FALSE(read::checked("a string"));
}

// A report needs `media` to be true and a `playing` flag. A beat has neither, so it yields no
// report.
TEST(TrackerBeat, PlayingReportsAreToldApartFromBeats) {
    const auto report = read::playing_of({{"media", true}, {"url", "https://a.test/"}, {"playing", false},
                                          {"ended", true}});
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->ended);
    EXPECT_FALSE(read::playing_of({{"media", false}, {"url", "https://a.test/"}, {"playing", true}}));
    EXPECT_FALSE(read::playing_of({{"media", true}, {"url", "https://a.test/"}}));
    EXPECT_FALSE(read::playing_of({{"url", "https://a.test/"}, {"kind", "page"}}));
}

}  // namespace

namespace {

TEST(TrackerScript, CountsReadingAndPlayingAsThePageShowsThem) {
    using velk_testing::ok;
    // Holds the script for as long as node needs it; the directory has to outlive the run below.
    const base::PrivateTempDir dir = ok(base::PrivateTempDir::create());
    ok(base::write_file_atomic(dir.path() / "script.js", velk_terminal::web_tab::read::page_script()));
    // Node gets the harness first and the script's path as its argument. A run that hangs is ended
    // after sixty seconds.
    const auto ran = ok(base::process::run({.program = "/usr/bin/node",
                                            .args = {VELK_SOURCE_DIR "/app/tests/web_tab/tracker_page.cjs",
                                                     (dir.path() / "script.js").string()},
                                            .env = std::vector<std::string>{"NODE_PATH=/usr/share/nodejs"},
                                            .time_limit = std::chrono::seconds(60)}));
    // The harness reports through its exit status; both of its output streams are shown when it
    // fails.
    EXPECT_TRUE(ran.success()) << ran.stdout_data << ran.stderr_data;
}

}  // namespace
