/*
 * Shows the application's page in an ordinary browser: a loopback HTTP server hands out the page
 * and local files, and a WebSocket at /ipc carries commands in, and replies and events out.
 * start() binds the port and makes the key and path prefixes, run() accepts connections and drives
 * all I/O on its own thread, and quit() stops it. An HttpSession takes a new connection and gives
 * its socket to a SocketSession on upgrade; once the first frame shows the key, that session joins
 * Impl::sessions and its calls reach dispatch(). Session state has no lock, so work from other
 * threads is posted to the io_context.
 */
#include "platform/served.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <array>
#include <chrono>
#include <deque>
#include <set>

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "base/listener_guard.hpp"
#include "base/log.hpp"
#include "base/uuid.hpp"
#include "platform/asset_scope.hpp"

namespace platform::shell {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr std::string_view log_target = "platform::served";
constexpr auto write_timeout = std::chrono::seconds(30);  // a page that stops reading an answer
constexpr std::size_t max_message = 16u << 20;
constexpr std::size_t max_auth_message = 4096;  // before the key is shown, only small frames
// The frame being written counts too. With 4096 frames in the queue the next send() closes the
// connection, so a page that stops reading cannot make memory grow without end.
constexpr std::size_t max_queued_frames = 4096;
// Bounds the request line and headers together at 16384 bytes; past that HttpSession answers 414.
constexpr std::size_t max_header = 16 * 1024;

// Page text may hold invalid UTF-8; it is replaced rather than thrown on.
std::string dump(const Json& json) { return json.dump(-1, ' ', false, Json::error_handler_t::replace); }

// A page's frame through the capped reader; what it refuses reads as null,
// which no handler takes for a frame. A key given twice is refused: the
// command would otherwise act on one of two values the page sent.
Json read_frame(std::string_view text) {
    auto parsed = base::parse_ordered_json_strict(text);
    if (parsed) return std::move(*parsed);
    base::log::warn(log_target, "a page frame was ignored: {}", parsed.error().message);
    return Json();
}

// A success for id 7 reads {"type":"reply","id":7,"ok":true,"value":...}; a failure has "ok":false
// and "error" in place of "value". The id is the page's own, echoed unchanged, so replies may go
// out in another order than the calls came in.
std::string reply_frame(std::uint64_t id, const Outcome& outcome) {
    Json frame{{"type", "reply"}, {"id", id}, {"ok", outcome.has_value()}};
    if (outcome) frame["value"] = *outcome;
    else frame["error"] = outcome.error();
    return dump(frame);
}

std::string event_frame(std::string_view event, const Json& payload) {
    return dump(Json{{"type", "event"}, {"event", event}, {"payload", payload}});
}

// Answers for a browser window this process does not control. Show, focus and close report success
// and do nothing, so callers carry on as on a desktop, while position and size fail as unavailable
// rather than return invented numbers.
class ServedWindow final : public Window {
public:
    explicit ServedWindow(std::string label) : label_(std::move(label)) {}
    std::string label() const override { return label_; }
    base::Result<double> scale_factor() const override { return 1.0; }
    base::Result<PhysicalPoint> outer_position() const override { return no_geometry(); }
    base::Result<PhysicalSize> inner_size() const override { return no_geometry(); }
    base::Result<bool> is_minimized() const override { return false; }
    base::Result<bool> is_fullscreen() const override { return false; }
    base::Result<void> show() override { return {}; }
    base::Result<void> set_focus() override { return {}; }
    base::Result<void> unminimize() override { return {}; }
    base::Result<void> close() override { return {}; }

private:
    static std::unexpected<base::Error> no_geometry() {
        return base::fail(base::ErrorKind::unavailable, "the served page has no window geometry");
    }
    std::string label_;
};

// Holds the page's label and address. Bounds, visibility and focus calls succeed without effect,
// since the browser lays the page out.
class ServedWebview final : public Webview {
public:
    ServedWebview(std::string label, std::string url) : label_(std::move(label)), url_(std::move(url)) {}
    std::string label() const override { return label_; }
    std::string url() const override { return url_; }
    base::Result<void> set_bounds(LogicalRect) override { return {}; }
    base::Result<void> show() override { return {}; }
    base::Result<void> hide() override { return {}; }
    base::Result<void> set_focus() override { return {}; }
    base::Result<void> raise(bool) override { return {}; }

private:
    std::string label_;
    std::string url_;
};

class SocketSession;

}  // namespace

// Shared so that callbacks for accepting, replies and events can hold a weak_ptr and drop their
// work once the shell is gone. Sessions refer to it by plain reference.
struct ServedShell::Impl : std::enable_shared_from_this<ServedShell::Impl> {

    std::string host() const { return "127.0.0.1:" + std::to_string(port); }
    std::string origin() const { return "http://" + host(); }

    void accept();
    void pause_accepting(const beast::error_code& error);
    void dispatch(Call call);

    // Declared first so that it is destroyed last: the acceptor, the timer and the sockets in
    // sessions still need their io_context when they are torn down.
    asio::io_context io;
    tcp::acceptor acceptor{io};
    // Every connection is pending until its page shows the key.
    base::PendingConnections pending{base::pending_connection_cap()};
    base::AcceptBackoff accept_backoff;
    base::LogThrottle accept_failures;
    asio::steady_timer accept_pause{io};
    std::uint16_t port = 0;
    std::optional<AssetServer> assets;  // made once the port is known: the policy names it
    std::string key;
    // Local files are served under this per-run path, told to the page once
    // its key is accepted: "/asset-<32 hex>/".
    std::string asset_prefix;
    StreamHandler asset_handler;
    // The same for "stream:" addresses: "/stream-<32 hex>/<host>/<path>".
    std::string stream_prefix;
    StreamHandler stream_handler;
    std::chrono::milliseconds auth_timeout{};
    std::chrono::milliseconds request_timeout{};
    CallHandler call_handler;
    std::function<void(WindowEvent&)> window_handler;
    std::function<void(const std::string&)> menu_handler;
    std::set<std::shared_ptr<SocketSession>> sessions;  // authenticated; GUI thread only
    int exit_code = 0;
};

namespace {

using Impl = ServedShell::Impl;

// A WebSocket connection from handshake to close. Its outstanding reads and writes hold a
// shared_ptr to it, and so does Impl::sessions once the key is accepted; when the last of these
// goes, so does the connection. Members are used on the GUI thread without a lock.
class SocketSession : public std::enable_shared_from_this<SocketSession> {
public:
    SocketSession(Impl& impl, tcp::socket socket, base::PendingConnections::Slot pending)
        : impl_(impl), ws_(std::move(socket)), auth_timer_(impl.io), pending_(std::move(pending)) {}

    void accept(const http::request<http::empty_body>& request) {
        // The WebSocket stream runs its own timeouts, set on the next line. A deadline left on the
        // tcp_stream below it would cut the connection independently of them.
        beast::get_lowest_layer(ws_).expires_never();
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws_.read_message_max(max_auth_message);
        ws_.async_accept(request, [self = shared_from_this()](beast::error_code ec) {
            if (ec) return;
            self->arm_auth_deadline();
            self->read();
        });
    }

    // Must run on the GUI thread. A WebSocket stream takes one write at a time, so a write starts
    // here only if the queue was empty: with A in flight, adding B makes the size 2, and B waits
    // until A's completion calls write_next().
    void send(std::string frame) {
        if (queue_.size() >= max_queued_frames) {
            base::log::warn(log_target, "a page reads too slowly; closing its connection");
            close(websocket::close_code::policy_error);
            return;
        }
        queue_.push_back(std::move(frame));
        if (queue_.size() == 1) write_next();
    }

private:
    void arm_auth_deadline() {
        auth_timer_.expires_after(impl_.auth_timeout);
        // The weak_ptr keeps the timer from prolonging the life of a connection that has already
        // ended.
        auth_timer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
            // Cancelling sets ec, but a timer that had already expired may have its handler queued
            // with no error, so authenticated_ is checked as well.
            if (auto self = weak.lock(); self && !ec && !self->authenticated_) self->close(websocket::close_code::policy_error);
        });
    }

    void read() {
        ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
    }

    // Handles one message and only then starts the next read, so frames are taken in the order
    // they arrive and two reads never overlap.
    void on_read(beast::error_code ec) {
        if (ec) {
            // A failed read, which includes the page closing normally, ends the session: no
            // further read is started. The erase does nothing if the key was never shown.
            auth_timer_.cancel();
            impl_.sessions.erase(shared_from_this());
            return;
        }
        const std::string text = beast::buffers_to_string(buffer_.data());
        // Without this the next message would be appended to the one just handled.
        buffer_.consume(buffer_.size());
        if (!authenticated_) {
            if (!authenticate(text)) {
                base::log::warn(log_target, "a page connection without the right key was closed");
                close(websocket::close_code::policy_error);
                return;
            }
        } else {
            handle_frame(text);
        }
        read();
    }

    bool authenticate(const std::string& text) {
        const Json frame = read_frame(text);
        // is_object() comes first because value() throws on other kinds, including the null that
        // read_frame() gives for bad text. The default is a Json rather than a string so that a
        // "type" holding a number compares unequal instead of throwing.
        if (!frame.is_object() || frame.value("type", Json()) != "auth") return false;
        const auto key = frame.find("key");
        // The comparison takes the same time wherever the first difference lies, so its duration
        // does not tell how much of a guess was right.
        if (key == frame.end() || !key->is_string() ||
            !base::constant_time_equal(key->get_ref<const std::string&>(), impl_.key))
            return false;
        authenticated_ = true;
        // Gives the pending slot back, so pages that have shown the key do not count against the
        // cap on those that have not.
        pending_.reset();
        ws_.read_message_max(max_message);
        auth_timer_.cancel();
        impl_.sessions.insert(shared_from_this());
        // Joining sessions and queueing this answer happen in one handler on the GUI thread, so no
        // event can get ahead of it: it is the first frame the page receives.
        send(dump(Json{{"type", "auth"}, {"ok", true}, {"assets", impl_.asset_prefix}, {"streams", impl_.stream_prefix}}));
        return true;
    }

    void handle_frame(const std::string& text) {
        const Json frame = read_frame(text);
        if (!frame.is_object() || frame.value("type", Json()) != "call") return;
        // Without a usable id there is nothing to address a reply to, so the frame is dropped
        // unanswered. 7 passes; -1, 1.5 and "7" do not.
        const auto id = frame.find("id");
        if (id == frame.end() || !id->is_number_unsigned()) return;
        const std::uint64_t call_id = id->get<std::uint64_t>();
        const auto command = frame.find("cmd");
        const auto args = frame.find("args");
        // The id is known from here on, so a malformed call gets an error reply. Missing or null
        // args pass and become {} below; an array such as [1] is refused.
        if (command == frame.end() || !command->is_string() || (args != frame.end() && !args->is_object() && !args->is_null())) {
            send(reply_frame(call_id, std::unexpected("a call needs a command name and object arguments")));
            return;
        }
        const std::string name = command->get<std::string>();
        // Label and url are filled in here rather than read from the frame, so a page cannot
        // present itself as another webview.
        impl_.dispatch(Call{
            .label = "main",
            .url = impl_.origin() + "/",
            .command = name,
            .args = args == frame.end() || args->is_null() ? Json::object() : *args,
            .respond = Responder(name, deliver_to(call_id)),
        });
    }

    // Replies may come from any thread; they are written on the GUI thread.
    Responder::Deliver deliver_to(std::uint64_t call_id) {
        // A handler may keep its Responder long after the page or the shell has gone; both weak
        // pointers then let the outcome drop. The frame is built on the answering thread, and only
        // the queue is touched on the GUI thread.
        return [weak_impl = impl_.weak_from_this(), weak = weak_from_this(), call_id](Outcome outcome) {
            const auto impl = weak_impl.lock();
            if (!impl) return;
            asio::post(impl->io, [weak, frame = reply_frame(call_id, outcome)]() mutable {
                if (const auto self = weak.lock()) self->send(std::move(frame));
            });
        };
    }

    // The front frame stays in the queue while it is written, because asio::buffer only points
    // into its string. A deque keeps that element in place when send() appends; a vector could
    // move it in the middle of a write.
    void write_next() {
        ws_.text(true);
        ws_.async_write(asio::buffer(queue_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->queue_.pop_front();
            if (!ec && !self->queue_.empty()) self->write_next();
        });
    }

    // Leaves sessions first, so that emit() sends nothing more here during the closing handshake.
    // The captured self keeps the stream alive until the handshake ends.
    void close(websocket::close_code code) {
        impl_.sessions.erase(shared_from_this());
        ws_.async_close(code, [self = shared_from_this()](beast::error_code) {});
    }

    Impl& impl_;
    websocket::stream<beast::tcp_stream> ws_;
    beast::flat_buffer buffer_;
    std::deque<std::string> queue_;
    asio::steady_timer auth_timer_;
    std::optional<base::PendingConnections::Slot> pending_;  // until the key is shown
    bool authenticated_ = false;
};

// One connection serving requests in turn: read(), on_read(), respond(), then read() again if it
// is kept alive. It ends by shutting the socket down or by handing it to a SocketSession. The
// shared_ptr in the current callback is what keeps it alive.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(Impl& impl, tcp::socket socket, base::PendingConnections::Slot pending)
        : impl_(impl), stream_(std::move(socket)), pending_(std::move(pending)) {}

    // Also between keep-alive requests: an idle connection is closed in time.
    void read() {
        // A parser takes a single message, so each request gets a new one. buffer_ is kept,
        // because it may already hold the start of the next request.
        parser_.emplace();
        parser_->header_limit(max_header);
        stream_.expires_after(impl_.request_timeout);
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
    }

private:
    void on_read(beast::error_code ec) {
        // Tested before the general error because this one can still be answered; other failures
        // just shut the socket down.
        if (ec == http::error::header_limit) return respond(too_long());
        if (ec) {
            stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
            return;
        }
        const auto request = parser_->release();
        // Comes before all routing, upgrades included. A request that reaches this port under
        // another name, such as localhost:8123, gets 403.
        if (request[http::field::host] != impl_.host()) return respond(refusal(request, http::status::forbidden));
        if (websocket::is_upgrade(request)) return upgrade(request);
        if (request.method() != http::verb::get && request.method() != http::verb::head)
            return respond(refusal(request, http::status::method_not_allowed));
        const std::string_view target = request.target();
        if (target.starts_with(impl_.asset_prefix))
            return serve_local(request, impl_.asset_prefix, asset_scope::address_prefix, impl_.asset_handler);
        if (target.starts_with(impl_.stream_prefix))
            return serve_local(request, impl_.stream_prefix, "stream://", impl_.stream_handler);
        respond(file_response(request));
    }

    // The page's own origin only, as at /ipc: a browser names another site in
    // Origin or Sec-Fetch-Site, and an address without the prefix never gets here.
    void serve_local(const http::request<http::empty_body>& request, std::string_view prefix,
                     std::string_view scheme_address, const StreamHandler& handler) {
        // A missing header is not held against the request, since browsers leave Origin out of
        // ordinary same-origin GETs. A header that is present must match exactly.
        const auto origin = request.find(http::field::origin);
        const auto site = request.find("Sec-Fetch-Site");
        if ((origin != request.end() && origin->value() != impl_.origin()) ||
            (site != request.end() && site->value() != "same-origin")) {
            base::log::warn(log_target, "refused a local file to another origin");
            return respond(refusal(request, http::status::forbidden));
        }
        if (!handler) return respond(refusal(request, http::status::not_found));
        StreamRequest asked{std::string(scheme_address) + std::string(request.target().substr(prefix.size())),
                            std::string(request.method_string()),
                            {},
                            "main"};
        // Range is the one header passed on; the handler sees no others.
        if (const auto range = request.find(http::field::range); range != request.end())
            asked.headers.emplace_back("Range", std::string(range->value()));
        // Copied out now because the request is a local of on_read() and will be gone if the
        // handler answers later.
        const bool head = request.method() == http::verb::head;
        const unsigned version = request.version();
        const bool keep_alive = request.keep_alive();
        // Ensures one response per request even if the handler answers twice; atomic, because the
        // answers may come from different threads. The first is posted to the io_context, since
        // the stream must not be used from elsewhere.
        auto answered = std::make_shared<std::atomic<bool>>(false);
        handler(std::move(asked), [self = shared_from_this(), answered, head, version,
                                               keep_alive](StreamResponse answer) {
            if (answered->exchange(true)) return;
            asio::post(self->impl_.io, [self, answer = std::move(answer), head, version, keep_alive]() mutable {
                self->respond(asset_response(std::move(answer), head, version, keep_alive));
            });
        });
    }

    // Headers are set by replacement, so a repeated name keeps its last value, and a
    // Referrer-Policy from the handler is overwritten below.
    static http::response<http::string_body> asset_response(StreamResponse answer, bool head, unsigned version,
                                                            bool keep_alive) {
        http::response<http::string_body> response{static_cast<http::status>(answer.status), version};
        std::optional<std::string> length;
        for (auto& [name, value] : answer.headers) {
            // Held back because prepare_payload() computes the length of the body really sent. It
            // is used for HEAD alone: a handler giving "1000" with an empty body is reported as
            // 1000, and without the header the body's size counts.
            if (beast::iequals(name, "Content-Length")) length = value;
            else response.set(name, value);
        }
        response.set("Referrer-Policy", "no-referrer");
        response.keep_alive(keep_alive);
        if (head) {
            response.content_length(length ? std::stoull(*length) : answer.body.size());
        } else {
            response.body() = std::move(answer.body);
            response.prepare_payload();
        }
        return response;
    }

    // Only the page's own origin reaches the call bridge.
    void upgrade(const http::request<http::empty_body>& request) {
        // Stricter than serve_local(): an absent Origin reads as an empty string, which never
        // equals origin(), so it is refused too.
        if (target_path(request.target()) != "/ipc" || request[http::field::origin] != impl_.origin()) {
            base::log::warn(log_target, "refused a page connection from another origin");
            return respond(refusal(request, http::status::forbidden));
        }
        // The socket and the pending slot move together, so the connection goes on counting
        // against the cap until its key is shown. This session starts nothing more and ends with
        // the current callback.
        std::make_shared<SocketSession>(impl_, stream_.release_socket(), std::move(pending_))->accept(request);
    }

    // Turning keep-alive off makes respond() end the connection after the refusal instead of
    // waiting for another request.
    http::response<http::string_body> refusal(const http::request<http::empty_body>& request, http::status status) {
        http::response<http::string_body> response{status, request.version()};
        response.set(http::field::content_type, "text/plain; charset=utf-8");
        response.body() = std::string(http::obsolete_reason(status));
        response.keep_alive(false);
        response.prepare_payload();
        return response;
    }

    // Takes no request because the parser gave up before there was a whole one; the version is
    // therefore fixed at 11, meaning HTTP/1.1.
    static http::response<http::string_body> too_long() {
        http::response<http::string_body> response{http::status::uri_too_long, 11};
        response.keep_alive(false);
        response.prepare_payload();
        return response;
    }

    http::response<http::string_body> file_response(const http::request<http::empty_body>& request) {
        const auto file = impl_.assets->serve(request.target());
        if (!file) return refusal(request, http::status::internal_server_error);
        http::response<http::string_body> response{http::status::ok, request.version()};
        response.set(http::field::content_type, file->content_type);
        response.set(http::field::cache_control, "no-store");
        response.set("X-Content-Type-Options", "nosniff");
        response.set("Referrer-Policy", "no-referrer");
        if (file->is_page) response.set("Content-Security-Policy", impl_.assets->content_security_policy());
        response.keep_alive(request.keep_alive());
        // The platform tag goes in before the size is taken, so HEAD reports the same length that
        // GET would send.
        std::string body = file->is_page ? with_platform(*file->body) : *file->body;
        if (request.method() == http::verb::head) {
            response.content_length(body.size());
        } else {
            response.body() = std::move(body);
            response.prepare_payload();
        }
        return response;
    }

    // async_write only refers to the message, so the callback holds it by shared_ptr until the
    // write is over.
    void respond(http::response<http::string_body> response) {
        auto owned = std::make_shared<http::response<http::string_body>>(std::move(response));
        stream_.expires_after(write_timeout);
        http::async_write(stream_, *owned, [self = shared_from_this(), owned](beast::error_code ec, std::size_t) {
            if (ec || !owned->keep_alive()) {
                // Shuts the sending side alone, which lets the client read the answer to its end.
                self->stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
                return;
            }
            self->read();
        });
    }

    Impl& impl_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::empty_body>> parser_;
    base::PendingConnections::Slot pending_;  // plain HTTP never shows the key
};

}  // namespace

// Keeps one accept outstanding. A success calls accept() again, a failure goes through
// pause_accepting(), and a closed acceptor ends the chain.
void ServedShell::Impl::accept() {
    acceptor.async_accept([weak = weak_from_this()](beast::error_code ec, tcp::socket socket) {
        const auto self = weak.lock();
        if (!self || !self->acceptor.is_open()) return;
        if (ec) return self->pause_accepting(ec);
        self->accept_backoff.reset();
        // Replies and events are small frames written back to back: without
        // this, Nagle's algorithm holds one for the page's delayed ACK (40 ms).
        beast::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        // Past the cap the socket is closed here, unanswered.
        if (auto slot = self->pending.try_take())
            std::make_shared<HttpSession>(*self, std::move(socket), std::move(*slot))->read();
        self->accept();
    });
}

// Retrying at once would spin for as long as the cause lasts, for instance when file descriptors
// run out. The wait comes from accept_backoff, which the next successful accept resets.
void ServedShell::Impl::pause_accepting(const beast::error_code& error) {
    accept_failures.warn(log_target, "accept failed: " + error.message(), base::system_clock().now());
    accept_pause.expires_after(accept_backoff.after_failure());
    accept_pause.async_wait([weak = weak_from_this()](beast::error_code ec) {
        if (const auto self = weak.lock(); self && !ec && self->acceptor.is_open()) self->accept();
    });
}

// A throwing handler is only logged here. If it had not answered, the page still gets an error,
// because the last copy of an unsettled Responder delivers "no answer" when it is destroyed.
void ServedShell::Impl::dispatch(Call call) {
    if (!call_handler) {
        call.respond.reject("no command handler");
        return;
    }
    try {
        call_handler(std::move(call));
    } catch (const std::exception& error) {
        base::log::error(log_target, "a command handler threw: {}", error.what());
    }
}

// Binds and listens but accepts nothing: early connections wait in the system's backlog until
// run(). Each step is skipped once ec is set, so the error reported is that of the first failure.
base::Result<std::unique_ptr<ServedShell>> ServedShell::start(const ServedOptions& options) {
    auto impl = std::make_shared<Impl>();
    beast::error_code ec;
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), options.port);
    impl->acceptor.open(endpoint.protocol(), ec);
    if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) impl->acceptor.bind(endpoint, ec);
    if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return base::fail(base::ErrorKind::network, "cannot listen on 127.0.0.1:" + std::to_string(options.port) + ": " + ec.message(), ec.value());

    // With options.port 0 the system picks the port, so the real one is read back. This must come
    // before host() is used for the assets' policy.
    impl->port = impl->acceptor.local_endpoint(ec).port();
    impl->auth_timeout = options.auth_timeout;
    impl->request_timeout = options.request_timeout;
    impl->assets.emplace(options.assets, "ws://" + impl->host());
    // 32 random bytes give a key of 64 hex digits, and 16 bytes give each prefix 32. The prefix
    // buffer is filled again before its second use, so the two paths differ.
    std::array<std::uint8_t, 32> key{};
    base::random_bytes(key);
    impl->key = base::to_hex(key);
    std::array<std::uint8_t, 16> prefix{};
    base::random_bytes(prefix);
    impl->asset_prefix = "/asset-" + base::to_hex(prefix) + "/";
    base::random_bytes(prefix);
    impl->stream_prefix = "/stream-" + base::to_hex(prefix) + "/";
    return std::unique_ptr<ServedShell>(new ServedShell(std::move(impl)));
}

ServedShell::ServedShell(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

ServedShell::~ServedShell() {
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
}

std::uint16_t ServedShell::port() const { return impl_->port; }
std::string ServedShell::origin() const { return impl_->origin(); }
// The key travels in the fragment, which browsers do not send in HTTP requests; script in the page
// can read it there and show it over /ipc.
std::string ServedShell::address() const { return impl_->origin() + "/#key=" + impl_->key; }
const std::string& ServedShell::key() const { return impl_->key; }

// The handlers are stored without a lock and read on the GUI thread, so set them before run() or
// from that thread.
void ServedShell::set_call_handler(CallHandler handler) { impl_->call_handler = std::move(handler); }
void ServedShell::set_window_event_handler(std::function<void(WindowEvent&)> handler) {
    impl_->window_handler = std::move(handler);
}
void ServedShell::set_menu_handler(std::function<void(const std::string&)> handler) {
    impl_->menu_handler = std::move(handler);
}

void ServedShell::set_stream_handler(StreamHandler handler) { impl_->stream_handler = std::move(handler); }

void ServedShell::set_asset_handler(StreamHandler handler) { impl_->asset_handler = std::move(handler); }

// With no label, or "main", the event goes to every authenticated page; another label, "layer"
// included, is not_found. Success means that the event was queued, not that a page received it.
base::Result<void> ServedShell::emit(std::string_view event, const Json& payload, std::optional<std::string_view> label) {
    if (label && *label != "main")
        return base::fail(base::ErrorKind::not_found, "no application webview " + std::string(*label) + " in served mode");
    // The frame is built before posting, so the caller's payload need not outlive this call.
    asio::post(impl_->io, [weak = impl_->weak_from_this(), frame = event_frame(event, payload)] {
        if (const auto impl = weak.lock()) {
            // Iterates over a copy because send() may find a full queue and close its session,
            // which erases it from the set during the loop.
            for (const auto& session : std::vector(impl->sessions.begin(), impl->sessions.end())) session->send(frame);
        }
    });
    return {};
}

// Never runs the work inside this call; it waits for run() to reach it, also when posted before
// run() has started.
void ServedShell::post(std::function<void()> work) { asio::post(impl_->io, std::move(work)); }

std::vector<Monitor> ServedShell::monitors() { return {}; }

base::Result<std::shared_ptr<Window>> ServedShell::create_window(const WindowOptions& options) {
    return std::make_shared<ServedWindow>(options.label);
}

base::Result<std::shared_ptr<WebTab>> ServedShell::create_web_tab(Window&, const WebTabOptions&) {
    return base::fail(base::ErrorKind::unavailable, "the served page has no web tabs");
}

base::Result<std::shared_ptr<Webview>> ServedShell::create_webview(Window&, const WebviewOptions& options) {
    if (options.label != "main")
        return base::fail(base::ErrorKind::unavailable, "served mode shows only the main page; " + options.label + " needs the desktop shell");
    return std::make_shared<ServedWebview>(options.label, impl_->origin() + "/");
}

base::Result<void> ServedShell::set_menu(const Menu&) { return {}; }

void ServedShell::show_dialog(const DialogOptions&, DialogDone done) {
    base::log::warn(log_target, "file dialogs need the desktop shell; served mode answers none");
    // Posted rather than called, so the empty answer does not arrive while the caller is still
    // inside show_dialog().
    post([done = std::move(done)] { done({}); });
}

// The served page keeps its clipboard in the browser that shows it.
base::Result<void> ServedShell::write_clipboard(std::string_view) {
    return base::fail(base::ErrorKind::unavailable, "served mode has no clipboard of its own; the browser keeps it");
}

void ServedShell::read_clipboard(ClipboardRead done) {
    post([done = std::move(done)] { done(std::nullopt); });
}

// The calling thread becomes the GUI thread and stays here until quit(). Ready is reported from
// inside the loop, exit after it has ended.
int ServedShell::run(std::function<void(RunEvent)> on_run_event) {
    // Keeps io.run() from returning when nothing is left to do; the stop() in quit() is what ends
    // it.
    const auto work = asio::make_work_guard(impl_->io);
    impl_->accept();
    asio::post(impl_->io, [&on_run_event] { on_run_event(RunEvent::ready); });
    // An exception from a handler leaves io.run() without stopping the context, so calling it
    // again goes on with the next handler. One failed handler therefore does not end the
    // application.
    for (;;) {
        try {
            impl_->io.run();
            break;
        } catch (const std::exception& error) {
            base::log::error(log_target, "served mode handler failed: {}", error.what());
        }
    }
    on_run_event(RunEvent::exit);
    return impl_->exit_code;
}

// Posted because exit_code and sessions belong to the GUI thread, so other threads may call this
// too.
void ServedShell::quit(int exit_code) {
    asio::post(impl_->io, [weak = impl_->weak_from_this(), exit_code] {
        const auto impl = weak.lock();
        if (!impl) return;
        impl->exit_code = exit_code;
        beast::error_code ignored;
        impl->acceptor.close(ignored);
        impl->sessions.clear();
        // Makes io.run() return without running what is still queued; replies not yet written are
        // dropped.
        impl->io.stop();
    });
}

}  // namespace platform::shell
