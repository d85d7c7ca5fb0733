// Messages per second through bounded and unbounded channels, with one and eight
// producers feeding one consumer, and through a broadcast to four receivers.

#include "base/broadcast.hpp"
#include "base/channel.hpp"

#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

namespace {

// Pushes numbered messages from producer threads to consumers and reports the rate of messages
// received. The two channel benchmarks share run_producers and differ only in the channel they
// hand it; the broadcast has its own loop. In both loops the senders must be gone before the
// receivers can finish.
constexpr std::int64_t messages = 200'000;

// Splits messages over the producers; the consumer drains until every sender is gone.
void run_producers(benchmark::State& state, auto make_channel) {
    const auto producers = static_cast<int>(state.range(0));
    // Integer division drops a remainder, so the checks below use per_producer * producers: with 8
    // producers that is 25,000 each and 200,000 in total.
    const std::int64_t per_producer = messages / producers;
    for (auto _ : state) {
        auto [tx, rx] = make_channel();
        std::vector<std::jthread> threads;
        for (int p = 0; p < producers; ++p) {
            // Each thread owns its own copy of the sender, which goes away when the thread ends.
            threads.emplace_back([per_producer, sender = tx]() mutable {
                for (std::int64_t i = 0; i < per_producer; ++i) (void)sender.send(i);
            });
        }
        { auto gone = std::move(tx); }
        std::int64_t received = 0;
        // Ends only because the block above gave up the original tx; were it still alive, recv
        // would keep waiting after the last producer.
        while (auto value = rx.recv()) {
            benchmark::DoNotOptimize(*value);
            ++received;
        }
        threads.clear();
        if (received != per_producer * producers) state.SkipWithError("messages lost");
    }
    state.SetItemsProcessed(state.iterations() * per_producer * producers);
}

void BM_BoundedChannel(benchmark::State& state) {
    run_producers(state, [] { return base::bounded_channel<std::int64_t>(1024); });
}

void BM_UnboundedChannel(benchmark::State& state) {
    run_producers(state, [] { return base::unbounded_channel<std::int64_t>(); });
}

// One sender, four receivers each taking every value; lagging is counted, not hidden.
void BM_Broadcast(benchmark::State& state) {
    constexpr int receivers = 4;
    std::int64_t delivered = 0;
    for (auto _ : state) {
        auto sender = base::broadcast<std::int64_t>(1024);
        std::vector<base::BroadcastReceiver<std::int64_t>> subscribed;
        // Subscribing comes before the first send, so all four receivers are in place for the
        // whole stream.
        for (int r = 0; r < receivers; ++r) subscribed.push_back(sender.subscribe());
        std::vector<std::int64_t> counts(receivers, 0);
        std::vector<std::jthread> threads;
        for (int r = 0; r < receivers; ++r) {
            // Each thread writes only its own slot of counts, which is declared before the threads
            // and never resized, so the reference stays valid.
            threads.emplace_back([&count = counts[r], rx = std::move(subscribed[r])]() mutable {
                while (true) {
                    auto value = rx.recv();
                    if (value) ++count;
                    else if (!base::lagged(value.error())) break;
                }
            });
        }
        for (std::int64_t i = 0; i < messages; ++i) sender.send(i);
        { auto gone = std::move(sender); }
        // Joins the receivers; the counts may be read only after this.
        threads.clear();
        for (auto count : counts) delivered += count;
    }
    // Counts values actually received, at most 4 * 200,000 = 800,000 per iteration; lagging lowers
    // it.
    state.SetItemsProcessed(delivered);
}

}  // namespace

// Arg sets the number of producers. Wall time is used because much of the work runs outside the
// benchmark's own thread.
BENCHMARK(BM_BoundedChannel)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnboundedChannel)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Broadcast)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
