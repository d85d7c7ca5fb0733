#pragma once
// Multi-producer, single-consumer channels: how a service takes its commands.
// The channel closes for its receiver when the last Sender copy goes, and for its
// senders when the Receiver goes or calls close(). Values queued before either are
// still delivered (unless the receiver itself is gone).

#include "base/clock.hpp"
#include "base/error.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <utility>

namespace base {

enum class SendFailureReason { full, closed };

template <class T>
struct SendFailure {
    SendFailureReason reason;
    T value;  // handed back, so the caller may retry or answer it otherwise
};

enum class RecvFailure { empty, closed, timeout, cancelled };

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

// One side of a shared state. It tells the state when it goes, destroyed or moved
// over, so that the other side never waits on a peer that cannot answer.
template <class State, void (State::*on_drop)()>
class Side {
public:
    explicit Side(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Side(Side&&) noexcept = default;
    Side& operator=(Side&& other) noexcept {
        if (this != &other) {
            drop();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Side() { drop(); }

    State& operator*() const { return *state_; }
    State* operator->() const { return state_.get(); }
    const std::shared_ptr<State>& shared() const { return state_; }

private:
    void drop() {
        if (auto state = std::exchange(state_, nullptr)) ((*state).*on_drop)();
    }

    std::shared_ptr<State> state_;
};

template <class T>
class ChannelState {
public:
    explicit ChannelState(std::size_t capacity) : capacity_(capacity) {}

    Result<void> send(T value, std::stop_token stop) {
        std::unique_lock lock(mutex_);
        if (auto room = wait_for_room(lock, std::move(stop)); !room) return room;
        push(std::move(value));
        return {};
    }

    // One hold of the lock for all of them while there is room: a sender of
    // thousands at once would otherwise trade the lock with the receiver for
    // each value it queues.
    Result<void> send_all(std::span<const T> values, std::stop_token stop) {
        std::unique_lock lock(mutex_);
        for (const T& value : values) {
            if (auto room = wait_for_room(lock, stop); !room) return room;
            push(value);
        }
        return {};
    }

    std::expected<void, SendFailure<T>> try_send(T value) {
        const std::lock_guard lock(mutex_);
        if (closed_) return std::unexpected(SendFailure<T>{SendFailureReason::closed, std::move(value)});
        if (!has_room()) return std::unexpected(SendFailure<T>{SendFailureReason::full, std::move(value)});
        push(std::move(value));
        return {};
    }

    bool is_closed() const {
        const std::lock_guard lock(mutex_);
        return closed_;
    }

    std::expected<T, RecvFailure> recv(std::stop_token stop) {
        std::unique_lock lock(mutex_);
        wait_readable([&](const auto& readable) { readable_.wait(lock, stop, readable); });
        return take(RecvFailure::cancelled);
    }

    std::expected<T, RecvFailure> recv_until(const Clock& clock, Clock::time_point deadline,
                                             std::stop_token stop) {
        std::unique_lock lock(mutex_);
        wait_readable([&](const auto& readable) { clock.wait_until(lock, readable_, deadline, stop, readable); });
        return take(stop.stop_requested() ? RecvFailure::cancelled : RecvFailure::timeout);
    }

    std::expected<T, RecvFailure> try_recv() {
        const std::lock_guard lock(mutex_);
        return take(RecvFailure::empty);
    }

    void close() {
        const std::lock_guard lock(mutex_);
        close_locked();
    }

    void drop_senders() {
        const std::lock_guard lock(mutex_);
        senders_gone_ = true;
        if (receiver_waiting_) readable_.notify_one();
    }

    // Queued values go at once, outside the lock: a queued reply sender then tells
    // its waiter now rather than when the last sender of this channel goes.
    void drop_receiver() {
        std::deque<T> dropped;
        const std::lock_guard lock(mutex_);
        close_locked();
        dropped.swap(queue_);
    }

private:
    bool has_room() const { return queue_.size() < capacity_; }

    Result<void> wait_for_room(std::unique_lock<std::mutex>& lock, std::stop_token stop) {
        if (!closed_ && !has_room()) {
            ++blocked_senders_;
            writable_.wait(lock, std::move(stop), [this] { return closed_ || has_room(); });
            --blocked_senders_;
        }
        if (closed_) return fail(ErrorKind::closed, "channel closed: the receiver is gone");
        if (!has_room()) return fail(ErrorKind::cancelled, "send cancelled");
        return {};
    }
    bool ended() const { return closed_ || senders_gone_; }
    bool readable() const { return !queue_.empty() || ended(); }

    // Blocked senders are woken in a chain: the receiver wakes one when the queue
    // stops being full, and each sender that leaves room wakes the next. This keeps
    // the receiver from paying a wake-up per value while producers queue up.
    void push(T value) {
        queue_.push_back(std::move(value));
        if (receiver_waiting_) readable_.notify_one();
        if (blocked_senders_ > 0 && has_room()) writable_.notify_one();
    }

    void close_locked() {
        closed_ = true;
        if (blocked_senders_ > 0) writable_.notify_all();
    }

    // Runs wait(readable) unless a value or the end is already there; the flag lets
    // senders skip notifying when nobody waits.
    template <class Wait>
    void wait_readable(Wait wait) {
        if (readable()) return;
        receiver_waiting_ = true;
        wait([this] { return readable(); });
        receiver_waiting_ = false;
    }

    // The next value; else closed once the channel has ended, else `otherwise`.
    std::expected<T, RecvFailure> take(RecvFailure otherwise) {
        if (queue_.empty()) return std::unexpected(ended() ? RecvFailure::closed : otherwise);
        const bool was_full = !has_room();
        T value = std::move(queue_.front());
        queue_.pop_front();
        // Starts the chain push() continues. A woken sender that finds the room taken
        // waits again for the queue to stop being full.
        if (was_full && blocked_senders_ > 0) writable_.notify_one();
        return value;
    }

    mutable std::mutex mutex_;
    std::condition_variable_any readable_;
    std::condition_variable_any writable_;
    std::deque<T> queue_;
    const std::size_t capacity_;
    std::size_t blocked_senders_ = 0;
    bool receiver_waiting_ = false;
    bool closed_ = false;        // by the receiver: no more sends
    bool senders_gone_ = false;  // the last sender went: the receiver drains and ends
};

template <class T>
std::pair<Sender<T>, Receiver<T>> open_channel(std::size_t capacity);

}  // namespace detail

// Copyable; the channel closes for the receiver when the last copy goes.
template <class T>
class Sender {
public:
    // Waits for room when bounded; Error kind `closed` once the receiver is gone or closed.
    Result<void> send(T value) { return state().send(std::move(value), {}); }
    // Also ends with Error kind `cancelled` when stop is requested while waiting for room.
    Result<void> send(T value, std::stop_token stop) { return state().send(std::move(value), std::move(stop)); }
    std::expected<void, SendFailure<T>> try_send(T value) { return state().try_send(std::move(value)); }
    // As send for each value in order; on a failure, those before it are sent.
    Result<void> send_all(std::span<const T> values) { return state().send_all(values, {}); }
    bool is_closed() const { return state().is_closed(); }

private:
    using State = detail::ChannelState<T>;
    // One Side for all copies: its destruction is the last sender going.
    using Senders = detail::Side<State, &State::drop_senders>;

    explicit Sender(std::shared_ptr<State> state) : senders_(std::make_shared<const Senders>(std::move(state))) {}
    State& state() const { return **senders_; }

    friend std::pair<Sender, Receiver<T>> detail::open_channel<T>(std::size_t);

    std::shared_ptr<const Senders> senders_;
};

// Move-only, for the one consumer; destroying it closes the channel for senders and
// drops what is still queued.
template <class T>
class Receiver {
public:
    // nullopt once the channel has ended (every sender gone, or closed) and is drained.
    std::optional<T> recv() {
        auto value = receiver_->recv({});
        if (!value) return std::nullopt;
        return std::move(*value);
    }
    // closed, or cancelled when stop is requested first.
    std::expected<T, RecvFailure> recv(std::stop_token stop) { return receiver_->recv(std::move(stop)); }
    // empty or closed, without waiting.
    std::expected<T, RecvFailure> try_recv() { return receiver_->try_recv(); }
    // closed, cancelled, or timeout once `deadline` passes on `clock`.
    std::expected<T, RecvFailure> recv_until(const Clock& clock, Clock::time_point deadline,
                                             std::stop_token stop = {}) {
        return receiver_->recv_until(clock, deadline, std::move(stop));
    }
    // Refuses further sends; values already queued can still be received.
    void close() { receiver_->close(); }

private:
    using State = detail::ChannelState<T>;

    explicit Receiver(std::shared_ptr<State> state) : receiver_(std::move(state)) {}

    friend std::pair<Sender<T>, Receiver> detail::open_channel<T>(std::size_t);

    detail::Side<State, &State::drop_receiver> receiver_;
};

namespace detail {

template <class T>
std::pair<Sender<T>, Receiver<T>> open_channel(std::size_t capacity) {
    auto state = std::make_shared<ChannelState<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace detail

// A capacity of 0 is taken as 1.
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(std::size_t capacity) {
    return detail::open_channel<T>(std::max<std::size_t>(capacity, 1));
}

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
    return detail::open_channel<T>(std::numeric_limits<std::size_t>::max());
}

}  // namespace base
