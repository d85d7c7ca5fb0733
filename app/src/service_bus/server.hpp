#pragma once
// The I/O threads behind a listener, and the connection loop the bus and the
// vault socket share. Private to the service bus.
//
// Under a flood: a connection waiting for a request head (its first, or the
// next on a kept-alive connection) is pending, and each listener holds at most
// base::pending_connection_cap() pending ones; the ones past that are closed
// unanswered, so idle connections never take every descriptor of the process.

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "base/clock.hpp"
#include "base/listener_guard.hpp"
#include "velk_terminal/service_bus/bus.hpp"

namespace velk_terminal::service_bus {

namespace net = boost::asio;

class Server {
public:
    explicit Server(std::size_t threads);
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    // Stops serving: open connections are dropped.
    ~Server();

    net::io_context& context() { return context_; }
    void run();

private:
    std::size_t thread_count_;
    net::io_context context_;
    std::vector<std::jthread> threads_;
};

// A slow or silent peer may not hold a connection open for long: a request
// head must come within head_timeout (also between kept-alive requests), and a
// body, read only past the guard, within read_timeout.
inline constexpr std::chrono::seconds head_timeout{10};
inline constexpr std::chrono::seconds read_timeout{60};

// Steps of one request that need no I/O: the guard, the route and the body's
// content type before the body is read; the handler once it is.
std::optional<Response> refuse_before_body(const Pipeline& pipeline, const Request& head,
                                           std::optional<std::uint64_t> content_length,
                                           const Router::Route*& route);
Response answer_with_body(const Router::Route& route, const Request& request);
void finish(Response& response, const Request& request, bool keep_alive);

// `waiting` is the pending slot the connection was admitted with.
template <class Stream>
net::awaitable<void> serve_connection(Stream stream, std::shared_ptr<const Pipeline> pipeline,
                                      base::PendingConnections pending,
                                      std::optional<base::PendingConnections::Slot> waiting) {
    constexpr auto no_throw = net::as_tuple(net::use_awaitable);
    boost::beast::flat_buffer buffer;
    for (;;) {
        if (!waiting) waiting = pending.try_take();
        if (!waiting) co_return;
        http::request_parser<http::string_body> parser;
        // Length is judged after the guard, so a stranger learns nothing but 401.
        parser.body_limit(boost::none);
        stream.expires_after(head_timeout);
        auto [head_error, head_bytes] = co_await http::async_read_header(stream, buffer, parser, no_throw);
        if (head_error) co_return;
        waiting.reset();

        const Router::Route* route = nullptr;
        const auto declared = parser.content_length();
        std::optional<Response> answer = refuse_before_body(
            *pipeline, parser.get(), declared ? std::optional<std::uint64_t>(*declared) : std::nullopt, route);
        bool body_read = parser.is_done();
        if (!answer) {
            parser.body_limit(max_body_bytes);
            stream.expires_after(read_timeout);
            auto [body_error, body_bytes] = co_await http::async_read(stream, buffer, parser, no_throw);
            if (body_error == http::error::body_limit) {
                answer = text_response(http::status::payload_too_large,
                                       "Failed to buffer the request body: length limit exceeded");
            } else if (body_error) {
                co_return;
            } else {
                body_read = true;
                answer = answer_with_body(*route, parser.get());
            }
        }
        const bool keep_alive = body_read && parser.get().keep_alive();
        finish(*answer, parser.get(), keep_alive);
        stream.expires_never();
        auto [write_error, written] = co_await http::async_write(stream, *answer, no_throw);
        if (write_error || !keep_alive) {
            boost::system::error_code ignored;
            stream.socket().shutdown(net::socket_base::shutdown_send, ignored);
            co_return;
        }
    }
}

// Completion of a serving task: it only ends by itself on a failure.
std::function<void(std::exception_ptr)> log_unexpected_end(std::string_view log_target, std::string_view prefix);

// Accepts until the server stops. `admit` sees each new socket that has a
// pending slot and may refuse it (closing it unanswered). A failed accept is
// retried after a pause that grows while failures last, and logged at most
// once a second.
template <class Acceptor, class Admit>
net::awaitable<void> accept_connections(Acceptor acceptor, std::shared_ptr<const Pipeline> pipeline, Admit admit,
                                        std::string_view log_target, std::string_view accept_failed) {
    constexpr auto no_throw = net::as_tuple(net::use_awaitable);
    using Protocol = typename Acceptor::protocol_type;
    base::PendingConnections pending(base::pending_connection_cap());
    base::AcceptBackoff backoff;
    base::LogThrottle failures;
    for (;;) {
        auto [error, socket] = co_await acceptor.async_accept(no_throw);
        if (error == net::error::operation_aborted) co_return;
        if (error) {
            failures.warn(log_target, std::string(accept_failed) + error.message(), base::system_clock().now());
            net::steady_timer pause(acceptor.get_executor(), backoff.after_failure());
            co_await pause.async_wait(no_throw);
            continue;
        }
        backoff.reset();
        // Past the cap the socket is closed here, unanswered.
        auto slot = pending.try_take();
        if (!slot || !admit(socket)) continue;
        boost::beast::basic_stream<Protocol> stream(std::move(socket));
        net::co_spawn(acceptor.get_executor(),
                      serve_connection(std::move(stream), pipeline, pending, std::move(slot)), net::detached);
    }
}

}  // namespace velk_terminal::service_bus
