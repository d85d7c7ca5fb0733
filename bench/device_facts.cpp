// What this computer's device-chat counts cost on a catalogue of 1,000,000
// files (900,000 of this device, the rest a fleet copy of another's): the
// facts a paired device asks for and the holdings summary, each beside the
// sqlite3 shell running the very statements they ran against the same
// korvex.db; and reading 10,000 hits lines of 8 hits each on the strict
// record reader beside `jq -c` reading the same payloads.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/process.hpp"
#include "korvex/db/database.hpp"
#include "ratio_reporter.hpp"
#include "statement_recorder.hpp"
#include "velk_terminal/velk_chat/devices_chat/facts.hpp"
#include "velk_terminal/velk_chat/devices_chat/summary.hpp"
#include "velk_testing/engine_rows.hpp"

namespace {

namespace facts = velk_terminal::velk_chat::devices_chat::facts;
namespace summary = velk_terminal::velk_chat::devices_chat::summary;

constexpr int files = 1'000'000;
constexpr int other_device_every = 10;  // one file in ten is the other device's
constexpr int hits_lines = 10'000;
constexpr const char* jq = "/usr/bin/jq";
const std::vector<std::filesystem::path> roots = {"/media/ann"};

// Holds the rows, their database and its temporary folder for every benchmark that needs them.
struct Catalogue {
    korvex_testing::EngineRows rows;
};

// Builds the catalogue on the first call and hands out the same one afterwards, so the benchmarks
// share one build. A failed build is kept as null too: later callers skip at once instead of
// trying again. The static keeps ownership; callers must not delete the pointer.
Catalogue* made() {
    static std::unique_ptr<Catalogue> kept = []() -> std::unique_ptr<Catalogue> {
        auto out = std::make_unique<Catalogue>();
        auto& db = out->rows.db;
        // One transaction around all the inserts; without it SQLite would commit after each row,
        // which is far slower.
        auto batch = db.begin_immediate();
        if (!batch) return nullptr;
        // ?1 fills id, uri and path alike, so the path is also the key that the field and tag rows
        // below refer to.
        auto insert = db.prepare(
            "INSERT INTO files (id, device_id, uri, path, filename, file_type, size_bytes, indexed_at, "
            "last_scanned_at, source) VALUES (?1, ?2, ?1, ?1, ?3, ?4, 1000, 0, 0, 'auto_scan')");
        auto field = db.prepare(
            "INSERT INTO file_fields (file_id, key, value_text, extractor) "
            "VALUES (?1, 'place_name', ?2, 'geo')");
        // The tag's id is looked up by name, so a name absent from tag_defs inserts no row and
        // still counts as success.
        auto tag = db.prepare(
            "INSERT INTO file_tags (file_id, tag_id, source, created_at) "
            "SELECT ?1, id, 'system', 0 FROM tag_defs WHERE name = ?2");
        if (!insert || !field || !tag) return nullptr;
        // "photo" stands twice among the eight, at 0 and 6, so a quarter of the files, 250,000,
        // are photos. One in five of those has an index divisible by 10 and goes to the other
        // device, which leaves the 200,000 that counted() and summed() expect. Changing this list
        // or the device split changes that number.
        constexpr const char* types[] = {"photo", "pdf", "txt", "audio", "docx", "other", "photo", "code"};
        for (int i = 0; i < files; ++i) {
            const std::string name = fmt::format("file-{}.dat", i);
            // Every fifth file lies on one of 40 volumes. Indexes ending in 0 belong to the other
            // device, those ending in 5 to this one: file 5 is on volume-0, 15 on volume-1 and 395
            // on volume-39, so this device has files on all 40.
            const std::string path = i % 5 == 0 ? fmt::format("/media/ann/volume-{}/{}", i / 10 % 40, name)
                                                : fmt::format("/home/ann/folder-{}/{}", i % 1000, name);
            const std::string& device = i % other_device_every == 0 ? out->rows.other_device : out->rows.device;
            if (!insert->bind_all(path, device, name, types[i % 8]) || !insert->execute()) return nullptr;
            // 100,000 files get a place, with 50 distinct names (place 1, 11, up to 491). Their
            // indexes end in 1, so all are this device's.
            if (i % 10 == 1 && (!field->bind_all(path, fmt::format("place {}", i % 500)) || !field->execute()))
                return nullptr;
            // 20,000 tagged files, half of each kind: 2 is a receipt, 52 an id card, 102 a receipt
            // again.
            if (i % 50 == 2 &&
                (!tag->bind_all(path, i % 100 == 2 ? "kind:receipt" : "kind:id_card") || !tag->execute()))
                return nullptr;
        }
        // Must come before the catalogue is handed out: the work functions read through
        // connections of their own, which cannot see uncommitted rows.
        if (!batch->commit()) return nullptr;
        return out;
    }();
    return kept.get();
}

// Opens a read-only connection on each call, so the time measured includes opening the database,
// as the shell's does. Checking the photo count keeps a wrong answer from being timed as a fast
// one.
bool counted(Catalogue& c) {
    auto engine = korvex::db::open_sync_ro(c.rows.db_path);
    if (!engine) return false;
    auto told = facts::counts(*engine, c.rows.device);
    return told && told->photos == 200'000;
}

bool summed(Catalogue& c) {
    auto engine = korvex::db::open_sync_ro(c.rows.db_path);
    if (!engine) return false;
    auto held = summary::of(*engine, c.rows.device, roots);
    // This device's files are on 40 volumes under /media/ann and, outside that root, in /home/ann;
    // 41 drives are expected.
    return held && held->photos == 200'000 && held->drives.size() == 41;
}

template <class Work>
void time_ours(benchmark::State& state, Work work) {
    // Fetched before the loop, so building a million rows is not in the time.
    Catalogue* c = made();
    if (c == nullptr) return state.SkipWithError("could not make the catalogue");
    for (auto _ : state)
        if (!work(*c)) return state.SkipWithError("the counts are wrong");
}

template <class Work>
void time_shell(benchmark::State& state, const char* script_name, Work work) {
    Catalogue* c = made();
    if (c == nullptr) return state.SkipWithError("could not make the catalogue");
    // Each benchmark passes its own script name, since the scripts share the catalogue's folder.
    // The work runs once here, untimed, only for the statements it issues.
    const auto script = c->rows.temp.path() / script_name;
    if (!bench_support::write_script(script, bench_support::statements_of([&] { work(*c); })))
        return state.SkipWithError("nothing recorded");
    bench_support::time_shell(state, c->rows.db_path, script);
}

void DeviceFacts(benchmark::State& state) { time_ours(state, counted); }
void SqliteShellDeviceFacts(benchmark::State& state) { time_shell(state, "facts.sql", counted); }
void HoldingsSummary(benchmark::State& state) { time_ours(state, summed); }
void SqliteShellHoldingsSummary(benchmark::State& state) { time_shell(state, "summary.sql", summed); }

// 10,000 answers of 8 hits each, with the snippets and reasons searches give.
const std::vector<std::string>& hits_payloads() {
    // Made once, so both readers get identical payloads whichever runs first.
    static const std::vector<std::string> payloads = [] {
        std::vector<std::string> out;
        for (int line = 0; line < hits_lines; ++line) {
            facts::Hits hits{.query = fmt::format("tax return {}", line), .hits = {}};
            for (int n = 0; n < 8; ++n)
                hits.hits.push_back({.name = fmt::format("return-{}-{}.pdf", line, n),
                                     .shown = "Documents › Taxes › 2026",
                                     .snippet = fmt::format("… the **tax return** for {} was filed with “receipts” "
                                                            "from the ‹masked› account, {} pages in all …",
                                                            2000 + n, line),
                                     .path = fmt::format("/home/ann/Documents/Taxes/return-{}-{}.pdf", line, n),
                                     .why = {"words", "name", "meaning"}});
            out.push_back(facts::json_of(hits));
        }
        return out;
    }();
    return payloads;
}

void HitsLinesStrictReader(benchmark::State& state) {
    std::vector<std::string> lines;
    // The strict reader takes whole record lines, prefix included, while jq is given the bare
    // JSON. Joining them here keeps the copying out of the timed loop.
    for (const auto& payload : hits_payloads()) lines.push_back("velk:hits v0 " + payload);
    for (auto _ : state) {
        for (const auto& line : lines) {
            auto parsed = facts::parse(line);
            // Reading without an error is not enough: the line must also come out as hits and not
            // as another kind of record.
            if (!parsed || !std::holds_alternative<facts::HitsTold>(*parsed))
                return state.SkipWithError("a hits line did not read");
            benchmark::DoNotOptimize(parsed);
        }
    }
}

void JqHitsLines(benchmark::State& state) {
    if (!std::filesystem::exists(jq)) return state.SkipWithError("jq is not installed");
    auto folder = base::PrivateTempDir::create();
    if (!folder) return state.SkipWithError("no temp folder");
    std::string text;
    // One JSON value a line, which jq reads as a stream in a single run.
    for (const auto& payload : hits_payloads()) text += payload + "\n";
    const auto file = folder->path() / "hits.jsonl";
    if (!base::write_file_atomic(file, text)) return state.SkipWithError("could not write the payloads");
    // The filter "." passes each value through, so jq parses and prints them all. Its time also
    // covers starting the process and reading the file.
    const base::process::Command command{.program = jq, .args = {"-c", ".", file.string()}};
    for (auto _ : state) {
        auto ran = base::process::run(command);
        if (!ran || !ran->success()) return state.SkipWithError("jq could not read the payloads");
        benchmark::DoNotOptimize(ran->stdout_data.data());
    }
}

// The function names double as benchmark names, and main passes them to print_ratio as strings;
// rename both together.
BENCHMARK(DeviceFacts)->Unit(benchmark::kMillisecond);
BENCHMARK(SqliteShellDeviceFacts)->Unit(benchmark::kMillisecond);
BENCHMARK(HoldingsSummary)->Unit(benchmark::kMillisecond);
BENCHMARK(SqliteShellHoldingsSummary)->Unit(benchmark::kMillisecond);
BENCHMARK(HitsLinesStrictReader)->Unit(benchmark::kMillisecond);
BENCHMARK(JqHitsLines)->Unit(benchmark::kMillisecond);

}  // namespace

// Written out in place of BENCHMARK_MAIN because the reporter has to be passed to the run and then
// asked for its ratios.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    bench_support::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Only after the run does the reporter have times to compare.
    reporter.print_ratio("DeviceFacts", "SqliteShellDeviceFacts");
    reporter.print_ratio("HoldingsSummary", "SqliteShellHoldingsSummary");
    reporter.print_ratio("HitsLinesStrictReader", "JqHitsLines");
    benchmark::Shutdown();
    return 0;
}
