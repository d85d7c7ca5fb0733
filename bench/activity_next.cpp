// One activity batch built by `next` over 10,000 search-box choices and
// 10,000 readings (500 of each read, every row checked against the deletion
// record), beside the sqlite3 shell running the very selects it ran, the
// engine database attached. The shell rows are the baseline.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "statement_recorder.hpp"
#include "velk_terminal/activity/record.hpp"
#include "velk_terminal/commands/box_choices.hpp"
#include "velk_testing/engine_rows.hpp"

namespace {

namespace record = velk_terminal::activity::record;
namespace box = velk_terminal::commands::box_choices;
constexpr int rows = 10'000;

// engine comes first because the velk path lies in its folder. Members are destroyed in reverse
// order, so both connections close before the engine and its folder go. They are optional so that
// they can be filled late, and closed and reopened by Shell.
struct Sources {
    korvex_testing::EngineRows engine;
    std::filesystem::path velk = engine.temp.path() / "velk.db";
    std::optional<base::sqlite::Connection> app;
    std::optional<base::sqlite::Connection> engine_ro;
};

// Each database is filled inside one transaction, which spares a commit per row. The first failure
// returns false, and the connections are stored in Sources only once the rows are committed.
bool fill(Sources& s) {
    auto app = base::sqlite::Connection::open(s.velk, {});
    if (!app || !box::table(*app) || !record::install(*app) || !app->execute_batch("BEGIN")) return false;
    for (int i = 1; i <= rows; ++i) {
        const box::Choice choice{.typed = "harbour mooring fees " + std::to_string(i),
                                 .first_lane = "mine",
                                 .chosen_lane = "mine",
                                 .place = 0,
                                 .how = "enter",
                                 .on_page = false};
        // The choices get times 1001 to 11000, and the readings below end at 2001 to 12000, so no
        // two rows of one source share a time.
        if (!box::note(*app, choice, 1000 + i)) return false;
    }
    if (!app->execute_batch("COMMIT") || !s.engine.db.execute_batch("BEGIN")) return false;
    for (int i = 1; i <= rows; ++i) {
        const std::string url = "https://news.example.com/2026/harbour-" + std::to_string(i);
        if (!s.engine.db.execute("INSERT INTO pages (url, title, domain, indexed_at) VALUES (?1, ?2, ?3, 0)", url,
                                 "Harbour news " + std::to_string(i), "news.example.com") ||
            !s.engine.db.execute("INSERT INTO readings (page_url, kind, channel, first_at, last_at) "
                                 "VALUES (?1, 'page', '', ?2, ?3)",
                                 url, i, 2000 + i))
            return false;
    }
    if (!s.engine.db.execute_batch("COMMIT")) return false;
    s.app.emplace(std::move(*app));
    auto ro = base::sqlite::Connection::open(s.engine.db_path, {.read_only = true});
    if (!ro) return false;
    s.engine_ro.emplace(std::move(*ro));
    return true;
}

// Filled on the first call and shared by both benchmarks; a failed fill is kept as null and not
// tried again.
Sources* sources() {
    static std::unique_ptr<Sources> made = [] {
        auto s = std::make_unique<Sources>();
        return fill(*s) ? std::move(s) : nullptr;
    }();
    return made.get();
}

// A full batch is 500 choices and 500 readings, and anything shorter counts as a failure, so less
// work is never timed as a whole batch. The rows would make only 20 batches if each were used up,
// so a longer loop relies on repeated calls returning full ones.
bool batch(Sources& s) {
    auto next = record::next(*s.app, &*s.engine_ro);
    return next && next->items.size() == 1000;
}

void Ours(benchmark::State& state) {
    Sources* s = sources();
    if (s == nullptr) return state.SkipWithError("could not fill the sources");
    for (auto _ : state)
        if (!batch(*s)) return state.SkipWithError("the batch failed");
    state.SetItemsProcessed(state.iterations() * 1000);
}

// The selects of one batch; the writes (the tables made, the installation
// id kept) are left out, as the shell reads only.
void Shell(benchmark::State& state) {
    Sources* s = sources();
    if (s == nullptr) return state.SkipWithError("could not fill the sources");
    // Attached before the selects run, so that names qualified with "engine" resolve in the shell
    // as well.
    std::vector<std::string> selects = {"ATTACH '" + s->engine.db_path.string() + "' AS engine"};
    // Records the SQL that one batch runs on newly opened connections. The old ones are closed
    // first, and the new ones stay in Sources for later calls.
    for (auto& sql : bench_support::statements_of([&] {
             s->app.reset();
             s->engine_ro.reset();
             s->app.emplace(*base::sqlite::Connection::open(s->velk, {}));
             s->engine_ro.emplace(*base::sqlite::Connection::open(s->engine.db_path, {.read_only = true}));
             batch(*s);
         }))
        if (sql.starts_with("SELECT")) selects.push_back(std::move(sql));
    const auto script = s->engine.temp.path() / "batch.sql";
    if (!bench_support::write_script(script, selects)) return state.SkipWithError("nothing recorded");
    bench_support::time_shell(state, s->velk, script);
    state.SetItemsProcessed(state.iterations() * 1000);
}

// Wall time is used for both rows because the shell works in a child process, whose CPU time is
// not counted as this one's.
BENCHMARK(Ours)->Name("ActivityNext")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Shell)->Name("SqliteShellActivityNext")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
