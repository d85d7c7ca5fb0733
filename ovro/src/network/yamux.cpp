#include "ovro/network/yamux.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <array>

namespace ovro::network::yamux {
namespace {

constexpr std::uint16_t flag_syn = 1;
constexpr std::uint16_t flag_ack = 2;
constexpr std::uint16_t flag_fin = 4;
constexpr std::uint16_t flag_rst = 8;
constexpr std::size_t header_size = 12;
// Frames waiting for the socket; a writer past this waits for the queue to drain.
constexpr std::size_t outbox_high_water = 1024 * 1024;

base::Error session_closed() { return base::Error{base::ErrorKind::closed, "yamux: the session is closed"}; }

std::uint32_t big_endian32(std::span<const std::uint8_t, header_size> header, std::size_t at) {
    return static_cast<std::uint32_t>(header[at]) << 24 | static_cast<std::uint32_t>(header[at + 1]) << 16 |
           static_cast<std::uint32_t>(header[at + 2]) << 8 | header[at + 3];
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

}  // namespace

Stream::Stream(std::shared_ptr<Session> session, std::uint32_t id, std::uint32_t window)
    : session_(std::move(session)),
      id_(id),
      receive_window_(window),
      window_size_(window),
      send_window_(session_->limits_.stream_window),
      changed_(session_->executor_) {}

Stream::~Stream() { reset(); }

net::awaitable<base::Result<std::size_t>> Stream::read_some(std::span<std::uint8_t> into) {
    for (;;) {
        if (buffer_at_ < buffer_.size()) {
            const auto n = std::min(into.size(), buffer_.size() - buffer_at_);
            std::copy_n(buffer_.begin() + static_cast<std::ptrdiff_t>(buffer_at_), n, into.begin());
            buffer_at_ += n;
            if (buffer_at_ == buffer_.size()) {
                buffer_.clear();
                buffer_at_ = 0;
            }
            consumed_ += static_cast<std::uint32_t>(n);
            // Credit goes back in halves of the window, as other implementations do.
            if (consumed_ >= window_size_ / 2 && !remote_closed_ && !reset_) {
                session_->send_frame(Session::Type::window_update, 0, id_, consumed_);
                receive_window_ += consumed_;
                consumed_ = 0;
            }
            co_return n;
        }
        if (reset_) co_return base::fail(base::ErrorKind::closed, "yamux: the stream was reset");
        if (remote_closed_) co_return std::size_t{0};
        co_await changed_.wait();
    }
}

net::awaitable<base::Result<void>> Stream::write(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        if (auto room = co_await session_->wait_for_room(); !room) co_return base::failed(room);
        if (reset_) co_return base::fail(base::ErrorKind::closed, "yamux: the stream was reset");
        if (local_closed_) co_return base::fail(base::ErrorKind::closed, "yamux: the stream is closed for writing");
        if (send_window_ == 0) {
            co_await changed_.wait();
            continue;
        }
        const auto n = std::min<std::size_t>({bytes.size(), send_window_, session_->limits_.max_data_frame});
        session_->send_frame(Session::Type::data, 0, id_, static_cast<std::uint32_t>(n), bytes.first(n));
        send_window_ -= static_cast<std::uint32_t>(n);
        bytes = bytes.subspan(n);
    }
    co_return base::Result<void>{};
}

net::awaitable<base::Result<void>> Stream::close_write() {
    if (reset_) co_return base::fail(base::ErrorKind::closed, "yamux: the stream was reset");
    if (local_closed_) co_return base::Result<void>{};
    if (auto room = co_await session_->wait_for_room(); !room) co_return base::failed(room);
    local_closed_ = true;
    session_->send_frame(Session::Type::window_update, flag_fin, id_, 0);
    if (remote_closed_) session_->forget(id_);
    co_return base::Result<void>{};
}

void Stream::reset() {
    if (reset_ || (local_closed_ && remote_closed_)) return;
    reset_ = true;
    session_->send_frame(Session::Type::window_update, flag_rst, id_, 0);
    session_->forget(id_);
    changed_.notify();
}

void Stream::receive(std::vector<std::uint8_t> bytes) {
    receive_window_ -= static_cast<std::uint32_t>(bytes.size());
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    changed_.notify();
}

void Stream::remote_closed() {
    remote_closed_ = true;
    changed_.notify();
}

void Stream::remote_reset() {
    reset_ = true;
    changed_.notify();
}

void Stream::grant(std::uint32_t delta) {
    send_window_ += delta;
    changed_.notify();
}

std::shared_ptr<Session> Session::create(std::unique_ptr<Duplex> channel, Mode mode, Limits limits,
                                         const net::any_io_executor& executor) {
    return std::make_shared<Session>(std::move(channel), mode, limits, executor);
}

Session::Session(std::unique_ptr<Duplex> channel, Mode mode, Limits limits, const net::any_io_executor& executor)
    : channel_(std::move(channel)),
      mode_(mode),
      limits_(limits),
      executor_(executor),
      next_id_(mode == Mode::client ? 1 : 2),
      outbox_ready_(executor),
      outbox_drained_(executor),
      pinged_(executor) {}

void Session::start(InboundHandler on_inbound, ClosedHandler on_closed, CountHandler on_count) {
    on_inbound_ = std::move(on_inbound);
    on_closed_ = std::move(on_closed);
    on_count_ = std::move(on_count);
    net::co_spawn(executor_, read_loop(), net::detached);
    net::co_spawn(executor_, write_loop(), net::detached);
}

net::awaitable<base::Result<std::shared_ptr<Stream>>> Session::open_stream() {
    if (closed_) co_return std::unexpected(session_closed());
    if (remote_go_away_ || local_go_away_)
        co_return base::fail(base::ErrorKind::closed, "yamux: the session is going away");
    if (streams_.size() >= limits_.max_streams || granted_ + limits_.stream_window > limits_.connection_window)
        co_return base::fail(base::ErrorKind::unavailable, "yamux: no more streams on this connection");
    if (next_id_ > 0xffffffffu - 2) co_return base::fail(base::ErrorKind::unavailable, "yamux: stream ids used up");
    if (auto room = co_await wait_for_room(); !room) co_return base::failed(room);
    const auto id = next_id_;
    next_id_ += 2;
    auto stream = std::make_shared<Stream>(shared_from_this(), id, limits_.stream_window);
    streams_[id] = stream.get();
    granted_ += limits_.stream_window;
    send_frame(Type::window_update, flag_syn, id, 0);
    counted();
    co_return stream;
}

net::awaitable<base::Result<void>> Session::ping() {
    if (closed_) co_return std::unexpected(session_closed());
    const auto opaque = next_ping_++;
    pings_[opaque] = false;
    send_frame(Type::ping, flag_syn, 0, opaque);
    while (!closed_ && !pings_[opaque]) co_await pinged_.wait();
    pings_.erase(opaque);
    if (closed_) co_return std::unexpected(session_closed());
    co_return base::Result<void>{};
}

void Session::go_away(GoAway code) {
    local_go_away_ = true;
    send_frame(Type::go_away, 0, 0, static_cast<std::uint32_t>(code));
}

void Session::close(const base::Error& why) {
    if (closed_) return;
    closed_ = true;
    close_reason_ = why;
    const auto open = std::exchange(streams_, {});
    for (auto& [id, stream] : open) stream->remote_reset();
    granted_ = 0;
    channel_->close();
    outbox_ready_.notify();
    outbox_drained_.notify();
    pinged_.notify();
    counted();
    if (auto closed = std::exchange(on_closed_, {})) closed(why);
    on_inbound_ = {};
    on_count_ = {};
}

void Session::send_frame(Type type, std::uint16_t flags, std::uint32_t stream, std::uint32_t length,
                         std::span<const std::uint8_t> payload) {
    if (closed_) return;
    outbox_.push_back(0);
    outbox_.push_back(static_cast<std::uint8_t>(type));
    outbox_.push_back(static_cast<std::uint8_t>(flags >> 8));
    outbox_.push_back(static_cast<std::uint8_t>(flags & 0xff));
    put32(outbox_, stream);
    put32(outbox_, length);
    outbox_.insert(outbox_.end(), payload.begin(), payload.end());
    outbox_ready_.notify();
}

net::awaitable<base::Result<void>> Session::wait_for_room() {
    while (!closed_ && outbox_.size() >= outbox_high_water) co_await outbox_drained_.wait();
    if (closed_) co_return std::unexpected(session_closed());
    co_return base::Result<void>{};
}

void Session::forget(std::uint32_t stream) {
    const auto it = streams_.find(stream);
    if (it == streams_.end()) return;
    granted_ -= it->second->window_size_;
    streams_.erase(it);
    counted();
}

void Session::counted() {
    if (on_count_) on_count_(streams_.size());
}

base::Error Session::protocol_error(std::string why) {
    send_frame(Type::go_away, 0, 0, static_cast<std::uint32_t>(GoAway::protocol_error));
    return base::Error{base::ErrorKind::invalid_input, "yamux: " + std::move(why)};
}

bool Session::is_stale(std::uint32_t id) const {
    const bool ours = (id % 2 == 1) == (mode_ == Mode::client);
    return ours ? id < next_id_ : id <= last_remote_id_;
}

net::awaitable<void> Session::write_loop() {
    const auto self = shared_from_this();
    while (!closed_) {
        if (outbox_.empty()) {
            co_await outbox_ready_.wait();
            continue;
        }
        std::vector<std::uint8_t> batch;
        batch.swap(outbox_);
        outbox_drained_.notify();
        if (auto sent = co_await channel_->write(batch); !sent) close(sent.error());
    }
}

net::awaitable<void> Session::read_loop() {
    const auto self = shared_from_this();
    std::array<std::uint8_t, header_size> header{};
    while (!closed_) {
        if (auto got = co_await read_exact(*channel_, header); !got) {
            close(got.error().kind == base::ErrorKind::closed
                      ? base::Error{base::ErrorKind::closed, "the peer closed the connection"}
                      : got.error());
            break;
        }
        if (header[0] != 0) {
            close(protocol_error("a frame of another version"));
            break;
        }
        if (header[1] > static_cast<std::uint8_t>(Type::go_away)) {
            close(protocol_error("a frame of unknown type"));
            break;
        }
        const auto flags = static_cast<std::uint16_t>(header[2] << 8 | header[3]);
        auto handled =
            co_await on_frame(static_cast<Type>(header[1]), flags, big_endian32(header, 4), big_endian32(header, 8));
        if (!handled) close(handled.error());
    }
}

net::awaitable<base::Result<void>> Session::on_frame(Type type, std::uint16_t flags, std::uint32_t id,
                                                     std::uint32_t length) {
    switch (type) {
        case Type::ping:
            if (flags & flag_syn) send_frame(Type::ping, flag_ack, 0, length);
            if ((flags & flag_ack) && pings_.contains(length)) {
                pings_[length] = true;
                pinged_.notify();
            }
            co_return base::Result<void>{};
        case Type::go_away:
            remote_go_away_ = true;
            if (streams_.empty()) close({base::ErrorKind::closed, "yamux: the peer went away"});
            co_return base::Result<void>{};
        case Type::data:
        case Type::window_update: break;
    }
    co_return co_await on_stream_frame(type, flags, id, length);
}

net::awaitable<base::Result<void>> Session::on_stream_frame(Type type, std::uint16_t flags, std::uint32_t id,
                                                            std::uint32_t length) {
    if (id == 0) co_return std::unexpected(protocol_error("a stream frame on stream 0"));
    std::shared_ptr<Stream> opened;  // held until the opener has it
    bool refuse = false;
    if (flags & flag_syn) {
        const bool ours = (id % 2 == 1) == (mode_ == Mode::client);
        if (ours || id <= last_remote_id_ || streams_.contains(id))
            co_return std::unexpected(protocol_error("a stream opened twice or with our parity"));
        last_remote_id_ = id;
        if (streams_.size() >= limits_.max_streams)
            co_return std::unexpected(
                protocol_error("the peer opened more than " + std::to_string(limits_.max_streams) + " streams"));
        refuse = local_go_away_ || granted_ + limits_.stream_window > limits_.connection_window;
        if (refuse) {
            send_frame(Type::window_update, flag_rst, id, 0);
        } else {
            opened = std::make_shared<Stream>(shared_from_this(), id, limits_.stream_window);
            streams_[id] = opened.get();
            granted_ += limits_.stream_window;
            send_frame(Type::window_update, flag_ack, id, 0);
            counted();
        }
    }

    const auto found = streams_.find(id);
    if (found == streams_.end()) {
        if (!refuse && !is_stale(id)) co_return std::unexpected(protocol_error("a frame for an unknown stream"));
        // A stream we reset or refused: the peer may not know yet. Its data
        // is read and dropped, bounded by the window it had.
        if (type == Type::data) {
            if (length > limits_.stream_window)
                co_return std::unexpected(protocol_error("data beyond a stream's window"));
            std::vector<std::uint8_t> dropped(length);
            if (auto got = co_await read_exact(*channel_, dropped); !got) co_return base::failed(got);
        }
        co_return base::Result<void>{};
    }

    if (type == Type::window_update) {
        if (static_cast<std::uint64_t>(found->second->send_window_) + length > limits_.max_send_window)
            co_return std::unexpected(protocol_error("a window update beyond the window limit"));
        found->second->grant(length);
    } else if (length > 0) {
        if (length > found->second->receive_window_)
            co_return std::unexpected(protocol_error("data beyond the stream's window"));
        if (found->second->remote_closed_) co_return std::unexpected(protocol_error("data after the stream's end"));
        std::vector<std::uint8_t> payload(length);
        if (auto got = co_await read_exact(*channel_, payload); !got) co_return base::failed(got);
        // The stream may have gone while the payload was read.
        if (const auto again = streams_.find(id); again != streams_.end()) again->second->receive(std::move(payload));
    }

    if (const auto again = streams_.find(id); again != streams_.end()) {
        Stream& stream = *again->second;
        if (flags & flag_rst) {
            stream.remote_reset();
            forget(id);
        } else if (flags & flag_fin) {
            stream.remote_closed();
            if (stream.local_closed_) forget(id);
        }
    }
    if (opened && on_inbound_) on_inbound_(std::move(opened));
    co_return base::Result<void>{};
}

}  // namespace ovro::network::yamux
