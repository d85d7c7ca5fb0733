#pragma once
// Hands the result of a coroutine on the network executor to a plain thread:
// the session, the outbox and request callers are threads that wait with stop
// tokens and deadlines, while connections live on asio. A coroutine that never
// finishes because its executor is gone drops its reply, so the waiter sees closed.

#include "base/oneshot.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <utility>

namespace morva::client {

namespace detail {

// Parameters by value: they live in the coroutine's frame for as long as it runs.
template <class T>
boost::asio::awaitable<void> deliver(boost::asio::awaitable<T> work, base::OneshotSender<T> reply) {
    std::move(reply).send(co_await std::move(work));
}

}  // namespace detail

template <class T>
base::OneshotReceiver<T> spawn_for_thread(const boost::asio::any_io_executor& executor,
                                          boost::asio::awaitable<T> work) {
    auto [reply, result] = base::oneshot<T>();
    boost::asio::co_spawn(executor, detail::deliver(std::move(work), std::move(reply)), boost::asio::detached);
    return std::move(result);
}

}  // namespace morva::client
