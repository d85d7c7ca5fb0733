/*
 * Tells peers about this node and learns the same about them, either by asking on a stream or by a
 * report the other side pushes. An established connection gets a loop that asks, sleeps on its
 * timer and asks again until the connection closes; timers_ ties these loops to the connection
 * events. Incoming reports pass through read_info, which bounds, decodes and checks them against
 * the peer, and then through received, which caches the addresses and emits an event. The manager
 * has to be attached before handlers run or addresses are set.
 */
#include "ovro/network/identify.hpp"

#include <algorithm>

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "base/log.hpp"
#include "ovro/network/protobuf.hpp"

namespace ovro::network::identify {
namespace {

constexpr std::string_view log_target = "ovro::network::behaviour";

// These numbers are the wire format, shared by encode and decode; changing one breaks the exchange
// with other peers.
enum Field : std::uint64_t {
    public_key = 1,
    listen_addrs = 2,
    protocols = 3,
    observed_addr = 4,
    protocol_version_field = 5,
    agent_version_field = 6,
};
base::Error refused(std::string why) { return {base::ErrorKind::invalid_input, "identify: " + why}; }

// An address field: kept, left out as another kind, or refused.
base::Result<std::optional<Multiaddr>> address_field(std::span<const std::uint8_t> value) {
    // take_uvarint advances the span it is given, so the code is read from a copy and from_bytes
    // still sees the whole value. An empty value yields no code and is left out like another kind.
    auto peek = value;
    if (take_uvarint(peek) != 4) return std::nullopt;
    auto address = Multiaddr::from_bytes(value);
    if (!address) return std::unexpected(refused(address.error().message));
    return *address;
}

}  // namespace

std::vector<std::uint8_t> encode(const Info& info) {
    using namespace protobuf;
    std::vector<std::uint8_t> out;
    append_bytes_field(out, Field::public_key, info.public_key);
    for (const auto& address : info.listen_addresses) append_bytes_field(out, Field::listen_addrs, address.to_bytes());
    for (const auto& protocol : info.protocols) append_text_field(out, Field::protocols, protocol);
    // Without an observed address the field is absent, not empty.
    if (info.observed) append_bytes_field(out, Field::observed_addr, info.observed->to_bytes());
    append_text_field(out, Field::protocol_version_field, info.protocol_version);
    append_text_field(out, Field::agent_version_field, info.agent_version);
    return out;
}

namespace {

// The message behind its length, as both protocols send it.
std::vector<std::uint8_t> framed(const Info& info) {
    const auto message = encode(info);
    std::vector<std::uint8_t> out;
    append_uvarint(out, message.size());
    out.insert(out.end(), message.begin(), message.end());
    return out;
}

}  // namespace

// Builds the report field by field and refuses all of it on the first bad field, so a caller never
// gets a partly filled Info. Fields that are not length-delimited are skipped, and a repeated
// single field keeps its last value.
base::Result<Info> decode(std::span<const std::uint8_t> bytes, const Caps& caps) {
    if (bytes.size() > caps.max_message) return std::unexpected(refused("the message is over the cap"));
    Info info;
    auto read = protobuf::for_each_field(bytes, "identify", [&](const protobuf::Field& field) -> base::Result<void> {
        if (!field.delimited) return {};
        const std::string_view text(reinterpret_cast<const char*>(field.bytes.data()), field.bytes.size());
        switch (field.number) {
            case Field::public_key: info.public_key.assign(field.bytes.begin(), field.bytes.end()); break;
            case Field::listen_addrs: {
                auto address = address_field(field.bytes);
                if (!address) return base::failed(address);
                // Leaves the switch only, so reading goes on. Skipped addresses do not count
                // towards the cap.
                if (!*address) break;
                // Tested before the push: with a cap of 2, two addresses are kept and a third
                // refuses the message.
                if (info.listen_addresses.size() == caps.max_addresses)
                    return std::unexpected(refused("too many listen addresses"));
                info.listen_addresses.push_back(**address);
                break;
            }
            case Field::protocols:
                if (info.protocols.size() == caps.max_protocols) return std::unexpected(refused("too many protocols"));
                info.protocols.emplace_back(text);
                break;
            case Field::observed_addr: {
                auto address = address_field(field.bytes);
                if (!address) return base::failed(address);
                info.observed = *address;
                break;
            }
            case Field::protocol_version_field: info.protocol_version = text; break;
            case Field::agent_version_field: info.agent_version = text; break;
            default: break;  // the signed peer record and anything newer
        }
        return {};
    });
    if (!read) return std::unexpected(read.error());
    return info;
}

Service::Service(const Keypair& keypair, Options options)
    : public_key_(encode_public_key(keypair.public_key())), options_(std::move(options)) {}

// The handlers capture this, so the service must outlive every manager built from these options.
// They also use manager_, so attach has to come before the first stream is served.
void Service::add_handlers(ManagerOptions& options) {
    options.handlers[std::string(protocol_id)] = [this](std::shared_ptr<yamux::Stream> stream, PeerId peer) {
        return serve(std::move(stream), std::move(peer));
    };
    options.handlers[std::string(push_protocol_id)] = [this](std::shared_ptr<yamux::Stream> stream, PeerId peer) {
        return serve_push(std::move(stream), std::move(peer));
    };
}

void Service::attach(Manager& manager) { manager_ = &manager; }

void Service::on_manager_event(const network::Event& event) {
    if (!manager_) return;
    if (const auto* established = std::get_if<ConnectionEstablished>(&event)) {
        for (const auto& connection : manager_->connections()) {
            // The event carries only an id, so the connection is looked up; if it is no longer
            // listed, no loop starts.
            if (connection->id() != established->connection) continue;
            auto timer = std::make_shared<net::steady_timer>(manager_->executor());
            // The entry marks the loop as live: ask_repeatedly ends as soon as its timer is
            // missing from the map.
            timers_[connection->id()] = timer;
            net::co_spawn(manager_->executor(), ask_repeatedly(connection, timer), net::detached);
        }
    } else if (const auto* closed = std::get_if<ConnectionClosed>(&event)) {
        if (auto found = timers_.find(closed->connection); found != timers_.end()) {
            // Cancelling ends a loop that is asleep; erasing the entry ends one that is in the
            // middle of asking, when there is no wait to cancel.
            found->second->cancel();
            timers_.erase(found);
        }
    }
}

void Service::set_listen_addresses(std::vector<Multiaddr> addresses) {
    // Posted so that listen_ changes on the manager's executor, where the push coroutines read it.
    // The service must still exist when the posted work runs.
    net::post(manager_->executor(), [this, addresses = std::move(addresses)] {
        // An unset listen_ equals no list, so the first call pushes even when the list is empty.
        if (listen_ == addresses) return;
        listen_ = addresses;
        for (const auto& connection : manager_->connections())
            net::co_spawn(manager_->executor(), push(connection), net::detached);
    });
}

std::vector<Multiaddr> Service::addresses_of(const PeerId& peer) {
    // The lambda takes its state as parameters because a coroutine copies those into its frame,
    // while captures would stay in the lambda object, a temporary here.
    return manager_->run([](Service& self, PeerId of) -> net::awaitable<std::vector<Multiaddr>> {
        const auto found = self.cache_.find(of);
        co_return found == self.cache_.end() ? std::vector<Multiaddr>{} : found->second;
    }(*this, peer));
}

Info Service::own_info(const Connection* connection) const {
    Info info;
    info.public_key = public_key_;
    // Falls back to the manager's address only until a list is set; a list set to empty announces
    // no address.
    info.listen_addresses = listen_.value_or(std::vector<Multiaddr>{manager_->listen_address()});
    info.protocols = manager_->protocols();
    // The remote address as seen from here, which tells the peer how it appears from outside. It
    // is left out when the caller has no connection.
    if (connection) info.observed = connection->remote();
    info.protocol_version = protocol_version;
    info.agent_version = agent_version;
    return info;
}

// One loop runs per connection, and the timer is its identity: between rounds it holds no
// connection and finds it again through the timer's entry in timers_. The result of ask is dropped
// because ask has already emitted it.
net::awaitable<void> Service::ask_repeatedly(std::shared_ptr<Connection> connection,
                                             std::shared_ptr<net::steady_timer> timer) {
    for (;;) {
        (void)co_await ask(std::move(connection));
        connection.reset();  // held only while asking, so a closing connection is let go
        // A connection that closed while it was asked has already cancelled
        // the timer; waiting on it anew would hold the node open an interval.
        if (std::ranges::none_of(timers_, [&](const auto& entry) { return entry.second == timer; })) co_return;
        timer->expires_after(options_.interval);
        auto [ec] = co_await timer->async_wait(no_throw);
        // An error means the wait was cancelled, as on_manager_event does when the connection
        // closes.
        if (ec) co_return;
        for (const auto& open : manager_->connections())
            if (timers_.contains(open->id()) && timers_.at(open->id()) == timer) connection = open;
        // The connection may have left the manager's list during the sleep; asking again would
        // then dereference null.
        if (!connection) co_return;
    }
}

// Opens a fresh stream per question and sends nothing on it beyond opening the protocol; the peer
// answers with one framed report. The report is copied into received because the caller gets it
// too.
net::awaitable<base::Result<Info>> Service::ask(std::shared_ptr<Connection> connection) {
    const PeerId peer = connection->peer();
    auto stream = co_await connection->open_stream(std::string(protocol_id));
    if (!stream) {
        emit(Failed{peer, stream.error()});
        co_return base::failed(stream);
    }
    auto info = co_await read_info(**stream, peer, false);
    (*stream)->close();
    received(peer, info, false);
    co_return info;
}

net::awaitable<void> Service::serve(std::shared_ptr<yamux::Stream> stream, PeerId peer) {
    std::shared_ptr<Connection> over;
    // The handler is given only the peer, so the connection is searched for. With several to the
    // same peer the last one listed supplies the observed address.
    for (const auto& connection : manager_->connections())
        if (connection->peer() == peer) over = connection;
    auto written = co_await stream->write(framed(own_info(over.get())));
    // Ends only the sending side, which tells the reader that no more follows. Sent is emitted
    // only if this succeeds as well.
    if (written) written = co_await stream->close_write();
    if (!written) {
        emit(Failed{peer, written.error()});
        co_return;
    }
    emit(Sent{peer});
}

net::awaitable<void> Service::serve_push(std::shared_ptr<yamux::Stream> stream, PeerId peer) {
    received(peer, co_await read_info(*stream, peer, true), true);
    stream->close();
}

// Sends the same framed report as serve, but on a stream this side opens, and waits for no reply.
// The shared pointer keeps the connection alive until the write is done.
net::awaitable<void> Service::push(std::shared_ptr<Connection> connection) {
    const PeerId peer = connection->peer();
    auto stream = co_await connection->open_stream(std::string(push_protocol_id));
    if (!stream) {
        emit(Failed{peer, stream.error()});
        co_return;
    }
    auto written = co_await (*stream)->write(framed(own_info(connection.get())));
    if (written) written = co_await (*stream)->close_write();
    if (!written) {
        emit(Failed{peer, written.error()});
        co_return;
    }
    emit(Pushed{peer});
}

net::awaitable<base::Result<Info>> Service::read_info(Duplex& stream, const PeerId& peer, bool pushed) {
    // The cap is applied to the length itself, before the buffer is allocated, so a peer cannot
    // make this side reserve more than max_message bytes.
    auto length = co_await read_uvarint(stream, options_.caps.max_message);
    if (!length) co_return std::unexpected(refused(length.error().message));
    std::vector<std::uint8_t> message(*length);
    auto read = co_await read_exact(stream, message);
    if (!read) co_return base::failed(read);
    auto info = decode(message, options_.caps);
    if (!info) co_return info;
    // A push may leave the key out: the connection's own handshake has
    // already proved the peer. A key that is sent must be the peer's.
    if (pushed && info->public_key.empty()) co_return info;
    // An answer to ask must carry a key: empty bytes do not decode and are refused here.
    auto key = decode_public_key(info->public_key);
    if (!key) co_return std::unexpected(refused(key.error().message));
    if (PeerId::from_public_key(*key) != peer)
        co_return std::unexpected(refused("the public key is not the connection's peer " + peer.to_text()));
    co_return info;
}

// Both directions end here, so a failed report is logged, emitted and never cached.
void Service::received(const PeerId& peer, base::Result<Info> info, bool pushed) {
    if (!info) {
        base::log::warn(log_target, "dropped the identify report of {}: {}", peer.to_text(), info.error().message);
        emit(Failed{peer, info.error()});
        return;
    }
    remember(peer, info->listen_addresses);
    emit(Received{peer, std::move(*info), pushed});
}

// Keeps at most cache_peers peers and evicts the one first added. An update replaces the addresses
// but leaves the peer's place in the order, so cache_ and cache_order_ hold the same peers.
void Service::remember(const PeerId& peer, const std::vector<Multiaddr>& addresses) {
    if (!cache_.contains(peer)) {
        if (cache_order_.size() == options_.cache_peers) {
            cache_.erase(cache_order_.front());
            cache_order_.pop_front();
        }
        cache_order_.push_back(peer);
    }
    cache_[peer] = addresses;
}

void Service::emit(Event event) {
    if (options_.on_event) options_.on_event(event);
}

}  // namespace ovro::network::identify
