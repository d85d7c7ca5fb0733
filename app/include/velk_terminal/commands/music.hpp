#pragma once
// music_allow: before the page plays a song it asks for that one file to
// enter the asset scope. Only a file this device's catalogue holds as audio,
// under exactly the stored path, is admitted, and only while it is an existing
// regular file reached by no link.

#include <filesystem>
#include <functional>
#include <string_view>

#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "velk_terminal/core/router.hpp"

namespace velk_terminal::commands::music {

inline constexpr std::string_view not_a_song_text = "That is not a song Velk has read.";
inline constexpr std::string_view not_here_text = "This song is not here now — its disk may not be connected.";

// Whether this device's catalogue holds `path` as audio.
base::Result<bool> is_song(base::sqlite::Connection& engine, std::string_view path);

struct Services {
    std::function<base::Result<base::sqlite::Connection>()> open_korvex_db_ro;
    std::function<bool(const std::filesystem::path&)> admit;
};

base::Result<void> register_music_commands(router::Router& router, Services services);

}  // namespace velk_terminal::commands::music
