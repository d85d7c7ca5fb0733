/*
 * Answers home_resume with up to four things to go back to: the latest unfinished play, document,
 * page read and kept search inside a window that ends now. Each lookup gives a Pick, an empty
 * optional when nothing is recent enough, or an error. The engine database counts in seconds and
 * the app database in milliseconds, so the engine lookups scale their times up before picks merges
 * the results newest first. A failed lookup fails the whole answer, while an empty one is just
 * left out.
 */
#include "velk_terminal/commands/resume.hpp"

#include <algorithm>
#include <memory>

#include "korvex/browsing/store.hpp"
#include "korvex/db/file_queries.hpp"
#include "velk_terminal/commands/searches.hpp"
#include "velk_terminal/commands/today.hpp"
#include "velk_terminal/web_tab/read.hpp"

namespace velk_terminal::commands::resume {
namespace {

constexpr std::string_view search_sql =
    "SELECT id, updated_ms, question, story FROM kept_searches WHERE updated_ms >= ?1 ORDER BY updated_ms DESC LIMIT "
    "1";

}  // namespace

nlohmann::ordered_json Pick::to_json() const {
    return {{"kind", kind}, {"at_ms", at_ms}, {"title", title},       {"line", line},
            {"open", open}, {"position", position}, {"duration", duration}};
}

base::Result<std::optional<Pick>> video(Connection& engine, std::int64_t since_s) {
    auto row = korvex::browsing::latest_unfinished_play(engine, since_s, least_position_s, unfinished_below);
    if (!row) return base::failed(row);
    if (!*row) return std::optional<Pick>();
    // The first star opens the result and the second the optional, both checked above. The names
    // refer into the row, so the strings can be moved out of it below.
    auto& [url, title, line, kind, position, duration, last_at] = **row;
    return Pick{.kind = "video",
                .at_ms = last_at * 1000,
                .title = std::move(title),
                .line = std::move(line),
                .open = web_tab::read::open_at(url, kind, position),
                .position = position,
                .duration = duration};
}

base::Result<std::optional<Pick>> document(Connection& engine, std::int64_t since_s) {
    auto row = korvex::db::file_queries::document_worked_on_since(engine, since_s);
    if (!row) return base::failed(row);
    if (!*row) return std::optional<Pick>();
    auto& [path, name, modified] = **row;
    // Has to be worked out while path still holds its text, since path is moved into open below.
    std::string folder = today::folder_of(path);
    return Pick{.kind = "document",
                .at_ms = modified * 1000,
                .title = std::move(name),
                .line = std::move(folder),
                .open = std::move(path)};
}

base::Result<std::optional<Pick>> page(Connection& engine, std::int64_t since_s) {
    auto row = korvex::browsing::latest_page_read(engine, since_s);
    if (!row) return base::failed(row);
    if (!*row) return std::optional<Pick>();
    auto& [url, title, domain, last_at] = **row;
    return Pick{.kind = "page",
                .at_ms = last_at * 1000,
                .title = std::move(title),
                .line = std::move(domain),
                .open = std::move(url)};
}

base::Result<std::optional<Pick>> search(Connection& app, std::int64_t since_ms) {
    // The query below names kept_searches, so the table has to exist first; on a new database it
    // is made here and the query finds no row.
    if (auto made = commands::searches::table(app); !made) return base::failed(made);
    auto row = app.query_row<std::string, std::int64_t, std::string, std::string>(search_sql, since_ms);
    if (!row) return base::failed(row);
    if (!*row) return std::optional<Pick>();
    auto& [id, updated, question, story] = **row;
    return Pick{.kind = "search",
                .at_ms = updated,
                .title = std::move(question),
                .line = today::found_line(story),
                .open = std::move(id)};
}

base::Result<std::vector<Pick>> picks(Connection& app, Connection& engine, std::int64_t now_ms) {
    const std::int64_t since_ms = now_ms - window_ms;
    const std::int64_t since_s = today::floor_seconds(since_ms);
    std::vector<base::Result<std::optional<Pick>>> found;
    found.push_back(video(engine, since_s));
    // back() is the latest lookup, so one failure skips all that follow: if document fails, page
    // and search are not run and the loop below returns that error.
    if (found.back()) found.push_back(document(engine, since_s));
    if (found.back()) found.push_back(page(engine, since_s));
    if (found.back()) found.push_back(search(app, since_ms));
    std::vector<Pick> out;
    for (auto& pick : found) {
        if (!pick) return base::failed(pick);
        if (*pick) out.push_back(std::move(**pick));
    }
    // Stable, so equal times keep the lookup order of video, document, page, search. A video at
    // 5000, a page at 9000 and a search at 5000 come out as page, video, search.
    std::ranges::stable_sort(out, std::ranges::greater(), &Pick::at_ms);
    return out;
}

base::Result<void> register_resume_commands(router::Router& router, Services services) {
    if (!services.open_app_db || !services.open_korvex_db_ro || !services.now_ms)
        return base::fail(base::ErrorKind::invalid_input, "home_resume needs both databases and a clock");
    // The handler owns the services and opens both databases for each call, so no connection is
    // held between calls.
    return router.handle("home_resume", [services = std::move(services)](const router::Args&) -> router::Answer {
        auto app = services.open_app_db();
        if (!app) return router::answer_error(app.error());
        auto engine = services.open_korvex_db_ro();
        if (!engine) return router::answer_error(engine.error());
        auto found = picks(*app, *engine, services.now_ms());
        if (!found) return router::answer_error(found.error());
        auto list = nlohmann::ordered_json::array();
        for (const auto& pick : found.value()) list.push_back(pick.to_json());
        return list;
    });
}

}  // namespace velk_terminal::commands::resume
