#pragma once
// Opening one WebSocket connection to the messaging service and greeting it:
// the client's error type, the durations that govern a connection, the
// process-wide TLS set-up, and the handshake that sends our Hello and accepts
// only a Welcome as the first answer.
//
// Transport rules kept here rather than by each caller:
// - `wss://` to any host; plain `ws://` only to a loopback host (127.0.0.0/8,
//   ::1, localhost), because the Hello carries the session token.
// - TLS trusts the public Web PKI roots (Debian's ca-certificates bundle,
//   compiled in at build time and loaded once per process; no certificate file
//   is read at run time), checks the URL's host, and sends no client
//   certificate. A different root is only ever handed in as a `tls::Trust`.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/error_code.hpp>

#include "morva/v0/frame.morva.hpp"
#include "morva/v0/rpc.morva.hpp"

namespace boost::asio::ssl {
class context;
}

namespace morva::client {

// What every Hello's ClientInfo names as the operating system.
inline constexpr std::string_view client_platform = "linux";

// The three durations of a connection; every production caller keeps the
// defaults, tests scale them down.
struct Timings {
    std::chrono::milliseconds handshake_timeout{10'000};  // resolve, TCP, TLS, upgrade, Hello, Welcome
    std::chrono::milliseconds answer_timeout{15'000};     // one request's answer
    std::chrono::milliseconds ping_every{25'000};         // between two pings
};

// The messaging client's one error. Its display text is shown to people
// unchanged; the debug form is for logs.
struct Error {
    // The transport could not be opened or the Hello not written.
    struct Connect {
        std::string text;
        friend bool operator==(const Connect&, const Connect&) = default;
    };
    // The connection ended before what was awaited.
    struct Closed {
        friend bool operator==(const Closed&, const Closed&) = default;
    };
    // A handshake or answer deadline passed.
    struct Timeout {
        friend bool operator==(const Timeout&, const Timeout&) = default;
    };
    // The service sent what is not allowed at that point.
    struct Protocol {
        std::string text;
        friend bool operator==(const Protocol&, const Protocol&) = default;
    };
    // An object-storage transfer or a file check failed.
    struct Store {
        std::string text;
        friend bool operator==(const Store&, const Store&) = default;
    };

    // In this order: a service Status, then the five client-side failures.
    std::variant<proto::v0::Status, Connect, Closed, Timeout, Protocol, Store> value;

    static Error status(proto::v0::Status status) { return {std::move(status)}; }
    static Error connect(std::string text) { return {Connect{std::move(text)}}; }
    static Error closed() { return {Closed{}}; }
    static Error timeout() { return {Timeout{}}; }
    static Error protocol(std::string text) { return {Protocol{std::move(text)}}; }
    static Error store(std::string text) { return {Store{std::move(text)}}; }

    // The service's status, or null for the other variants.
    const proto::v0::Status* service_status() const { return std::get_if<proto::v0::Status>(&value); }

    // "CODE_NOT_FOUND: no such chat", "cannot connect: {}", "the connection
    // closed", "no answer in time", "protocol: {}", "the file store: {}".
    std::string display() const;
    // The variant's name, then its payload's debug form in parentheses.
    std::string debug() const;

    // Whether the failure concerns only the one file asked for, so a caller
    // working through many files may skip it and go on. Throttling (5),
    // unavailability (7), a signed-out session (1) and an unsupported version
    // (9) hold for every file, so they stop the caller instead.
    bool not_the_file() const;

    friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;

namespace tls {

// Loads the compiled-in public roots into the shared client context, once per
// process; concurrent callers wait for that one run.
void ready();

// Which roots a TLS handshake trusts: the public ones unless a test hands in
// its own root certificate.
class Trust {
public:
    Trust() = default;  // the public roots

    // Trusts exactly the PEM certificate(s) given (tests with a loopback TLS
    // server); a PEM that holds no certificate is a Connect error.
    static Result<Trust> only(std::string_view pem);

    // The context a handshake uses; calls ready() for the public roots.
    boost::asio::ssl::context& context() const;
    // The same roots as PEM text, for the object-storage client.
    std::string_view pem() const;

private:
    std::shared_ptr<boost::asio::ssl::context> own_;
    std::shared_ptr<const std::string> own_pem_;
};

}  // namespace tls

namespace transport {

// A greeted WebSocket stream, plain or TLS. Not thread-safe: one task at a
// time reads, writes or closes it, on the executor it was opened on. Control
// frames (ping, pong) are answered inside reads and never surface.
class Stream {
public:
    struct Impl;
    explicit Stream(std::unique_ptr<Impl> impl);
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // Sends `bytes` as one binary message.
    boost::asio::awaitable<boost::system::error_code> write(std::span<const std::uint8_t> bytes);
    // Reads one whole data message into `buffer` (cleared first); `text` tells
    // whether it was a text message. A close message ends the stream with an error.
    boost::asio::awaitable<boost::system::error_code> read(boost::beast::flat_buffer& buffer, bool& text);
    // Sends a close message with no code and no reason; failures are ignored.
    boost::asio::awaitable<void> close();
    // Shuts the socket at once, without a close message; pending reads and
    // writes complete with an error.
    void abort();

private:
    std::unique_ptr<Impl> impl_;
};

// An open, greeted connection: the WebSocket stream and the service's Welcome.
struct Greeted {
    std::unique_ptr<Stream> stream;
    proto::v0::Welcome welcome;
};

// Opens `url` (ws://host[:port]/path or wss://...), sends `hello` unchanged
// as the first frame (req_id 0) and reads the first answer:
// - Welcome: success (pings before it are skipped);
// - an error Response: Status, unchanged (a service refusal, e.g. a bad token);
// - another Response: Protocol "a response before Welcome";
// - any other frame: Protocol "the first frame was not Welcome";
// - a frame over the size limit: Status CODE_TOO_LARGE;
// - bytes that do not decode: Protocol with the codec's "not a frame: ..."
//   text, so a garbled frame is retried like a transport fault, never taken
//   for a refusal;
// - text, a close message or the end of the stream: Closed.
// An unparsable URL, another scheme, plain ws:// to a remote host, and any
// resolve, TCP, TLS or upgrade failure are Connect. Passing `deadline` gives
// Timeout, and whatever was opened is closed. Runs on `executor`.
boost::asio::awaitable<Result<Greeted>> handshake(boost::asio::any_io_executor executor, std::string url,
                                                  proto::v0::Hello hello, tls::Trust trust,
                                                  std::chrono::steady_clock::time_point deadline);

}  // namespace transport

}  // namespace morva::client
