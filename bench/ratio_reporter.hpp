#pragma once
// Runs the benchmarks and then prints how our side's time compares with its
// peer's, as "ours / peer: ratio" (below 1: ours is faster).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace bench_support {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) real_ns_[run.run_name.function_name] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    // Both sides' times were measured in the same unit.
    void print_ratio(const std::string& ours, const std::string& peer) const {
        const auto a = real_ns_.find(ours);
        const auto b = real_ns_.find(peer);
        if (a == real_ns_.end() || b == real_ns_.end() || b->second <= 0) {
            std::printf("%s / %s: one side did not run\n", ours.c_str(), peer.c_str());
            return;
        }
        std::printf("%s / %s: %.2f\n", ours.c_str(), peer.c_str(), a->second / b->second);
    }

private:
    std::map<std::string, double> real_ns_;
};

// The body of main: the benchmarks, then the ratio of `ours` to `peer`.
inline int run_with_ratio(int argc, char** argv, const std::string& ours, const std::string& peer) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratio(ours, peer);
    benchmark::Shutdown();
    return 0;
}

}  // namespace bench_support
