#pragma once
// The I/O threads behind a listener, and the connection loop the bus and the
// vault socket share. Private to the service bus.
//
// Under a flood: a connection waiting for a request head (its first, or the
// next on a kept-alive connection) is pending, and each listener holds at most
// base::pending_connection_cap() pending ones; the ones past that are closed
// unanswered, so idle connections never take every descriptor of the process.

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/listener_guard.hpp"
#include "velk_terminal/service_bus/bus.hpp"

namespace velk_terminal::service_bus {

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
Answer answer_with_body(const Router::Route& route, const Request& request);
void finish(Response& response, const Request& request, bool keep_alive);

// A Deferred's Reply over one connection. Bytes the caller sends meanwhile
// (a pipelined request) are kept in the connection's buffer for the next
// round, up to max_body_bytes; past that the caller counts as gone.
template <class Stream>
class ConnectionReply final : public Reply {
public:
    ConnectionReply(Stream& stream, boost::beast::flat_buffer& buffer, const Request& request, bool keep_alive)
        : stream_(stream), buffer_(buffer), request_(request), keep_alive_(keep_alive) {}

    net::awaitable<void> send(Response response) override {
        if (state_ != State::fresh) co_return;
        finish(response, request_, keep_alive_);
        stream_.expires_after(read_timeout);
        auto [error, written] = co_await http::async_write(stream_, response, no_throw);
        stream_.expires_never();
        state_ = error ? State::broken : State::sent;
    }

    net::awaitable<bool> start(Response head) override {
        if (state_ != State::fresh) co_return false;
        chunked_ = request_.version() >= 11;
        head.version(11);
        head.body().clear();
        head.keep_alive(keep_alive_ && chunked_);
        if (chunked_) head.chunked(true);
        // Each piece is its own small write, sent at once: Nagle's wait for
        // the previous one's acknowledgement would hold it back.
        if constexpr (std::is_same_v<typename Stream::protocol_type, net::ip::tcp>) {
            boost::system::error_code ignored;
            stream_.socket().set_option(net::ip::tcp::no_delay(true), ignored);
        }
        http::response_serializer<http::string_body> serializer(head);
        stream_.expires_after(read_timeout);
        auto [error, written] = co_await http::async_write_header(stream_, serializer, no_throw);
        stream_.expires_never();
        state_ = error ? State::broken : State::streaming;
        co_return !error;
    }

    net::awaitable<bool> write(std::string bytes) override {
        if (state_ != State::streaming) co_return false;
        if (bytes.empty()) co_return true;  // an empty chunk would end the body
        if (chunked_) bytes = fmt::format("{:x}\r\n{}\r\n", bytes.size(), bytes);
        stream_.expires_after(read_timeout);
        auto [error, written] = co_await net::async_write(stream_, net::buffer(bytes), no_throw);
        stream_.expires_never();
        if (error) state_ = State::broken;
        co_return !error;
    }

    net::awaitable<void> caller_gone() override {
        auto& socket = stream_.socket();
        for (;;) {
            auto [error] = co_await socket.async_wait(net::socket_base::wait_read, no_throw);
            if (error) co_return;
            // The reactor may wake a wait that is not ready (a descriptor's
            // state reused from a closed connection), so the socket is asked.
            char byte = 0;
            const ssize_t peeked = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            if (peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
            if (peeked <= 0) co_return;  // closed, or broken
            boost::system::error_code unread_error;
            const std::size_t unread = socket.available(unread_error);
            if (unread_error || buffer_.size() + unread > max_body_bytes) co_return;
            const std::size_t got = socket.read_some(buffer_.prepare(unread), unread_error);
            if (unread_error) co_return;
            buffer_.commit(got);
        }
    }

    // Once the Deferred is done: ends a body it began, or answers 500 for
    // one that answered nothing. Whether the connection can take another request.
    net::awaitable<bool> end() {
        if (state_ == State::fresh) {
            co_await send(text_response(http::status::internal_server_error, "the answer was lost"));
        } else if (state_ == State::streaming && chunked_) {
            stream_.expires_after(read_timeout);
            auto [error, written] = co_await net::async_write(stream_, net::buffer(std::string_view("0\r\n\r\n")), no_throw);
            stream_.expires_never();
            co_return !error && keep_alive_;
        }
        co_return state_ == State::sent && keep_alive_;
    }

private:
    enum class State { fresh, sent, streaming, broken };
    static constexpr auto no_throw = net::as_tuple(net::use_awaitable);

    Stream& stream_;
    boost::beast::flat_buffer& buffer_;
    const Request& request_;
    bool keep_alive_;
    bool chunked_ = false;
    State state_ = State::fresh;
};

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
        std::optional<Deferred> deferred;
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
                Answer answered = answer_with_body(*route, parser.get());
                if (auto* now = std::get_if<Response>(&answered)) {
                    answer = std::move(*now);
                } else {
                    deferred = std::move(std::get<Deferred>(answered));
                }
            }
        }
        const bool keep_alive = body_read && parser.get().keep_alive();
        if (deferred) {
            stream.expires_never();
            ConnectionReply<Stream> reply(stream, buffer, parser.get(), keep_alive);
            co_await (*deferred)(reply);
            const bool goes_on = co_await reply.end();
            if (goes_on) continue;
            boost::system::error_code ignored;
            stream.socket().shutdown(net::socket_base::shutdown_send, ignored);
            co_return;
        }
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
