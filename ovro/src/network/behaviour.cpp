#include "ovro/network/behaviour.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "base/log.hpp"

namespace ovro::network::behaviour {
namespace {

constexpr std::string_view log_target = "ovro::network::behaviour";

// A stream whose exchange is bounded by a deadline that resets it: once for
// the whole exchange, or again after every byte moved (a transfer is cut
// only when it stalls).
class WatchedStream final : public Duplex {
public:
    WatchedStream(std::shared_ptr<yamux::Stream> stream, const net::any_io_executor& executor)
        : stream_(std::move(stream)), timer_(executor), state_(std::make_shared<State>()) {}
    ~WatchedStream() override { timer_.cancel(); }
    WatchedStream(const WatchedStream&) = delete;
    WatchedStream& operator=(const WatchedStream&) = delete;

    void arm(std::chrono::milliseconds limit, bool on_progress) {
        limit_ = limit;
        on_progress_ = on_progress;
        restart();
    }
    bool expired() const { return state_->expired; }
    // Called on the executor when the deadline passes.
    void on_expiry(std::function<void()> call) { state_->on_expiry = std::move(call); }
    // The expiry, rather than the read or write it cut short, is the reason.
    base::Error reason(base::Error error) const {
        if (!expired()) return error;
        if (on_progress_) return {base::ErrorKind::timeout, fmt::format("no byte moved for {} ms", limit_.count())};
        return {base::ErrorKind::timeout, fmt::format("the request took longer than {} ms", limit_.count())};
    }

    net::awaitable<base::Result<std::size_t>> read_some(std::span<std::uint8_t> into) override {
        auto got = co_await stream_->read_some(into);
        if (got && *got > 0 && on_progress_) restart();
        co_return got;
    }
    net::awaitable<base::Result<void>> write(std::span<const std::uint8_t> bytes) override {
        auto written = co_await stream_->write(bytes);
        if (written && on_progress_) restart();
        co_return written;
    }
    void close() override { stream_->reset(); }
    yamux::Stream& stream() { return *stream_; }

private:
    struct State {
        bool expired = false;
        std::function<void()> on_expiry;
    };
    void restart() {
        timer_.expires_after(limit_);
        timer_.async_wait([state = state_, stream = std::weak_ptr(stream_)](boost::system::error_code ec) {
            if (ec) return;
            state->expired = true;
            if (auto open = stream.lock()) open->reset();
            if (state->on_expiry) state->on_expiry();
        });
    }

    std::shared_ptr<yamux::Stream> stream_;
    net::steady_timer timer_;
    std::shared_ptr<State> state_;
    std::chrono::milliseconds limit_{0};
    bool on_progress_ = false;
};

// Holds one place among a peer's exchanges while it lasts.
class Place {
public:
    Place(std::map<PeerId, std::size_t>& open, const PeerId& peer) : open_(open), peer_(peer) { ++open_[peer_]; }
    ~Place() {
        if (--open_[peer_] == 0) open_.erase(peer_);
    }
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;

private:
    std::map<PeerId, std::size_t>& open_;
    PeerId peer_;
};

std::size_t open_for(const std::map<PeerId, std::size_t>& open, const PeerId& peer) {
    const auto found = open.find(peer);
    return found == open.end() ? 0 : found->second;
}

}  // namespace

bool TrustSet::contains(const PeerId& peer) const {
    const std::shared_lock lock(mutex_);
    return peers_.contains(peer);
}

void TrustSet::insert(const PeerId& peer) {
    const std::unique_lock lock(mutex_);
    peers_.insert(peer);
}

void TrustSet::erase(const PeerId& peer) {
    const std::unique_lock lock(mutex_);
    peers_.erase(peer);
}

base::Result<void> TrustGate::check(const PeerId& peer, Direction direction) const {
    if (is_allowed(peer)) return {};
    if (direction == Direction::inbound)
        base::log::info(log_target, "TrustGate: rejecting inbound from untrusted peer {}", peer.to_text());
    else
        base::log::info(log_target, "TrustGate: rejecting outbound to untrusted peer {}", peer.to_text());
    return base::fail(base::ErrorKind::invalid_input, "peer " + peer.to_text() + " not trusted");
}

Behaviour::Behaviour(const Keypair& keypair, TrustGate gate, identify::Options identify_options,
                     RequestResponseOptions request_options)
    : identify(keypair, std::move(identify_options)),
      kademlia(PeerId::from_public_key(keypair.public_key())),
      request_response([&] {
          request_options.is_allowed = [trusted = gate.trusted](const PeerId& peer) { return trusted->contains(peer); };
          return std::move(request_options);
      }()),
      trust_gate(std::move(gate)) {}

RequestResponse::RequestResponse(RequestResponseOptions options)
    : options_(std::move(options)), codec_(options_.folders) {}

void RequestResponse::add_handlers(ManagerOptions& options) {
    options.handlers[std::string(req_res::protocol_id)] = [this](std::shared_ptr<yamux::Stream> stream, PeerId peer) {
        return inbound(std::move(stream), std::move(peer));
    };
}

std::uint64_t RequestResponse::send_request(const PeerId& peer, std::vector<Multiaddr> addresses,
                                            req_res::RRequest request) {
    const auto id = next_id_++;
    net::co_spawn(manager_->executor(), outbound(id, peer, std::move(addresses), std::move(request)), net::detached);
    return id;
}

void RequestResponse::emit(req_res::Event event) {
    if (options_.on_event) options_.on_event(std::move(event));
}

std::uint64_t RequestResponse::connection_id(const PeerId& peer) const {
    for (const auto& connection : manager_->connections())
        if (connection->peer() == peer) return connection->id();
    return 0;
}

net::awaitable<base::Result<std::shared_ptr<Connection>>> RequestResponse::connection_to(
    const PeerId& peer, const std::vector<Multiaddr>& addresses) {
    for (const auto& connection : manager_->connections())
        if (connection->peer() == peer) co_return connection;
    base::Error last{base::ErrorKind::not_found, "no address is known for peer " + peer.to_text()};
    for (auto address : addresses) {
        address.peer = peer;
        auto dialled = co_await manager_->dial(address);
        if (dialled) co_return dialled;
        last = dialled.error();
    }
    co_return std::unexpected(std::move(last));
}

net::awaitable<void> RequestResponse::outbound(std::uint64_t id, PeerId peer, std::vector<Multiaddr> addresses,
                                               req_res::RRequest request) {
    if (open_for(outbound_open_, peer) >= options_.max_streams) {
        emit(req_res::OutboundFailure{peer,
                                      std::nullopt,
                                      id,
                                      {base::ErrorKind::unavailable,
                                       fmt::format("{} requests to the peer are under way", options_.max_streams)}});
        co_return;
    }
    const Place place(outbound_open_, peer);
    auto connection = co_await connection_to(peer, addresses);
    if (!connection) {
        emit(req_res::OutboundFailure{peer, std::nullopt, id, connection.error()});
        co_return;
    }
    const auto over = (*connection)->id();
    auto opened = co_await (*connection)->open_stream(std::string(req_res::protocol_id));
    if (!opened) {
        emit(req_res::OutboundFailure{peer, over, id, opened.error()});
        co_return;
    }
    WatchedStream stream(std::move(*opened), manager_->executor());
    const bool file = std::holds_alternative<req_res::GetFile>(request);
    stream.arm(file ? options_.stall_timeout : options_.request_timeout, file);
    base::Result<req_res::RResponse> response = std::unexpected(base::Error{});
    auto written = co_await codec_.write_request(stream, request);
    if (written) written = co_await stream.stream().close_write();
    if (written) {
        response = co_await codec_.read_response(stream);
    } else {
        response = std::unexpected(written.error());
    }
    stream.close();
    if (!response) {
        emit(req_res::OutboundFailure{peer, over, id, stream.reason(response.error())});
        co_return;
    }
    emit(req_res::Response{peer, over, id, std::move(*response)});
}

net::awaitable<void> RequestResponse::inbound(std::shared_ptr<yamux::Stream> opened, PeerId peer) {
    const auto id = next_id_++;
    const auto over = connection_id(peer);
    // Trust is asked again for every request: a peer untrusted while its
    // connection stays open is answered nothing.
    if (options_.is_allowed && !options_.is_allowed(peer)) {
        base::log::warn(log_target, "refused a request of untrusted peer {}", peer.to_text());
        opened->reset();
        co_return;
    }
    if (open_for(inbound_open_, peer) >= options_.max_streams) {
        base::log::info(log_target, "refused a request of {}: {} of its requests are under way", peer.to_text(),
                        options_.max_streams);
        opened->reset();
        co_return;
    }
    const Place place(inbound_open_, peer);
    const auto executor = manager_->executor();
    WatchedStream stream(std::move(opened), executor);
    stream.arm(options_.request_timeout, false);
    auto request = co_await codec_.read_request(stream);
    if (!request) {
        emit(req_res::InboundFailure{peer, over, id, stream.reason(request.error())});
        co_return;
    }

    auto answered = std::make_shared<Signal>(executor);
    const req_res::ResponseChannel channel([executor, weak = std::weak_ptr(answered)] {
        net::post(executor, [weak] {
            if (auto signal = weak.lock()) signal->notify();
        });
    });
    stream.on_expiry([weak = std::weak_ptr(answered)] {
        if (auto signal = weak.lock()) signal->notify();
    });
    emit(req_res::Request{peer, over, id, std::move(*request), channel});
    std::optional<req_res::RResponse> answer;
    for (;;) {
        answer = channel.take();
        if (answer || stream.expired()) break;
        co_await answered->wait();
    }
    if (!answer) {
        channel.close();
        emit(req_res::InboundFailure{peer, over, id, stream.reason({base::ErrorKind::timeout, "no answer"})});
        co_return;
    }
    if (std::holds_alternative<req_res::ResponseFile>(*answer)) stream.arm(options_.stall_timeout, true);
    auto written = co_await codec_.write_response(stream, *answer);
    if (written) written = co_await stream.stream().close_write();
    if (!written) {
        emit(req_res::InboundFailure{peer, over, id, stream.reason(written.error())});
        stream.close();
        co_return;
    }
    emit(req_res::ResponseSent{peer, over, id});
}

}  // namespace ovro::network::behaviour
