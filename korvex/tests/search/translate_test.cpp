#include "korvex/search/translate.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/process.hpp"
#include "fake_helper.hpp"
#include "korvex/ocr/helper.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace tr = korvex::search::translate;
using namespace std::chrono_literals;
using velk_testing::ok;

TEST(TranslateRules, DirectionIsChineseToEnglishOnly) {
    using Pair = std::optional<std::pair<std::string, std::string>>;
    const Pair chinese = std::pair<std::string, std::string>("zh-Hans", "en");
    EXPECT_EQ(tr::direction("去年的发票"), chinese);
    EXPECT_EQ(tr::direction("invoice 发票 2023"), chinese);
    EXPECT_EQ(tr::direction("㐀"), chinese);  // extension A
    EXPECT_EQ(tr::direction("去年のメール"), Pair{});
    EXPECT_EQ(tr::direction("작년 청구서"), Pair{});
    EXPECT_EQ(tr::direction("last year's invoices"), Pair{});
}

TEST(TranslateRules, OnlyATranslationThatSaysSomethingNewIsSearched) {
    EXPECT_TRUE(tr::worth_searching("去年的发票", "last year's invoices"));
    EXPECT_FALSE(tr::worth_searching("发票 2023", " 发票, 2023"));
    EXPECT_FALSE(tr::worth_searching("iPhone15", "IPHONE 15!"));
    EXPECT_FALSE(tr::worth_searching("发票", "  ... "));
}

TEST(TranslateRules, AnswersAndQuestionLines) {
    EXPECT_EQ(tr::read_answer(R"(  {"text":"  invoices "} )"), "invoices");
    EXPECT_EQ(tr::read_answer(R"({"skipped":"zh-Hans>en is not installed on this computer"})"), std::nullopt);
    EXPECT_EQ(tr::read_answer(R"({"text":5})"), std::nullopt);
    EXPECT_EQ(tr::read_answer(R"({"text":"   "})"), std::nullopt);
    EXPECT_EQ(tr::read_answer("not json"), std::nullopt);
    EXPECT_EQ(tr::question_line("  去年\t的\n发票\r "), "去年 的 发票");
}

TEST(GlyphScanTranslate, AnswersEveryRequestLineInOrder) {
    const auto helper = korvex::ocr::macos_vision_binary_path();
    ASSERT_TRUE(helper);
    const auto output = ok(base::process::run({.program = *helper,
                                               .args = {"--translate"},
                                               .stdin_data = "zh-Hans\ten\t你好\tworld\n"
                                                             "en\tzh-Hans\t\n"
                                                             "no tabs\n"
                                                             "\n"
                                                             "en\tzh-Hans\thello\n",
                                               .time_limit = std::chrono::seconds(30)}));
    EXPECT_EQ(output.exit_code, 0);
    EXPECT_EQ(output.stderr_data, "");
    EXPECT_EQ(output.stdout_data,
              "{\"skipped\":\"zh-Hans>en is not installed on this computer\"}\n"
              "{\"skipped\":\"usage: <from>\\\\t<to>\\\\t<text>\"}\n"
              "{\"skipped\":\"usage: <from>\\\\t<to>\\\\t<text>\"}\n"
              "{\"skipped\":\"usage: <from>\\\\t<to>\\\\t<text>\"}\n"
              "{\"skipped\":\"en>zh-Hans is not installed on this computer\"}\n");
}

using korvex_testing::FakeHelper;

TEST(Translator, TranslatesAndAsksOncePerQuestion) {
    FakeHelper helper(R"(  echo '{"text":"last year invoices"}')");
    tr::Translator translator(helper.locate());
    EXPECT_EQ(translator.other("去年的发票", 5s), "last year invoices");
    EXPECT_EQ(translator.other("  去年的发票 ", 5s), "last year invoices");
    EXPECT_EQ(translator.other("english only", 5s), std::nullopt);
    EXPECT_EQ(helper.requests(), 1u);
}

TEST(Translator, UselessAnswersAreCachedAsNone) {
    struct Case {
        std::string name;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"repeats the question", R"(  echo '{"text":"发票 15"}')"},
        {"refuses", R"(  echo '{"skipped":"zh-Hans>en is not installed on this computer"}')"},
        {"garbage", "  echo 'garbage {'"},
    };
    for (const auto& c : cases) {
        FakeHelper helper(c.body);
        tr::Translator translator(helper.locate());
        EXPECT_EQ(translator.other("发票15", 5s), std::nullopt) << c.name;
        EXPECT_EQ(translator.other("发票15", 5s), std::nullopt) << c.name;
        EXPECT_EQ(helper.requests(), 1u) << c.name;
    }
}

TEST(Translator, ALateAnswerIsReadByTheNextQuestionAndNotAskedTwice) {
    FakeHelper helper(R"(  sleep 1; echo '{"text":"slow answer"}')");
    tr::Translator translator(helper.locate());
    EXPECT_EQ(translator.other("慢", 100ms), std::nullopt);
    EXPECT_EQ(translator.other("慢", 5s), "slow answer");
    EXPECT_EQ(helper.requests(), 1u);
    EXPECT_TRUE(translator.helper_running());
}

TEST(Translator, AHelperThatEndsOrIsMissingGivesNoTranslation) {
    FakeHelper gone("  exit 0");
    tr::Translator translator(gone.locate());
    EXPECT_EQ(translator.other("你好", 5s), std::nullopt);
    EXPECT_FALSE(translator.helper_running());

    tr::Translator nothing([] { return std::optional<std::filesystem::path>(); });
    EXPECT_EQ(nothing.other("你好", 5s), std::nullopt);
    EXPECT_FALSE(nothing.helper_running());
}

TEST(Translator, RestsAfterTenIdleMinutesAndKeepsItsCache) {
    FakeHelper helper(R"(  echo '{"text":"hello"}')");
    base::ManualClock clock;
    tr::Translator translator(helper.locate(), clock);
    EXPECT_EQ(translator.other("你好", 5s), "hello");
    clock.advance(600s);
    translator.rest_if_idle();
    EXPECT_TRUE(translator.helper_running());
    clock.advance(1s);
    translator.rest_if_idle();
    EXPECT_FALSE(translator.helper_running());
    EXPECT_EQ(translator.other("你好", 5s), "hello");
    EXPECT_FALSE(translator.helper_running());  // answered from the cache
}

TEST(Translator, TheRealHelperRefusesAndTheSearchGoesOn) {
    tr::Translator translator;
    EXPECT_EQ(translator.other("你好", 10s), std::nullopt);
    EXPECT_TRUE(translator.helper_running());
}

}  // namespace
