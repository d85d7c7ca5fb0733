// What the team map's file counts cost on a catalogue of 1,000,000 files
// under 50 places (20,000 each, half of them one folder deeper), beside the
// sqlite3 shell running the very range counts the map ran against the same
// korvex.db.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "korvex/db/database.hpp"
#include "statement_recorder.hpp"
#include "velk_terminal/commands/team/team_map.hpp"
#include "velk_testing/engine_rows.hpp"

namespace {

namespace team = velk_terminal::commands::team;

// One lazily built catalogue on disk serves both benchmarks, so they read the same rows. The first
// times counted(), which opens its own read-only connection on each call, so opening is part of
// the measured time. The second runs counted() once under the statement recorder, outside the
// timing, keeps the count statements as a script and hands that to the shell timer with the same
// database path.
constexpr int places = 50;
constexpr int files_per_place = 20'000;

struct Catalogue {
    korvex_testing::EngineRows rows;
    std::vector<korvex::discover::Source> sources;
};

std::string place_at(int place) { return fmt::format("/home/ann/work/place-{:02}", place); }

// Built on the first call and kept for the process. A failed build is kept too, as null, so the
// second benchmark skips without trying again.
Catalogue* made() {
    static std::unique_ptr<Catalogue> kept = []() -> std::unique_ptr<Catalogue> {
        auto out = std::make_unique<Catalogue>();
        auto& db = out->rows.db;
        auto batch = db.begin_immediate();
        if (!batch) return nullptr;
        auto insert = db.prepare(
            "INSERT INTO files (id, device_id, uri, path, filename, file_type, size_bytes, indexed_at, "
            "last_scanned_at, source) VALUES (?1, ?2, ?1, ?1, ?3, 'other', 1000, 0, 0, 'auto_scan')");
        if (!insert) return nullptr;
        for (int place = 0; place < places; ++place) {
            for (int i = 0; i < files_per_place; ++i) {
                const std::string name = fmt::format("file-{}.txt", i);
                // Odd numbers go one folder down: place 3, file 7 is
                // /home/ann/work/place-03/deep/file-7.txt. A count that missed subfolders would
                // give 10,000 and fail the check in counted().
                const std::string path = fmt::format("{}/{}{}", place_at(place), i % 2 ? "deep/" : "", name);
                if (!insert->bind_all(path, out->rows.device, name) || !insert->execute()) return nullptr;
            }
            out->sources.push_back({.name = fmt::format("Place {}", place), .at = place_at(place)});
        }
        // counted() reads through another connection, which sees the rows only once they are
        // committed.
        if (!batch->commit()) return nullptr;
        return out;
    }();
    return kept.get();
}

bool counted(Catalogue& c) {
    auto engine = korvex::db::open_sync_ro(c.rows.db_path);
    if (!engine) return false;
    const auto rows = team::mapped(c.sources, &*engine, team::files_under);
    // An absent count compares unequal to 20,000, so it fails here as a wrong one does.
    return rows.size() == places && rows.front().files == std::optional<std::uint64_t>(files_per_place);
}

void TeamMapCounts(benchmark::State& state) {
    Catalogue* c = made();
    if (c == nullptr) return state.SkipWithError("could not make the catalogue");
    for (auto _ : state)
        if (!counted(*c)) return state.SkipWithError("the counts are wrong");
}

void SqliteShellTeamMapCounts(benchmark::State& state) {
    Catalogue* c = made();
    if (c == nullptr) return state.SkipWithError("could not make the catalogue");
    const auto script = c->rows.temp.path() / "counts.sql";
    std::vector<std::string> statements;
    // Any other statement counted() causes, such as one run on opening, is dropped, leaving the
    // shell the range counts alone.
    for (auto& sql : bench_support::statements_of([&] { counted(*c); }))
        if (sql.find("FROM devices d") != std::string::npos) statements.push_back(std::move(sql));
    if (!bench_support::write_script(script, statements)) return state.SkipWithError("nothing recorded");
    bench_support::time_shell(state, c->rows.db_path, script);
}

BENCHMARK(TeamMapCounts)->Unit(benchmark::kMillisecond);
BENCHMARK(SqliteShellTeamMapCounts)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
