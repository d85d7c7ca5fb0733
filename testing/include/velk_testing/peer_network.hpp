#pragma once
// Shared pieces of the peer-network tests and benchmark: a connected loopback socket pair
// for the layers under test, a way to run coroutines to their end on a test's
// own io_context, the echo protocol, and a collector of manager events.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "ovro/network/duplex.hpp"
#include "ovro/network/manager.hpp"
#include "ovro/network/yamux.hpp"

namespace velk_testing {

namespace net = boost::asio;
using namespace ovro::network;

inline constexpr std::string_view echo_protocol = "/ovro/test/echo/1.0.0";

struct SocketPair {
    std::unique_ptr<TcpDuplex> dialer;
    std::unique_ptr<TcpDuplex> listener;
};

inline SocketPair connected_pair(net::io_context& io) {
    net::ip::tcp::acceptor acceptor(io, {net::ip::make_address_v4("127.0.0.1"), 0});
    net::ip::tcp::socket dialer(io);
    dialer.connect(acceptor.local_endpoint());
    auto listener = acceptor.accept();
    return {std::make_unique<TcpDuplex>(std::move(dialer)), std::make_unique<TcpDuplex>(std::move(listener))};
}

// Runs the io_context until `work` has finished and answers its result.
template <class T>
T finish(net::io_context& io, net::awaitable<T> work) {
    auto future = net::co_spawn(io, std::move(work), net::use_future);
    io.restart();
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
    return future.get();
}

inline std::vector<std::uint8_t> pattern(std::size_t size, unsigned salt) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + salt);
    return bytes;
}

// Everything until the peer's end.
inline net::awaitable<base::Result<std::vector<std::uint8_t>>> read_to_end(Duplex& from) {
    std::vector<std::uint8_t> all;
    std::vector<std::uint8_t> chunk(64 * 1024);
    for (;;) {
        auto got = co_await from.read_some(chunk);
        if (!got) co_return base::failed(got);
        if (*got == 0) co_return all;
        all.insert(all.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*got));
    }
}

// Sends the bytes and closes its half while reading the echo to its end.
inline net::awaitable<base::Result<std::vector<std::uint8_t>>> echo_through(std::shared_ptr<yamux::Stream> stream,
                                                                            std::vector<std::uint8_t> bytes) {
    auto writer = [](std::shared_ptr<yamux::Stream> to, std::vector<std::uint8_t> data) -> net::awaitable<void> {
        if (co_await to->write(data)) (void)co_await to->close_write();
    };
    net::co_spawn(co_await net::this_coro::executor, writer(stream, std::move(bytes)), net::detached);
    co_return co_await read_to_end(*stream);
}

inline net::awaitable<void> serve_echo(std::shared_ptr<yamux::Stream> stream, PeerId) {
    std::vector<std::uint8_t> chunk(64 * 1024);
    for (;;) {
        auto got = co_await stream->read_some(chunk);
        if (!got || *got == 0) break;
        if (!co_await stream->write(std::span(chunk).first(*got))) co_return;
    }
    (void)co_await stream->close_write();
}

// Events of one variant as they arrive, for tests on another thread.
template <class Variant>
class EventLog {
public:
    std::function<void(const Variant&)> sink() {
        return [this](const Variant& event) {
            const std::lock_guard lock(mutex_);
            events_.push_back(event);
            changed_.notify_all();
        };
    }

    // The first event of type E meeting `match`, waiting for it; a generous
    // bound only keeps a broken test from hanging.
    template <class E>
    std::optional<E> wait_for(std::function<bool(const E&)> match = [](const E&) { return true; }) {
        std::unique_lock lock(mutex_);
        std::optional<E> found;
        changed_.wait_for(lock, std::chrono::seconds(60), [&] {
            for (const auto& event : events_)
                if (const auto* typed = std::get_if<E>(&event); typed && match(*typed)) {
                    found = *typed;
                    return true;
                }
            return false;
        });
        return found;
    }

    // Waits until `n` events of type E have come, under the same bound.
    template <class E>
    bool wait_count(std::size_t n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] {
            std::size_t seen = 0;
            for (const auto& event : events_) seen += std::holds_alternative<E>(event);
            return seen >= n;
        });
    }

    template <class E>
    std::size_t count() {
        const std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& event : events_) n += std::holds_alternative<E>(event);
        return n;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Variant> events_;
};

using Events = EventLog<Event>;

}  // namespace velk_testing
