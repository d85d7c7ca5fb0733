// A full rewrite of the full-text index, as bring_forward does when the text
// rule's version moves on: every file's text segmented and indexed again.
// bring_forward writes in short transactions; the unbatched run writes each
// entry in its own autocommit transaction, as a plain loop of write_entry
// would. Last, the cost of bring_forward on an index that needs nothing.

#include <benchmark/benchmark.h>

#include <fmt/core.h>

#include "base/fs.hpp"
#include "korvex/db/database.hpp"
#include "korvex/db/text_index.hpp"

namespace {

namespace ti = korvex::db::text_index;

// About 10 KB of mixed Latin and CJK text, different per row.
std::string row_text(std::int64_t row, std::size_t bytes) {
    std::string text;
    for (std::int64_t i = 0; text.size() < bytes; ++i) {
        text += fmt::format("entry {} line {} 会议记录 budget review 東京 ", row, i);
    }
    return text;
}

struct Catalogue {
    base::PrivateTempDir temp;
    base::sqlite::Connection db;
};

std::optional<Catalogue> make_catalogue(std::int64_t rows, std::size_t bytes) {
    auto temp = base::PrivateTempDir::create();
    if (!temp) return std::nullopt;
    auto db = korvex::db::open_sync(temp->path() / "korvex.db");
    if (!db || !korvex::db::schema::init(*db)) return std::nullopt;
    auto transaction = db->begin_immediate();
    (void)db->execute("INSERT INTO devices VALUES ('d', 'n', 'desktop', 'linux', 1, 1, NULL, 1)");
    for (std::int64_t i = 0; i < rows; ++i) {
        const auto id = fmt::format("f{}", i);
        (void)db->execute("INSERT INTO files (id, device_id, uri, path, filename, file_type, indexed_at, source) "
                          "VALUES (?1, 'd', ?1, ?1, ?1, 'txt', 1, 'scan')",
                          id);
        (void)db->execute("INSERT INTO file_content (file_id, full_text, extraction_type, indexed_at) "
                          "VALUES (?1, ?2, 'text', 1)",
                          id, row_text(i, bytes));
    }
    (void)transaction->commit();
    return Catalogue{std::move(*temp), std::move(*db)};
}

void RewriteBatched(benchmark::State& state) {
    auto catalogue = make_catalogue(state.range(0), static_cast<std::size_t>(state.range(1)));
    if (!catalogue) return state.SkipWithError("set-up failed");
    for (auto _ : state) {
        state.PauseTiming();
        (void)catalogue->db.execute_batch("PRAGMA user_version = 1");
        state.ResumeTiming();
        auto written = ti::bring_forward(catalogue->db, "");
        if (!written || *written != static_cast<std::uint64_t>(state.range(0))) state.SkipWithError("rewrite failed");
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetBytesProcessed(state.iterations() * state.range(0) * state.range(1));
}

void RewriteUnbatched(benchmark::State& state) {
    auto catalogue = make_catalogue(state.range(0), static_cast<std::size_t>(state.range(1)));
    if (!catalogue) return state.SkipWithError("set-up failed");
    auto& db = catalogue->db;
    for (auto _ : state) {
        (void)db.execute("INSERT INTO file_content_fts (file_content_fts) VALUES ('delete-all')");
        auto rows = db.query_all<std::int64_t, std::optional<std::string>>("SELECT rowid, full_text FROM file_content");
        if (!rows) return state.SkipWithError("read failed");
        for (auto& [rowid, text] : *rows) {
            const std::optional<std::string> texts[] = {std::move(text), std::nullopt, std::nullopt};
            if (!ti::write_entry(db, ti::file_content_fts, rowid, texts)) return state.SkipWithError("write failed");
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetBytesProcessed(state.iterations() * state.range(0) * state.range(1));
}

// What every open of an index in order pays: the integrity checks and the
// scans for orphans and rows without entries.
void BringForwardNoChange(benchmark::State& state) {
    auto catalogue = make_catalogue(state.range(0), static_cast<std::size_t>(state.range(1)));
    if (!catalogue || !ti::bring_forward(catalogue->db, "")) return state.SkipWithError("set-up failed");
    for (auto _ : state) {
        auto written = ti::bring_forward(catalogue->db, "");
        if (!written || *written != 0) state.SkipWithError("bring_forward wrote entries");
    }
}

// 50k rows of 10 KB: about 500 MB of text, so one iteration each.
BENCHMARK(RewriteBatched)->Args({50'000, 10'000})->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(RewriteUnbatched)->Args({50'000, 10'000})->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BringForwardNoChange)->Args({50'000, 10'000})->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
