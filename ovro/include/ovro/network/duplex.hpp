#pragma once
// The byte streams every layer of a connection reads and writes: the TCP
// socket, the Noise channel over it and each Yamux stream. Every coroutine
// here runs on the connection's one executor; errors are values.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error.hpp"

namespace ovro::network {

namespace net = boost::asio;
constexpr auto no_throw = net::as_tuple(net::use_awaitable);

class Duplex {
public:
    virtual ~Duplex() = default;
    // Some bytes into `into`; 0 means the other side closed its writing half.
    virtual net::awaitable<base::Result<std::size_t>> read_some(std::span<std::uint8_t> into) = 0;
    virtual net::awaitable<base::Result<void>> write(std::span<const std::uint8_t> bytes) = 0;
    // Ends both directions at once; pending reads and writes fail.
    virtual void close() = 0;
};

// Exactly into.size() bytes; an early end is an error. Reads never go past
// what is asked, so a layer above finds every byte the peer pipelined.
net::awaitable<base::Result<void>> read_exact(Duplex& from, std::span<std::uint8_t> into);

// An unsigned varint of at most `max` value, read byte by byte.
net::awaitable<base::Result<std::uint64_t>> read_uvarint(Duplex& from, std::uint64_t max);
void append_uvarint(std::vector<std::uint8_t>& out, std::uint64_t value);
// A whole varint from the front of `bytes`, which it consumes; none when the bytes end first.
std::optional<std::uint64_t> take_uvarint(std::span<const std::uint8_t>& bytes);

// The socket is shared so that a deadline can close it without owning it.
class TcpDuplex final : public Duplex {
public:
    explicit TcpDuplex(net::ip::tcp::socket socket)
        : socket_(std::make_shared<net::ip::tcp::socket>(std::move(socket))) {}
    net::awaitable<base::Result<std::size_t>> read_some(std::span<std::uint8_t> into) override;
    net::awaitable<base::Result<void>> write(std::span<const std::uint8_t> bytes) override;
    void close() override;
    net::ip::tcp::socket& socket() { return *socket_; }
    std::weak_ptr<net::ip::tcp::socket> watch() const { return socket_; }

private:
    std::shared_ptr<net::ip::tcp::socket> socket_;
};

// Wakes every coroutine waiting on it; waiters recheck their condition, so a
// notify with nobody waiting is harmless.
class Signal {
public:
    explicit Signal(const net::any_io_executor& executor) : timer_(executor, net::steady_timer::time_point::max()) {}
    net::awaitable<void> wait();
    void notify() { timer_.cancel(); }

private:
    net::steady_timer timer_;
};

}  // namespace ovro::network
