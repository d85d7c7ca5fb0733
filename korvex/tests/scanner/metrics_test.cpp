/*
 * Checks the metrics on a hand-moved clock, so that the elapsed time behind each rate is exact.
 */
#include "korvex/scanner/metrics.hpp"

#include <chrono>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using korvex::scanner::service::Metrics;
using korvex::scanner::service::MetricsSnapshot;

TEST(MetricsTest, RatesAreCountsOverElapsedTimeAndZeroAtCreation) {
    base::ManualClock clock;
    Metrics metrics(clock);
    metrics.files_discovered += 10;
    metrics.files_indexed += 4;
    metrics.bytes_indexed += 1000;
    metrics.unknown_errors += 1;

    const MetricsSnapshot at_once = metrics.snapshot();
    EXPECT_EQ(at_once.discover_rate, 0);
    EXPECT_EQ(at_once.index_rate, 0);
    EXPECT_EQ(at_once.byte_rate, 0);
    EXPECT_EQ(at_once.files_discovered, 10u);

    clock.advance(2500ms);
    const MetricsSnapshot later = metrics.snapshot();
    // Each rate divides a count by 2.5 elapsed seconds: 10 found give 4.0, 4 indexed give 1.6 and
    // 1000 bytes give 400.0.
    EXPECT_EQ(later, (MetricsSnapshot{10, 4, 0, 1000, 4.0, 1.6, 400.0, 0, 0, 1, 2.5}));
}

}  // namespace
