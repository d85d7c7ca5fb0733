// What one selection of the work queues costs as the catalogue grows: every
// queue is a GLOB over the addresses of this device's files, joined to their
// text, so a pass pays for the whole table once per query. Measured at 100k
// and 1M `files` rows (a tenth on another device, half with text, pictures
// without text), with the batch size of a pass and with no limit, beside
// the COUNT the status report runs over the same selection, and the whole
// status report beside the sqlite3 shell running the report's own statements.

#include <benchmark/benchmark.h>

#include <array>
#include <climits>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.hpp"
#include "korvex/db/database.hpp"
#include "korvex/db/device.hpp"
#include "korvex/db/file_store.hpp"
#include "korvex/engine/status_report.hpp"
#include "statement_recorder.hpp"

namespace {

using korvex::db::file_store::FileStore;

constexpr std::int64_t batch = 256;
// These are four of the eight extensions fill deals out, at i % 8 of 0, 2, 3 and 6, so half of the
// rows are documents.
constexpr std::array<std::string_view, 4> documents = {"pdf", "docx", "txt", "md"};

// Members are destroyed in reverse order, so db goes before the directory that holds its file;
// keep temp declared first.
struct Catalogue {
    base::PrivateTempDir temp;
    base::sqlite::Connection db;
};

// Fills a database whose schema exists and whose current device is registered. The rows are
// written in one transaction, and a failed step returns before the commit.
base::Result<void> fill(base::sqlite::Connection& db, std::int64_t rows, const std::string& device) {
    auto transaction = db.begin_immediate();
    if (!transaction) return std::unexpected(transaction.error());
    auto other = db.execute(
        "INSERT INTO devices (id, name, type, os, created_at, last_seen_at, is_current) "
        "VALUES ('other', 'other', 'desktop', 'linux', 0, 0, 0)");
    if (!other) return std::unexpected(other.error());
    // i runs from 1 to rows and decides the columns that vary, so a size gives the same files each
    // time. Row 10: 10 % 8 is 2, so it is a txt; 10 % 10 is 0, so it belongs to 'other'; its path
    // is /home/ann/d10/file10.txt and its size 79190.
    auto files = db.execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1), "
        "named(i, ext) AS (SELECT i, CASE i % 8 WHEN 0 THEN 'pdf' WHEN 1 THEN 'jpg' WHEN 2 THEN 'txt' "
        "WHEN 3 THEN 'docx' WHEN 4 THEN 'png' WHEN 5 THEN 'mp3' WHEN 6 THEN 'md' ELSE 'zip' END FROM n) "
        "INSERT INTO files (id, device_id, uri, path, filename, file_type, file_extension, size_bytes, modified_at, "
        "indexed_at, source) "
        "SELECT 'f' || i, CASE WHEN i % 10 = 0 THEN 'other' ELSE ?2 END, "
        "'/home/ann/d' || (i % 1000) || '/file' || i || '.' || ext, "
        "'/home/ann/d' || (i % 1000) || '/file' || i || '.' || ext, 'file' || i || '.' || ext, 'other', ext, "
        "(i * 7919) % 5000000, 1700000000 + i, 0, 'auto_scan' FROM named",
        rows, device);
    if (!files) return std::unexpected(files.error());
    // Reads files, so it must follow that insert. In a table that began empty the rowid equals i,
    // so the even rows are taken: pdf, txt and md rows get words and png rows an empty string,
    // while docx and jpg rows fall on odd numbers and get no content row. Copying modified_at
    // gives the text the same time as its file.
    auto content = db.execute(
        "INSERT INTO file_content (file_id, full_text, extraction_type, indexed_at) "
        "SELECT id, CASE WHEN file_extension IN ('jpg', 'png') THEN '' ELSE 'some words' END, 'txt_read', "
        "modified_at FROM files WHERE rowid % 2 = 0");
    if (!content) return std::unexpected(content.error());
    return transaction->commit();
}

// One catalogue per size, made on first use and kept for the process.
Catalogue* catalogue(std::int64_t rows) {
    // The benchmark library may call a function several times for one size, and later benchmarks
    // ask for the same size; both get the pointer stored here. A failed build stores nothing and
    // returns null, so the next call tries again.
    static std::map<std::int64_t, std::unique_ptr<Catalogue>> made;
    if (auto found = made.find(rows); found != made.end()) return found->second.get();
    auto temp = base::PrivateTempDir::create();
    if (!temp) return nullptr;
    const auto path = temp->path() / "korvex.db";
    auto db = korvex::db::open_sync(path);
    if (!db || !korvex::db::schema::init(*db)) return nullptr;
    // The schema has to exist before the device is registered, and fill needs the id this returns,
    // as it gives nine tenths of the files to it.
    auto device = korvex::db::device::DeviceStore(*db).register_current(path);
    if (!device || !fill(*db, rows, *device)) return nullptr;
    auto& slot = made[rows];
    slot = std::make_unique<Catalogue>(Catalogue{std::move(*temp), std::move(*db)});
    return slot.get();
}

// The catalogue is built or found before the timed loop. query gets the store and the limit from
// range(1), and its result must offer size() and data(); the counter shows the last iteration's
// row count.
template <class Query>
void run(benchmark::State& state, Query query) {
    Catalogue* c = catalogue(state.range(0));
    if (c == nullptr) {
        state.SkipWithError("could not build the catalogue");
        return;
    }
    FileStore store(c->db);
    std::size_t selected = 0;
    for (auto _ : state) {
        auto rows = query(store, state.range(1));
        if (!rows) {
            state.SkipWithError(rows.error().message.c_str());
            return;
        }
        selected = rows->size();
        benchmark::DoNotOptimize(rows->data());
    }
    state.counters["selected"] = static_cast<double>(selected);
}

void NeedingExtraction(benchmark::State& state) {
    run(state, [](FileStore& store, std::int64_t limit) { return store.needing_extraction(documents, false, limit); });
}

void NeedingOcr(benchmark::State& state) {
    run(state, [](FileStore& store, std::int64_t limit) { return store.needing_ocr(limit, false); });
}

// The same selections counted in SQL: nothing is listed.
template <class Count>
void run_count(benchmark::State& state, Count count) {
    Catalogue* c = catalogue(state.range(0));
    if (c == nullptr) {
        state.SkipWithError("could not build the catalogue");
        return;
    }
    FileStore store(c->db);
    std::uint64_t counted = 0;
    for (auto _ : state) {
        auto n = count(store);
        if (!n) {
            state.SkipWithError(n.error().message.c_str());
            return;
        }
        counted = *n;
    }
    state.counters["selected"] = static_cast<double>(counted);
}

void CountingExtraction(benchmark::State& state) {
    run_count(state, [](FileStore& store) { return store.count_needing_extraction(documents); });
}

void CountingOcr(benchmark::State& state) {
    run_count(state, [](FileStore& store) { return store.count_needing_ocr(); });
}

void StatusReport(benchmark::State& state) {
    Catalogue* c = catalogue(state.range(0));
    if (c == nullptr) {
        state.SkipWithError("could not build the catalogue");
        return;
    }
    for (auto _ : state) {
        auto status = korvex::engine::status_report(c->temp.path() / "korvex.db");
        if (!status) {
            state.SkipWithError(status.error().message.c_str());
            return;
        }
        benchmark::DoNotOptimize(status->files);
    }
}

// The report's statements as one script for the shell, written beside the catalogue.
std::filesystem::path report_script(Catalogue& c) {
    const auto script = c.temp.path() / "report.sql";
    if (std::filesystem::exists(script)) return script;
    bool reported = false;
    // The callback's own result leaves through reported, since statements_of returns the
    // statements. A failed report writes no script, so the existence test above cannot later pick
    // up an incomplete list from it.
    const auto statements = bench_support::statements_of(
        [&] { reported = korvex::engine::status_report(c.temp.path() / "korvex.db").has_value(); });
    if (!reported || !bench_support::write_script(script, statements)) return {};
    return script;
}

void SqliteShellReport(benchmark::State& state) {
    Catalogue* c = catalogue(state.range(0));
    if (c == nullptr) {
        state.SkipWithError("could not build the catalogue");
        return;
    }
    // The script is made while the arguments are evaluated, before time_shell is entered, and a
    // later call finds it on disk.
    bench_support::time_shell(state, c->temp.path() / "korvex.db", report_script(*c));
}

void counted_sizes(benchmark::internal::Benchmark* b) {
    b->Arg(100'000)->Arg(1'000'000)->ArgNames({"rows"})->Unit(benchmark::kMillisecond);
}

void sizes(benchmark::internal::Benchmark* b) {
    // Gives four runs per benchmark. The order of Args must match range(0) and range(1) in run;
    // INT64_MAX stands for no limit, being far above both row counts.
    for (std::int64_t rows : {100'000, 1'000'000}) {
        b->Args({rows, batch});
        b->Args({rows, INT64_MAX});
    }
    b->ArgNames({"rows", "limit"})->Unit(benchmark::kMillisecond);
}

BENCHMARK(NeedingExtraction)->Apply(sizes);
BENCHMARK(NeedingOcr)->Apply(sizes);
BENCHMARK(CountingExtraction)->Apply(counted_sizes);
BENCHMARK(CountingOcr)->Apply(counted_sizes);
BENCHMARK(StatusReport)->Apply(counted_sizes);
BENCHMARK(SqliteShellReport)->Apply(counted_sizes);

}  // namespace

BENCHMARK_MAIN();
