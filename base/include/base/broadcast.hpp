#pragma once
// Fixed-capacity broadcast: how a service publishes events to many listeners. Every
// receiver sees each value sent after it subscribed, unless it falls more than
// `capacity` values behind: then the oldest are lost to it, and its next receive
// says how many (Lagged) before going on from the oldest value still held. A slow
// listener never holds up the sender or the other listeners.

#include "base/channel.hpp"
#include "base/clock.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <variant>
#include <vector>

namespace base {

struct Lagged {
    std::uint64_t missed;  // values this receiver lost; it goes on with the oldest held
    bool operator==(const Lagged&) const = default;
};

// Why a broadcast receive gave no value: fell behind (and goes on), or as for a channel.
using BroadcastFailure = std::variant<Lagged, RecvFailure>;

inline bool lagged(const BroadcastFailure& failure) { return std::holds_alternative<Lagged>(failure); }

template <class T>
class BroadcastSender;
template <class T>
class BroadcastReceiver;

namespace detail {

template <class T>
class BroadcastState {
public:
    explicit BroadcastState(std::size_t capacity) : ring_(capacity) {}

    std::size_t send(T value) {
        const std::lock_guard lock(mutex_);
        ring_[sent_ % ring_.size()] = std::move(value);
        ++sent_;
        if (waiting_ > 0) readable_.notify_all();
        return receivers_;
    }

    // The new receiver's position: the next value sent.
    std::uint64_t subscribe() {
        const std::lock_guard lock(mutex_);
        ++receivers_;
        return sent_;
    }

    std::size_t receiver_count() const {
        const std::lock_guard lock(mutex_);
        return receivers_;
    }

    void drop_senders() {
        const std::lock_guard lock(mutex_);
        senders_gone_ = true;
        if (waiting_ > 0) readable_.notify_all();
    }

    void drop_receiver() {
        const std::lock_guard lock(mutex_);
        --receivers_;
    }

    std::expected<T, BroadcastFailure> recv(std::uint64_t& next, std::stop_token stop) {
        std::unique_lock lock(mutex_);
        wait_readable(next, [&](const auto& readable) { readable_.wait(lock, stop, readable); });
        return take(next, RecvFailure::cancelled);
    }

    std::expected<T, BroadcastFailure> recv_until(std::uint64_t& next, const Clock& clock,
                                                  Clock::time_point deadline, std::stop_token stop) {
        std::unique_lock lock(mutex_);
        wait_readable(next, [&](const auto& readable) { clock.wait_until(lock, readable_, deadline, stop, readable); });
        return take(next, stop.stop_requested() ? RecvFailure::cancelled : RecvFailure::timeout);
    }

    std::expected<T, BroadcastFailure> try_recv(std::uint64_t& next) {
        const std::lock_guard lock(mutex_);
        return take(next, RecvFailure::empty);
    }

private:
    std::uint64_t oldest_held() const { return sent_ > ring_.size() ? sent_ - ring_.size() : 0; }

    template <class Wait>
    void wait_readable(const std::uint64_t& next, Wait wait) {
        const auto readable = [&] { return next < sent_ || senders_gone_; };
        if (readable()) return;
        ++waiting_;
        wait(readable);
        --waiting_;
    }

    // A lag first, then the value at `next`; else closed once the senders are gone
    // and everything is taken, else `otherwise`.
    std::expected<T, BroadcastFailure> take(std::uint64_t& next, RecvFailure otherwise) {
        if (next < oldest_held()) {
            const std::uint64_t missed = oldest_held() - next;
            next = oldest_held();
            return std::unexpected(Lagged{missed});
        }
        if (next < sent_) return *ring_[next++ % ring_.size()];
        return std::unexpected(senders_gone_ ? RecvFailure::closed : otherwise);
    }

    mutable std::mutex mutex_;
    std::condition_variable_any readable_;
    std::vector<std::optional<T>> ring_;  // value k sits at k % capacity
    std::uint64_t sent_ = 0;              // values ever sent: the next one's number
    std::size_t receivers_ = 0;
    std::size_t waiting_ = 0;
    bool senders_gone_ = false;
};

}  // namespace detail

// Copyable; when the last copy goes, receivers drain what is held and then get closed.
template <class T>
class BroadcastSender {
public:
    // Answers how many receivers were subscribed; with none, the value reaches nobody.
    std::size_t send(T value) { return state().send(std::move(value)); }
    BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(senders_->shared()); }
    std::size_t receiver_count() const { return state().receiver_count(); }

private:
    using State = detail::BroadcastState<T>;
    using Senders = detail::Side<State, &State::drop_senders>;

    explicit BroadcastSender(std::shared_ptr<State> state) : senders_(std::make_shared<const Senders>(std::move(state))) {}
    State& state() const { return **senders_; }

    template <class U>
    friend BroadcastSender<U> broadcast(std::size_t capacity);

    // One Side for all copies: its destruction is the last sender going.
    std::shared_ptr<const Senders> senders_;
};

// Move-only. Sees the values sent after it subscribed.
template <class T>
class BroadcastReceiver {
public:
    // Lagged, closed, or cancelled when stop is requested first.
    std::expected<T, BroadcastFailure> recv(std::stop_token stop = {}) {
        return receiver_->recv(next_, std::move(stop));
    }
    // Lagged, empty or closed, without waiting.
    std::expected<T, BroadcastFailure> try_recv() { return receiver_->try_recv(next_); }
    // Lagged, closed, cancelled, or timeout once `deadline` passes on `clock`.
    std::expected<T, BroadcastFailure> recv_until(const Clock& clock, Clock::time_point deadline,
                                                  std::stop_token stop = {}) {
        return receiver_->recv_until(next_, clock, deadline, std::move(stop));
    }

private:
    using State = detail::BroadcastState<T>;

    explicit BroadcastReceiver(std::shared_ptr<State> state) : next_(state->subscribe()), receiver_(std::move(state)) {}
    friend class BroadcastSender<T>;

    std::uint64_t next_;
    detail::Side<State, &State::drop_receiver> receiver_;
};

// A capacity of 0 is taken as 1.
template <class T>
BroadcastSender<T> broadcast(std::size_t capacity) {
    return BroadcastSender<T>(std::make_shared<detail::BroadcastState<T>>(std::max<std::size_t>(capacity, 1)));
}

}  // namespace base
