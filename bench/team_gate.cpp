// Taking a question's 50 facts through the team's gate on a 100k-file
// catalogue: each fact's kinds are looked up on a read-only connection of
// its own, then the gate judges and masks. Beside it, the sqlite3 shell
// running the same kind lookups, recorded from the gate's own run.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "korvex/db/database.hpp"
#include "korvex/db/device.hpp"
#include "statement_recorder.hpp"
#include "velk_terminal/commands/team/in_force.hpp"

namespace {

namespace team = velk_terminal::commands::team;

constexpr std::int64_t files = 100'000;
// With files this sets the step between chosen rows, 100000 / 50 = 2000. Keep that step a multiple
// of 4, or the mix of tagged and untagged facts built in catalogue() changes.
constexpr std::int64_t facts_asked = 50;

// db_path lies inside temp, so the folder is held here for as long as the paths are in use.
struct Catalogue {
    base::PrivateTempDir temp;
    std::filesystem::path db_path;
    std::vector<team::Fact> facts;
};

// Nothing is committed until every insert has succeeded; a failed step returns its error before
// the commit.
base::Result<void> fill(base::sqlite::Connection& db, const std::string& device) {
    auto transaction = db.begin_immediate();
    if (!transaction) return std::unexpected(transaction.error());
    auto made = db.execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
        "INSERT INTO files (id, device_id, uri, path, filename, file_type, file_extension, size_bytes, modified_at, "
        "indexed_at, source) SELECT 'f' || i, ?2, '/home/ann/d' || (i % 1000) || '/paper' || i || '.pdf', "
        "'/home/ann/d' || (i % 1000) || '/paper' || i || '.pdf', 'paper' || i || '.pdf', 'pdf', 'pdf', 1000, i, 0, "
        "'auto_scan' FROM n",
        files, device);
    if (!made) return std::unexpected(made.error());
    // Order matters: the second statement joins on the names the first one puts in tag_defs. Every
    // fourth row gets one tag, passport when the rowid also divides by 7: row 56000 is a passport,
    // row 8000 a contract, row 1999 has no tag.
    const char* kinds[] = {
        "INSERT OR IGNORE INTO tag_defs (name, family, is_system, created_at) VALUES "
        "('kind:passport', 'kind', 1, 0), ('kind:contract', 'kind', 1, 0)",
        "INSERT INTO file_tags (file_id, tag_id, source, confidence, created_at) "
        "SELECT f.id, td.id, 'system', 0.9, 0 FROM files f JOIN tag_defs td "
        "ON td.name = CASE WHEN f.rowid % 7 = 0 THEN 'kind:passport' ELSE 'kind:contract' END "
        "WHERE f.rowid % 4 = 0",
    };
    for (const char* sql : kinds) {
        auto done = db.execute(sql);
        if (!done) return std::unexpected(done.error());
    }
    return transaction->commit();
}

// Built on the first call and shared by both benchmarks, including the repeated calls the library
// makes to settle an iteration count. A failed build is kept as null too, so each benchmark skips
// instead of trying again.
Catalogue* catalogue() {
    static std::unique_ptr<Catalogue> made = []() -> std::unique_ptr<Catalogue> {
        auto temp = base::PrivateTempDir::create();
        if (!temp) return nullptr;
        const auto path = temp->path() / "korvex.db";
        auto db = korvex::db::open_sync(path);
        if (!db || !korvex::db::schema::init(*db)) return nullptr;
        auto device = korvex::db::device::DeviceStore(*db).register_current(path);
        if (!device || !fill(*db, *device)) return nullptr;
        auto c = std::make_unique<Catalogue>(Catalogue{std::move(*temp), path, {}});
        for (std::int64_t i = 1; i <= facts_asked; ++i) {
            // Subtracting i % 4 spreads the facts over tagged and untagged rows: i = 1 gives 1999,
            // untagged, and i = 4 gives 8000, tagged. The last, i = 50, gives 99998, still within
            // the table.
            const std::int64_t row = i * (files / facts_asked) - i % 4;
            // Has to match the path text built in fill() exactly, or the lookup finds no row.
            const std::string path_text = "/home/ann/d" + std::to_string(row % 1000) + "/paper" + std::to_string(row) + ".pdf";
            c->facts.push_back({.path = path_text,
                                .name = "paper" + std::to_string(row) + ".pdf",
                                .shown = path_text,
                                .snippet = "signed by both parties, card 4111 1111 1111 1111"});
        }
        return c;
    }();
    return made.get();
}

// Of the 50 facts only i = 28, row 56000, is tagged with the kind listed here.
const korvex::discover::team::TeamFile acme{
    .name = "Acme", .domains = {"acme.example"}, .models = {.allowed = {}, .never_leaves = {"passport"}}};

bool gate_once(const Catalogue& c) {
    const auto kinds_of = [&](std::string_view path) { return team::kinds_at(c.db_path, path); };
    return team::gated(acme, "which contracts end this year?", c.facts, "velk", false, kinds_of, 1).has_value();
}

void BM_GatedFacts(benchmark::State& state) {
    const Catalogue* c = catalogue();
    if (c == nullptr) {
        state.SkipWithError("could not build the catalogue");
        return;
    }
    // One iteration takes all 50 facts, so the time is per question, not per fact.
    for (auto _ : state) {
        if (!gate_once(*c)) {
            state.SkipWithError("the gate refused");
            return;
        }
    }
}

void BM_SqliteShellKindLookups(benchmark::State& state) {
    const Catalogue* c = catalogue();
    if (c == nullptr) {
        state.SkipWithError("could not build the catalogue");
        return;
    }
    std::filesystem::path script = c->temp.path() / "lookups.sql";
    // The catalogue is already built by now, which keeps the inserts of fill() out of the
    // recording. Clearing the path is how time_shell learns that there is no script and skips.
    if (!bench_support::write_script(script, bench_support::statements_of([&] { (void)gate_once(*c); })))
        script.clear();
    // Every iteration starts a new shell, so process start counts in this time.
    bench_support::time_shell(state, c->db_path, script);
}

BENCHMARK(BM_GatedFacts)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteShellKindLookups)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
