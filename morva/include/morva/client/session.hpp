#pragma once
// The session: the one thread of a running client that owns the account's
// authenticated connection. It walks the configured hosts in turn, greets the
// service, publishes the connection as the Link, catches up on the update stream
// and keeps chats gap-free, turns pushes into event batches, and reconnects with
// a jittered, doubling delay when a connection ends. It stops for good when the
// service refuses the credentials (the Link then says SignedOut) or when the
// application stops reading events.

#include "morva/client/events.hpp"
#include "morva/client/link.hpp"
#include "morva/client/media.hpp"
#include "morva/client/order.hpp"
#include "morva/client/transport.hpp"
#include "morva/v0/frame.morva.hpp"

#include "base/channel.hpp"
#include "base/clock.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace morva::client {

struct Config {
    std::vector<std::string> hosts;          // ws:// or wss:// URLs, tried in turn; at least one
    std::optional<v0::ClientInfo> client{};  // sent in every Hello when present
    v0::Hello::Auth auth{};                  // sent in every Hello: the stored session token, usually
    std::chrono::milliseconds backoff{200};  // first bound of the reconnect delay, and where it returns to
    std::chrono::milliseconds backoff_cap{5'000};
    std::chrono::milliseconds gap_grace{1'000};  // a chat's wait for a missing entry before history is asked
    std::chrono::milliseconds deadline{10'000};  // of one request and of one queued send
    Timings timings{};
    std::uint64_t outbox_width = 32;
    bool asks_only = false;  // the Hello's: a connection that only asks, never listens
    tls::Trust trust{};      // the public roots; tests hand in their own
    media::Limits media{};   // of each object-storage transfer
};

// The wait before the next attempt when the delay bound is `bound`: uniform over
// the whole milliseconds from half of it to all of it, drawn with `random`.
std::chrono::milliseconds reconnect_delay(std::chrono::milliseconds bound, std::uint64_t random);

// The hole tick's period: half the grace, but no shorter than 50 ms.
std::chrono::milliseconds hole_tick(std::chrono::milliseconds gap_grace);

// Whether a handshake refused with this error ends the session: the credentials
// or the client will not do, however often it is asked again.
bool signs_out(const Error& error);

// What the session thread owns.
struct SessionParts {
    Config config;
    LinkPublisher link;
    base::Sender<Batch> batches;
    std::shared_ptr<Ordering> ordering;
    boost::asio::any_io_executor executor;  // where connections run
    const base::Clock* clock = &base::system_clock();
};

// The session thread's body: returns when signed out, when the application has
// dropped its Events, or when `stop` is requested. The Link's watch closes then.
void run_session(SessionParts parts, std::stop_token stop);

}  // namespace morva::client
