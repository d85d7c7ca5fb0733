#include "base/loopback_listener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/clock.hpp"

namespace base {

namespace net = boost::asio;
using tcp = net::ip::tcp;

Result<void> listen_on_loopback(tcp::acceptor& acceptor, std::uint16_t port) {
    boost::system::error_code error;
    const tcp::endpoint endpoint(net::ip::address_v4::loopback(), port);
    // The calls answer an error code that tests false on success, so the chain stops at the first
    // failure and error keeps that step's reason. reuse_address has to come before bind to take
    // effect.
    if (!acceptor.open(endpoint.protocol(), error) &&
        !acceptor.set_option(net::socket_base::reuse_address(true), error) && !acceptor.bind(endpoint, error) &&
        !acceptor.listen(net::socket_base::max_listen_connections, error))
        return {};
    return fail(ErrorKind::network, "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + error.message(),
                error.value());
}

// The connection that failed (EMFILE under a flood) stays queued: accepting
// again at once would fail again at once, and ending would leave the port
// open but never answered.
net::awaitable<void> accept_guarded(tcp::acceptor& acceptor, PendingConnections& unproven, std::string log_target,
                                    ServeConnection serve) {
    AcceptBackoff backoff;
    LogThrottle failures;
    for (;;) {
        auto [error, socket] = co_await acceptor.async_accept(net::as_tuple(net::use_awaitable));
        // If the acceptor is closed during the pause below, the next accept fails with a different
        // code, so is_open is asked as well.
        if (error == net::error::operation_aborted || !acceptor.is_open()) co_return;
        if (error) {
            failures.warn(log_target, "accept failed: " + error.message(), system_clock().now());
            net::steady_timer pause(acceptor.get_executor(), backoff.after_failure());
            co_await pause.async_wait(net::as_tuple(net::use_awaitable));
            continue;
        }
        backoff.reset();
        auto slot = unproven.try_take();
        if (!slot) continue;  // the socket closes here
        net::co_spawn(acceptor.get_executor(), serve(std::move(socket), std::move(*slot)), net::detached);
    }
}

}  // namespace base
