// The whole query pipeline over the shared 100,000-file catalogue: run_hybrid
// on the real store (name, words, kind, place, when and label arms; no
// embedding models, no translation), finding the day words alone, and the in-memory part of a query (arms
// run together, fusion, copy folding) with stand-in arms that answer at once
// with full lists, to show what the pipeline itself costs. Each case reports
// p50 and p99 latency in microseconds besides the mean.

#include "search_catalogue.hpp"

#include "korvex/search/folding.hpp"
#include "korvex/search/pipeline.hpp"
#include "korvex/when.hpp"

namespace {

using namespace korvex::search;
using namespace korvex::search::service;
using namespace velk_bench;

constexpr std::uint64_t limit = 25;

service::SearchContext& shared_context() {
    static service::SearchContext context(*store::SearchStore::open(catalogue() / "korvex.db"));
    return context;
}

void RealStore(benchmark::State& state) {
    timed(state, [&](const std::string& q) { return run_hybrid(shared_context(), q, {}, limit).has_value(); });
}

void RealStoreWithDayWords(benchmark::State& state) {
    timed(state, [&](const std::string& q) {
        return run_hybrid(shared_context(), q + " yesterday", {}, limit).has_value();
    });
}

// Step one alone: finding and taking out the day words.
void DayWords(benchmark::State& state) {
    timed(state, [&](const std::string& q) {
        const std::string question = q + " yesterday";
        const auto named = korvex::when::named_times(question, 1'797'336'000);
        benchmark::DoNotOptimize(korvex::when::without_times(question, named));
        return true;
    });
}

// An arm that answers a fixed list at once.
class ListArm final : public signals::Signal {
public:
    ListArm(SignalKind kind, std::vector<signals::SignalHit> hits) : kind_(kind), hits_(std::move(hits)) {}
    SignalKind kind() const override { return kind_; }
    base::Result<std::vector<signals::SignalHit>> retrieve(const signals::QueryContext&, store::SearchStore&,
                                                           std::uint64_t) const override {
        return hits_;
    }

private:
    SignalKind kind_;
    std::vector<signals::SignalHit> hits_;
};

// Eight arms of arm_limit hits each, overlapping in part, with evidence or distances.
Arms full_arms() {
    const auto per_arm = arm_limit(limit, false);
    Arms arms;
    for (std::size_t a = 0; a < signal_kind_count; ++a) {
        const auto kind = static_cast<SignalKind>(a);
        const bool distance = kind == SignalKind::content_semantic || kind == SignalKind::clip_image;
        std::vector<signals::SignalHit> hits;
        for (std::uint64_t i = 0; i < per_arm; ++i) {
            const double value = 1.0 - static_cast<double>(i) / static_cast<double>(per_arm);
            hits.push_back({distance ? std::nullopt : std::optional(value), std::nullopt,
                            fmt::format("{:032x}", (a * 97 + i * 13) % 2000), distance ? 1.0 - value : value, i + 1});
        }
        arms.push_back(std::make_unique<ListArm>(kind, std::move(hits)));
    }
    return arms;
}

void FakeArms(benchmark::State& state) {
    const auto arms = full_arms();
    const auto profile = ranking::RankingProfile::default_profile();
    store::ById<store::CopyEntry> copies;
    for (int i = 0; i < 2000; i += 3) copies[fmt::format("{:032x}", i)] = {fmt::format("h{}", i % 50), i, "/p"};
    timed(state, [&](const std::string& q) {
        auto outputs = retrieve(arms, {.text = q}, shared_context().store, arm_limit(limit, false), nullptr,
                                shared_context().pool);
        if (!outputs) return false;
        auto hits = fold_copies(signals::fuse_signals(*outputs, profile, limit + 10), copies);
        benchmark::DoNotOptimize(hits);
        return true;
    });
}

BENCHMARK(RealStore)->Unit(benchmark::kMicrosecond)->Iterations(400);
BENCHMARK(RealStoreWithDayWords)->Unit(benchmark::kMicrosecond)->Iterations(400);
BENCHMARK(DayWords)->Unit(benchmark::kMicrosecond)->Iterations(400);
BENCHMARK(FakeArms)->Unit(benchmark::kMicrosecond)->Iterations(2000);

}  // namespace

BENCHMARK_MAIN();
