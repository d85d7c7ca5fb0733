#include "velk_terminal/commands/recording.hpp"

#include <chrono>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "command_harness.hpp"
#include "korvex/db/database.hpp"
#include "recording/scripted_audio.hpp"
#include "velk_testing/engine_rows.hpp"
#include "velk_testing/support.hpp"

namespace velk_terminal::commands::recording {
namespace {

namespace fs = std::filesystem;
namespace files = velk_terminal::recording;
using velk_testing::names_in;
using velk_testing::ok;

struct RecordingCommands : ::testing::Test, korvex_testing::EngineRows {
    fs::path documents = temp.path() / "Documents";
    fs::path kept = documents / "Recordings";
    fs::path progress = temp.path() / "recording";
    std::set<fs::path> admitted;
    files::capture::Recorder recorder{files::capture::Options{
        .host = std::make_shared<velk_testing::ScriptedHost>(
            velk_testing::Script{.config = {1, 16'000, platform::audio_input::SampleFormat::i16},
                                 .buffers = {std::vector<std::int16_t>(16'000, 1200)}})}};
    velk_testing::CommandHarness harness;

    void SetUp() override {
        fs::create_directories(kept);
        ok(register_recording_commands(
            harness.router,
            {.recorder = &recorder,
             .documents = [this] { return std::optional<fs::path>(documents); },
             .in_progress = [this] { return progress; },
             .open_korvex_db_ro = [path = db_path] { return korvex::db::open_sync_ro(path); },
             .admit = [this](const fs::path& file) { return admitted.insert(file), true; }}));
    }

    fs::path put(const fs::path& path, std::string_view bytes = "x") const {
        std::ofstream(path) << bytes;
        return path;
    }
    void touch(const fs::path& path, int seconds) const {
        fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(1) + std::chrono::seconds(seconds));
    }
};

TEST_F(RecordingCommands, RecordStopListAndAllow) {
    const auto started = harness.value("recording_start");
    EXPECT_EQ(started["recording"], true);
    ASSERT_TRUE(velk_testing::eventually([&] { return harness.value("recording_state")["seconds"] == 1; }));
    const std::string path = harness.value("recording_stop").get<std::string>();
    EXPECT_TRUE(path.starts_with(kept.string() + "/Recording "));
    EXPECT_TRUE(path.ends_with(".m4a"));
    EXPECT_TRUE(names_in(progress).empty());
    EXPECT_EQ(harness.value("recording_state")["recording"], false);

    const auto listed_now = harness.value("recordings");
    ASSERT_EQ(listed_now.size(), 1U);
    EXPECT_EQ(listed_now[0]["path"], path);
    EXPECT_GT(listed_now[0]["bytes"].get<std::uint64_t>(), 0U);
    EXPECT_TRUE(harness.value("recording_allow", {{"path", path}}).is_null());
    EXPECT_EQ(admitted, std::set<fs::path>{path});

    EXPECT_EQ(harness.error("recording_stop"), "Nothing is recording.");
}

TEST_F(RecordingCommands, OnlyRecordingsDirectlyInTheKeptFolderAreListedOrAllowed) {
    put(kept / "Talk.m4a");
    put(kept / "Song.WAV");
    put(kept / "notes.txt");
    fs::create_directories(kept / "sub");
    put(kept / "sub" / "Deep.wav");
    put(temp.path() / "secret.txt");
    fs::create_symlink(temp.path() / "secret.txt", kept / "x.wav");

    const auto list = harness.value("recordings");
    ASSERT_EQ(list.size(), 1U);
    EXPECT_EQ(list[0]["name"], "Talk");

    const std::string refused[] = {(kept / "Song.WAV").string(),
                                   (kept / "x.wav").string(),
                                   (kept / "sub" / "Deep.wav").string(),
                                   (kept / ".." / "Recordings" / "Talk.m4a").string(),
                                   (kept / "Gone.m4a").string(),
                                   "Recordings/Talk.m4a",
                                   std::string((kept / "Talk.m4a").string()) + std::string(1, '\0') + ".m4a",
                                   (temp.path() / "secret.txt").string()};
    for (const std::string& path : refused) {
        SCOPED_TRACE(path);
        EXPECT_EQ(harness.error("recording_allow", {{"path", path}}), not_kept_text);
    }
    EXPECT_TRUE(admitted.empty());
}

TEST_F(RecordingCommands, NewestFirstWithWhatWasHeard) {
    const fs::path a = put(kept / "A.m4a");
    const fs::path b = put(kept / "B.wav");
    const fs::path c = put(kept / "C.m4a");
    touch(a, 10);
    touch(b, 30);
    touch(c, 20);
    file(b.string(), 1, 1, {}, "b");
    content("b", std::string("  hello \n\t there ") + std::string(300, 'x'));
    file(c.string(), 1, 1, {}, "c");
    content("c", " \n ");
    file(a.string(), 1, 1, other_device, "a");
    content("a", "another device's text");

    const auto list = harness.value("recordings");
    ASSERT_EQ(list.size(), 3U);
    EXPECT_EQ(list[0]["name"], "B");
    EXPECT_EQ(list[1]["name"], "C");
    EXPECT_EQ(list[2]["name"], "A");
    const std::string heard = list[0]["heard"];
    EXPECT_TRUE(heard.starts_with("hello there xxx"));
    EXPECT_EQ(heard.size(), 160U);
    EXPECT_EQ(list[1]["heard"], "");
    EXPECT_EQ(list[2]["heard"], "");
}

TEST_F(RecordingCommands, LeftoversAreRescuedWhenIdle) {
    fs::create_directories(progress);
    put(progress / "Crashed.wav", files::wav_header(16'000, 0) + std::string(3200, '\1'));
    put(progress / "Empty.wav", files::wav_header(16'000, 0));
    const auto list = harness.value("recordings");
    ASSERT_EQ(list.size(), 1U);
    EXPECT_EQ(list[0]["name"], "Crashed (unfinished)");
    EXPECT_TRUE(names_in(progress).empty());
}

TEST_F(RecordingCommands, NoDocumentsFolder) {
    velk_testing::CommandHarness bare;
    ok(register_recording_commands(bare.router, {.recorder = &recorder,
                                                 .documents = [] { return std::optional<fs::path>(); },
                                                 .in_progress = [this] { return progress; },
                                                 .open_korvex_db_ro = [] { return korvex::db::open_sync_ro("/nonexistent"); },
                                                 .admit = [](const fs::path&) { return true; }}));
    for (const char* command : {"recording_start", "recording_stop", "recordings"})
        EXPECT_EQ(bare.error(command), no_documents_text) << command;
    EXPECT_EQ(bare.error("recording_allow", {{"path", "/x.wav"}}), no_documents_text);
    EXPECT_EQ(bare.value("recording_state")["recording"], false);
}

}  // namespace
}  // namespace velk_terminal::commands::recording
