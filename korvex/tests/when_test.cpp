#include "korvex/when.hpp"

#include <ctime>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/time.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace when = korvex::when;
using namespace std::chrono;
using velk_testing::ok;

std::int64_t at(std::string_view rfc3339) {
    return base::to_unix_seconds(ok(base::parse_rfc3339(rfc3339)));
}

// Days are local: every test pins the zone.
class WhenTest : public ::testing::Test {
protected:
    explicit WhenTest(const char* zone = "Europe/Berlin") : zone_("TZ", zone) { tzset(); }
    ~WhenTest() override { tzset(); }

    // Wednesday 16 December 2026, 10:00 in Berlin.
    const std::int64_t now_ = at("2026-12-16T09:00:00Z");

    struct Window {
        std::string words;
        std::string first;  // local midnights, as UTC text
        std::string end;
    };
    std::vector<Window> windows(std::string_view question) const {
        std::vector<Window> out;
        for (const auto& time : when::named_times(question, now_)) {
            out.push_back({std::string(question.substr(time.start, time.end - time.start)),
                           base::format_rfc3339(base::from_unix_seconds(time.window_start)),
                           base::format_rfc3339(base::from_unix_seconds(time.window_end))});
        }
        return out;
    }

private:
    velk_testing::ScopedEnv zone_;
};

MATCHER_P3(IsWindow, words, first, end, "") {
    return arg.words == words && arg.first == first && arg.end == end;
}

TEST_F(WhenTest, PastDayWordsGiveWholeLocalDays) {
    struct Case {
        std::string question;
        std::string words;
        std::string first;
        std::string end;
    };
    const std::vector<Case> cases = {
        {"photos from yesterday please", "yesterday", "2026-12-14T23:00:00Z", "2026-12-15T23:00:00Z"},
        {"what did I write today", "today", "2026-12-15T23:00:00Z", "2026-12-16T23:00:00Z"},
        {"Friday's notes", "Friday", "2026-12-10T23:00:00Z", "2026-12-11T23:00:00Z"},
        {"notes from last Wednesday", "last Wednesday", "2026-12-08T23:00:00Z", "2026-12-09T23:00:00Z"},
        {"the day before yesterday", "the day before yesterday", "2026-12-13T23:00:00Z", "2026-12-14T23:00:00Z"},
        {"yesterday at 3 pm", "yesterday at 3 pm", "2026-12-14T23:00:00Z", "2026-12-15T23:00:00Z"},
        {"bills of March 5th, 2023", "March 5th, 2023", "2023-03-04T23:00:00Z", "2023-03-05T23:00:00Z"},
        {"trip 2026-07-01", "2026-07-01", "2026-06-30T22:00:00Z", "2026-07-01T22:00:00Z"},
        {"周五的会议", "周五", "2026-12-10T23:00:00Z", "2026-12-11T23:00:00Z"},
        {"星期三的照片", "星期三", "2026-12-15T23:00:00Z", "2026-12-16T23:00:00Z"},
        {"昨天的邮件", "昨天", "2026-12-14T23:00:00Z", "2026-12-15T23:00:00Z"},
        {"2023年3月5日的发票", "2023年3月5日", "2023-03-04T23:00:00Z", "2023-03-05T23:00:00Z"},
        {"３月５日的发票", "３月５日", "2026-03-04T23:00:00Z", "2026-03-05T23:00:00Z"},
    };
    for (const auto& c : cases) {
        EXPECT_THAT(windows(c.question), ::testing::ElementsAre(IsWindow(c.words, c.first, c.end))) << c.question;
    }
}

// The Chinese words are read from ICU once; the days they name follow each
// question's own now.
TEST_F(WhenTest, ChineseDayWordsFollowTheQuestionsNow) {
    struct Case {
        std::string question;
        std::string now;
        std::string first;
    };
    const std::vector<Case> cases = {
        {"昨天的邮件", "2026-12-16T09:00:00Z", "2026-12-14T23:00:00Z"},
        {"昨天的邮件", "2027-01-05T09:00:00Z", "2027-01-03T23:00:00Z"},
        {"星期三的照片", "2026-12-16T09:00:00Z", "2026-12-15T23:00:00Z"},
        {"星期三的照片", "2026-12-18T09:00:00Z", "2026-12-15T23:00:00Z"},
        {"周一的会议", "2026-12-18T09:00:00Z", "2026-12-13T23:00:00Z"},
        {"3月5日的发票", "2027-06-01T09:00:00Z", "2027-03-04T23:00:00Z"},
    };
    for (const auto& c : cases) {
        const auto times = when::named_times(c.question, at(c.now));
        ASSERT_EQ(times.size(), 1u) << c.question << " at " << c.now;
        EXPECT_EQ(base::format_rfc3339(base::from_unix_seconds(times[0].window_start)), c.first)
            << c.question << " at " << c.now;
    }
}

TEST_F(WhenTest, FutureDaysAndTimesOfTodayGiveNoWindow) {
    for (const std::string question :
         {"tomorrow", "next Friday", "December 20", "12月20日", "后天", "today at 3 pm", "today at 15:30",
          "the day after tomorrow", "2026-02-30", "13/45/2026", "may I ask", "sun and sea"}) {
        EXPECT_TRUE(when::named_times(question, now_).empty()) << question;
    }
}

TEST_F(WhenTest, OverlappingChineseMatchesKeepTheFirstAndLongest) {
    // The long date takes its words; the month-day pattern inside them is dropped.
    const auto found = windows("2023年3月5日和昨天");
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].words, "2023年3月5日");
    EXPECT_EQ(found[1].words, "昨天");
}

TEST_F(WhenTest, WithoutTimesDropsTheWordsAndTidiesSpaces) {
    const std::string question = "photos from yesterday please";
    EXPECT_EQ(when::without_times(question, when::named_times(question, now_)), "photos from please");
    EXPECT_EQ(when::without_times("yesterday", when::named_times("yesterday", now_)), "yesterday");
    EXPECT_EQ(when::without_times("  lots   of\tspace ", {}), "lots of space");

    const std::vector<when::NamedTime> odd = {{0, 3, 0, 0}, {2, 5, 0, 0}, {8, 99, 0, 0}};
    EXPECT_EQ(when::without_times("abc defgh ijk", odd), "defgh ijk");
}

TEST_F(WhenTest, WeekdayNamesInBothLanguages) {
    const when::Date friday{year{2026}, month{12}, day{11}};
    for (const std::string text : {"Friday", "fri", "FRIDAY", "星期五", "周五"}) {
        EXPECT_TRUE(when::names_its_weekday(text, friday)) << text;
    }
    EXPECT_FALSE(when::names_its_weekday("Thursday", friday));
}

class HavanaTest : public WhenTest {
protected:
    HavanaTest() : WhenTest("America/Havana") {}
};

TEST_F(HavanaTest, MidnightsThatRepeatOrDoNotOccur) {
    // 1 November 2026: clocks go from 00:59:59 back to 00:00, so midnight comes twice.
    const auto repeated = when::window(when::Date{year{2026}, month{11}, day{1}}, when::Date{year{2026}, month{11}, day{1}});
    ASSERT_TRUE(repeated);
    EXPECT_EQ(repeated->first, at("2026-11-01T04:00:00Z"));
    // 8 March 2026: clocks jump from 23:59:59 to 01:00, so that day has no midnight.
    EXPECT_FALSE(when::window(when::Date{year{2026}, month{3}, day{8}}, when::Date{year{2026}, month{3}, day{8}}));
    EXPECT_FALSE(when::day_of(at("2026-03-08T12:00:00Z")));
}

}  // namespace
