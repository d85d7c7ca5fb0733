// Writing one file's 24 passages of 1024 values through the embedding store,
// beside a bare prepared insert loop writing the same rows in one transaction
// on a connection of its own: what the store's thread hop, checks and index
// note cost.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "korvex/db/database.hpp"
#include "korvex/db/vector_blob.hpp"
#include "korvex/embed/store.hpp"
#include "velk_testing/engine_rows.hpp"

namespace {

using velk_testing::ok;

// Times replacing one file's passages, through EmbeddingStore and through plain SQL on a
// synchronous connection. Both write the list made by passages(), but each has its own EngineRows
// and so its own database. Setup stays outside the timed loops, and a round in either loop
// replaces the rows of the round before.
constexpr std::size_t dim = 1024;
constexpr std::uint32_t passages_per_file = 24;

std::vector<korvex::embed::store::Passage> passages() {
    std::vector<korvex::embed::store::Passage> out;
    // Each range starts 2000 after the last and spans 2048, so neighbours overlap by 48: passage 1
    // covers 2000 to 4048. The vectors differ by passage, from 0.01 throughout the first to 0.24
    // throughout the last.
    for (std::uint32_t i = 0; i < passages_per_file; ++i)
        out.push_back({i, i * 2000ull, i * 2000ull + 2048, std::vector<float>(dim, 0.01f * float(i + 1))});
    return out;
}

void BM_ReplacePassages(benchmark::State& state) {
    korvex_testing::EngineRows rows;
    const std::string file = rows.file("/d/a.txt");
    const korvex::embed::store::EmbeddingStore store(
        std::make_shared<base::sqlite::AsyncConnection>(ok(korvex::db::open_async_rw(rows.db_path))));
    const auto written = passages();
    for (auto _ : state) ok(store.replace_passages(file, written));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * passages_per_file));
}
BENCHMARK(BM_ReplacePassages)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BareInsertLoop(benchmark::State& state) {
    korvex_testing::EngineRows rows;
    const std::string file = rows.file("/d/a.txt");
    auto connection = ok(korvex::db::open_sync(rows.db_path));
    const auto written = passages();
    for (auto _ : state) {
        auto transaction = ok(connection.begin_immediate());
        // Clears the previous round's rows, so the file keeps 24 passages however many rounds run;
        // in the first round there is nothing to delete.
        ok(connection.execute("DELETE FROM passages WHERE file_id = ?1 AND model_name = 'bge_m3_int8'", file));
        // Taken from the connection's statement cache, so later rounds need not compile the SQL
        // again.
        auto insert = ok(connection.prepare_cached(
            "INSERT INTO passages (file_id, model_name, seq, char_start, char_end, vector, dimensions, indexed_at) "
            "VALUES (?1, 'bge_m3_int8', ?2, ?3, ?4, ?5, ?6, 0)"));
        for (const auto& passage : written) {
            ok(insert.bind_all(file, passage.seq, passage.char_start, passage.char_end,
                               korvex::db::vector_blob::bytes(passage.vector), std::int64_t(dim)));
            ok(insert.execute());
        }
        // The delete and all 24 inserts share this one commit, so its cost is spread over the
        // whole file.
        ok(transaction.commit());
    }
    // Items are passages, not files, as in the other benchmark, so the two rates can be compared
    // directly.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * passages_per_file));
}
BENCHMARK(BM_BareInsertLoop)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
