// What the home feed of one day and the whole file dashboard cost on a
// catalogue of 1M files (100k of them photos taken over the day's hours, a
// tenth of all on another device), each beside the sqlite3 shell running the
// very statements the call ran against the same database.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>

#include "base/fs.hpp"
#include "korvex/db/database.hpp"
#include "statement_recorder.hpp"
#include "velk_terminal/commands/dashboard_store.hpp"
#include "velk_terminal/commands/today.hpp"
#include "velk_terminal/core/db.hpp"

namespace {

namespace store = velk_terminal::commands::dashboard_store;
namespace today = velk_terminal::commands::today;

constexpr std::int64_t day_start = 1'772'409'600;  // a UTC midnight

struct Catalogue {
    base::PrivateTempDir temp;
    std::filesystem::path korvex = temp.path() / "korvex.db";
    std::filesystem::path velk = temp.path() / "velk.db";
};

base::Result<void> fill(base::sqlite::Connection& db) {
    auto transaction = db.begin_immediate();
    if (!transaction) return std::unexpected(transaction.error());
    for (const auto* sql : {
             "INSERT INTO devices (id, name, type, os, created_at, last_seen_at, is_current) VALUES "
             "('here', 'here', 'desktop', 'linux', 0, 1, 1), ('other', 'other', 'desktop', 'linux', 0, 0, 0)",
             // Every tenth file a photo taken during the day; the rest documents, mail and others
             // spread over a year before it, a few arriving that day.
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000000), "
             "typed(i, type) AS (SELECT i, CASE WHEN i % 10 = 0 THEN 'photo' WHEN i % 10 IN (1, 2, 3) THEN 'pdf' "
             "WHEN i % 10 = 4 THEN 'email' WHEN i % 10 = 5 THEN 'txt' WHEN i % 10 = 6 THEN 'audio' ELSE 'other' END "
             "FROM n) "
             "INSERT INTO files (id, device_id, uri, path, parent_dir, filename, file_type, size_bytes, content_hash, "
             "created_at, modified_at, captured_at, indexed_at, source, index_status) "
             "SELECT 'f' || i, CASE WHEN i % 10 = 9 THEN 'other' ELSE 'here' END, '/home/ann/d' || (i % 1000) || "
             "'/file' || i, '/home/ann/d' || (i % 1000) || '/file' || i, '/home/ann/d' || (i % 1000), 'file' || i, "
             "type, (i * 7919) % 5000000, 'h' || (i % 400000), "
             "1740000000 + (i * 31) % 32000000, 1740000000 + (i * 37) % 32409600 + 60, "
             "CASE WHEN type = 'photo' THEN 1772409600 + (i * 13) % 86400 END, "
             "1740000000 + (i * 41) % 32500000, 'auto_scan', CASE WHEN i % 50 = 0 THEN 'pending' ELSE 'indexed' END "
             "FROM typed",
             "INSERT INTO tag_defs (name, family, created_at) VALUES ('kind:bench_receipt', 'kind', 0)",
             "INSERT INTO kinds (tag_id, label, origin, created_at) SELECT id, 'Receipt', 'catalog', 0 FROM tag_defs "
             "WHERE name = 'kind:bench_receipt'",
             "INSERT INTO file_tags (file_id, tag_id, source, created_at) SELECT 'f' || (i * 20), "
             "(SELECT id FROM tag_defs WHERE name = 'kind:bench_receipt'), 'system', 0 FROM "
             "(WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000) SELECT i FROM n)",
         }) {
        if (auto done = db.execute(sql); !done) return std::unexpected(done.error());
    }
    return transaction->commit();
}

Catalogue* catalogue() {
    static std::unique_ptr<Catalogue> built = [] {
        auto temp = base::PrivateTempDir::create();
        if (!temp) return std::unique_ptr<Catalogue>();
        auto c = std::make_unique<Catalogue>(Catalogue{std::move(*temp)});
        auto db = korvex::db::open_sync(c->korvex);
        if (!db || !korvex::db::schema::init(*db) || !fill(*db)) return std::unique_ptr<Catalogue>();
        velk_terminal::db::AppDatabase app(c->velk);
        if (!app.init()) return std::unique_ptr<Catalogue>();
        return c;
    }();
    return built.get();
}

bool feed(Catalogue& c) {
    // Writable as the command opens it: the feed makes the kept-searches table on first use.
    auto app = base::sqlite::Connection::open(c.velk);
    auto engine = korvex::db::open_sync_ro(c.korvex);
    return app && engine && today::day(*app, *engine, day_start * 1000, (day_start + 86'400) * 1000).has_value();
}

bool dashboard(Catalogue& c) {
    auto engine = korvex::db::open_sync_ro(c.korvex);
    if (!engine) return false;
    const store::DashboardStore s(*engine);
    const std::optional<std::string> all;
    return s.totals(all, day_start).has_value() && s.format_breakdown(all).has_value() &&
           s.file_type_breakdown(all).has_value() && s.tag_breakdown("kind", all).has_value() &&
           s.user_tag_breakdown(all).has_value() && s.tag_breakdown("origin", all).has_value() &&
           s.camera_breakdown(all).has_value() && s.index_health(all).has_value() && s.duplicates(all, 10).has_value() &&
           s.top_directories(all, 10).has_value() && s.recent_files(all, 20).has_value() && s.list_devices().has_value();
}

template <bool (*Work)(Catalogue&)>
void Ours(benchmark::State& state) {
    Catalogue* c = catalogue();
    if (c == nullptr) return state.SkipWithError("could not build the catalogue");
    for (auto _ : state) {
        if (!Work(*c)) return state.SkipWithError("the call failed");
    }
}

// The statements of one call, for the shell, against the engine database only.
template <bool (*Work)(Catalogue&)>
void Shell(benchmark::State& state) {
    Catalogue* c = catalogue();
    if (c == nullptr) return state.SkipWithError("could not build the catalogue");
    const auto script = c->temp.path() / (Work == &feed ? "feed.sql" : "dashboard.sql");
    std::vector<std::string> engine_statements;
    for (auto& sql : bench_support::statements_of([&] { Work(*c); })) {
        // The kept searches live in velk.db, which the shell is not given.
        if (sql.find("kept_searches") == std::string::npos) engine_statements.push_back(std::move(sql));
    }
    if (!bench_support::write_script(script, engine_statements)) return state.SkipWithError("nothing recorded");
    bench_support::time_shell(state, c->korvex, script);
}

BENCHMARK(Ours<feed>)->Name("HomeToday")->Unit(benchmark::kMillisecond);
BENCHMARK(Shell<feed>)->Name("SqliteShellHomeToday")->Unit(benchmark::kMillisecond);
BENCHMARK(Ours<dashboard>)->Name("FileDashboard")->Unit(benchmark::kMillisecond);
BENCHMARK(Shell<dashboard>)->Name("SqliteShellFileDashboard")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
