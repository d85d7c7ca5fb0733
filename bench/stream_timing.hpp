#pragma once
// How long a streamed piece takes from the stand-in model server's write to
// its reader, for the benchmarks of streamed answers: streams of 200 pieces
// 2 ms apart, matched in order with the times they arrived.

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/process.hpp"
#include "velk_testing/model_server.hpp"

namespace velk_bench {

using Clock = std::chrono::steady_clock;

inline constexpr std::size_t pieces_per_stream = 200;
inline constexpr std::chrono::milliseconds piece_gap{2};

// The next request of `server` streams 200 pieces 2 ms apart.
inline void script_a_stream(velk_testing::ModelServer& server) {
    server.script({.pieces = std::vector<std::string>(pieces_per_stream, "tok "), .piece_delay = piece_gap});
}

// The mean delay of the server's last stream, in seconds; 0 when it did not
// arrive whole.
inline double mean_delay(const velk_testing::ModelServer& server, const std::vector<Clock::time_point>& arrived) {
    const auto written = server.piece_times();
    if (arrived.size() < pieces_per_stream || written.size() < pieces_per_stream) return 0;
    const auto first = written.end() - static_cast<std::ptrdiff_t>(pieces_per_stream);
    double total = 0;
    for (std::size_t i = 0; i < pieces_per_stream; ++i)
        total += std::chrono::duration<double>(arrived[i] - first[static_cast<std::ptrdiff_t>(i)]).count();
    return total / pieces_per_stream;
}

// Reads the child's output as it comes and notes when each piece ended:
// every `delimiter` after the first `skip` ones.
inline std::vector<Clock::time_point> arrivals_from(base::process::Child& child, std::string_view delimiter,
                                                    std::size_t skip) {
    std::vector<Clock::time_point> arrived;
    std::string pending;
    std::size_t seen = 0;
    char buffer[65536];
    for (;;) {
        pollfd wait{child.stdout_fd(), POLLIN, 0};
        if (::poll(&wait, 1, 10000) <= 0) break;
        const ssize_t n = ::read(child.stdout_fd(), buffer, sizeof buffer);
        if (n <= 0) break;
        const auto now = Clock::now();
        pending.append(buffer, static_cast<std::size_t>(n));
        for (auto at = pending.find(delimiter); at != std::string::npos; at = pending.find(delimiter)) {
            if (seen++ >= skip && arrived.size() < pieces_per_stream) arrived.push_back(now);
            pending.erase(0, at + delimiter.size());
        }
    }
    (void)child.wait();
    return arrived;
}

// The row's time is the mean delay per piece.
inline void report(benchmark::State& state, double delay) {
    if (delay <= 0) {
        state.SkipWithError("the stream did not arrive whole");
        return;
    }
    state.SetIterationTime(delay);
}

// Keeps each row's time for the ratios printed after the table.
class KeepingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (!run.error_occurred) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // The mean delay of a five-stream row; 0 when it did not run whole.
    double stream_row(const std::string& name) const {
        const auto found = times_.find(name + "/iterations:5/manual_time");
        return found == times_.end() ? 0.0 : found->second;
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace velk_bench
