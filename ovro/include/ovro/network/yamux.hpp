#pragma once
// Yamux 1.0.0: many streams over one secured connection. Each frame is a
// 12-byte header (version 0, type, flags, stream id, length) and, for data,
// its payload. Every length the peer sends is held against the window we
// granted before a byte of it is stored, so a stream's buffer never exceeds
// its window; window updates that would push a send window past the limit,
// frames for streams never opened, another version and a stream past the
// stream limit end the session.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "ovro/network/duplex.hpp"

namespace ovro::network::yamux {

inline constexpr std::string_view protocol_id = "/yamux/1.0.0";

struct Limits {
    std::size_t max_streams = 512;
    std::uint32_t stream_window = 256 * 1024;      // the initial window of every stream
    std::uint64_t connection_window = 1ull << 30;  // all streams' receive windows together
    std::uint32_t max_send_window = 1u << 30;      // what a peer's updates may grant us
    std::size_t max_data_frame = 16 * 1024;        // writes are split at this size
};

enum class Mode { client, server };  // client streams are odd, server streams even

enum class GoAway : std::uint32_t { normal = 0, protocol_error = 1, internal_error = 2 };

class Session;

class Stream final : public Duplex {
public:
    Stream(std::shared_ptr<Session> session, std::uint32_t id, std::uint32_t window);
    ~Stream() override;  // resets a stream that was not closed both ways
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    net::awaitable<base::Result<std::size_t>> read_some(std::span<std::uint8_t> into) override;
    net::awaitable<base::Result<void>> write(std::span<const std::uint8_t> bytes) override;
    void close() override { reset(); }
    // Half-close: the peer reads the end; we may still read.
    net::awaitable<base::Result<void>> close_write();
    void reset();

    std::uint32_t id() const { return id_; }
    bool was_reset() const { return reset_; }

private:
    friend class Session;
    void receive(std::vector<std::uint8_t> bytes);
    void remote_closed();
    void remote_reset();
    void grant(std::uint32_t delta);

    std::shared_ptr<Session> session_;
    std::uint32_t id_;
    std::vector<std::uint8_t> buffer_;  // received, not yet read
    std::size_t buffer_at_ = 0;
    std::uint32_t receive_window_;  // what the peer may still send
    std::uint32_t window_size_;     // the window we keep granting
    std::uint32_t consumed_ = 0;    // read since our last window update
    std::uint32_t send_window_;
    bool local_closed_ = false;
    bool remote_closed_ = false;
    bool reset_ = false;
    Signal changed_;
};

class Session : public std::enable_shared_from_this<Session> {
public:
    using InboundHandler = std::function<void(std::shared_ptr<Stream>)>;
    using ClosedHandler = std::function<void(const base::Error&)>;
    using CountHandler = std::function<void(std::size_t open_streams)>;

    static std::shared_ptr<Session> create(std::unique_ptr<Duplex> channel, Mode mode, Limits limits,
                                           const net::any_io_executor& executor);
    Session(std::unique_ptr<Duplex> channel, Mode mode, Limits limits, const net::any_io_executor& executor);

    // Starts the reader and writer; the handlers run on the session's executor.
    void start(InboundHandler on_inbound, ClosedHandler on_closed, CountHandler on_count = {});

    net::awaitable<base::Result<std::shared_ptr<Stream>>> open_stream();
    // One ping round trip.
    net::awaitable<base::Result<void>> ping();
    // Tells the peer no new streams are welcome; open ones go on.
    void go_away(GoAway code = GoAway::normal);
    // Ends the session and every stream in it.
    void close(const base::Error& why);

    std::size_t open_streams() const { return streams_.size(); }
    bool closed() const { return closed_; }
    bool remote_went_away() const { return remote_go_away_; }

private:
    friend class Stream;
    enum class Type : std::uint8_t { data = 0, window_update = 1, ping = 2, go_away = 3 };

    void send_frame(Type type, std::uint16_t flags, std::uint32_t stream, std::uint32_t length,
                    std::span<const std::uint8_t> payload = {});
    net::awaitable<base::Result<void>> wait_for_room();
    void forget(std::uint32_t stream);
    net::awaitable<void> read_loop();
    net::awaitable<void> write_loop();
    net::awaitable<base::Result<void>> on_frame(Type type, std::uint16_t flags, std::uint32_t id, std::uint32_t length);
    net::awaitable<base::Result<void>> on_stream_frame(Type type, std::uint16_t flags, std::uint32_t id,
                                                       std::uint32_t length);
    bool is_stale(std::uint32_t id) const;
    base::Error protocol_error(std::string why);
    void counted();

    std::unique_ptr<Duplex> channel_;
    Mode mode_;
    Limits limits_;
    net::any_io_executor executor_;
    std::unordered_map<std::uint32_t, Stream*> streams_;
    std::uint32_t next_id_;
    std::uint32_t last_remote_id_ = 0;
    std::uint64_t granted_ = 0;  // receive windows of the open streams, together
    std::vector<std::uint8_t> outbox_;
    Signal outbox_ready_;
    Signal outbox_drained_;
    std::uint32_t next_ping_ = 1;
    std::map<std::uint32_t, bool> pings_;  // opaque value -> answered
    Signal pinged_;
    bool local_go_away_ = false;
    bool remote_go_away_ = false;
    bool closed_ = false;
    std::optional<base::Error> close_reason_;
    InboundHandler on_inbound_;
    ClosedHandler on_closed_;
    CountHandler on_count_;
};

}  // namespace ovro::network::yamux
