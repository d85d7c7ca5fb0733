/*
 * Hands out batched events one at a time and keeps the point to resume from in step with them. A
 * batch's resume point waits in pending_ and becomes current_ only as its last event is taken, so
 * after two of three events current_ still stands before the batch.
 */
#include "morva/client/events.hpp"

namespace morva::client {

std::optional<Event> Events::next(std::stop_token stop) {
    while (queue_.empty()) {
        auto batch = batches_.recv(stop);
        if (!batch) return std::nullopt;
        if (batch->events.empty()) {
            // With no events to hand out, the resume point can move at once; the queue is empty
            // here, so no earlier batch is still pending.
            current_ = std::move(batch->resume);
            continue;
        }
        queue_.assign(std::make_move_iterator(batch->events.begin()), std::make_move_iterator(batch->events.end()));
        pending_ = std::move(batch->resume);
    }
    Event event = std::move(queue_.front());
    queue_.pop_front();
    // The last event of a batch and the move of the resume point go together.
    if (queue_.empty()) current_ = *std::exchange(pending_, std::nullopt);
    return event;
}

std::pair<base::Sender<Batch>, Events> open_events(Resume start, std::size_t capacity) {
    auto [sender, receiver] = base::bounded_channel<Batch>(capacity);
    return {std::move(sender), Events(std::move(receiver), std::move(start))};
}

Finished emit(std::vector<Event> events, Ordering& ordering, base::Sender<Batch>& batches, std::stop_token stop) {
    Resume resume = ordering.with([](const Sync& sync) { return sync.state(); });
    if (!batches.send(Batch{std::move(events), std::move(resume)}, std::move(stop))) {
        return std::unexpected(Outcome::stop());
    }
    return {};
}

}  // namespace morva::client
