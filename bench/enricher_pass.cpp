// The enrichment pass over 100,000 catalogued files (one in ten a located
// photo with a camera make): files enriched per second, beside Python's
// sqlite3 making the same writes per file (its system tags replaced and its
// marker set, one transaction each) over a copy of the same database.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/core.h>

#include "base/process.hpp"
#include "korvex/enricher/service.hpp"
#include "velk_testing/engine_rows.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using velk_testing::ok;

// Times enriching a catalogue of files through the running service, beside a Python script that
// makes per-file writes on a copy of the database. Both benchmarks share one Library, filled on
// first use. The service benchmark starts a pass with run_pass and learns of its end from the
// event channel, after the earlier results have been wiped. The Python benchmark takes its copy of
// the shared database when it starts, and the script reports its own time.
constexpr int files = 100'000;

struct Library {
    korvex_testing::EngineRows rows;

    Library() {
        // One transaction for the whole fill; otherwise each of the several hundred thousand
        // inserts would commit by itself.
        auto transaction = ok(rows.db.begin_immediate());
        const char* names[] = {"/home/me/Downloads/f{}.pdf", "/home/me/notes/n{}.md", "/home/me/Screenshots/s{}.png",
                               "/home/me/books/b{}.epub", "/home/me/Pictures/p{}.jpg"};
        // The five paths take turns, 20,000 files each. The i % 10 == 4 test picks every second
        // .jpg: file 4 gets a camera and a position, file 9 is a .jpg without them.
        for (int i = 0; i < files; ++i) {
            const auto id = rows.file(fmt::format(fmt::runtime(names[i % 5]), i), i);
            rows.content(id, "", 100, "image");
            if (i % 10 == 4) {
                rows.text_field(id, "camera_make", "Canon", "extract_v1");
                // About 300 cells, so the lookup's cache is part of the cost.
                rows.number_field(id, "gps_lat", 45.0 + (i % 17) * 0.05, "extract_v1");
                // 17 and 19 share no factor, so the two remainders combine into 323 different
                // positions, which the 10,000 photos reuse again and again.
                rows.number_field(id, "gps_lon", 4.0 + (i % 19) * 0.05, "extract_v1");
            }
        }
        ok(transaction.commit());
    }

    // Deletes by extractor, so the classify and geocode results go while the camera and GPS
    // fields, written as extract_v1, stay as input for the next pass.
    void forget_enrichment() {
        ok(
            rows.db.execute_batch("DELETE FROM file_fields WHERE extractor IN ('classify_v6', 'geocode_v1');"
                                  "DELETE FROM file_tags WHERE extractor = 'classify_v6';"));
    }
};

Library& library() {
    static Library held;
    return held;
}

korvex::stage::Complete completion(base::BroadcastReceiver<korvex::stage::Event>& events) {
    // Skips other events until a Complete arrives. If the channel ends first, the caller gets a
    // default Complete instead of waiting on.
    while (auto event = events.recv()) {
        if (const auto* complete = std::get_if<korvex::stage::Complete>(&*event)) return *complete;
    }
    return {};
}

void BM_EnrichPass(benchmark::State& state) {
    auto& l = library();
    // The hour-long interval keeps timer passes away from the measured ones, and the fixed place
    // name leaves the cost of a real place lookup out of the result.
    auto handle = korvex::enricher::service::start_enricher_configured(
        {.db_path = l.rows.db_path,
         .interval_secs = 3600,
         .place_names =
             [](double, double) {
                 return std::optional<korvex::geocode::PlaceName>(
                     {"Lyon", "Auvergne-Rhône-Alpes", "France", "FR", "Lyon"});
             },
         .by_format = {{"kind:book", {"epub"}}}});
    auto events = handle.subscribe();
    (void)completion(events);  // the pass at start
    for (auto _ : state) {
        // The wipe gives each round the full set of files to do, but its own cost is kept off the
        // clock.
        state.PauseTiming();
        l.forget_enrichment();
        state.ResumeTiming();
        ok(handle.run_pass());
        const auto done = completion(events);
        // A pass that handled fewer files would look faster than it is, so its time is rejected.
        if (done.processed != files) state.SkipWithError("the pass did not enrich every file");
    }
    state.SetItemsProcessed(state.iterations() * files);
}
BENCHMARK(BM_EnrichPass)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The same writes per file from Python: delete the file's classify tags,
// insert its origin tag and its marker, commit.
constexpr std::string_view python_writes = R"py(
import sqlite3, sys, time
db = sqlite3.connect(sys.argv[1], isolation_level=None)
db.execute("PRAGMA journal_mode=WAL")
db.execute("PRAGMA synchronous=NORMAL")
ids = [r[0] for r in db.execute("SELECT id FROM files")]
tag = db.execute("SELECT id FROM tag_defs WHERE name = 'origin:download'").fetchone()[0]
start = time.perf_counter()
for i in ids:
    db.execute("BEGIN IMMEDIATE")
    db.execute("DELETE FROM file_tags WHERE file_id = ? AND source = 'system' AND extractor = 'classify_v6'", (i,))
    db.execute("INSERT OR REPLACE INTO file_tags (file_id, tag_id, source, confidence, extractor, created_at) "
               "VALUES (?, ?, 'system', 0.8, 'classify_v6', 0)", (i, tag))
    db.execute("INSERT OR REPLACE INTO file_fields (file_id, key, value_num, extractor) "
               "VALUES (?, 'classified_at', 100, 'classify_v6')", (i,))
    db.execute("COMMIT")
print(time.perf_counter() - start)
)py";

void BM_PythonSameWrites(benchmark::State& state) {
    auto& l = library();
    const fs::path copy = l.rows.temp.path() / "copy.db";
    // VACUUM INTO writes a compact copy and fails if the target already holds data. The script
    // reads the origin:download tag from this copy, so that row must exist by now or the script
    // stops with an error.
    ok(l.rows.db.execute("VACUUM INTO ?1", copy.string()));
    const fs::path script = l.rows.temp.path() / "writes.py";
    ok(base::write_file_atomic(script, std::string(python_writes)));
    for (auto _ : state) {
        const auto ran = base::process::run({.program = "/usr/bin/python3", .args = {script.string(), copy.string()}});
        if (!ran || !ran->success()) {
            state.SkipWithError("python3 could not make the writes");
            return;
        }
        // The script prints the seconds its write loop took, so starting Python, opening the
        // database and loading the ids are not counted. Later rounds reuse the same copy and
        // replace the rows written before.
        state.SetIterationTime(std::strtod(ran->stdout_data.c_str(), nullptr));
    }
    state.SetItemsProcessed(state.iterations() * files);
}
// UseManualTime makes the benchmark use the time set from the script's output.
BENCHMARK(BM_PythonSameWrites)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
