#pragma once
// One value, once: how a command gets its reply. A bounded channel of one slot with
// a single sender that is spent by sending.

#include "base/channel.hpp"

#include <expected>
#include <optional>
#include <stop_token>
#include <utility>

namespace base {

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot();

// Move-only. Destroyed unsent, the receiver sees closed.
template <class T>
class OneshotSender {
public:
    // false when the receiver is gone.
    bool send(T value) && {
        // Moved out, so the channel closes for the receiver as this call ends.
        Sender<T> sender = std::move(sender_);
        return sender.try_send(std::move(value)).has_value();
    }

    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&&) noexcept = default;

private:
    explicit OneshotSender(Sender<T> sender) : sender_(std::move(sender)) {}
    friend std::pair<OneshotSender, OneshotReceiver<T>> oneshot<T>();

    Sender<T> sender_;
};

// Move-only. Every failure but a value is final: after one value, the next is closed.
template <class T>
class OneshotReceiver {
public:
    // nullopt when the sender was dropped unsent.
    std::optional<T> wait() { return receiver_.recv(); }
    // closed, or cancelled when stop is requested first.
    std::expected<T, RecvFailure> wait(std::stop_token stop) { return receiver_.recv(std::move(stop)); }
    // empty or closed, without waiting.
    std::expected<T, RecvFailure> try_get() { return receiver_.try_recv(); }
    // closed, cancelled, or timeout once `deadline` passes on `clock`.
    std::expected<T, RecvFailure> wait_until(const Clock& clock, Clock::time_point deadline,
                                             std::stop_token stop = {}) {
        return receiver_.recv_until(clock, deadline, std::move(stop));
    }

private:
    explicit OneshotReceiver(Receiver<T> receiver) : receiver_(std::move(receiver)) {}
    friend std::pair<OneshotSender<T>, OneshotReceiver> oneshot<T>();

    Receiver<T> receiver_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
    auto [sender, receiver] = bounded_channel<T>(1);
    return {OneshotSender<T>(std::move(sender)), OneshotReceiver<T>(std::move(receiver))};
}

}  // namespace base
