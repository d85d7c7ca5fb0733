// What a round of re-runs costs: 50 kept searches run again over a real
// search service on a catalogue of 5,000 files, beside the same 50 searches
// alone, so the ratio is the round's own overhead (reading the due searches,
// making facts, setting them aside). Also a shown place with the workplaces
// list warm, and with it rebuilt every time.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include <fmt/core.h>

#include "korvex/search/service.hpp"
#include "velk_terminal/commands/access.hpp"
#include "velk_terminal/commands/ask/facts.hpp"
#include "velk_terminal/commands/files/search.hpp"
#include "velk_terminal/commands/searches.hpp"
#include "velk_terminal/core/db.hpp"
#include "velk_testing/search_rows.hpp"

namespace {

namespace searches = velk_terminal::commands::searches;
namespace files = velk_terminal::commands::files;
using nlohmann::json;

constexpr int catalogue_files = 5000;

struct Round {
    korvex_testing::SearchRows rows;
    std::filesystem::path velk = rows.temp.path() / "velk.db";
    std::optional<korvex::search::service::SearchService> service;
    std::vector<std::string> questions;
};

Round* made() {
    static std::unique_ptr<Round> kept = []() -> std::unique_ptr<Round> {
        auto out = std::make_unique<Round>();
        for (int i = 0; i < catalogue_files; ++i) {
            const auto id = fmt::format("f{:05}", i);
            out->rows.put({.id = id, .path = fmt::format("/home/ann/docs/topic{}/{}.txt", i % 50, id)});
            out->rows.text(id, {.text = fmt::format("notes on topic{} number {}", i % 50, i)});
        }
        (void)out->rows.db.execute("UPDATE files SET indexed_at = 100");
        velk_terminal::db::AppDatabase database(out->velk);
        if (!database.init()) return nullptr;
        auto app = database.open();
        if (!app) return nullptr;
        for (int i = 0; i < 50; ++i) {
            out->questions.push_back(fmt::format("notes topic{}", i));
            if (!searches::keep(*app, fmt::format("k{}", i), out->questions.back(), {{"turns", json::array()}}, 1000))
                return nullptr;
        }
        auto [service, ready] = korvex::search::service::SearchService::start(
            {.db_path = out->rows.db_path, .translate = false, .now = [] { return std::int64_t{1'797'336'000}; }});
        if (!ready.wait()) return nullptr;
        out->service.emplace(std::move(service));
        return out;
    }();
    return kept.get();
}

std::expected<std::vector<json>, std::string> facts_of(Round& r, std::string_view question, std::uint64_t limit) {
    auto hits = files::search_files_backend(&*r.service, question, limit, {});
    if (!hits) return std::unexpected(hits.error().message);
    std::vector<json> facts;
    for (const auto& fact : velk_terminal::commands::ask::facts_from(*hits, "/home/ann"))
        facts.push_back(korvex::ask::to_json(fact));
    return facts;
}

void RoundOfFiftyKeptSearches(benchmark::State& state) {
    Round* r = made();
    if (r == nullptr) return state.SkipWithError("could not make the catalogue");
    const searches::Round round{
        .open_app_db = [r] { return velk_terminal::db::AppDatabase(r->velk).open(); },
        .open_korvex_db_ro = [r] { return korvex::db::open_sync_ro(r->rows.db_path); },
        .search = [r](std::string_view q, std::uint64_t limit) { return facts_of(*r, q, limit); },
        .now_ms = [] { return std::int64_t{2'000'000'000}; }};
    for (auto _ : state) {
        searches::Marks marks;  // every round due
        const auto grew = searches::run_again(round, marks);
        if (!grew || *grew != 50) return state.SkipWithError("the round did not run every search");
        state.PauseTiming();
        if (auto app = velk_terminal::db::AppDatabase(r->velk).open())
            (void)app->execute("UPDATE kept_searches SET fresh = '[]'");
        state.ResumeTiming();
    }
}

void FiftySearchesAlone(benchmark::State& state) {
    Round* r = made();
    if (r == nullptr) return state.SkipWithError("could not make the catalogue");
    for (auto _ : state)
        for (const auto& question : r->questions)
            if (!files::search_files_backend(&*r->service, question, searches::rerun_results, {}))
                return state.SkipWithError("a search failed");
}

void ShownWarm(benchmark::State& state) {
    const std::filesystem::path home = "/home/ann";
    (void)velk_terminal::commands::access::shown("/home/ann/docs/a.txt", home);  // fills the list
    for (auto _ : state) benchmark::DoNotOptimize(velk_terminal::commands::access::shown("/home/ann/docs/a.txt", home));
}

void ShownCold(benchmark::State& state) {
    const std::filesystem::path home = "/home/ann";
    for (auto _ : state) {
        velk_terminal::commands::access::KeptPlaces fresh({.build = [] {
            return korvex::discover::places_here("/home/ann", "/home/ann/team-drives");
        }});
        benchmark::DoNotOptimize(velk_terminal::commands::access::shown_among("/home/ann/docs/a.txt", home, fresh.places()));
    }
}

BENCHMARK(RoundOfFiftyKeptSearches)->Unit(benchmark::kMillisecond);
BENCHMARK(FiftySearchesAlone)->Unit(benchmark::kMillisecond);
BENCHMARK(ShownWarm)->Unit(benchmark::kMicrosecond);
BENCHMARK(ShownCold)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
