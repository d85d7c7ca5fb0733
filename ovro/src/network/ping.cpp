#include "ovro/network/ping.hpp"

#include <array>

namespace ovro::network::ping {

net::awaitable<void> serve(std::shared_ptr<yamux::Stream> stream, PeerId) {
    std::array<std::uint8_t, payload_size> payload{};
    while (co_await read_exact(*stream, payload)) {
        if (!co_await stream->write(payload)) break;
    }
    stream->close();
}

}  // namespace ovro::network::ping
