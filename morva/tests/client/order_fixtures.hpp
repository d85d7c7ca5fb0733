/*
 * Builds v0 entries, updates and answers in memory so that ordering code can be driven without a
 * service, and turns the events that come back into short strings to compare. An entry goes into
 * new_message or straight into a history page, and names reads the same entry_id back out, which
 * ties a test's input to its expected output. The clock keeps its time and its recorded waits
 * behind one mutex, so both change together.
 */
#pragma once
// Small builders for the ordering tests: entries, updates and answers as the
// service would send them, and a clock that jumps to every deadline it is asked
// to wait for, recording the wait.

#include "morva/client/event.hpp"
#include "morva/v0/response.morva.hpp"
#include "morva/v0/update.morva.hpp"

#include "base/clock.hpp"

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace morva::client::testing {

inline v0::Entry entry(std::string chat_id, std::uint64_t seq, std::string entry_id = {}) {
    v0::Entry entry;
    entry.stream_id = std::move(chat_id);
    entry.seq = seq;
    // Built from entry.stream_id because chat_id has been moved from by now. entry("c", 5) gets
    // the id "c#5"; an explicit id lets a test tell two copies of one seq apart.
    entry.entry_id = entry_id.empty() ? entry.stream_id + "#" + std::to_string(seq) : std::move(entry_id);
    return entry;
}

inline v0::Update new_message(std::uint64_t pts, v0::Entry message) {
    v0::Update update;
    update.pts = pts;
    update.kind.set_new_message(v0::NewMessage{.entry = std::move(message)});
    return update;
}

inline v0::Update chat_created(std::uint64_t pts, std::string chat_id, std::uint64_t last_seq) {
    v0::Update update;
    update.pts = pts;
    v0::ChatSummary summary;
    summary.chat_id = std::move(chat_id);
    summary.last_seq = last_seq;
    update.kind.set_chat_created(v0::ChatCreated{.chat = std::move(summary)});
    return update;
}

inline v0::ChatSummary summary(std::string chat_id, std::uint64_t last_seq) {
    v0::ChatSummary summary;
    summary.chat_id = std::move(chat_id);
    summary.last_seq = last_seq;
    return summary;
}

// "chat#seq" for each Message event, the kind's number for any other.
inline std::vector<std::string> names(const std::vector<Event>& events) {
    std::vector<std::string> names;
    for (const auto& event : events) {
        if (const auto* message = event.get<Event::Message>()) {
            names.push_back(message->entry.entry_id);
        } else {
            names.push_back("kind " + std::to_string(static_cast<int>(event.kind())));
        }
    }
    return names;
}

inline v0::Response answer_updates(std::vector<v0::Update> updates, bool more) {
    v0::Response response;
    // The page's own pts stays 0, so a pts seen after applying it came from the updates inside.
    response.kind.set_updates(v0::Updates{.updates = std::move(updates), .pts = 0, .more = more});
    return response;
}

inline v0::Response answer_status(v0::Status::Code code, std::uint32_t retry_after_ms = 0) {
    v0::Response response;
    response.kind.set_error(v0::Status{.code = code, .message = "refused", .retry_after_ms = retry_after_ms});
    return response;
}

// Never sleeps: a wait moves the clock to its deadline at once and is recorded.
class JumpingClock final : public base::Clock {
public:
    time_point now() const override {
        const std::lock_guard lock(mutex_);
        return now_;
    }
    bool wait_until(std::unique_lock<std::mutex>&, std::condition_variable_any&, time_point deadline,
                    std::stop_token stop, const std::function<bool()>& ready) const override {
        // A stop already requested ends the wait with time unmoved and nothing recorded.
        if (stop.stop_requested()) return ready();
        const std::lock_guard lock(mutex_);
        // With now at 5s, a deadline of 8s records 3s and sets now to 8s. A deadline at or before
        // now records nothing and leaves the time alone.
        if (deadline > now_) {
            waits_.push_back(deadline - now_);
            now_ = deadline;
        }
        // Runs with mutex_ still held, so ready must not call into this clock.
        return ready();
    }
    void advance(duration d) {
        const std::lock_guard lock(mutex_);
        now_ += d;
    }
    std::vector<duration> waits() const {
        const std::lock_guard lock(mutex_);
        return waits_;
    }

private:
    mutable std::mutex mutex_;
    mutable time_point now_{};
    mutable std::vector<duration> waits_;
};

}  // namespace morva::client::testing
