/*
 * Records real sound end to end: a synthesized sentence is played into a private PulseAudio
 * server, captured by the Recorder through the platform's PulseAudio input, then encoded and
 * probed. The server must be up and named in this process's environment before the recorder
 * starts, and the recorder must run before the player does. Where the server cannot be set up, the
 * test is skipped.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "base/process.hpp"
#include "platform/audio_input.hpp"
#include "velk_terminal/recording/capture.hpp"
#include "velk_testing/support.hpp"

namespace velk_terminal::recording::capture {
namespace {

namespace fs = std::filesystem;
using velk_testing::ok;

// A PulseAudio of the test's own in a private runtime folder: one null sink
// whose monitor is the default source, so what paplay plays is what is heard.
struct PrivatePulse {
    // The members are initialized in this order and build on each other: the folder, the socket
    // address in it, then the environment. The daemon comes last and so is destroyed before the
    // folder that holds its socket.
    velk_testing::TempFiles files;
    fs::path runtime = files.temp.path();
    std::string server = "unix:" + (runtime / "native").string();
    std::vector<std::string> env{"HOME=" + runtime.string(), "XDG_RUNTIME_DIR=" + runtime.string(),
                                 "PULSE_RUNTIME_PATH=" + runtime.string(), "PULSE_SERVER=" + server,
                                 "PATH=/usr/bin:/bin"};
    std::optional<base::process::Child> daemon;

    bool start() {
        if (!fs::exists("/usr/bin/pulseaudio") || !fs::exists("/usr/bin/paplay")) return false;
        // With -n the server loads no default script, only the modules named here, and the idle
        // time of -1 keeps it from leaving while no client is connected.
        daemon = ok(base::process::Child::spawn(
            {.program = "/usr/bin/pulseaudio",
             .args = {"-n", "--daemonize=no", "--exit-idle-time=-1", "--disable-shm=yes", "--use-pid-file=no",
                      "-L", "module-native-protocol-unix socket=" + (runtime / "native").string() + " auth-anonymous=1",
                      "-L", "module-null-sink sink_name=velk_null", "-L", "module-always-sink"},
             .env = env,
             .discard_stderr = true}));
        // Repeated until it succeeds, since the socket appears some time after the spawn; the
        // first success also shows that the server is ready.
        if (!velk_testing::eventually([&] { return pactl({"set-default-source", "velk_null.monitor"}); })) return false;
        return pactl({"set-default-sink", "velk_null"});
    }
    bool pactl(std::vector<std::string> args) const {
        auto ran = base::process::run({.program = "/usr/bin/pactl", .args = std::move(args), .env = env,
                                       .time_limit = std::chrono::seconds(30)});
        return ran && ran->success();
    }
};

TEST(PulseCapture, SpeechPlayedIntoTheNullSinkIsRecordedAndEncoded) {
    PrivatePulse pulse;
    if (!pulse.start()) GTEST_SKIP() << "no PulseAudio here";
    // The recorder connects from inside this process, so the variable is needed here as well as in
    // the children's environment.
    const velk_testing::ScopedEnv server("PULSE_SERVER", pulse.server);
    const fs::path speech = pulse.runtime / "speech.wav";
    ok(velk_testing::run_tool("/usr/bin/espeak-ng", {"-w", (pulse.runtime / "raw.wav").string(),
                                                     "the harbour boats are sailing home tonight"}));
    // Repeated so that the speech lasts through the seconds waited for below.
    ok(velk_testing::run_tool("/usr/bin/sox", {(pulse.runtime / "raw.wav").string(), "-r", "48000", speech.string(),
                                               "repeat", "3"}));

    Recorder recorder(Options{.host = platform::audio_input::pulse()});
    const fs::path folder = pulse.runtime / "recording";
    const State started = ok(recorder.start(folder, "Harbour", 0));
    ASSERT_TRUE(started.recording);
    auto player = ok(base::process::Child::spawn(
        {.program = "/usr/bin/paplay", .args = {speech.string()}, .env = pulse.env, .discard_stderr = true}));
    // Three seconds is when a recording with nothing heard is first called silent, so checking
    // earlier would prove nothing.
    ASSERT_TRUE(velk_testing::eventually([&] { return recorder.state().seconds >= 3; }));
    EXPECT_FALSE(recorder.state().silent) << "the speech is heard";
    const Stopped stopped = ok(recorder.stop());

    const fs::path kept = ok(keep(stopped.wav, pulse.runtime / "Recordings", stopped.name, to_m4a));
    // A failed encoding would still succeed with a .wav, so the extension is what tells them
    // apart.
    EXPECT_EQ(kept.extension(), ".m4a");
    const auto probed = ok(base::process::run(
        {.program = "/usr/bin/ffprobe",
         .args = {"-v", "error", "-show_entries", "stream=codec_name:format=duration", "-of", "csv=p=0", kept.string()}}));
    EXPECT_NE(probed.stdout_data.find("aac"), std::string::npos) << probed.stdout_data;
}

}  // namespace
}  // namespace velk_terminal::recording::capture
