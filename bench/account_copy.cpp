// What writing an account copy of 200 chats (50 messages each) and 20,000
// section rows costs, beside jq sorting the keys and indenting by two of the
// same object; and the peak resident size each side adds while it writes.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "base/fs.hpp"
#include "child_measure.hpp"
#include "ratio_reporter.hpp"
#include "velk_terminal/commands/account_copy.hpp"
#include "velk_testing/peak_memory.hpp"

namespace {

namespace copy = velk_terminal::commands::account_copy;
namespace v0 = morva::proto::v0;

// 200 chats of 50 messages make 10,000 message rows, beside the 20,000 activity rows.
constexpr int chats = 200;
constexpr int messages_per_chat = 50;
constexpr int section_rows = 20'000;

// The member order matters: compact is built from temp, so temp has to be declared, and thus
// initialized, first.
struct Copy {
    base::PrivateTempDir temp;
    nlohmann::json object;
    std::filesystem::path compact = temp.path() / "copy.json";
};

// Even seq values come from the account itself and odd ones from the other side of the chat. Every
// tenth message is a file, so a chat has 5 files and 45 texts; seq 10 gives "plan 10.pdf" of
// 10,000 bytes.
v0::Entry message(int chat, int seq) {
    v0::Entry entry{.stream_id = "chat-" + std::to_string(chat),
                    .seq = static_cast<std::uint64_t>(seq),
                    .created_at_ms = 1'700'000'000'000 + seq,
                    .producer_account_id = seq % 2 == 0 ? "acc-me" : "acc-" + std::to_string(chat)};
    if (seq % 10 == 0)
        entry.body.emplace().kind.set_file(v0::File{.media_id = "m",
                                                    .name = "plan " + std::to_string(seq) + ".pdf",
                                                    .bytes = static_cast<std::uint64_t>(seq) * 1000});
    else
        entry.body.emplace().kind.set_text().text = "message " + std::to_string(seq) + " of a chat, with “quotes” ✓";
    return entry;
}

// Builds the object on the first call and hands the same one to both benchmarks. The static keeps
// ownership, so callers must not delete the pointer. A failure is kept as well: later calls return
// null again without a new try.
Copy* made() {
    static std::unique_ptr<Copy> kept = []() -> std::unique_ptr<Copy> {
        auto temp = base::PrivateTempDir::create();
        if (!temp) return nullptr;
        auto out = std::make_unique<Copy>(Copy{std::move(*temp), {}});
        out->object = {{"schema", copy::schema}, {"made_at", "2026-12-28T01:30:00.25+05:30"}};
        auto& activity = out->object["activity"] = nlohmann::json::array();
        for (int i = 0; i < section_rows; ++i)
            activity.push_back({{"activity_id", "act-" + std::to_string(i)},
                                {"kind", i % 3 == 0 ? "read" : "search"},
                                {"text", "what was looked for, number " + std::to_string(i)},
                                {"subject", "example.org"},
                                {"url", "https://example.org/page/" + std::to_string(i)},
                                {"at_ms", 1'700'000'000'000 + i},
                                {"device_id", "0123456789abcdef0123456789abcdef"}});
        auto& rows = out->object["messages"] = nlohmann::json::array();
        for (int chat = 0; chat < chats; ++chat)
            for (int seq = 1; seq <= messages_per_chat; ++seq)
                rows.push_back(copy::message_row("chat-" + std::to_string(chat), message(chat, seq)));
        // jq reads this file, so it has to hold the same object that PrettyCopy formats in memory.
        if (!base::write_file_atomic(out->compact, out->object.dump())) return nullptr;
        return out;
    }();
    return kept.get();
}

// Set by the benchmark functions and read by main after the run. The library may call a function
// several times, and the last call's figure stays.
long ours_peak_kib = 0;
long jq_peak_kib = 0;

void PrettyCopy(benchmark::State& state) {
    // The object has to exist before the peak is reset, or the memory used in building it would
    // count as the cost of writing.
    Copy* c = made();
    if (c == nullptr) return state.SkipWithError("could not make the copy");
    velk_testing::reset_peak_memory();
    const auto before = static_cast<long>(velk_testing::peak_memory_kib());
    for (auto _ : state) benchmark::DoNotOptimize(copy::pretty(c->object));
    // The peak since the reset, less the level read just after it, leaves what the formatting
    // added on top of the object already held.
    ours_peak_kib = static_cast<long>(velk_testing::peak_memory_kib()) - before;
}

void JqSortedIndented(benchmark::State& state) {
    Copy* c = made();
    if (c == nullptr) return state.SkipWithError("could not make the copy");
    for (auto _ : state) {
        // The path is passed as the argument after the script, which the shell sees as $0, so it
        // needs no escaping. With exec, jq replaces the shell, and the measured process is jq
        // itself.
        const auto run = bench::measured(
            {"/bin/sh", "-c", "exec /usr/bin/jq -S --indent 2 . \"$0\" > /dev/null", c->compact.string()});
        if (run.status != 0) return state.SkipWithError("jq did not run");
        // The child's own seconds are reported, which takes effect only because the benchmark is
        // registered with UseManualTime.
        state.SetIterationTime(run.seconds);
        jq_peak_kib = run.max_rss_kib;
    }
}

BENCHMARK(PrettyCopy)->Unit(benchmark::kMillisecond);
BENCHMARK(JqSortedIndented)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
    // The two names must match the registered benchmarks. If the jq row did not run, its peak is
    // still 0, and the check below skips the line and the division by zero.
    const int done = bench_support::run_with_ratio(argc, argv, "PrettyCopy", "JqSortedIndented");
    // jq reads the object too, and its whole size is its own; ours is what writing added.
    if (jq_peak_kib > 0)
        std::printf("peak RSS added, ours / jq's whole: %ld KiB / %ld KiB = %.2f\n", ours_peak_kib, jq_peak_kib,
                    static_cast<double>(ours_peak_kib) / static_cast<double>(jq_peak_kib));
    return done;
}
