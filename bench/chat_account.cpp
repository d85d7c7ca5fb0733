// The chat account's costs: the live loop's per event (against the client's
// event stream drained directly, so the ratio is the loop's own work), and a
// sign-in by number (code sent, code checked, session kept) against the local
// stand-in service, as p50/p99.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "base/fs.hpp"
#include "morva/client/events.hpp"
#include "morva/standin/server.hpp"
#include "platform/secret_store.hpp"
#include "velk_terminal/commands/velk_chat/settings.hpp"
#include "velk_terminal/velk_chat/account_link/by_number.hpp"
#include "velk_terminal/velk_chat/account_link/live.hpp"

namespace {

namespace v0 = morva::proto::v0;
namespace live = velk_terminal::velk_chat::account_link::live;
namespace by_number = velk_terminal::velk_chat::account_link::by_number;
namespace session = velk_terminal::velk_chat::account_link::session;
using morva::client::Event;
using namespace std::chrono_literals;

// Being [[noreturn]], this lets the callers dereference a result right after their failed-check
// line. The exit status is 1, so a run that could not be set up ends without reporting figures.
[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "bench_chat_account: %s\n", why.c_str());
    std::exit(1);
}

constexpr std::size_t events_per_run = 100'000;
// Does not divide the total evenly: a run is 1,562 full batches and a last one of 32 events.
constexpr std::size_t events_per_batch = 64;

// A message into one of 100 chats: what the loop sees most.
Event message(std::size_t n) {
    Event::Message arrived;
    // Spreads the events round-robin over the chats while seq climbs across all of them: n = 250
    // gives "chat-50" with seq 251, and within one chat seq rises by 100 each time.
    arrived.entry.stream_id = "chat-" + std::to_string(n % 100);
    arrived.entry.seq = n + 1;
    return Event{arrived};
}

// Feeds `events_per_run` events in batches, as the client's session does, from a thread of its own.
std::jthread feed(base::Sender<morva::client::Batch> batches) {
    // The closure owns the sender, so it lives as long as the feeding does and the caller keeps no
    // end of its own.
    return std::jthread([batches = std::move(batches)]() mutable {
        for (std::size_t sent = 0; sent < events_per_run;) {
            morva::client::Batch batch;
            for (std::size_t i = 0; i < events_per_batch && sent < events_per_run; ++i) batch.events.push_back(message(sent++));
            // A refused batch ends the thread early, which lets the jthread's destructor join
            // instead of waiting on a stream nobody reads.
            if (!batches.send(std::move(batch))) return;
        }
    });
}

void events_drained_directly(benchmark::State& state) {
    for (auto _ : state) {
        auto [batches, events] = morva::client::open_events({});
        // Declared after `events`, so it is joined first when the iteration ends and never
        // outlives the receiving side.
        auto feeder = feed(std::move(batches));
        std::size_t taken = 0;
        while (taken < events_per_run && events.next()) ++taken;
        benchmark::DoNotOptimize(taken);
    }
    state.counters["events/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * events_per_run), benchmark::Counter::kIsRate);
}
// Wall time is what counts here, because the events are made on a second thread whose work the CPU
// time of this one would not show.
BENCHMARK(events_drained_directly)->Unit(benchmark::kMillisecond)->UseRealTime();

void live_loop_no_op_emitter(benchmark::State& state) {
    for (auto _ : state) {
        auto [batches, events] = morva::client::open_events({});
        // Declared before the loop and the feeder because the emit callback holds a reference to
        // it; it must outlive both.
        std::atomic<std::size_t> emitted{0};
        // The loop asks the client for its link only when the stream ends, which it does not here.
        auto loop = live::LiveLoop::start({.events = std::move(events),
                                           .client = nullptr,
                                           .own_id = "me",
                                           .emit = [&](std::string_view, const nlohmann::ordered_json&) {
                                               // The release pairs with the acquire in the wait
                                               // below. That wait counts emits, not events, so it
                                               // relies on at least one emit for each event fed;
                                               // with fewer it would spin for ever.
                                               emitted.fetch_add(1, std::memory_order_release);
                                           },
                                           .piece = [](const v0::AnswerPiece&) {},
                                           .on_signed_out = [] {}});
        auto feeder = feed(std::move(batches));
        while (emitted.load(std::memory_order_acquire) < events_per_run) std::this_thread::yield();
        loop = {};  // stopped before the stream ends
    }
    state.counters["events/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * events_per_run), benchmark::Counter::kIsRate);
}
BENCHMARK(live_loop_no_op_emitter)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr const char* test_code = "424242";

void sign_in_round_trip(benchmark::State& state) {
    // Declared first and so removed last, after the server whose database lies in it.
    auto folder = base::PrivateTempDir::create();
    if (!folder) fail("no temp folder");
    auto server = morva::standin::Server::start(
        {.database = folder->path() / "standin.db", .port = 0, .service = {.fixed_code = test_code}});
    if (!server) fail(server.error().message);
    // The server was started on port 0, which lets the system pick a free one, so the real port
    // has to be asked for.
    const std::string url = "ws://127.0.0.1:" + std::to_string((*server)->port()) + "/v0/ws";
    boost::asio::io_context io;
    // Keeps io.run() from returning while nothing is queued; without it the network thread could
    // end before the first sign-in.
    auto work = boost::asio::make_work_guard(io);
    std::jthread network([&] { io.run(); });
    platform::MemorySecretStore secrets;
    session::Keychain keychain(secrets);

    std::vector<double> micros;
    std::size_t next_number = 0;
    for (auto _ : state) {
        const auto began = std::chrono::steady_clock::now();
        auto flow = morva::client::signin::PhoneSignIn::create(
            io.get_executor(), {url}, velk_terminal::commands::velk_chat::settings::client_info(),
            {.handshake_timeout = 10s, .answer_timeout = 15s, .ping_every = 25s});
        if (!flow) fail(flow.error().display());
        // Each pass signs in a number not used before in this run: +447700910000, then
        // +447700910001. Starting the suffix at 10'000 keeps it at five digits. Making the device
        // key falls inside the timed span too.
        by_number::ByNumber sign_in{.flow = std::move(*flow),
                                    .number = "+4477009" + std::to_string(10'000 + next_number++),
                                    .install_id = "bench",
                                    .key = morva::client::device_key::DeviceKey::generate(),
                                    .device_name = "bench"};
        if (auto sent = by_number::request_code(sign_in.flow, sign_in.number, sign_in.install_id); !sent)
            fail(sent.error().display());
        auto verified = by_number::verify(sign_in, keychain, test_code);
        if (!std::holds_alternative<session::Session>(verified)) fail("the code was not taken");
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - began).count());
    }
    std::ranges::sort(micros);
    state.counters["p50_us"] = micros[micros.size() / 2];
    // With the 200 iterations set below, the sorted samples are read at index 100 for p50 and 198
    // for p99, the second slowest.
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
    // The guard is dropped and the context stopped before the scope ends, since the network
    // thread's destructor joins and would otherwise wait on a run() that has no reason to return.
    work.reset();
    io.stop();
}
BENCHMARK(sign_in_round_trip)->Unit(benchmark::kMillisecond)->Iterations(200)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
