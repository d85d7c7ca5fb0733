/*
 * Copies shared atomic counters into a plain snapshot and adds average rates since the object was
 * made; the loads are relaxed and separate, so counts changing meanwhile may come from slightly
 * different moments.
 */
#include "korvex/scanner/metrics.hpp"

#include <chrono>

namespace korvex::scanner::service {
namespace {

// No elapsed time gives 0 instead of a division by zero.
double per_second(std::uint64_t count, double seconds) {
    return seconds > 0 ? static_cast<double>(count) / seconds : 0.0;
}

}  // namespace

// The clock is kept by pointer and must outlive this object.
Metrics::Metrics(const base::Clock& clock) : clock_(&clock), created_(clock.now()) {}

MetricsSnapshot Metrics::snapshot() const {
    constexpr auto relaxed = std::memory_order_relaxed;
    const double elapsed = std::chrono::duration<double>(clock_->now() - created_).count();
    MetricsSnapshot s;
    s.files_discovered = files_discovered.load(relaxed);
    s.files_indexed = files_indexed.load(relaxed);
    s.files_validated = files_validated.load(relaxed);
    s.bytes_indexed = bytes_indexed.load(relaxed);
    // Uses the copied count, so rate and count agree within one snapshot.
    s.discover_rate = per_second(s.files_discovered, elapsed);
    s.index_rate = per_second(s.files_indexed, elapsed);
    s.byte_rate = per_second(s.bytes_indexed, elapsed);
    s.transient_errors = transient_errors.load(relaxed);
    s.permanent_errors = permanent_errors.load(relaxed);
    s.unknown_errors = unknown_errors.load(relaxed);
    s.elapsed_secs = elapsed;
    return s;
}

}  // namespace korvex::scanner::service
