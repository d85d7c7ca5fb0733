#pragma once
// The scanner's shared counters, from which the service reports progress.
// Counters only grow and are touched without a lock, so a snapshot may mix
// values from slightly different moments.

#include <atomic>
#include <cstdint>

#include "base/clock.hpp"

namespace korvex::scanner::service {

// What a Progress event carries, in this order.
struct MetricsSnapshot {
    std::uint64_t files_discovered = 0;
    std::uint64_t files_indexed = 0;
    std::uint64_t files_validated = 0;
    std::uint64_t bytes_indexed = 0;
    double discover_rate = 0;  // per second since creation; 0 before any time passed
    double index_rate = 0;
    double byte_rate = 0;
    std::uint64_t transient_errors = 0;
    std::uint64_t permanent_errors = 0;
    std::uint64_t unknown_errors = 0;
    double elapsed_secs = 0;

    bool operator==(const MetricsSnapshot&) const = default;
};

class Metrics {
public:
    // The clock must outlive the metrics; elapsed time counts from now.
    explicit Metrics(const base::Clock& clock = base::system_clock());

    std::atomic<std::uint64_t> files_discovered{0};
    std::atomic<std::uint64_t> files_indexed{0};
    std::atomic<std::uint64_t> files_validated{0};
    std::atomic<std::uint64_t> bytes_indexed{0};
    std::atomic<std::uint64_t> transient_errors{0};
    std::atomic<std::uint64_t> permanent_errors{0};
    std::atomic<std::uint64_t> unknown_errors{0};

    MetricsSnapshot snapshot() const;

private:
    const base::Clock* clock_;
    base::Clock::time_point created_;
};

}  // namespace korvex::scanner::service
