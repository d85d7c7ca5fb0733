#pragma once
// Round trips timed one by one, reported as p50 and p99 counters in
// microseconds: a latency's tail says more than its mean.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace bench_support {

// What `call` took each time, in microseconds.
template <class Call>
std::vector<double> time_each(benchmark::State& state, Call&& call) {
    std::vector<double> micros;
    for (auto _ : state) {
        const auto began = std::chrono::steady_clock::now();
        call();
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - began).count());
    }
    return micros;
}

// Times gathered from every thread of a benchmark, reported once.
class Latencies {
public:
    void add(const std::vector<double>& micros) {
        const std::lock_guard lock(mutex_);
        all_.insert(all_.end(), micros.begin(), micros.end());
    }
    // Sets "<prefix>p50_us" and "<prefix>p99_us", and starts over.
    void report(benchmark::State& state, const std::string& prefix = "") {
        const std::lock_guard lock(mutex_);
        if (all_.empty()) return;
        std::ranges::sort(all_);
        state.counters[prefix + "p50_us"] = all_[all_.size() / 2];
        state.counters[prefix + "p99_us"] = all_[all_.size() * 99 / 100];
        all_.clear();
    }

private:
    std::mutex mutex_;
    std::vector<double> all_;
};

}  // namespace bench_support
