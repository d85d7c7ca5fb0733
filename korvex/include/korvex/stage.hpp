#pragma once
// What the stage services (scanner, extraction, recognition, enrichment,
// embedding) share: a command queue whose pass requests are folded into one
// pass, and a broadcast of reports. Every stage but the scanner makes the same
// three reports; the scanner reports its catalogue and keeps its own events.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>

#include "base/broadcast.hpp"
#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "korvex/utils.hpp"

namespace korvex::stage {

struct Progress {
    std::uint64_t selected = 0;
    std::uint64_t processed = 0;
    std::uint64_t errors = 0;
    bool operator==(const Progress&) const = default;
};
struct Complete {
    std::uint64_t processed = 0;
    std::uint64_t errors = 0;
    bool operator==(const Complete&) const = default;
};
struct Failed {
    std::string message;
    bool operator==(const Failed&) const = default;
};
using Event = std::variant<Progress, Complete, Failed>;

inline constexpr std::size_t event_capacity = 64;

// Why a service is not running, while it is not: written by the service,
// read by the status. A failed start is broadcast once, at a moment nobody
// may be listening, so the status asks here instead.
class Health {
public:
    void failed(std::string message);
    void running();
    std::optional<std::string> failure() const;

private:
    mutable std::mutex mutex_;
    std::optional<std::string> failure_;
};

// A start that fails on something passing (another service's write lock, a
// reader that would not spawn) is tried again, 1 s after the first failure,
// the wait doubling up to a minute.
inline constexpr std::chrono::seconds first_retry{1};
inline constexpr std::chrono::seconds last_retry{60};

// Runs `start` until it succeeds (true) or `stop` is asked for while waiting
// (false). Each failure is logged under the service's name, handed to
// `report` and kept in `health` until a try succeeds. An invalid_input
// failure (a missing path, a database from an older release) cannot pass by
// itself and ends the tries at once (false). Commands sent meanwhile wait in
// the service's queue.
bool start_retrying(std::string_view name, const std::function<base::Result<void>()>& start,
                    const std::function<void(const std::string&)>& report, Health& health, const base::Clock& clock,
                    std::stop_token stop);

// The loop of a stage whose passes come on request and on a timer whose
// first tick is one period after the start. Ticks missed while a pass ran
// each give one more pass at once; requests queued during a pass fold into
// one. Returns when the queue closes or stop is asked for.
template <utils::PassCommand Cmd>
void serve_passes(base::Receiver<Cmd>& commands, const base::Clock& clock, base::Clock::duration period,
                  std::stop_token stop, const std::function<void(bool force)>& pass) {
    auto next_tick = clock.now() + period;
    while (!stop.stop_requested()) {
        if (clock.now() >= next_tick) {
            pass(false);
            next_tick += period;
            continue;
        }
        auto command = commands.recv_until(clock, next_tick);
        if (!command && command.error() == base::RecvFailure::timeout) continue;
        if (!command) return;
        const auto force = utils::pass_request_force(*command);
        pass(utils::fold_passes(commands, force.value_or(false)).force);
    }
}

// One running stage service. Dropping the handle closes the queue; the
// service finishes its pass and ends, and the broadcast closes with it.
// Report is what the service broadcasts: the three reports above unless the
// service has events of its own.
template <class Cmd, class Report = Event>
class Handle {
public:
    Handle(std::string_view name, base::Sender<Cmd> commands, base::BroadcastSender<Report> events,
           std::jthread service, std::shared_ptr<const Health> health = std::make_shared<Health>())
        : name_(name),
          service_(std::move(service)),
          commands_(std::move(commands)),
          events_(std::move(events)),
          health_(std::move(health)) {}
    Handle(Handle&&) noexcept = default;
    Handle& operator=(Handle&&) = delete;
    ~Handle() { commands_.reset(); }

    // "<name> service is gone: ..." when the service has ended; each service
    // names itself.
    base::Result<void> send(Cmd command) {
        if (!commands_) return base::fail(base::ErrorKind::closed, name_ + " service is gone: no service");
        if (auto sent = commands_->send(std::move(command)); !sent) {
            return base::fail(base::ErrorKind::closed, name_ + " service is gone: " + sent.error().message);
        }
        return {};
    }
    base::BroadcastReceiver<Report> subscribe() const { return events_.subscribe(); }
    // Ends the service now, as dropping the last handle does, and waits for
    // it: for a process about to end while others still hold the handle.
    void stop() {
        commands_.reset();
        service_.request_stop();
        if (service_.joinable()) service_.join();
    }
    // Why the service is not running, while its start keeps failing.
    std::optional<std::string> start_failure() const { return health_->failure(); }

private:
    std::string name_;
    std::jthread service_;  // joined last, after the queue closed
    std::optional<base::Sender<Cmd>> commands_;
    base::BroadcastSender<Report> events_;
    std::shared_ptr<const Health> health_;
};

}  // namespace korvex::stage
