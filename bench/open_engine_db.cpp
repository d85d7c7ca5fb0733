// Start-up cost of the engine database: opening korvex.db and running the
// whole schema over a catalogue of 100k files.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fmt/core.h>

#include "base/fs.hpp"
#include "korvex/db/database.hpp"

namespace {

constexpr int catalogue_files = 100'000;

// Fills an initialised schema inside one transaction; left to autocommit, every insert would be a
// transaction of its own.
void fill(base::sqlite::Connection& db) {
    auto transaction = db.begin_immediate();
    (void)db.execute("INSERT INTO devices VALUES ('d', 'n', 'desktop', 'linux', 1, 1, NULL, 1)");
    for (int i = 0; i < catalogue_files; ++i) {
        const auto uri = fmt::format("file:///home/p/{}.txt", i);
        (void)db.execute(
            "INSERT INTO files (id, device_id, uri, path, filename, file_type, indexed_at, source, index_status) "
            "VALUES (?1, 'd', ?2, ?3, ?4, 'txt', 1, 'imported', 'indexed')",
            fmt::format("f{}", i), uri, uri.substr(7), fmt::format("{}.txt", i));
    }
    (void)transaction->commit();
}

void OpenWithSchema(benchmark::State& state) {
    auto temp = base::PrivateTempDir::create();
    if (!temp) {
        state.SkipWithError(temp.error().message.c_str());
        return;
    }
    const auto path = temp->path() / "korvex.db";
    {
        // This connection ends with the inner scope, so the timed loop opens a database that is
        // already filled and closed.
        auto db = korvex::db::open_sync(path);
        (void)korvex::db::schema::init(*db);
        fill(*db);
    }
    for (auto _ : state) {
        // The connection lives for one iteration, so closing it is timed along with opening it,
        // checking compatibility and running the schema over the existing rows.
        auto db = korvex::db::open_sync(path);
        auto compatible = korvex::db::migrations::check_schema_compatible(*db, path);
        auto applied = korvex::db::schema::init(*db);
        if (!db || !compatible || !applied) state.SkipWithError("open failed");
    }
}
BENCHMARK(OpenWithSchema)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
