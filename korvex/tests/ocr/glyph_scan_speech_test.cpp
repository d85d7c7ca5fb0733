// The helper's speech mode. Its locale rules are driven with a scripted
// transcriber in process; the mode itself runs as the speech bridge runs it,
// a child with "--speech" and a recording made here with flite and sox.

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <fileref.h>
#include <tag.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../../scripts/glyph_scan/speech_mode.hpp"
#include "base/fs.hpp"
#include "base/process.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace fs = std::filesystem;
namespace speech = glyph_scan::speech;
using velk_testing::ok;

// ---- choosing the locale, with a scripted transcriber ----

struct Call {
    std::string locale;
    // The length tells a pass over the sample from a pass over the whole recording.
    std::size_t samples = 0;
    bool operator==(const Call&) const = default;
};

// Answers each locale's scripted results in turn and records every call.
struct ScriptedTranscriber final : speech::Transcriber {
    // Results by locale, in the order of that locale's calls. A locale that is not listed makes
    // at() throw, so a call nobody expected fails the test.
    std::map<std::string, std::vector<speech::Heard>> script;
    std::vector<Call> calls;

    speech::Heard transcribe(std::string_view locale, std::span<const std::int16_t> samples) override {
        calls.push_back({std::string(locale), samples.size()});
        auto& answers = script.at(std::string(locale));
        // The current call is already recorded, hence the minus one: on the second zh-CN call the
        // count is 2 and the turn is 1. With a single scripted answer the turn is held at 0 and
        // that answer is repeated.
        const std::size_t turn = static_cast<std::size_t>(
            std::count_if(calls.begin(), calls.end(), [&](const Call& c) { return c.locale == locale; }) - 1);
        return answers.at(std::min(turn, answers.size() - 1));
    }
};

speech::Heard heard(std::string said, double confidence) { return speech::Transcript{std::move(said), confidence}; }
// Heard has three outcomes: a transcript, an empty optional for a locale that has no model, and a
// Stop that ends the run. An empty transcript is still a transcript and differs from this one.
const speech::Heard no_model = std::optional<speech::Transcript>{};
speech::Heard failed(std::string why) { return std::unexpected(speech::Stop{std::move(why)}); }
// The flag marks running out of time, which the answer line reports differently from other
// failures.
const speech::Heard out_of_time = std::unexpected(speech::Stop{std::string(speech::out_of_time), true});

// What each locale hears first when a recording is longer than 45 s.
constexpr std::size_t sample_frames = 30 * speech::sample_rate;

struct ChoiceCase {
    const char* name;
    double seconds;
    // The first entry answers the sample, or the only pass of a short recording; the second
    // answers the pass over the whole recording.
    std::map<std::string, std::vector<speech::Heard>> script;
    std::vector<Call> calls;  // with samples counted for `seconds` of sound
    std::expected<speech::Chosen, speech::Stop> expected;
};

TEST(SpeechLocaleChoice, FollowsTheSamplingTieAndFailureRules) {
    const auto frames = [](double seconds) { return static_cast<std::size_t>(seconds * speech::sample_rate); };
    // The bound is inclusive: at 45 s each locale hears everything and the results are final, at
    // 46 s the samples only pick the locale. The answer then comes from the whole pass, even when
    // its confidence of 0.2 is below the losing sample's 0.5. A missing model lets the run go on
    // to the next locale, while a Stop ends it at once, so en-US is not called after zh-CN fails.
    const std::vector<ChoiceCase> cases = {
        {"up to 45 s both locales hear it all, no third pass",
         45,
         {{"zh-CN", {heard("ni hao", 0.4)}}, {"en-US", {heard("hello", 0.6)}}},
         {{"zh-CN", frames(45)}, {"en-US", frames(45)}},
         speech::Chosen{"en-US", {"hello", 0.6}}},
        {"over 45 s a sample each, then the winner hears it all",
         46,
         {{"zh-CN", {heard("sample", 0.7), heard("whole", 0.2)}}, {"en-US", {heard("sample", 0.5)}}},
         {{"zh-CN", sample_frames}, {"en-US", sample_frames}, {"zh-CN", frames(46)}},
         speech::Chosen{"zh-CN", {"whole", 0.2}}},
        {"a tie keeps the earlier locale",
         10,
         {{"zh-CN", {heard("", 0)}}, {"en-US", {heard("", 0)}}},
         {{"zh-CN", frames(10)}, {"en-US", frames(10)}},
         speech::Chosen{"zh-CN", {"", 0}}},
        {"a failing locale ends the run without the next",
         10,
         {{"zh-CN", {failed("analysis failed")}}, {"en-US", {heard("hello", 0.9)}}},
         {{"zh-CN", frames(10)}},
         std::unexpected(speech::Stop{"analysis failed"})},
        {"a locale without a model is skipped, even for a zero confidence",
         60,
         {{"zh-CN", {no_model}}, {"en-US", {heard("sample", 0), heard("whole", 0.8)}}},
         {{"zh-CN", sample_frames}, {"en-US", sample_frames}, {"en-US", frames(60)}},
         speech::Chosen{"en-US", {"whole", 0.8}}},
        {"no model anywhere is a failure",
         10,
         {{"zh-CN", {no_model}}, {"en-US", {no_model}}},
         {{"zh-CN", frames(10)}, {"en-US", frames(10)}},
         std::unexpected(speech::Stop{"no speech model is installed for any locale"})},
        {"a failure of the whole pass is the answer",
         50,
         {{"zh-CN", {heard("a", 0.1)}}, {"en-US", {heard("b", 0.3), failed("decoder failed")}}},
         {{"zh-CN", sample_frames}, {"en-US", sample_frames}, {"en-US", frames(50)}},
         std::unexpected(speech::Stop{"decoder failed"})},
        {"running out of time in the whole pass is the answer",
         100,
         {{"zh-CN", {no_model}}, {"en-US", {heard("sample", 0.9), out_of_time}}},
         {{"zh-CN", sample_frames}, {"en-US", sample_frames}, {"en-US", frames(100)}},
         std::unexpected(speech::Stop{std::string(speech::out_of_time), true})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedTranscriber transcriber;
        transcriber.script = c.script;
        // The value 7 has no meaning; the scripted transcriber looks only at how many samples it
        // gets.
        const std::vector<std::int16_t> samples(frames(c.seconds), 7);
        const auto chosen = speech::choose_and_transcribe(transcriber, samples, c.seconds);
        EXPECT_EQ(transcriber.calls, c.calls);
        // Must stop the test on a mismatch, because the lines below read the value or the error of
        // both sides.
        ASSERT_EQ(chosen.has_value(), c.expected.has_value());
        if (chosen) {
            EXPECT_EQ(chosen->locale, c.expected->locale);
            EXPECT_EQ(chosen->transcript.said, c.expected->transcript.said);
            EXPECT_EQ(chosen->transcript.confidence, c.expected->transcript.confidence);
        } else {
            // Compares the time-out flag along with the text.
            EXPECT_EQ(chosen.error(), c.expected.error());
        }
    }
}

TEST(SpeechLocaleChoice, ASampleOfAShortLongRecordingIsAllOfIt) {
    // A duration just over the bound with fewer decoded samples than 30 s.
    ScriptedTranscriber transcriber;
    transcriber.script = {{"zh-CN", {heard("x", 0.1)}}, {"en-US", {heard("y", 0.2)}}};
    // At 45.5 s the sampling path is taken, but 1,000 samples are far fewer than a 30 s sample, so
    // the sample has to be clipped to what exists. The winner still gets its whole pass, although
    // it hears the same 1,000 samples again.
    const std::vector<std::int16_t> samples(1000, 0);
    ASSERT_TRUE(speech::choose_and_transcribe(transcriber, samples, 45.5));
    EXPECT_EQ(transcriber.calls, (std::vector<Call>{{"zh-CN", 1000}, {"en-US", 1000}, {"en-US", 1000}}));
}

TEST(SpeechPace, GivesUpWhenThePaceSoFarWouldEndPastTheBudget) {
    struct Case {
        const char* name;
        // In order: seconds the run has used, seconds this pass has used, seconds of sound this
        // pass has heard, and seconds of sound still to hear.
        speech::Progress progress;
        bool outruns;
    };
    // The time left is estimated as pass time / heard * left and added to the time used; the cases
    // fit a budget of 1,740 s. At half real time 3,000 s of sound gives 100 + 1,500 = 1,600, which
    // fits, and three hours gives 100 + 5,400, which does not. The slow start gives 1,000 + 700 =
    // 1,700, where the run's own pace would give over 11,000. The last case lands on 1,740 exactly
    // and may go on.
    const std::vector<Case> cases = {
        {"the budget spent", {1740, 100, 3000, 1}, true},
        {"under a minute heard, however slow", {100, 59, 59.9, 10000}, false},
        {"half real time, 50 minutes left", {100, 60, 120, 3000}, false},
        {"half real time, three hours left", {100, 60, 120, 3 * 3600}, true},
        {"the pass's pace, not the run's: a slow start does not count", {1000, 60, 120, 1400}, false},
        {"exactly at the budget still ends in time", {40, 100, 100, 1700}, false},
    };
    // Below a minute of sound the pace is not judged: the second case would need about 9,850 s
    // more and is still allowed.
    for (const auto& c : cases) EXPECT_EQ(speech::outruns(c.progress), c.outruns) << c.name;
}

// ---- the answer lines ----

TEST(SpeechAnswer, RoundsHalvesAwayFromZeroAndSortsTheKeys) {
    // Confidence is written with at most three decimals and seconds with at most one. Rounding
    // halves to even would turn 0.0625 into 0.062 and 1.25 into 1.2, so those two values tell the
    // rules apart. Whole numbers keep their ".0".
    struct Case {
        double confidence;
        double seconds;
        std::string line;
    };
    // Exact binary halves, so the rounding direction is what is tested.
    const std::vector<Case> cases = {
        {0.0625, 1.25, R"({"confidence":0.063,"locale":"en-US","said":"hi there","seconds":1.3})"},
        {0.1875, 0.75, R"({"confidence":0.188,"locale":"en-US","said":"hi there","seconds":0.8})"},
        {0.12341, 14400, R"({"confidence":0.123,"locale":"en-US","said":"hi there","seconds":14400.0})"},
        {1, 0.5, R"({"confidence":1.0,"locale":"en-US","said":"hi there","seconds":0.5})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // Blanks and line feeds around the text are dropped, the space inside it stays.
        EXPECT_EQ(speech::transcript_answer({"en-US", {" \n hi there\t\n", c.confidence}}, c.seconds), c.line + "\n");
    }
}

TEST(SpeechAnswer, EveryFormIsOneSortedLine) {
    EXPECT_EQ(speech::music_answer(), "{\"music\":true}\n");
    EXPECT_EQ(speech::too_long_answer(14400.1), "{\"seconds\":14400.1,\"skipped\":\"longer than four hours\"}\n");
    EXPECT_EQ(speech::too_short_answer(0.4), "{\"seconds\":0.4,\"skipped\":\"no sound to hear\"}\n");
    // A quote or a line feed in the reason has to be escaped, or the answer would break as JSON or
    // spread over two lines.
    EXPECT_EQ(speech::failure_answer("say \"why\"\n"), "{\"skipped\":\"say \\\"why\\\"\\n\"}\n");
    // An ordinary stop leaves the length out, so the 9 does not appear. Running out of time
    // includes it, because there the length is the reason, and writes it unrounded.
    EXPECT_EQ(speech::stopped_answer({"decoder failed"}, 9), "{\"skipped\":\"decoder failed\"}\n");
    EXPECT_EQ(speech::stopped_answer({std::string(speech::out_of_time), true}, 7200.25),
              "{\"seconds\":7200.25,\"skipped\":\"longer than can be heard in 30 minutes\"}\n");
}

TEST(SpeechAnswer, TextThatCannotBeWrittenGivesAnEmptyObject) {
    // The byte 0xff cannot occur in UTF-8, so the text has no valid JSON form. The reader still
    // gets one line that parses.
    EXPECT_EQ(speech::transcript_answer({"en-US", {"bad \xff byte", 0.5}}, 2), "{}\n");
}

// ---- the mode as a child ----

const fs::path helper = KORVEX_GLYPH_SCAN_BUILT;
const fs::path flite = "/usr/bin/flite";
const fs::path sox = "/usr/bin/sox";

// flite's 16 kHz voice, which pocketsphinx hears as clearly as a person reading aloud.
const std::string sentence = "the garden report is ready for the meeting tomorrow morning";
// Each of these occurs exactly once in the sentence, which the expected count of 1 relies on.
const std::vector<std::string> key_words = {"garden", "report", "meeting", "tomorrow", "morning"};

class GlyphScanSpeechTest : public ::testing::Test {
protected:
    // Each test gets a folder of its own, so the same file name can be used in several tests.
    base::PrivateTempDir dir_ = ok(base::PrivateTempDir::create());

    fs::path file(const std::string& name) const { return dir_.path() / name; }

    // Each call overwrites voice.wav, so name must be a different one: sox would otherwise read
    // and write the same file.
    fs::path say(const std::string& name, const std::string& text) const {
        ok(velk_testing::run_tool(flite, {"-voice", "kal16", "-t", text, "-o", file("voice.wav").string()}));
        // A little silence around the voice, as in any recording.
        ok(velk_testing::run_tool(sox, {file("voice.wav").string(), file(name).string(), "pad", "0.5", "0.5"}));
        return file(name);
    }

    // The null input gives endless silence and trim cuts it to length. The file's extension picks
    // the format, and the rate matters only for how many frames the length becomes.
    fs::path silence(const std::string& name, const std::string& seconds, const std::string& rate = "16000") const {
        ok(velk_testing::run_tool(sox, {"-n", "-r", rate, "-c", "1", file(name).string(), "trim", "0", seconds}));
        return file(name);
    }

    // The length sox itself reads, in seconds.
    double length_of(const fs::path& recording) const {
        const auto info = ok(base::process::run({.program = sox, .args = {"--i", "-D", recording.string()}}));
        // Stays at -1 when sox prints no number, which cannot be taken for a real length. Parsing
        // stops by itself at the line feed after the number.
        double seconds = -1;
        std::from_chars(info.stdout_data.data(), info.stdout_data.data() + info.stdout_data.size(), seconds);
        return seconds;
    }

    // Runs the mode and checks what every answer shares: status 0, nothing
    // on standard error, one JSON object on one line.
    nlohmann::json hear(const std::string& path, std::string* line = nullptr) const {
        const auto run = ok(base::process::run(
            {.program = helper, .args = {"--speech", path}, .time_limit = std::chrono::minutes(3)}));
        // Refusals and failures end with status 0 as well; what went wrong is told by the answer,
        // not by the exit status.
        EXPECT_EQ(run.exit_code, 0);
        EXPECT_EQ(run.stderr_data, "");
        EXPECT_TRUE(run.stdout_data.ends_with("\n")) << run.stdout_data;
        // The first line feed must also be the last byte, so there is one line only. On empty
        // output both sides would be the same largest value, and it is the check above that
        // catches that.
        EXPECT_EQ(run.stdout_data.find('\n'), run.stdout_data.size() - 1) << run.stdout_data;
        if (line != nullptr) *line = run.stdout_data;
        // Text that is not JSON makes parse throw, which fails the calling test.
        return nlohmann::json::parse(run.stdout_data);
    }
};

// The word goes into the pattern as it is, so a caller can also pass an expression such as \w+ to
// count all words. The word boundaries keep "report" from being counted inside "reports".
std::size_t count_of(const std::string& said, const std::string& word) {
    const std::regex whole("\\b" + word + "\\b");
    return static_cast<std::size_t>(std::distance(std::sregex_iterator(said.begin(), said.end(), whole), {}));
}

void expect_transcript_shape(const std::string& line) {
    // The keys must come in sorted order and the text must hold no quotes. The whole line has to
    // match, including its line feed.
    static const std::regex shape(
        R"(^\{"confidence":[0-9.e-]+,"locale":"en-US","said":"[^"]*","seconds":[0-9.]+\}\n$)");
    EXPECT_TRUE(std::regex_match(line, shape)) << line;
}

TEST_F(GlyphScanSpeechTest, TranscribesASpokenSentenceInEnglish) {
    const auto recording = say("spoken.wav", sentence);
    std::string line;
    const auto answer = hear(recording.string(), &line);
    expect_transcript_shape(line);
    const std::string said = answer.at("said");
    for (const auto& word : key_words) EXPECT_EQ(count_of(said, word), 1u) << word << ": " << said;
    EXPECT_EQ(answer.at("locale"), "en-US");
    // Clear speech clears the floor a reader keeps a transcript above.
    EXPECT_GE(answer.at("confidence").get<double>(), 0.5);
    EXPECT_LE(answer.at("confidence").get<double>(), 1.0);
    // The answer is rounded to one decimal, so sox's own reading of the length is rounded the same
    // way before the two are compared.
    EXPECT_DOUBLE_EQ(answer.at("seconds").get<double>(), std::round(length_of(recording) * 10) / 10);
}

TEST_F(GlyphScanSpeechTest, ALongRecordingIsHeardWholeAfterItsSample) {
    // The sentence again after 44 s of silence lies beyond the 30 s sample:
    // only the whole pass can hear it twice.
    const auto voice_file = say("voice-once.wav", sentence);
    const auto gap = silence("gap.wav", "44");
    const auto recording = file("long.wav");
    // sox joins its inputs in order: voice, gap, voice. The first voice falls into the sample, the
    // second starts only after more than 44 s.
    ok(velk_testing::run_tool(sox, {voice_file.string(), gap.string(), voice_file.string(), recording.string()}));
    const auto once = hear(voice_file.string());
    const auto twice = hear(recording.string());
    // Without this the recording could fall under the bound, where a single pass hears everything
    // and the test would prove nothing about the whole pass.
    ASSERT_GT(twice.at("seconds").get<double>(), 45.0);
    const std::string twice_said = twice.at("said");
    for (const auto& word : key_words) {
        // Compared with what the helper heard in the single recording, not with the written
        // sentence, so the test is about hearing both halves and not about how well a word is
        // recognised.
        EXPECT_EQ(count_of(twice_said, word), 2 * count_of(once.at("said"), word)) << word << ": " << twice_said;
    }
}

TEST_F(GlyphScanSpeechTest, SilenceAndTheShortestSoundStillGiveATranscript) {
    // Half a second is the shortest sound accepted, while 0.4 s is refused in the test on the
    // bounds.
    for (const auto& [name, seconds, rounded] : std::vector<std::tuple<std::string, std::string, double>>{
             {"silence.wav", "3", 3.0}, {"half.wav", "0.5", 0.5}}) {
        SCOPED_TRACE(name);
        std::string line;
        const auto answer = hear(silence(name, seconds).string(), &line);
        expect_transcript_shape(line);
        EXPECT_EQ(answer.at("seconds").get<double>(), rounded);
        EXPECT_EQ(answer.at("locale"), "en-US");
        // The recogniser may make a word or so out of silence; more than two would be invented
        // speech.
        EXPECT_LE(count_of(answer.at("said").get<std::string>(), "\\w+"), 2u);
    }
}

TEST_F(GlyphScanSpeechTest, RefusesRecordingsOutsideTheBoundsWithTheirUnroundedLength) {
    std::string line;
    // hear() fills line anew on each call, so each comparison is about the recording just above
    // it.
    hear(silence("short.wav", "0.4").string(), &line);
    EXPECT_EQ(line, "{\"seconds\":0.4,\"skipped\":\"no sound to hear\"}\n");
    // 0.43 s at 8 kHz is 3,440 frames: the length is not rounded to 0.4.
    hear(silence("shorter.wav", "0.43", "8000").string(), &line);
    EXPECT_EQ(line, "{\"seconds\":0.43,\"skipped\":\"no sound to hear\"}\n");
    // Silence compresses to almost nothing in FLAC.
    hear(silence("long.flac", "14400.1", "8000").string(), &line);
    EXPECT_EQ(line, "{\"seconds\":14400.1,\"skipped\":\"longer than four hours\"}\n");
}

TEST_F(GlyphScanSpeechTest, AnArtistOrAlbumMakesItMusic) {
    struct Case {
        const char* name;
        std::string artist;
        std::string album;
        bool music;
    };
    // A tag of nothing but spaces and tabs counts as no tag, so such a recording is still
    // transcribed.
    const std::vector<Case> cases = {
        {"artist", "The Singers", "", true},
        {"album", "", "Greatest Songs", true},
        {"artist of spaces and tabs", " \t  ", "", false},
        {"no tags", "", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto recording = silence("tagged.flac", "1");
        {
            // The inner block closes the file before the helper opens it, so the saved tags are on
            // disk by then.
            TagLib::FileRef tagged(recording.c_str());
            ASSERT_FALSE(tagged.isNull());
            tagged.tag()->setArtist(TagLib::String(c.artist, TagLib::String::UTF8));
            tagged.tag()->setAlbum(TagLib::String(c.album, TagLib::String::UTF8));
            ASSERT_TRUE(tagged.save());
        }
        std::string line;
        const auto answer = hear(recording.string(), &line);
        if (c.music) {
            EXPECT_EQ(line, "{\"music\":true}\n");
        } else {
            // One second of silence is long enough to be heard, so without tags the answer is a
            // full transcript line.
            expect_transcript_shape(line);
        }
        // The next case starts from a new file and cannot inherit this one's tags.
        fs::remove(recording);
    }
}

TEST_F(GlyphScanSpeechTest, WhatIsNotARecordingIsAFailureAnswer) {
    // The extension promises a song but the content is plain letters, so a helper that went by the
    // name alone would be caught out.
    ASSERT_TRUE(base::write_file_atomic(file("song.mp3"), std::string(4000, 'x') + "not a song\n"));
    ASSERT_TRUE(base::write_file_atomic(file("empty.wav"), ""));
    fs::create_directory(file("folder.wav"));
    ok(velk_testing::run_tool("/usr/bin/convert", {"-size", "32x32", "xc:red", file("still.png").string()}));
    // A video with one picture stream and no sound: it opens as media but has nothing to
    // transcribe.
    ok(velk_testing::run_tool("/usr/bin/ffmpeg", {"-loglevel", "error", "-f", "lavfi", "-i", "color=red:s=32x32:d=1",
                                                  "-c:v", "mpeg4", file("silent.mp4").string()}));
    // missing.wav is never created and folder.wav is a directory, so failing to open and failing
    // to decode are both covered. hear() also requires an empty standard error, so complaints from
    // a decoder must not leak out there.
    for (const char* name : {"song.mp3", "empty.wav", "missing.wav", "folder.wav", "still.png", "silent.mp4"}) {
        SCOPED_TRACE(name);
        const auto answer = hear(file(name).string());
        ASSERT_TRUE(answer.is_object());
        // The reason is the only key: no length is given for something that could not be read.
        EXPECT_EQ(answer.size(), 1u) << answer.dump();
        ASSERT_TRUE(answer.contains("skipped")) << answer.dump();
        // The reason has to contain the full path, so that a reader of the answer can tell which
        // file it is about.
        EXPECT_NE(answer.at("skipped").get<std::string>().find(file(name).string()), std::string::npos)
            << answer.dump();
    }
}

}  // namespace
