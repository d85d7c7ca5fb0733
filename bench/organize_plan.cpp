// Planning again over a library that already holds every photo: 10,000
// catalogued photos whose copies are all in place, so the plan reads the
// catalogue, places each photo and finds its copy by name and content.
// Beside it, b3sum hashing the same library files, the floor of telling
// each copy's content.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include "base/fs.hpp"
#include "base/hash.hpp"
#include "base/process.hpp"
#include "korvex/organize.hpp"
#include "velk_terminal/commands/photos.hpp"
#include "velk_testing/engine_rows.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace fs = std::filesystem;
namespace photos = velk_terminal::commands::photos;
using velk_testing::ok;

constexpr int photo_count = 10'000;

struct Organised {
    korvex_testing::EngineRows rows;
    // Initialised from `rows`, so it must stay declared after it.
    fs::path library = rows.temp.path() / "Library";
    std::vector<std::string> copies;

    // Writes and catalogues the photos, then plans and carries out one full organising, so the
    // library is complete before anything is measured.
    Organised() {
        auto transaction = ok(rows.db.begin_immediate());
        for (int i = 0; i < photo_count; ++i) {
            // Spreads the photos over 40 folders of 250 each; i = 41 goes to "Trip 1/IMG_41.jpg".
            const fs::path path =
                rows.temp.path() / "photos" / fmt::format("Trip {}", i % 40) / fmt::format("IMG_{}.jpg", i);
            fs::create_directories(path.parent_path());
            // The leading number makes each photo's content, and so its hash, different; the
            // padding alone would be the same for all.
            const std::string bytes = fmt::format("photo {} {}", i, std::string(1000, 'x'));
            ok(base::write_file_atomic(path, bytes));
            const auto id = rows.file(path.string(), 1'625'356'800 + i * 3600);
            ok(rows.db.execute(
                "UPDATE files SET file_type = 'photo', created_at = NULL, content_hash = ?2 WHERE id = ?1", id,
                base::blake3_hex(bytes)));
        }
        // plan_for gets the database's path, not this connection, so the rows must be committed
        // before it can see them.
        ok(transaction.commit());
        const auto plan = ok(photos::plan_for(library, rows.db_path));
        const auto done =
            korvex::organize::run(plan, [](const std::string& from) { return base::read_file(from, 1 << 20); }, {});
        // Keeps the copies' paths as b3sum's arguments.
        for (const auto& copy : plan.copies) copies.push_back(copy.to.string());
        if (done.copied != photo_count) std::abort();
    }
};

// Built once, on the first call, which both benchmarks make before their timed loops.
Organised& organised() {
    static Organised held;
    return held;
}

void BM_PlanAgain(benchmark::State& state) {
    auto& o = organised();
    for (auto _ : state) {
        const auto plan = photos::plan_for(o.library, o.rows.db_path);
        // An empty list of copies shows that every photo was matched to one in place; anything
        // else means the run measured different work.
        if (!plan || !plan->copies.empty()) state.SkipWithError("the library should hold every photo");
    }
    state.SetItemsProcessed(state.iterations() * photo_count);
}
BENCHMARK(BM_PlanAgain)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_B3sumTheLibrary(benchmark::State& state) {
    auto& o = organised();
    for (auto _ : state) {
        // All 10,000 paths go to one process, so its start is paid once per iteration.
        const auto ran = base::process::run({.program = "/usr/bin/b3sum", .args = o.copies});
        if (!ran || !ran->success()) state.SkipWithError("b3sum could not hash the library");
    }
    state.SetItemsProcessed(state.iterations() * photo_count);
}
BENCHMARK(BM_B3sumTheLibrary)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
