#pragma once
// What keeps a listening socket standing under a flood of connections, without
// the I/O: how many connections that have not yet proved themselves one
// listener may hold, how long to pause after a failed accept, and how often to
// say so in the log. The listeners (the served page, the service bus) wait on
// their own timers.
//
// Why: a process has a fixed number of open descriptors (RLIMIT_NOFILE). Idle
// connections to one listener could otherwise take all of them, after which
// every accept of every listener fails at once (EMFILE) and keeps failing.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "base/clock.hpp"

namespace base {

// The most connections one listener may hold before they prove themselves: a
// quarter of `descriptor_limit`, at least 16 and at most 1,024, so that two
// flooded listeners still leave half the descriptors to the rest of the process.
std::size_t pending_connection_cap(std::uint64_t descriptor_limit);
// The same for this process's soft RLIMIT_NOFILE, read now (unlimited counts as
// large; a limit that cannot be read as the usual 1,024).
std::size_t pending_connection_cap();

// Counts a listener's connections that have not yet proved themselves (sent a
// request head, shown a key). Copies share one count, and a slot keeps the
// count alive, so a connection may outlive the listener that admitted it.
// Safe to use from several threads.
class PendingConnections {
public:
    explicit PendingConnections(std::size_t cap);

    // Held by one pending connection; gives its place back when dropped.
    class Slot {
    public:
        Slot(Slot&& other) noexcept = default;
        Slot& operator=(Slot&& other) noexcept;
        ~Slot();

    private:
        friend class PendingConnections;
        explicit Slot(std::shared_ptr<std::atomic<std::size_t>> held) : held_(std::move(held)) {}
        void give_back();

        std::shared_ptr<std::atomic<std::size_t>> held_;
    };

    // A slot, or none when `cap` are held: the caller closes the connection
    // unanswered at once rather than let it hold a descriptor.
    std::optional<Slot> try_take();
    std::size_t held() const { return held_->load(); }

private:
    std::size_t cap_;
    std::shared_ptr<std::atomic<std::size_t>> held_;
};

// The pause before the next accept after failures in a row: 50 ms, doubling up
// to 1 s. A failed accept with EMFILE leaves the connection queued, so
// accepting again at once would fail again at once, forever.
class AcceptBackoff {
public:
    static constexpr std::chrono::milliseconds first_pause{50};
    static constexpr std::chrono::milliseconds longest_pause{1000};

    // One more failure: the pause to take before accepting again.
    std::chrono::milliseconds after_failure();
    // An accept succeeded: the next failure pauses for first_pause again.
    void reset() { next_ = first_pause; }

private:
    std::chrono::milliseconds next_ = first_pause;
};

// At most one warning per interval for a line that may repeat quickly (an
// accept that keeps failing); a line that goes out says how many were held back
// since the one before. One per listener; not for several threads at once.
class LogThrottle {
public:
    explicit LogThrottle(Clock::duration interval = std::chrono::seconds(1)) : interval_(interval) {}

    // Whether a line may go out at `now`; if so, how many were held back since
    // the last one that did.
    std::optional<std::size_t> admit(Clock::time_point now);
    // Writes `line` to `target` as a warning if admit(now) lets it, with
    // " (N more held back)" when some were.
    void warn(std::string_view target, std::string_view line, Clock::time_point now);

private:
    Clock::duration interval_;
    std::optional<Clock::time_point> last_written_;
    std::size_t held_back_ = 0;
};

}  // namespace base
