// What reading a kept board of 500 stories back costs with the strict
// reader (the text parsed, then every record's keys and types checked),
// beside nlohmann's plain parse of the same text.

#include <benchmark/benchmark.h>

#include <string>

#include "base/json.hpp"
#include "ratio_reporter.hpp"
#include "velk_terminal/velk_chat/chats/board.hpp"

namespace {

namespace board = velk_terminal::velk_chat::chats::board;

// Times two readers over one shared JSON text: base::parse_json followed by board::read, and
// nlohmann's parse alone. The text is built on the first call and kept for the life of the
// process, so both benchmarks read identical bytes. main passes both benchmark names on for the
// ratio between them.
const std::string& kept_text() {
    static const std::string text = [] {
        board::Seen seen{.behind = true, .composed_at_ms = 1'700'000'000'000};
        for (int i = 0; i < 500; ++i) {
            // The numbers follow from i, so stories differ while the text is the same in every
            // run. Story 1 has sources 3, 4 and 5 with newest 5, the last of them; every fourth
            // story is a topic, 125 of the 500.
            board::Story story{.id = "story-" + std::to_string(i),
                               .title = "A story about the harbour, number " + std::to_string(i),
                               .status = "waiting on the yard",
                               .actions = {{"call the yard", false}, {"pay the fee", true}},
                               .thoughts = 3,
                               .newest = static_cast<std::uint64_t>(i * 3 + 2),
                               .sources = {static_cast<std::uint64_t>(i * 3), static_cast<std::uint64_t>(i * 3 + 1),
                                           static_cast<std::uint64_t>(i * 3 + 2)},
                               .due = "2026-05-09",
                               .topic = i % 4 == 0,
                               .next = "ask about the mast",
                               .days = {{"2026-05-02", "read the manual"}, {"2026-05-01", "looked at boats"}}};
            seen.stories.push_back(std::move(story));
        }
        return nlohmann::ordered_json(seen).dump();
    }();
    return text;
}

void StrictRead(benchmark::State& state) {
    for (auto _ : state) {
        auto value = base::parse_json(kept_text());
        // Returning ends the benchmark at once, so a text that fails early is reported as an error
        // and not as a fast read.
        if (!value) return state.SkipWithError("the kept board does not parse");
        auto seen = board::read(*value);
        if (!seen) return state.SkipWithError("the kept board does not read");
        benchmark::DoNotOptimize(seen);
    }
}

void PlainParse(benchmark::State& state) {
    for (auto _ : state) {
        auto value = nlohmann::json::parse(kept_text());
        benchmark::DoNotOptimize(value);
    }
}

BENCHMARK(StrictRead)->Unit(benchmark::kMillisecond);
BENCHMARK(PlainParse)->Unit(benchmark::kMillisecond);

}  // namespace

// These strings must match the function names that BENCHMARK registers above; rename them
// together.
int main(int argc, char** argv) { return bench_support::run_with_ratio(argc, argv, "StrictRead", "PlainParse"); }
