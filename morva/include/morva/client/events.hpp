#pragma once
// The hand-over of events from the session to the application. The session emits
// batches (the events of one step, possibly none, with the resume point as it
// stood right after them) on one bounded channel; the application reads events
// one at a time with Events::next. The channel is bounded so that a slow
// application slows the session down instead of letting memory grow: a full
// channel makes emit wait, and nothing is dropped while the application listens.

#include "morva/client/event.hpp"
#include "morva/client/order.hpp"
#include "morva/client/transport.hpp"

#include "base/channel.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

namespace morva::client {

struct Batch {
    std::vector<Event> events;  // in the order they happened
    Resume resume;              // as it stood right after them
};

inline constexpr std::size_t batch_capacity = 1024;

// How the session's work on one connection ended.
struct Outcome {
    enum class Kind : std::uint8_t {
        lost,       // the connection ended or a step on it failed: reconnect after a delay
        reconnect,  // the service asked for a reconnection after `after_ms`
        stop,       // the application dropped its Events: the session ends
    };
    Kind kind = Kind::lost;
    std::uint32_t after_ms = 0;  // reconnect only
    std::optional<Error> why;    // lost only: what failed, for the log

    static Outcome lost(Error why) { return Outcome{Kind::lost, 0, std::move(why)}; }
    static Outcome reconnect(std::uint32_t after_ms) { return Outcome{Kind::reconnect, after_ms, {}}; }
    static Outcome stop() { return Outcome{Kind::stop, 0, {}}; }
};

// A step of the session either finishes or ends the connection's work.
using Finished = std::expected<void, Outcome>;

class Events;

// The batch channel of one client; `start` is the resume point the client began from.
std::pair<base::Sender<Batch>, Events> open_events(Resume start, std::size_t capacity = batch_capacity);

// The application's end of the batch channel. Single consumer: next() and
// resume() are for the one thread that owns it. Dropping it makes the session
// stop at its next batch.
class Events {
public:
    // The next event, waiting for one; nullopt once the session has ended and every
    // event it sent has been returned (or when `stop` is requested while waiting).
    std::optional<Event> next(std::stop_token stop = {});

    // The point reached by the events handed out so far: it moves past a batch only
    // together with that batch's last event, and at once for an empty batch.
    const Resume& resume() const { return current_; }

private:
    Events(base::Receiver<Batch> batches, Resume start) : batches_(std::move(batches)), current_(std::move(start)) {}
    friend std::pair<base::Sender<Batch>, Events> open_events(Resume start, std::size_t capacity);

    base::Receiver<Batch> batches_;
    std::deque<Event> queue_;        // the rest of the batch being read
    std::optional<Resume> pending_;  // its resume point, while events of it remain
    Resume current_;
};

// Hands `events` to the application as one batch with the resume point computed
// under the ordering lock, waiting while the channel is full. Stop when the
// application has dropped its Events (the batch is lost) or `stop` is requested.
Finished emit(std::vector<Event> events, Ordering& ordering, base::Sender<Batch>& batches,
              std::stop_token stop = {});

}  // namespace morva::client
