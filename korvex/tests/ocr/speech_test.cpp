#include "korvex/ocr/speech.hpp"

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "velk_testing/log_capture.hpp"
#include "velk_testing/support.hpp"

namespace korvex::speech {
namespace {

using velk_testing::ok;

using FakeHelper = velk_testing::ShellScript;

TEST(SpeechAnswers, TheLastLineThatReadsAsAnAnswerCounts) {
    struct Case {
        std::string name;
        std::string output;
        std::optional<Heard> heard;
    };
    const Case cases[] = {
        {"a transcript",
         R"({"confidence":0.912,"locale":"en-US","said":"hello there","seconds":3.5})"
         "\n",
         Said{"hello there", "en-US", 0.912, 3.5}},
        {"music", "{\"music\":true}\n", Music{}},
        {"a skip keeps only its reason", R"({"seconds":14400.1,"skipped":"longer than four hours"})",
         Skipped{"longer than four hours"}},
        {"a diagnostic line before the answer", "loading the model\n{\"music\":true}\n\n", Music{}},
        {"a carriage return ends a line", "{\"music\":true}\r\n", Music{}},
        {"a transcript without seconds is a skip when it says why",
         R"({"confidence":1,"locale":"en-US","said":"x","skipped":"no sound to hear"})", Skipped{"no sound to hear"}},
        {"a transcript without seconds is nothing otherwise", R"({"confidence":1,"locale":"en-US","said":"x"})",
         std::nullopt},
        {"an empty object", "{}\n", std::nullopt},
        {"no output", "", std::nullopt},
        {"words only", "segmentation fault\n", std::nullopt},
        {"the last answer wins", "{\"music\":true}\n{\"skipped\":\"no model\"}\n", Skipped{"no model"}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_heard(c.output), c.heard) << c.name;
}

TEST(SpeechBridge, HearingRecordsWhetherItsOutcomeIsFinal) {
    struct Case {
        std::string name;
        std::string body;
        bool heard;
        bool final;
    };
    const Case cases[] = {
        {"a transcript", R"(echo '{"confidence":0.9,"locale":"en-US","said":"hi","seconds":1.0}')", true, true},
        {"music", R"(echo '{"music":true}')", true, true},
        {"too long", R"(echo '{"seconds":14400.1,"skipped":"longer than four hours"}')", true, true},
        {"too short", R"(echo '{"seconds":0.4,"skipped":"no sound to hear"}')", true, true},
        {"too slow to hear in time",
         R"(echo '{"seconds":9000.0,"skipped":"longer than can be heard in 30 minutes"}')", true, true},
        {"another skip", R"(echo '{"skipped":"the decoder failed"}')", true, false},
        {"no answer", "echo '{}'", false, false},
        {"a mebibyte of diagnostics first", R"(head -c 1048576 /dev/zero | tr '\0' 'x'; echo; echo '{"music":true}')",
         true, true},
    };
    for (const auto& c : cases) {
        const FakeHelper helper(c.body);
        const std::string path = "/recordings/" + c.name + ".wav";
        EXPECT_EQ(hear_with({helper.program()}, path).has_value(), c.heard) << c.name;
        EXPECT_EQ(settled(path), c.final) << c.name;
        EXPECT_TRUE(settled(path)) << c.name << ": the outcome is handed over once";
    }
    EXPECT_TRUE(settled("/recordings/never heard.wav"));
}

TEST(SpeechBridge, ASlowHelperIsStoppedAndTriedAgainAnotherDay) {
    velk_testing::LogCapture log("warn");
    const FakeHelper helper("sleep 30; echo '{\"music\":true}'");
    const std::string path = "/recordings/long talk.wav";
    EXPECT_EQ(hear_with({helper.program(), std::chrono::milliseconds(300)}, path), std::nullopt);
    EXPECT_FALSE(settled(path));
    EXPECT_TRUE(log.has("speech: /recordings/long talk.wav took longer than 0s; tried again another day"))
        << log.text();
}

TEST(SpeechBridge, WithoutAHelperNothingIsHeard) {
    EXPECT_EQ(hear_with({}, "/recordings/a.wav"), std::nullopt);
    EXPECT_FALSE(settled("/recordings/a.wav"));
    const base::PrivateTempDir dir = ok(base::PrivateTempDir::create());
    ok(base::write_file_atomic(dir.path() / "not-a-program", "text"));
    EXPECT_EQ(hear_with({dir.path() / "not-a-program"}, "/recordings/b.wav"), std::nullopt);
    EXPECT_FALSE(settled("/recordings/b.wav"));
}

TEST(SpeechTest, TheSwitchHoldsOnlyInsideItsScopeOnItsThread) {
    EXPECT_FALSE(hearing());
    {
        const HearingScope on(true);
        EXPECT_TRUE(hearing());
        bool elsewhere = true;
        std::thread([&] { elsewhere = hearing(); }).join();
        EXPECT_FALSE(elsewhere);
        {
            const HearingScope off(false);
            EXPECT_FALSE(hearing());
        }
        EXPECT_TRUE(hearing());
    }
    EXPECT_FALSE(hearing());
}

}  // namespace
}  // namespace korvex::speech
