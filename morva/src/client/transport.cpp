/*
 * Opens a WebSocket connection, plain or over TLS, and wraps it in a Stream that reads and writes
 * whole messages. handshake takes a URL through parsing, name resolution, TCP, TLS, the WebSocket
 * upgrade and the exchange of Hello for Welcome, all against one deadline, and gives out a Stream
 * only after Welcome. Each step that fails is turned into an Error, which knows how to describe
 * itself for people and for logs. TLS set-up comes either from one context shared by the process
 * or from a Trust that holds its own root.
 */
#include "morva/client/transport.hpp"

#include <optional>
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "base/url.hpp"
#include "morva/proto/codec.hpp"

namespace morva::client {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace v0 = proto::v0;
using boost::system::error_code;
using net::ip::tcp;

namespace {

// Makes each awaited operation return its error code as the first tuple element, so failures are
// handled in line and not thrown through the coroutine.
constexpr auto no_throw = net::as_tuple(net::use_awaitable);

// How long an ending connection waits for the peer to answer its close.
constexpr std::chrono::seconds close_wait{5};

// Debian's ca-certificates bundle: the Mozilla list of public roots.
constexpr const char* public_roots_file = "/etc/ssl/certs/ca-certificates.crt";

// A string's debug form: double-quoted, quotes and backslashes escaped.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        // Only these two characters are escaped; line breaks and other control bytes pass through
        // as they are.
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + '"';
}

net::ssl::context make_public_context() {
    net::ssl::context context(net::ssl::context::tls_client);
    context.set_verify_mode(net::ssl::verify_peer);
    // A missing bundle leaves the store empty, so every TLS handshake fails
    // verification and reports it; nothing to do here.
    (void)SSL_CTX_load_verify_file(context.native_handle(), public_roots_file);
    return context;
}

}  // namespace

// The visitor needs an overload for each alternative of the variant, so a new kind of error does
// not compile until it has a text here and in debug.
std::string Error::display() const {
    struct Visitor {
        std::string operator()(const v0::Status& status) const { return proto::codec::display(status); }
        std::string operator()(const Connect& e) const { return "cannot connect: " + e.text; }
        std::string operator()(const Closed&) const { return "the connection closed"; }
        std::string operator()(const Timeout&) const { return "no answer in time"; }
        std::string operator()(const Protocol& e) const { return "protocol: " + e.text; }
        std::string operator()(const Store& e) const { return "the file store: " + e.text; }
    };
    return std::visit(Visitor{}, value);
}

std::string Error::debug() const {
    struct Visitor {
        std::string operator()(const v0::Status& status) const {
            return "Status(" + proto::codec::debug_string(status) + ")";
        }
        std::string operator()(const Connect& e) const { return "Connect(" + quoted(e.text) + ")"; }
        std::string operator()(const Closed&) const { return "Closed"; }
        std::string operator()(const Timeout&) const { return "Timeout"; }
        std::string operator()(const Protocol& e) const { return "Protocol(" + quoted(e.text) + ")"; }
        std::string operator()(const Store& e) const { return "Store(" + quoted(e.text) + ")"; }
    };
    return std::visit(Visitor{}, value);
}

// True for a Store error that begins with one of three sentences, and for a service status outside
// the four listed below. The sentences are matched as prefixes, so details may follow them, but
// rewording one where it is produced changes the result here. Connect, Closed, Timeout and
// Protocol errors give false.
bool Error::not_the_file() const {
    if (const auto* store = std::get_if<Store>(&value)) {
        for (const std::string_view sentence : {"the file could not be read", "the file is larger than its message says",
                                                "the file is not the one its message names"}) {
            if (store->text.starts_with(sentence)) return true;
        }
        return false;
    }
    if (const auto* status = service_status()) {
        switch (status->code) {
            case v0::Status::Code::CODE_UNAUTHENTICATED:
            case v0::Status::Code::CODE_RATE_LIMITED:
            case v0::Status::Code::CODE_UNAVAILABLE:
            case v0::Status::Code::CODE_VERSION_UNSUPPORTED: return false;
            // A status code added later lands here and counts as true unless it is listed above.
            default: return true;
        }
    }
    return false;
}

namespace tls {

namespace {
net::ssl::context& public_context() {
    // The process-wide TLS set-up: built by the first caller, others wait.
    static net::ssl::context context = make_public_context();
    return context;
}
}  // namespace

// Builds the shared context ahead of its first use. handshake calls this before it resolves or
// connects, so reading the root bundle does not fall between two network steps.
void ready() { (void)public_context(); }

Result<Trust> Trust::only(std::string_view pem) {
    // A new context starts with an empty store, so the given root is the only one accepted; the
    // public bundle is not loaded into it.
    auto context = std::make_shared<net::ssl::context>(net::ssl::context::tls_client);
    context->set_verify_mode(net::ssl::verify_peer);
    error_code ec;
    context->add_certificate_authority(net::buffer(pem.data(), pem.size()), ec);
    if (ec) return std::unexpected(Error::connect("the trusted root is not a certificate: " + ec.message()));
    Trust trust;
    trust.own_ = std::move(context);
    return trust;
}

// A Trust made without only has no context of its own and uses the public roots.
net::ssl::context& Trust::context() const { return own_ ? *own_ : public_context(); }

}  // namespace tls

namespace transport {

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Which alternative is held says whether the connection uses TLS. A new Impl holds a null plain
// pointer, so handshake must put a stream in before a Stream method visits it.
struct Stream::Impl {
    std::variant<std::unique_ptr<PlainWs>, std::unique_ptr<TlsWs>> ws;
};

Stream::Stream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl, which is known only in
// this source.
Stream::~Stream() = default;

// Sends the bytes as one message, binary because greet set that mode. They are not copied first,
// so the caller keeps them alive until this completes, and a second write must not start before
// then.
net::awaitable<error_code> Stream::write(std::span<const std::uint8_t> bytes) {
    auto [ec, written] = co_await std::visit(
        [&](auto& ws) { return ws->async_write(net::buffer(bytes.data(), bytes.size()), no_throw); }, impl_->ws);
    (void)written;
    co_return ec;
}

// Leaves exactly one whole message in the buffer, since the earlier content is cleared first. The
// caller checks the returned code before it trusts text or the bytes: after a failure they
// describe no complete message.
net::awaitable<error_code> Stream::read(beast::flat_buffer& buffer, bool& text) {
    buffer.clear();
    auto [ec, read] = co_await std::visit([&](auto& ws) { return ws->async_read(buffer, no_throw); }, impl_->ws);
    (void)read;
    text = std::visit([](auto& ws) { return ws->got_text(); }, impl_->ws);
    co_return ec;
}

// Ends the connection with a WebSocket close and returns nothing, because the connection is
// finished whether or not the peer agreed.
net::awaitable<void> Stream::close() {
    auto [ec] = co_await std::visit(
        [](auto& ws) {
            // A peer that never answers our close must not hold the task.
            beast::get_lowest_layer(*ws).expires_after(close_wait);
            return ws->async_close(websocket::close_reason{}, no_throw);
        },
        impl_->ws);
    (void)ec;
}

// Drops the TCP socket at once, with no closing handshake. Reads and writes still waiting on it
// then complete with an error, which frees the coroutines behind them.
void Stream::abort() {
    std::visit([](auto& ws) { beast::get_lowest_layer(*ws).close(); }, impl_->ws);
}

namespace {

struct Target {
    bool secure = false;
    std::string host;        // without IPv6 brackets: what is resolved and verified
    std::string host_field;  // the Host header: host[:port] as the URL gives it
    std::string port;
    std::string path;        // path and query, unchanged
};

bool is_loopback(const std::string& host) {
    if (host == "localhost") return true;
    error_code ec;
    const auto address = net::ip::make_address(host, ec);
    return !ec && address.is_loopback();
}

Result<Target> parse_target(std::string_view url) {
    auto parsed = base::Url::parse(url);
    if (!parsed) return std::unexpected(Error::connect("not a WebSocket address: " + parsed.error().message));
    Target target;
    const std::string scheme = parsed->protocol();
    if (scheme == "wss:") {
        target.secure = true;
    } else if (scheme != "ws:") {
        return std::unexpected(Error::connect("the address is not ws:// or wss:// (" + scheme + ")"));
    }
    target.host = parsed->hostname();
    // "[::1]" has 5 characters, so the 3 from index 1 remain. This comes before the loopback check
    // because make_address takes an IPv6 address without brackets.
    if (target.host.size() > 2 && target.host.front() == '[') target.host = target.host.substr(1, target.host.size() - 2);
    if (target.host.empty()) return std::unexpected(Error::connect("the address names no host"));
    if (!target.secure && !is_loopback(target.host)) {
        return std::unexpected(Error::connect("plain ws:// is only for this machine; use wss:// for " + target.host));
    }
    target.host_field = parsed->host();
    target.port = parsed->port() ? std::to_string(*parsed->port()) : (target.secure ? "443" : "80");
    target.path = parsed->pathname() + parsed->search();
    return target;
}

// Names the server for SNI and has OpenSSL check the certificate against the
// host: by IP address for a literal, by DNS name otherwise.
Result<void> name_the_server(SSL* ssl, const std::string& host) {
    error_code ec;
    (void)net::ip::make_address(host, ec);
    const bool literal = !ec;
    // A get0 pointer still belongs to ssl and must not be freed here.
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // SNI carries DNS names only, so a literal address sets just the certificate check. A name
    // needs both calls to succeed, and either failing stops the connection before the handshake.
    const bool set = literal ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1
                             : SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 &&
                                   X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1;
    if (!set) return std::unexpected(Error::connect("cannot check the server's name " + host));
    return {};
}

// Keeps a refusal apart from a broken exchange: an error response passes on the server's own
// status, while any other first frame is a Protocol error.
Result<v0::Welcome> judge_first(const v0::Frame& frame) {
    if (const auto* welcome = frame.body.welcome()) return *welcome;
    if (const auto* response = frame.body.response()) {
        if (const auto* status = response->kind.error()) return std::unexpected(Error::status(*status));
        return std::unexpected(Error::protocol("a response before Welcome"));
    }
    return std::unexpected(Error::protocol("the first frame was not Welcome"));
}

// The failure of an opening step: the deadline's Timeout when it has passed
// (tcp_stream closes the socket then), else the client's own description.
Error opening_failure(const error_code& ec, std::chrono::steady_clock::time_point deadline) {
    // The clock is checked as well as the code because a step cut off by the deadline can report
    // something else, such as the aborted lookup after the watchdog cancels the resolver.
    if (ec == beast::error::timeout || std::chrono::steady_clock::now() >= deadline) return Error::timeout();
    return Error::connect(ec.message());
}

// Used once Hello is sent, so a plain read failure means Closed and not Connect. A message over
// the WebSocket limit becomes a TOO_LARGE status, the same kind the codec's own size error leads
// to.
Error reading_failure(const error_code& ec, std::chrono::steady_clock::time_point deadline) {
    if (ec == websocket::error::message_too_big) {
        v0::Status status;
        status.code = v0::Status::Code::CODE_TOO_LARGE;
        status.message = "frame of more than " + std::to_string(proto::codec::max_frame_bytes + 1) +
                         " bytes; the limit is " + std::to_string(proto::codec::max_frame_bytes);
        return Error::status(std::move(status));
    }
    if (ec == beast::error::timeout || std::chrono::steady_clock::now() >= deadline) return Error::timeout();
    return Error::closed();
}

// Runs the opening steps in the order the layers need: TCP, TLS where there is one, the upgrade,
// then Hello and Welcome. It works on the concrete stream type, so the TLS steps are not compiled
// for a plain stream.
template <class Ws>
net::awaitable<Result<v0::Welcome>> greet(Ws& ws, const Target& target, const tcp::resolver::results_type& addresses,
                                          const v0::Hello& hello, std::chrono::steady_clock::time_point deadline) {
    auto& tcp_layer = beast::get_lowest_layer(ws);
    // One deadline for every step: the stream closes itself when it passes.
    tcp_layer.expires_at(deadline);
    if (auto [ec, endpoint] = co_await tcp_layer.async_connect(addresses, no_throw); ec) {
        co_return std::unexpected(opening_failure(ec, deadline));
    }
    if constexpr (std::is_same_v<Ws, TlsWs>) {
        // OpenSSL reads the server name and the expected host during the handshake, so both must
        // be set before it starts.
        if (auto named = name_the_server(ws.next_layer().native_handle(), target.host); !named) {
            co_return std::unexpected(named.error());
        }
        if (auto [ec] = co_await ws.next_layer().async_handshake(net::ssl::stream_base::client, no_throw); ec) {
            co_return std::unexpected(opening_failure(ec, deadline));
        }
    }
    if (auto [ec] = co_await ws.async_handshake(target.host_field, target.path, no_throw); ec) {
        co_return std::unexpected(opening_failure(ec, deadline));
    }
    ws.binary(true);
    // One byte over the frame limit is read whole, so the codec reports the
    // size; anything longer stops in the WebSocket layer.
    ws.read_message_max(proto::codec::max_frame_bytes + 1);

    v0::Frame greeting;
    greeting.body.set_hello(hello);
    const auto bytes = proto::codec::encode_frame(greeting);
    if (auto [ec, n] = co_await ws.async_write(net::buffer(bytes), no_throw); ec) {
        co_return std::unexpected(opening_failure(ec, deadline));
    }

    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws.async_read(buffer, no_throw);
    if (ec) co_return std::unexpected(reading_failure(ec, deadline));
    if (ws.got_text()) co_return std::unexpected(Error::closed());
    const auto data = buffer.cdata();
    // The decoder gets a view into buffer, not a copy, so buffer has to stay alive and unchanged
    // while it runs.
    auto decoded = proto::codec::decode_frame({static_cast<const std::uint8_t*>(data.data()), data.size()});
    if (!decoded) {
        // Only the size error keeps its status; other decoding failures become Protocol errors
        // with the codec's text.
        if (decoded.error().code == v0::Status::Code::CODE_TOO_LARGE) co_return std::unexpected(Error::status(decoded.error()));
        co_return std::unexpected(Error::protocol(decoded.error().message));
    }
    auto judged = judge_first(decoded.value());
    // The opening deadline would otherwise cut the connection later, during normal use. It is
    // lifted only after Welcome; on a refusal the stream is about to be destroyed anyway.
    if (judged) tcp_layer.expires_never();
    co_return judged;
}

}  // namespace

// The arguments are taken by value so that they live in the coroutine's frame across its
// suspensions. On any failure the half-open stream is destroyed with impl, which closes its
// socket.
net::awaitable<Result<Greeted>> handshake(net::any_io_executor executor, std::string url, v0::Hello hello,
                                          tls::Trust trust, std::chrono::steady_clock::time_point deadline) {
    tls::ready();
    auto target = parse_target(url);
    if (!target) co_return std::unexpected(target.error());

    // Resolution runs off the event loop and does not watch the deadline, so a
    // timer cancels it.
    tcp::resolver resolver(executor);
    // Cancelling the timer cannot recall a handler that is already queued, and that handler could
    // run after resolver is gone. The flag is shared with it, so it can see that the lookup has
    // ended and leave the resolver alone.
    auto resolving = std::make_shared<bool>(true);
    net::steady_timer watchdog(executor, deadline);
    watchdog.async_wait([&resolver, resolving](const error_code& ec) {
        if (!ec && *resolving) resolver.cancel();
    });
    auto [resolve_error, addresses] = co_await resolver.async_resolve(target->host, target->port, no_throw);
    *resolving = false;
    watchdog.cancel();
    if (resolve_error) co_return std::unexpected(opening_failure(resolve_error, deadline));

    auto impl = std::make_unique<Stream::Impl>();
    Result<v0::Welcome> welcome;
    if (target->secure) {
        auto& ws = impl->ws.emplace<1>(std::make_unique<TlsWs>(executor, trust.context()));
        welcome = co_await greet(*ws, *target, addresses, hello, deadline);
    } else {
        auto& ws = impl->ws.emplace<0>(std::make_unique<PlainWs>(executor));
        welcome = co_await greet(*ws, *target, addresses, hello, deadline);
    }
    if (!welcome) co_return std::unexpected(std::move(welcome.error()));
    co_return Greeted{std::make_unique<Stream>(std::move(impl)), std::move(*welcome)};
}

}  // namespace transport

}  // namespace morva::client
