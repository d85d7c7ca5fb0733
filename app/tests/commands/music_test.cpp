#include "velk_terminal/commands/music.hpp"

#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "command_harness.hpp"
#include "korvex/db/database.hpp"
#include "velk_testing/engine_rows.hpp"
#include "velk_testing/support.hpp"

namespace velk_terminal::commands::music {
namespace {

namespace fs = std::filesystem;
using velk_testing::ok;

struct MusicAllow : ::testing::Test, korvex_testing::EngineRows {
    std::set<fs::path> admitted;
    velk_testing::CommandHarness harness;

    void SetUp() override {
        ok(register_music_commands(harness.router,
                                   {.open_korvex_db_ro = [path = db_path] { return korvex::db::open_sync_ro(path); },
                                    .admit = [this](const fs::path& file) { return admitted.insert(file), true; }}));
    }
    std::string song(const fs::path& path, const char* type = "audio", bool here = true) {
        std::ofstream(path) << "ID3";
        const std::string id = file(path.string(), 1, 3, here ? std::nullopt : std::optional(other_device));
        ok(db.execute("UPDATE files SET file_type = ?1 WHERE id = ?2", std::string(type), id));
        return path.string();
    }
};

TEST_F(MusicAllow, OnlyThisDevicesSongsThatAreHere) {
    const std::string tune = song(temp.path() / "tune.mp3");
    EXPECT_TRUE(harness.value("music_allow", {{"path", tune}}).is_null());
    EXPECT_EQ(admitted, std::set<fs::path>{tune});

    const std::string video = song(temp.path() / "clip.mp4", "video");
    const std::string theirs = song(temp.path() / "theirs.mp3", "audio", false);
    const std::string away = song(temp.path() / "away.mp3");
    fs::remove(away);
    fs::create_symlink(temp.path() / "tune.mp3", temp.path() / "link.mp3");
    const std::string link = song(temp.path() / "link.mp3");
    struct Case {
        std::string path;
        std::string_view text;
    };
    const Case cases[] = {
        {video, not_a_song_text},
        {theirs, not_a_song_text},
        {tune + "/", not_a_song_text},
        {(temp.path() / "TUNE.mp3").string(), not_a_song_text},
        {away, not_here_text},
        {link, not_here_text},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(harness.error("music_allow", {{"path", c.path}}), c.text);
    }
    EXPECT_EQ(admitted.size(), 1U);
}

}  // namespace
}  // namespace velk_terminal::commands::music
