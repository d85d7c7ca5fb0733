// The messaging client against the stand-in service on 127.0.0.1:
// - a request's round trip through Client::request, at 1 and 32 callers, beside
//   a bare Beast WebSocket client asking the same on its own connection
//   (counters: p50 and p99 in microseconds; compare the two rows);
// - the catch-up of 100,000 updates over 1,000 chats, served from memory so
//   that only the client's work is timed (counter: peak RSS in MiB);
// - 10,000 sends through the outbox at width 32 beside 10,000 sends asked one
//   after another through Client::request.

#include <benchmark/benchmark.h>

#include "morva/client/blocking.hpp"
#include "morva/client/catch_up.hpp"
#include "morva/client/client.hpp"
#include "morva/client/signin.hpp"
#include "morva/proto/codec.hpp"
#include "morva/standin/server.hpp"

#include "base/fs.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace morva::client;
using namespace std::chrono_literals;
namespace net = boost::asio;
namespace beast = boost::beast;

constexpr const char* fixed_code = "424242";

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "bench_morva_client: %s\n", what.c_str());
    std::exit(1);
}

// One stand-in and one signed-in account for the whole program.
struct Service {
    Service() {
        auto made = base::PrivateTempDir::create();
        if (!made) fail("no temporary folder");
        folder.emplace(std::move(*made));
        auto started = morva::standin::Server::start(
            {.database = folder->path() / "standin.db", .port = 0, .service = {.fixed_code = fixed_code}});
        if (!started) fail(started.error().message);
        server = std::move(*started);
        url = "ws://127.0.0.1:" + std::to_string(server->port()) + "/v0/ws";
        sign_in();
    }

    void sign_in() {
        net::io_context io;
        auto work = net::make_work_guard(io);
        std::jthread network([&] { io.run(); });
        auto signin = signin::PhoneSignIn::create(io.get_executor(), {url}, std::nullopt, Timings{});
        if (!signin) fail(signin.error().display());
        v0::Request::Kind code;
        code.set_request_code().phone = "+447700900555";
        if (!signin->call(code, 1)) fail("no code");
        v0::Request::Kind verify;
        auto& ask = verify.set_verify_code();
        ask.phone = "+447700900555";
        ask.code = fixed_code;
        ask.device = v0::DeviceInfo{.kind = v0::DeviceKind::DEVICE_KIND_DESKTOP, .name = "bench", .platform = "linux"};
        auto answer = signin->call(verify, 1);
        if (!answer || !answer->signed_in()) fail("no sign-in");
        token = answer->signed_in()->session_token;
        account_id = answer->signed_in()->account->account_id;
        signin = std::unexpected(Error::closed());  // its connection goes before the network thread
        work.reset();
    }

    Config config() const {
        Config config;
        config.hosts = {url};
        config.auth.set_session().token = token;
        return config;
    }

    // A chat with the account's own devices to send into.
    std::string chat(const Client& client) const {
        auto chat_id = client.open_devices_chat();
        if (!chat_id) fail(chat_id.error().display());
        return *chat_id;
    }

    std::optional<base::PrivateTempDir> folder;
    std::unique_ptr<morva::standin::Server> server;
    std::string url, token, account_id;
};

Service& service() {
    static Service the_service;
    return the_service;
}

v0::Request::Kind own_profile() {
    v0::Request::Kind kind;
    kind.set_get_profiles().account_ids = {service().account_id};
    return kind;
}

// Round trips measured per call, reported as percentiles over every thread.
class Latencies {
public:
    void add(std::vector<double> micros) {
        const std::lock_guard lock(mutex_);
        all_.insert(all_.end(), micros.begin(), micros.end());
    }
    void report(benchmark::State& state) {
        const std::lock_guard lock(mutex_);
        if (all_.empty()) return;
        std::ranges::sort(all_);
        state.counters["p50_us"] = all_[all_.size() / 2];
        state.counters["p99_us"] = all_[all_.size() * 99 / 100];
        all_.clear();
    }

private:
    std::mutex mutex_;
    std::vector<double> all_;
};

template <class Call>
void time_calls(benchmark::State& state, Latencies& latencies, Call&& call) {
    std::vector<double> micros;
    for (auto _ : state) {
        const auto began = std::chrono::steady_clock::now();
        call();
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - began).count());
    }
    latencies.add(std::move(micros));
}

void round_trip_client(benchmark::State& state) {
    // Events are held too: a session whose application stops listening ends.
    static std::optional<Started> running;
    static std::shared_ptr<Client> client;
    static Latencies latencies;
    if (state.thread_index() == 0) {
        auto started = Client::start(service().config(), {});
        if (!started || !started->client->welcome()) fail("the client did not connect");
        client = started->client;
        running.emplace(std::move(*started));
    }
    time_calls(state, latencies, [&] {
        if (auto answer = client->request(own_profile()); !answer) fail(answer.error().display());
    });
    if (state.thread_index() == 0) {
        latencies.report(state);
        client.reset();
        running.reset();
    }
}
BENCHMARK(round_trip_client)->Threads(1)->Threads(32)->UseRealTime();

// The peer: Beast's synchronous WebSocket client, one connection per caller.
class BareClient {
public:
    BareClient() : socket_(io_) {
        const auto port = service().server->port();
        beast::get_lowest_layer(socket_).connect(net::ip::tcp::endpoint(net::ip::address_v4::loopback(), port));
        beast::get_lowest_layer(socket_).socket().set_option(net::ip::tcp::no_delay(true));  // as the client does
        socket_.handshake("127.0.0.1", "/v0/ws");
        socket_.binary(true);
        v0::Frame hello;
        hello.body.set_hello().auth.set_session().token = service().token;
        if (!read_after(hello).body.welcome()) fail("the bare client was not welcomed");
    }

    v0::Frame ask(v0::Request::Kind kind) {
        v0::Frame frame;
        frame.req_id = ++last_id_;
        frame.body.set_request().kind = std::move(kind);
        while (true) {
            v0::Frame got = read_after(frame);
            if (got.req_id == frame.req_id && got.body.response()) return got;
        }
    }

private:
    v0::Frame read_after(const v0::Frame& frame) {
        socket_.write(net::buffer(morva::proto::codec::encode_frame(frame)));
        buffer_.clear();
        socket_.read(buffer_);
        const auto data = buffer_.cdata();
        auto decoded = morva::proto::codec::decode_frame({static_cast<const std::uint8_t*>(data.data()), data.size()});
        if (!decoded) fail("the bare client read garbage");
        return std::move(decoded.value());
    }

    net::io_context io_;
    beast::websocket::stream<beast::tcp_stream> socket_;
    beast::flat_buffer buffer_;
    std::uint64_t last_id_ = 0;
};

void round_trip_bare_beast(benchmark::State& state) {
    static Latencies latencies;
    (void)service();
    BareClient bare;
    time_calls(state, latencies, [&] { benchmark::DoNotOptimize(bare.ask(own_profile())); });
    if (state.thread_index() == 0) latencies.report(state);
}
BENCHMARK(round_trip_bare_beast)->Threads(1)->Threads(32)->UseRealTime();

// Pages of 1,000 updates, a new message each, spread over 1,000 chats.
Ask paged_updates(std::uint64_t total) {
    return [total](v0::Request::Kind request) -> Result<v0::Response::Kind> {
        const std::uint64_t since = request.get_updates()->since_pts;
        v0::Response::Kind answer;
        auto& page = answer.set_updates();
        for (std::uint64_t pts = since + 1; pts <= std::min(since + 1000, total); ++pts) {
            v0::Update update;
            update.pts = pts;
            v0::Entry entry;
            entry.stream_id = "chat-" + std::to_string(pts % 1000);
            entry.seq = (pts - 1) / 1000 + 1;
            entry.body.emplace().kind.set_text().text = "message " + std::to_string(pts);
            update.kind.set_new_message(v0::NewMessage{.entry = std::move(entry)});
            page.updates.push_back(std::move(update));
        }
        page.pts = total;
        page.more = since + 1000 < total;
        return answer;
    };
}

void catch_up_100k(benchmark::State& state) {
    constexpr std::uint64_t total = 100'000;
    for (auto _ : state) {
        Ordering ordering{Resume{}};
        auto [batches, events] = open_events(Resume{});
        std::jthread reader([&events] {
            while (events.next()) {
            }
        });
        Context context{paged_updates(total), ordering, batches, base::system_clock()};
        if (!catch_up(0, context)) fail("the catch-up failed");
        { auto done = std::move(batches); }
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
    state.counters["updates/s"] = benchmark::Counter(static_cast<double>(state.iterations() * total),
                                                     benchmark::Counter::kIsRate);
}
BENCHMARK(catch_up_100k)->Unit(benchmark::kMillisecond)->UseRealTime();

v0::Body text(std::string words) {
    v0::Body body;
    body.kind.set_text().text = std::move(words);
    return body;
}

constexpr int sends = 10'000;

// A client that sends into its own devices chat, with its events read as an
// application would: a session whose events pile up stops taking pushes.
struct Sender {
    explicit Sender(std::uint64_t width) {
        auto config = service().config();
        config.outbox_width = width;
        config.deadline = 120s;
        auto started = Client::start(config, {});
        if (!started) fail("no client");
        client = std::move(started->client);
        reader = std::jthread([events = std::move(started->events)]() mutable {
            while (events.next()) {
            }
        });
        chat_id = service().chat(*client);
    }
    ~Sender() {
        client.reset();  // the session ends, and with it the events
    }

    std::shared_ptr<Client> client;
    std::jthread reader;
    std::string chat_id;
};

void outbox_drain(benchmark::State& state) {
    Sender sender(32);
    const auto& client = sender.client;
    const auto& chat_id = sender.chat_id;
    for (auto _ : state) {
        std::vector<outbox::Sending> sendings;
        sendings.reserve(sends);
        for (int n = 0; n < sends; ++n) sendings.push_back(client->send(chat_id, text("drain")));
        for (auto& sending : sendings) {
            if (auto sent = sending.wait(); !sent) fail(sent.error().display());
        }
    }
    state.counters["sends/s"] = benchmark::Counter(static_cast<double>(state.iterations() * sends),
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(outbox_drain)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void sequential_sends(benchmark::State& state) {
    Sender sender(32);
    const auto& client = sender.client;
    const auto& chat_id = sender.chat_id;
    for (auto _ : state) {
        for (int n = 0; n < sends; ++n) {
            v0::Request::Kind kind;
            auto& message = kind.set_send_message();
            message.chat_id = chat_id;
            message.body = text("one by one");
            message.client_msg_id = "one-" + std::to_string(n);
            if (auto sent = client->request(kind); !sent) fail(sent.error().display());
        }
    }
    state.counters["sends/s"] = benchmark::Counter(static_cast<double>(state.iterations() * sends),
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(sequential_sends)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
