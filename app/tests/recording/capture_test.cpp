/*
 * Runs the Recorder against a scripted sound input and checks the WAV files, states and error
 * texts that come out. On play the scripted stream hands its buffers to the recorder from a thread
 * of its own; the recorder turns them into mono 16-bit samples and writes them through a Writer
 * that a test can replace. The scripted rate defaults to 8, so eight mono samples make a whole
 * second and no test waits for real time to pass. Since delivery runs beside the test, state is
 * polled until it arrives before it is checked.
 */
#include "velk_terminal/recording/capture.hpp"

#include <cerrno>
#include <cmath>
#include <latch>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "scripted_audio.hpp"
#include "velk_testing/support.hpp"

namespace velk_terminal::recording::capture {
namespace {

namespace fs = std::filesystem;
namespace audio = platform::audio_input;
using velk_testing::eventually;
using velk_testing::ok;
using velk_testing::Buffer;
using velk_testing::Script;
using velk_testing::ScriptedHost;

// Skips the 44 header bytes and joins each low and high byte. The casts to unsigned matter: 200 is
// stored as c8 00, and a signed c8 would spread its sign over the high byte and give -56. An odd
// last byte is left out.
std::vector<std::int16_t> samples_of(const fs::path& wav) {
    const std::string bytes = ok(base::read_file(wav, 1 << 20));
    std::vector<std::int16_t> samples;
    for (std::size_t at = 44; at + 1 < bytes.size(); at += 2)
        samples.push_back(static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[at]) |
                                                    (static_cast<std::uint8_t>(bytes[at + 1]) << 8)));
    return samples;
}

// Nothing here makes the folder, so the recorder has to do it on start.
struct Capture : ::testing::Test, velk_testing::TempFiles {
    fs::path folder = temp.path() / "recording";

    std::unique_ptr<Recorder> recorder_for(Script script, Writer write = plain_writer()) {
        return std::make_unique<Recorder>(
            Options{.host = std::make_shared<ScriptedHost>(std::move(script)), .write = std::move(write)});
    }
};

// With two channels, 0.5 and 0.5 give 0.5 * 32767 = 16383.5, cut to 16383. A frame holding a NaN
// becomes 0, and a mean of 2.0 is clamped to 32767. The lone -0.25 at the end is a frame cut
// short: it is averaged over the one sample it has, -8191.75, and cut towards zero.
TEST(ToMono, MeansChannelsClampsAndTruncates) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(to_mono_i16(std::vector<float>{0.5F, 0.5F, nan, 0.0F, 2.0F, 2.0F, -0.25F}, 2),
              (std::vector<std::int16_t>{16383, 0, 32767, -8191}));
    // Zero channels must not divide by zero; the samples are taken as mono.
    EXPECT_EQ(to_mono_i16(std::vector<float>{1.0F}, 0), std::vector<std::int16_t>{32767});
}

TEST_F(Capture, EverySampleTypeIsRecordedAsMono16) {
    struct Case {
        const char* name;
        audio::Config config;
        Buffer buffer;
        std::vector<std::int16_t> expected;
    };
    // Full scale is 32767 on both sides, so the lowest input of each type comes out as -32767. For
    // u16, 0 lies 32768 below the centre and gives -32767, while 65535 lies only 32767 above it
    // and gives 32766.
    const Case cases[] = {
        {"i16 mono passes through but -32768", {1, 8, audio::SampleFormat::i16},
         std::vector<std::int16_t>{0, 100, -32768, 32767}, {0, 100, -32767, 32767}},
        {"i16 stereo is the mean", {2, 8, audio::SampleFormat::i16}, std::vector<std::int16_t>{100, 300, -100, -300},
         {200, -200}},
        {"u16 is centred on 32768", {1, 8, audio::SampleFormat::u16},
         std::vector<std::uint16_t>{32768, 0, 65535}, {0, -32767, 32766}},
        {"f32 stereo", {2, 8, audio::SampleFormat::f32}, std::vector<float>{0.5F, 0.5F, -1.0F, -1.0F},
         {16383, -32767}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto recorder = recorder_for({.config = c.config, .buffers = {c.buffer}});
        const State started = ok(recorder->start(folder, "Take", 1234));
        EXPECT_TRUE(started.recording);
        EXPECT_EQ(started.started_ms, 1234);
        const Stopped stopped = ok(recorder->stop());
        EXPECT_EQ(stopped.name, "Take");
        EXPECT_EQ(samples_of(stopped.wav), c.expected) << "queued chunks are written before the header is finished";
        // Frees the name Take for the next case, which records into the same folder.
        fs::remove(stopped.wav);
    }
}

TEST_F(Capture, TheDeviceAndStreamFailuresAreNamed) {
    struct Case {
        const char* name;
        Script script;
        std::string text;
    };
    // The cases follow the order in which a start meets them: finding the device, asking its
    // configuration, checking the format, building the stream, playing it.
    const Case cases[] = {
        {"no device", {.has_device = false}, "This computer has no microphone."},
        {"no configuration", {.config_error = "busy"}, "The microphone could not be opened: busy"},
        {"I24", {.config = {1, 8, audio::SampleFormat::i24}},
         "The microphone gives sound as I24, which Velk does not record yet."},
        {"no stream", {.build_error = "denied"}, "The microphone could not be opened: denied"},
        {"no play", {.play_error = "gone"}, "The microphone could not start: gone"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto recorder = recorder_for(c.script);
        const auto started = recorder->start(folder, "Take", 0);
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().message, c.text);
        EXPECT_FALSE(recorder->state().recording);
        // A failed start must leave no half-open recording behind that stop could find.
        EXPECT_EQ(recorder->stop().error().message, "Nothing is recording.");
    }
}

TEST_F(Capture, SilenceAfterThreeQuietSecondsUntilOneSampleIsHeard) {
    // A magnitude of 8 still counts as quiet and 9 as heard. The -8 samples show that the sign
    // does not matter, so the single 9 alone decides the last case.
    const std::vector<std::int16_t> quiet(8, 8);
    std::vector<std::int16_t> heard(8, -8);
    heard[3] = 9;
    struct Case {
        const char* name;
        std::vector<Buffer> buffers;
        std::uint64_t seconds;
        bool silent;
    };
    const Case cases[] = {
        {"two seconds", {quiet, quiet}, 2, false},
        {"three quiet seconds", {quiet, quiet, quiet}, 3, true},
        {"one sample of 9", {heard, quiet, quiet}, 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto recorder = recorder_for({.buffers = c.buffers});
        ok(recorder->start(folder, "Quiet", 0));
        // The buffers are delivered once, so the count comes to rest at this number and the silent
        // flag can be read without a race.
        ASSERT_TRUE(eventually([&] { return recorder->state().seconds == c.seconds; }));
        EXPECT_EQ(recorder->state().silent, c.silent);
        fs::remove(ok(recorder->stop()).wav);
    }
}

TEST_F(Capture, ASecondStartLeavesTheRunningRecordingAlone) {
    auto recorder = recorder_for({.buffers = {std::vector<std::int16_t>(8, 1000)}});
    ok(recorder->start(folder, "One", 0));
    ASSERT_TRUE(eventually([&] { return recorder->state().seconds == 1; }));
    // The second start asks for the same name on purpose: had it touched One.wav, the eight
    // samples counted below would be gone.
    EXPECT_EQ(recorder->start(folder, "One", 0).error().message, "A recording is already running.");
    // The level is the peak as a share of full scale.
    EXPECT_EQ(recorder->state().level, 1000.0F / 32767.0F);
    const Stopped stopped = ok(recorder->stop());
    EXPECT_EQ(stopped.wav, folder / "One.wav");
    EXPECT_EQ(samples_of(stopped.wav).size(), 8U);
}

TEST_F(Capture, AWriteFailureFreezesTheStateAndStopReportsIt) {
    // Declared before the recorder, so it outlives the writer that refers to it, and atomic
    // because the test polls it while the recorder writes.
    std::atomic<int> writes = 0;
    const Writer failing_third = [&writes](int fd, std::string_view bytes) {
        if (++writes == 3) {
            // The writer reports only true or false, so the reason travels in errno and comes back
            // as the text of stop's error.
            errno = ENOSPC;
            return false;
        }
        return base::write_all(fd, bytes);
    };
    auto recorder = recorder_for({.buffers = {std::vector<std::int16_t>(8, 5), std::vector<std::int16_t>(8, 5),
                                              std::vector<std::int16_t>(8, 5)}},
                                 failing_third);
    ok(recorder->start(folder, "Full", 0));
    ASSERT_TRUE(eventually([&] { return writes >= 3; }));
    // A failed write does not end the recording by itself. It still shows as running, with 1 of
    // the 3 delivered seconds counted, until stop is called and returns the error.
    EXPECT_TRUE(recorder->state().recording);
    EXPECT_EQ(recorder->state().seconds, 1U);
    EXPECT_EQ(recorder->stop().error().message, std::strerror(ENOSPC));
    EXPECT_TRUE(fs::exists(folder / "Full.wav")) << "left for the next rescue";
}

TEST_F(Capture, ADeviceThatDoesNotAnswerFailsTheStartInTime) {
    auto hold = std::make_shared<std::latch>(1);
    auto recorder = std::make_unique<Recorder>(
        Options{.host = std::make_shared<ScriptedHost>(Script{.hold_open = hold}), .ready_limit = std::chrono::milliseconds(50)});
    EXPECT_EQ(recorder->start(folder, "Slow", 0).error().message, "The recording could not start.");
    EXPECT_FALSE(recorder->state().recording);
    // Releases the thread still waiting inside the host; without this it would stay blocked on the
    // latch for good.
    hold->count_down();
}

}  // namespace
}  // namespace velk_terminal::recording::capture
