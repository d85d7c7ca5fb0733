#pragma once
// A TCP listener on 127.0.0.1 and its accept loop, with the guard of
// listener_guard.hpp: a failed accept pauses and is logged at most once a
// second, and connections that have not proved themselves are capped.

#include <cstdint>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"
#include "base/listener_guard.hpp"

namespace base {

// Opens, binds and listens on 127.0.0.1:`port` (0: the system picks one).
// Fails as network, "cannot listen on 127.0.0.1:<port>: <why>".
Result<void> listen_on_loopback(boost::asio::ip::tcp::acceptor& acceptor, std::uint16_t port);

// Serves one new connection, holding its place among the unproven until the
// peer has proved itself (sent a request head, a greeting).
using ServeConnection =
    std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket, PendingConnections::Slot)>;

// Accepts until `acceptor` is closed, serving each connection on the
// acceptor's executor. Past the cap of `unproven` a connection is closed at
// once, unanswered; failures are warned about under `log_target`.
boost::asio::awaitable<void> accept_guarded(boost::asio::ip::tcp::acceptor& acceptor, PendingConnections& unproven,
                                            std::string log_target, ServeConnection serve);

}  // namespace base
