#include "base/listener_guard.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <utility>

#include "base/log.hpp"

namespace base {

namespace {

constexpr std::size_t smallest_cap = 16;
constexpr std::size_t largest_cap = 1024;
constexpr std::uint64_t usual_descriptor_limit = 1024;

}  // namespace

std::size_t pending_connection_cap(std::uint64_t descriptor_limit) {
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(descriptor_limit / 4, smallest_cap, largest_cap));
}

std::size_t pending_connection_cap() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return pending_connection_cap(usual_descriptor_limit);
    if (limit.rlim_cur == RLIM_INFINITY) return largest_cap;
    return pending_connection_cap(static_cast<std::uint64_t>(limit.rlim_cur));
}

PendingConnections::PendingConnections(std::size_t cap)
    : cap_(cap), held_(std::make_shared<std::atomic<std::size_t>>(0)) {}

std::optional<PendingConnections::Slot> PendingConnections::try_take() {
    std::size_t held = held_->load();
    do {
        if (held >= cap_) return std::nullopt;
    } while (!held_->compare_exchange_weak(held, held + 1));
    return Slot(held_);
}

PendingConnections::Slot& PendingConnections::Slot::operator=(Slot&& other) noexcept {
    if (this != &other) {
        give_back();
        held_ = std::move(other.held_);
    }
    return *this;
}

PendingConnections::Slot::~Slot() { give_back(); }

void PendingConnections::Slot::give_back() {
    if (held_) held_->fetch_sub(1);
    held_.reset();
}

std::chrono::milliseconds AcceptBackoff::after_failure() {
    const auto pause = next_;
    next_ = std::min(next_ * 2, longest_pause);
    return pause;
}

std::optional<std::size_t> LogThrottle::admit(Clock::time_point now) {
    if (last_written_ && now - *last_written_ < interval_) {
        ++held_back_;
        return std::nullopt;
    }
    last_written_ = now;
    return std::exchange(held_back_, 0);
}

void LogThrottle::warn(std::string_view target, std::string_view line, Clock::time_point now) {
    const auto held_back = admit(now);
    if (!held_back) return;
    if (*held_back == 0) {
        log::warn(target, "{}", line);
    } else {
        log::warn(target, "{} ({} more held back)", line, *held_back);
    }
}

}  // namespace base
