// velk_chat_send's latency, p50 and p99, with 1 and 32 senders calling it at
// once through the served application's WebSocket (velk-terminal --serve,
// signed in on the account stand-in), beside a bare Boost.Beast client of the
// stand-in sending the same SendMessage frames over as many connections. The
// ratio is what the application adds to a send. A table, not a test.
//   build/bench/bench_chat_send [sends per sender]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/uuid.hpp"
#include "morva/proto/codec.hpp"
#include "morva/standin/server.hpp"
#include "velk_testing/reporting_child.hpp"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace v0 = morva::proto::v0;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

constexpr const char* code = "424242";

// One WebSocket to 127.0.0.1:port at `target`, with the Origin the served application asks for.
struct Socket {
    net::io_context io;
    // Built on io, so it must stay declared after it: members are destroyed in reverse order, and
    // the stream has to go first.
    websocket::stream<beast::tcp_stream> ws{io};
    Socket(std::uint16_t port, const std::string& target, bool binary) {
        beast::get_lowest_layer(ws).connect({net::ip::address_v4::loopback(), port});
        const std::string host = "127.0.0.1:" + std::to_string(port);
        // The decorator edits the upgrade request, so it has to be set before the handshake sends
        // that request.
        ws.set_option(websocket::stream_base::decorator([origin = "http://" + host](websocket::request_type& request) {
            request.set(beast::http::field::origin, origin);
        }));
        ws.handshake(host, target);
        // Chooses the frame type of later writes: text for the page's JSON, binary for encoded
        // protocol frames.
        ws.binary(binary);
    }
    std::string read() {
        beast::flat_buffer buffer;
        ws.read(buffer);
        return beast::buffers_to_string(buffer.data());
    }
};

// The served application's page, calling commands one at a time.
struct Page {
    Socket socket;
    std::uint64_t id = 0;
    Page(std::uint16_t port, const std::string& key) : socket(port, "/ipc", false) {
        // The key goes first, and the one answer to it is consumed here, so that call() starts
        // with a clean sequence of frames.
        socket.ws.write(net::buffer(json{{"type", "auth"}, {"key", key}}.dump()));
        (void)socket.read();
    }
    // Returns the whole reply frame, so callers look at "ok" and "value" themselves. Frames that
    // are not the reply to this id are dropped, which is why a page can have only one call
    // outstanding: a second caller's reply would be lost.
    json call(const std::string& cmd, json args) {
        const auto mine = ++id;
        socket.ws.write(
            net::buffer(json{{"type", "call"}, {"id", mine}, {"cmd", cmd}, {"args", std::move(args)}}.dump()));
        for (;;) {
            auto frame = json::parse(socket.read());
            if (frame["type"] == "reply" && frame["id"] == mine) return frame;
        }
    }
};

// A bare client of the stand-in speaking the protocol's frames.
struct Wire {
    Socket socket;
    std::uint64_t id = 0;
    explicit Wire(std::uint16_t port) : socket(port, "/v0/ws", true) {}
    // Overwrites req_id with the next number of this connection, then reads until a frame carries
    // that number. A welcome is accepted whatever its number, as the answer to hello. Frames that
    // match neither, or do not decode, are skipped.
    v0::Frame exchange(v0::Frame frame) {
        frame.req_id = ++id;
        const auto bytes = morva::proto::codec::encode_frame(frame);
        socket.ws.write(net::buffer(bytes));
        for (;;) {
            const auto got = socket.read();
            auto decoded =
                morva::proto::codec::decode_frame({reinterpret_cast<const std::uint8_t*>(got.data()), got.size()});
            if (decoded && (decoded.value().req_id == frame.req_id || decoded.value().body.welcome()))
                return decoded.value();
        }
    }
    v0::Response ask(v0::Request::Kind kind) {
        v0::Frame frame;
        frame.body.set_request().kind = std::move(kind);
        auto answer = exchange(std::move(frame));
        // Any other kind of body becomes an empty Response, so callers test the kind they expect.
        return answer.body.response() ? *answer.body.response() : v0::Response{};
    }
};

v0::Frame hello(bool session, const std::string& token = {}) {
    v0::Frame frame;
    auto& auth = frame.body.set_hello().auth;
    if (session)
        auth.set_session().token = token;
    else
        auth.set_anonymous();
    return frame;
}

struct Stats {
    double p50_ms = 0, p99_ms = 0;
};
Stats stats(std::vector<double> ms) {
    std::ranges::sort(ms);
    // Takes the element at q times the count, rounded down. With 200 times p50 is index 100 and
    // p99 index 198 of the sorted list; the min keeps a q of 1 on the last element.
    const auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
    return {at(0.50), at(0.99)};
}

// Each of `senders` threads makes its own connection with `connect` and times `sends` calls of `send`.
template <class Connect, class Send>
Stats timed(int senders, int sends, Connect connect, Send send) {
    // Sized before the threads start and never resized while they run, so each thread can append
    // to its own list without a lock.
    std::vector<std::vector<double>> each(senders);
    {
        // The jthreads join when this block ends, so the lists are complete before they are merged
        // below.
        std::vector<std::jthread> threads;
        for (int s = 0; s < senders; ++s)
            threads.emplace_back([&, s] {
                // Connecting and signing on stay outside the timed part. Threads do not wait for
                // one another, so some may be sending while others still connect.
                auto connection = connect();
                for (int i = 0; i < sends; ++i) {
                    const auto started = Clock::now();
                    // Returns once the answer has been read, so the time covers the full round
                    // trip.
                    send(*connection, s, i);
                    each[s].push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
                }
            });
    }
    std::vector<double> all;
    for (auto& list : each) all.insert(all.end(), list.begin(), list.end());
    return stats(std::move(all));
}

}  // namespace

int main(int argc, char** argv) {
    const int sends = argc > 1 ? std::atoi(argv[1]) : 200;
    auto home = base::PrivateTempDir::create();
    if (!home) return 1;
    auto server = morva::standin::Server::start(
        {.database = home->path() / "standin.db", .port = 0, .service = {.fixed_code = code}});
    if (!server) return 1;
    const auto port = (*server)->port();
    const std::string hosts = "ws://127.0.0.1:" + std::to_string(port) + "/v0/ws";
    // The served application on a home of its own, signed in through its commands.
    auto child = base::process::Child::spawn(
        {.program = VELK_TERMINAL,
         .args = {"--serve"},
         .env = std::vector<std::string>{"HOME=" + home->path().string(),
                                         "XDG_DATA_HOME=" + (home->path() / "share").string(),
                                         "XDG_CONFIG_HOME=" + (home->path() / "config").string(), "PATH=/usr/bin:/bin",
                                         "VELK_LOG=warn", "VELK_P2P=off", "VELK_MORVA_HOSTS=" + hosts},
         .discard_stderr = true});
    if (!child) return 1;
    const auto address = velk_testing::first_line(*child, std::chrono::seconds(30));
    if (!address) return 1;
    // http://127.0.0.1:<port>/#key=<key>
    const auto colon = address->rfind(':');
    const auto served_port = static_cast<std::uint16_t>(std::stoi(address->substr(colon + 1)));
    const std::string key = address->substr(address->find("#key=") + 5);

    Page page(served_port, key);
    page.call("velk_signin_send", {{"phone", "+447700900901"}});
    if (const auto in = page.call("velk_signin_code", {{"code", code}}); in["ok"] != true) {
        std::fprintf(stderr, "bench_chat_send: not signed in: %s\n", in.dump().c_str());
        return 1;
    }
    std::string own_chat;
    // The account's own chat appears once the service has made it.
    for (int look = 0; look < 50 && own_chat.empty(); ++look) {
        // A reply without a value counts as an empty list, so that look simply finds nothing.
        for (const auto& row : page.call("velk_chat_list", json::object()).value("value", json::array()))
            if (row["kind"] == "self") own_chat = row["chat_id"];
        // With at most 50 looks, the pauses add up to five seconds before the check further down
        // gives up.
        if (own_chat.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    // The peer's own account and its own chat.
    Wire signing(port);
    (void)signing.exchange(hello(false));
    v0::Request::Kind ask_code;
    ask_code.set_request_code().phone = "+447700900902";
    (void)signing.ask(std::move(ask_code));
    v0::Request::Kind verify;
    auto& checked = verify.set_verify_code();
    checked.phone = "+447700900902";
    checked.code = code;
    checked.device = v0::DeviceInfo{.kind = v0::DeviceKind::DEVICE_KIND_DESKTOP, .name = "peer", .platform = "linux"};
    const auto signed_in = signing.ask(std::move(verify));
    // Without a signed_in answer the token and id stay empty instead of reading through a null
    // pointer.
    const auto token = signed_in.kind.signed_in() ? signed_in.kind.signed_in()->session_token : std::string();
    const auto peer_id = signed_in.kind.signed_in() ? signed_in.kind.signed_in()->account->account_id : std::string();
    Wire lister(port);
    (void)lister.exchange(hello(true, token));
    v0::Request::Kind open;
    // Naming the account itself as the peer opens its own chat, the counterpart of the "self" chat
    // used on the application's side.
    open.set_open_direct_chat(v0::OpenDirectChat{.peer_account_id = peer_id, .client_msg_id = base::uuid_v4_simple()});
    const auto opened = lister.ask(std::move(open));
    const auto peer_chat = opened.kind.chat_opened() ? opened.kind.chat_opened()->chat_id : std::string();
    if (own_chat.empty() || peer_chat.empty()) {
        std::fprintf(stderr, "bench_chat_send: the chats could not be set up (own chat \"%s\", peer chat \"%s\")\n",
                     own_chat.c_str(), peer_chat.c_str());
        return 1;
    }

    std::printf("%-8s %-24s %10s %10s\n", "senders", "side", "p50 ms", "p99 ms");
    for (const int senders : {1, 32}) {
        // The two sides run one after the other, so neither is timed while the other is sending.
        const auto ours = timed(
            senders, sends, [&] { return std::make_unique<Page>(served_port, key); },
            [&](Page& on, int s, int i) {
                on.call("velk_chat_send",
                        {{"chatId", own_chat}, {"text", "send " + std::to_string(s) + "." + std::to_string(i)}});
            });
        const auto peer = timed(
            senders, sends,
            [&] {
                auto wire = std::make_unique<Wire>(port);
                (void)wire->exchange(hello(true, token));
                return wire;
            },
            [&](Wire& on, int s, int i) {
                v0::Request::Kind send;
                auto& message = send.set_send_message();
                message.chat_id = peer_chat;
                // A new id for each send makes it a message of its own and not a repeat of an
                // earlier one.
                message.client_msg_id = base::uuid_v4_simple();
                message.body.emplace().kind.set_text().text = "send " + std::to_string(s) + "." + std::to_string(i);
                (void)on.ask(std::move(send));
            });
        std::printf("%-8d %-24s %10.2f %10.2f\n", senders, "velk_chat_send (served)", ours.p50_ms, ours.p99_ms);
        std::printf("%-8d %-24s %10.2f %10.2f\n", senders, "bare Beast SendMessage", peer.p50_ms, peer.p99_ms);
        // Divides percentile by percentile: 3 ms against 2 ms prints 1.50, and above 1 the
        // application is the slower side.
        std::printf("%-8d %-24s %10.2f %10.2f\n", senders, "ratio", ours.p50_ms / peer.p50_ms,
                    ours.p99_ms / peer.p99_ms);
    }
    child->kill_group(SIGTERM);
    (void)child->wait();
    return 0;
}
