/*
 * Registers music_allow, which admits one path to the asset scope after two checks: the engine's
 * database must list it as a song, and the path must be admissible as it stands.
 */
#include "velk_terminal/commands/music.hpp"

#include <memory>

#include "korvex/db/file_queries.hpp"
#include "platform/asset_scope.hpp"

namespace velk_terminal::commands::music {

base::Result<bool> is_song(base::sqlite::Connection& engine, std::string_view path) {
    return korvex::db::file_queries::is_song_here(engine, path);
}

base::Result<void> register_music_commands(router::Router& router, Services services) {
    // Both callables are tested here because the handler calls them without looking again.
    if (!services.open_korvex_db_ro || !services.admit)
        return base::fail(base::ErrorKind::invalid_input, "music_allow needs the engine database and the asset scope");
    // The handler owns a share of the services, which keeps them alive after this function has
    // returned.
    const auto s = std::make_shared<const Services>(std::move(services));
    return router.handle("music_allow", [s](const router::Args& args) -> router::Answer {
        router::ArgReader read(args);
        const auto path = read.required<std::string>("path");
        if (read.failed()) return read.error();
        auto engine = s->open_korvex_db_ro();
        // A database that cannot be opened or queried gives its own error, distinct from the
        // answer for a path that is no song.
        if (!engine) return router::answer_error(engine.error());
        auto song = is_song(*engine, path);
        if (!song) return router::answer_error(song.error());
        if (!*song) return std::unexpected(std::string(not_a_song_text));
        // A link or a path that is not its own canonical form is refused as
        // well: the scope admits real files only.
        if (!platform::asset_scope::admissible(path) || !s->admit(path)) return std::unexpected(std::string(not_here_text));
        return nullptr;
    });
}

}  // namespace velk_terminal::commands::music
