// The messaging client against the stand-in service on 127.0.0.1:
// - a request's round trip through Client::request, at 1 and 32 callers, beside
//   a bare Beast WebSocket client asking the same on its own connection
//   (counters: p50 and p99 in microseconds; compare the two rows);
// - the same at one caller with both asking in turns of 256, so that a loaded
//   machine slows both alike (counters: both sides' p50 and p99, their CPU
//   per call, and the ratios); our CPU is the caller's and that of the
//   client's own threads, the bare client's is its caller's alone;
// - each of those over plain ws:// (tls:0) and over wss:// (tls:1), through a
//   TLS front on 127.0.0.1 with a certificate made for the run, which both
//   clients trust and pass through alike;
// - the catch-up of 100,000 updates over 1,000 chats, served from memory so
//   that only the client's work is timed (counter: peak RSS in MiB);
// - 10,000 sends through the outbox at width 32 beside 10,000 sends asked one
//   after another through Client::request.

#include <benchmark/benchmark.h>

#include "client/loopback_tls.hpp"
#include "latency_counters.hpp"
#include "morva/client/blocking.hpp"
#include "morva/client/catch_up.hpp"
#include "morva/client/client.hpp"
#include "standin_accounts.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace morva::client;
using namespace std::chrono_literals;
using bench_support::give_up;

// One stand-in, its TLS front and one signed-in account for the whole program.
struct Service {
    bench_support::StandinAccounts accounts;
    bench_support::StandinAccounts::Session session = accounts.sign_in("+447700900555");
    morva::client::testing::LoopbackCertificate certificate = morva::client::testing::make_loopback_certificate();
    morva::client::testing::TlsFront front{certificate, accounts.port()};

    Config config() const { return accounts.config(session); }

    // Reached over plain ws:// or through the TLS front.
    Config config(bool secure) const {
        Config config = accounts.config(session);
        if (!secure) return config;
        config.hosts = {front.url()};
        config.trust = bench_support::needed(tls::Trust::only(certificate.certificate));
        return config;
    }
    bench_support::BareClient bare(bool secure) const {
        if (!secure) return {accounts.port(), session.token};
        return {front.port(), session.token, certificate.certificate};
    }

    // A chat with the account's own devices to send into.
    std::string chat(const Client& client) const { return bench_support::needed(client.open_devices_chat()); }
};

Service& service() {
    static Service the_service;
    return the_service;
}

v0::Request::Kind own_profile() {
    v0::Request::Kind kind;
    kind.set_get_profiles().account_ids = {service().session.account_id};
    return kind;
}

using bench_support::Latencies;

// Nanoseconds a thread has run, from the scheduler's own count.
double cpu_ns(const std::filesystem::path& task) {
    std::ifstream schedstat(task / "schedstat");
    double ran = 0;
    schedstat >> ran;
    return ran;
}

// The calling thread's CPU time in nanoseconds, and with `client_threads`
// also that of the client's own threads (they name themselves "morva-...").
double cpu_ns_of_caller(bool client_threads) {
    double ran = cpu_ns("/proc/thread-self");
    if (!client_threads) return ran;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        if (name.starts_with("morva-")) ran += cpu_ns(task.path());
    }
    return ran;
}

void round_trip_client(benchmark::State& state) {
    // Events are held too: a session whose application stops listening ends.
    static std::optional<Started> running;
    static std::shared_ptr<Client> client;
    static Latencies latencies;
    if (state.thread_index() == 0) {
        auto started = Client::start(service().config(state.range(0) != 0), {});
        if (!started || !started->client->welcome()) give_up("the client did not connect");
        client = started->client;
        running.emplace(std::move(*started));
    }
    latencies.add(bench_support::time_each(state, [&] {
        if (auto answer = client->request(own_profile()); !answer) give_up(answer.error().display());
    }));
    if (state.thread_index() == 0) {
        latencies.report(state);
        client.reset();
        running.reset();
    }
}
BENCHMARK(round_trip_client)->ArgName("tls")->Arg(0)->Arg(1)->Threads(1)->Threads(32)->UseRealTime();

void round_trip_bare_beast(benchmark::State& state) {
    static Latencies latencies;
    (void)service();
    auto bare = service().bare(state.range(0) != 0);
    latencies.add(bench_support::time_each(state, [&] { benchmark::DoNotOptimize(bare.ask(own_profile())); }));
    if (state.thread_index() == 0) latencies.report(state);
}
BENCHMARK(round_trip_bare_beast)->ArgName("tls")->Arg(0)->Arg(1)->Threads(1)->Threads(32)->UseRealTime();

void round_trip_side_by_side(benchmark::State& state) {
    // Long enough that the first call of a turn, which finds the client's
    // network thread asleep, stays out of the p99.
    constexpr int turn = 256;
    const bool secure = state.range(0) != 0;
    auto started = Client::start(service().config(secure), {});
    if (!started || !started->client->welcome()) give_up("the client did not connect");
    auto bare = service().bare(secure);
    std::vector<double> ours;
    std::vector<double> theirs;
    double our_cpu_ns = 0;
    double their_cpu_ns = 0;
    const auto timed = [](auto&& call) {
        const auto began = std::chrono::steady_clock::now();
        call();
        return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - began).count();
    };
    for (auto _ : state) {
        const double our_start = cpu_ns_of_caller(true);
        for (int n = 0; n < turn; ++n) {
            ours.push_back(timed([&] {
                if (auto answer = started->client->request(own_profile()); !answer) give_up(answer.error().display());
            }));
        }
        our_cpu_ns += cpu_ns_of_caller(true) - our_start;
        const double their_start = cpu_ns_of_caller(false);
        for (int n = 0; n < turn; ++n) {
            theirs.push_back(timed([&] { benchmark::DoNotOptimize(bare.ask(own_profile())); }));
        }
        their_cpu_ns += cpu_ns_of_caller(false) - their_start;
    }
    const auto at = [](std::vector<double>& micros, std::size_t percent) {
        std::ranges::sort(micros);
        return micros[micros.size() * percent / 100];
    };
    state.counters["p50_us"] = at(ours, 50);
    state.counters["p99_us"] = at(ours, 99);
    state.counters["bare_p50_us"] = at(theirs, 50);
    state.counters["bare_p99_us"] = at(theirs, 99);
    state.counters["p50_ratio"] = state.counters["p50_us"] / state.counters["bare_p50_us"];
    state.counters["p99_ratio"] = state.counters["p99_us"] / state.counters["bare_p99_us"];
    state.counters["cpu_us"] = our_cpu_ns / 1000.0 / static_cast<double>(ours.size());
    state.counters["bare_cpu_us"] = their_cpu_ns / 1000.0 / static_cast<double>(theirs.size());
    state.counters["cpu_ratio"] = our_cpu_ns / their_cpu_ns;
}
BENCHMARK(round_trip_side_by_side)->ArgName("tls")->Arg(0)->Arg(1)->Iterations(16)->UseRealTime();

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
        if (!catch_up(0, context)) give_up("the catch-up failed");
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
        if (!started) give_up("no client");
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
            if (auto sent = sending.wait(); !sent) give_up(sent.error().display());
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
            if (auto sent = client->request(kind); !sent) give_up(sent.error().display());
        }
    }
    state.counters["sends/s"] = benchmark::Counter(static_cast<double>(state.iterations() * sends),
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(sequential_sends)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
