#include "korvex/scanner/rate_limiter.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace korvex::scanner::rate_limiter {

RateLimiter::RateLimiter(std::uint32_t files_per_sec, const base::Clock& clock)
    : rate_(files_per_sec), clock_(&clock), tokens_(files_per_sec), last_refill_(clock.now()) {}

// A debt is paid off at the rate however large it is; only the bucket's
// fill is capped.
void RateLimiter::refill() {
    const auto now = clock_->now();
    const auto elapsed = std::max(now - last_refill_, base::Clock::duration::zero());
    tokens_ = std::min(tokens_ + std::chrono::duration<double>(elapsed).count() * rate_, double(rate_));
    last_refill_ = now;
}

base::Clock::duration RateLimiter::take(std::size_t files) {
    if (rate_ == 0) return base::Clock::duration::zero();
    const std::lock_guard lock(mutex_);
    refill();
    tokens_ -= static_cast<double>(files);
    if (tokens_ >= 0) return base::Clock::duration::zero();
    // Rounded up, so the debt is paid when the wait ends.
    const std::chrono::duration<double> owed(-tokens_ / rate_);
    return base::Clock::duration(static_cast<base::Clock::duration::rep>(
        std::ceil(std::chrono::duration<double, base::Clock::duration::period>(owed).count())));
}

bool RateLimiter::acquire(std::size_t files, std::stop_token stop) {
    const auto wait = take(files);
    if (wait == base::Clock::duration::zero()) return !stop.stop_requested();
    return clock_->sleep_for(wait, stop);
}

}  // namespace korvex::scanner::rate_limiter
