/*
 * Moves whole messages over a byte stream that may deliver them in pieces. The exact read loops
 * over the stream's partial reads, and the varint read takes its bytes one by one through it.
 * TcpDuplex reports the end of the stream as zero bytes, which the exact read turns into a closed
 * error for its callers.
 */
#include "ovro/network/duplex.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace ovro::network {

net::awaitable<base::Result<void>> read_exact(Duplex& from, std::span<std::uint8_t> into) {
    // An empty span succeeds without touching the stream, so a message of length zero needs no
    // special case.
    while (!into.empty()) {
        auto got = co_await from.read_some(into);
        if (!got) co_return base::failed(got);
        if (*got == 0) co_return base::fail(base::ErrorKind::closed, "the peer closed the stream early");
        into = into.subspan(*got);
    }
    co_return base::Result<void>{};
}

net::awaitable<base::Result<std::uint64_t>> read_uvarint(Duplex& from, std::uint64_t max) {
    std::uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
        std::uint8_t byte = 0;
        auto got = co_await read_exact(from, std::span(&byte, 1));
        if (!got) co_return base::failed(got);
        value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
        // Tested after every byte: later bytes can only add higher bits, so a value past max is
        // refused without reading the rest.
        if (value > max) co_return base::fail(base::ErrorKind::invalid_input, "length over the limit");
        if ((byte & 0x80) == 0) co_return value;
    }
    co_return base::fail(base::ErrorKind::invalid_input, "varint too long");
}

void append_uvarint(std::vector<std::uint8_t>& out, std::uint64_t value) {
    while (value >= 0x80) {
        // The cast keeps the low seven bits plus the continuation bit: 300 goes out as 0xAC, then
        // 300 >> 7 = 2 ends it as 0x02.
        out.push_back(static_cast<std::uint8_t>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(value));
}

// Advances the caller's span past what it read, even when it returns nullopt for a number that is
// cut short.
std::optional<std::uint64_t> take_uvarint(std::span<const std::uint8_t>& bytes) {
    std::uint64_t value = 0;
    for (int shift = 0; shift < 64 && !bytes.empty(); shift += 7) {
        const auto byte = bytes.front();
        bytes = bytes.subspan(1);
        value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
        if ((byte & 0x80) == 0) return value;
    }
    return std::nullopt;
}

net::awaitable<base::Result<std::size_t>> TcpDuplex::read_some(std::span<std::uint8_t> into) {
    auto [ec, n] = co_await socket_->async_read_some(net::buffer(into.data(), into.size()), no_throw);
    if (ec == net::error::eof) co_return std::size_t{0};
    if (ec) co_return base::fail(base::ErrorKind::network, "read: " + ec.message(), ec.value());
    co_return n;
}

net::awaitable<base::Result<void>> TcpDuplex::write(std::span<const std::uint8_t> bytes) {
    // async_write finishes only when all bytes are sent or an error occurs, so the count adds
    // nothing to ec.
    auto [ec, n] = co_await net::async_write(*socket_, net::buffer(bytes.data(), bytes.size()), no_throw);
    (void)n;
    if (ec) co_return base::fail(base::ErrorKind::network, "write: " + ec.message(), ec.value());
    co_return base::Result<void>{};
}

void TcpDuplex::close() {
    boost::system::error_code ignored;
    socket_->shutdown(net::ip::tcp::socket::shutdown_both, ignored);
    socket_->close(ignored);
}

// The expiry stays at max: cancel() wakes the waiters without touching it,
// and setting it here would wake the others.
net::awaitable<void> Signal::wait() { co_await timer_.async_wait(no_throw); }

}  // namespace ovro::network
