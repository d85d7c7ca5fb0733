/*
 * Connects the media parts of the application to the shell and the router. One function installs
 * the schemes that serve assets and streams, the other registers the recording, music, notices,
 * saved page and content engine commands. The two meet in stream::scheme::proxy(), which both the
 * stream scheme and the content engine commands receive.
 */
#include "velk_terminal/startup/media_wiring.hpp"

#include <filesystem>

#include "velk_terminal/core/asset_route.hpp"
#include "velk_terminal/commands/content_engine.hpp"
#include "velk_terminal/commands/music.hpp"
#include "velk_terminal/commands/notices.hpp"
#include "velk_terminal/commands/recording.hpp"
#include "velk_terminal/commands/web_content.hpp"
#include "velk_terminal/core/db.hpp"
#include "velk_terminal/core/paths.hpp"
#include "velk_terminal/startup/browser_wiring.hpp"
#include "velk_terminal/startup/command_areas.hpp"
#include "velk_terminal/startup/helper_programs.hpp"
#include "velk_terminal/stream/scheme.hpp"

namespace velk_terminal::startup {

namespace fs = std::filesystem;

void install_media_schemes(platform::shell::Shell& shell, base::TaskPool& runtime) {
    asset_route::install(shell, runtime, asset_route::reader_thumbnails(*reader_program()));
    stream::scheme::install(shell, runtime, asset_route::scope(), stream::scheme::proxy());
}

// Registers area by area and returns the first error; routes registered before it are not taken
// back here.
base::Result<void> media_area(router::Router& routes, const CommandContext&) {
    // Opens a database on each call, so recording and music do not share one connection through
    // it.
    const auto engine_db = [] { return db::open_korvex_db_ro(); };
    const auto admit = [](const fs::path& file) { return asset_route::scope().admit(file); };
    if (auto installed = commands::recording::register_recording_commands(
            routes, {.recorder = &recording::capture::recorder(),
                     .documents = [] { return paths::documents_dir(); },
                     .in_progress = [] { return recording::in_progress_dir(); },
                     .open_korvex_db_ro = engine_db,
                     .admit = admit});
        !installed)
        return installed;
    if (auto installed = commands::music::register_music_commands(routes, {.open_korvex_db_ro = engine_db, .admit = admit});
        !installed)
        return installed;
    if (auto installed = commands::notices::register_notices_commands(routes, [] { return executable_folder(); });
        !installed)
        return installed;
    const auto& saved_pages = web_content_services();
    if (!saved_pages) return std::unexpected(saved_pages.error());
    if (auto installed = commands::web_content::register_web_content_commands(routes, *saved_pages); !installed)
        return installed;
    // Built on the first call that gets this far and kept until the process exits, so a later call
    // reuses the same service. An earlier failure returns before it is started.
    static commands::content_engine::SharedService streams(commands::content_engine::start_stream_service());
    return commands::content_engine::register_content_engine_commands(routes, streams, stream::scheme::proxy());
}

}  // namespace velk_terminal::startup
