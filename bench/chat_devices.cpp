// What loading an account's 50 devices as rows costs through the messaging
// client (one ListDevices round trip to the stand-in on 127.0.0.1, then the
// rows worded), beside a bare Beast WebSocket client sending the same
// request on its own connection and decoding the answer.

#include <benchmark/benchmark.h>

#include "base/time.hpp"
#include "ratio_reporter.hpp"
#include "standin_accounts.hpp"
#include "velk_terminal/velk_chat/devices_chat/devices.hpp"

namespace {

namespace devices = velk_terminal::velk_chat::devices_chat::devices;
using bench_support::give_up;

constexpr int device_count = 50;

// One stand-in and one account signed in on 50 computers.
struct Service {
    Service() {
        for (int i = 0; i < device_count; ++i) session = accounts.sign_in("+447700900777", "desk " + std::to_string(i));
    }
    bench_support::StandinAccounts accounts;
    bench_support::StandinAccounts::Session session;
};

Service& service() {
    static Service the_service;
    return the_service;
}

void DevicesLoad(benchmark::State& state) {
    auto started = service().accounts.start(service().session);
    for (auto _ : state) {
        auto rows = devices::load(*started.client, base::unix_millis());
        if (!rows || rows->size() != device_count) give_up("the rows did not load");
        benchmark::DoNotOptimize(rows);
    }
}

// The peer: Beast's synchronous WebSocket client asking the same.
void BareBeastListDevices(benchmark::State& state) {
    bench_support::BareClient bare(service().accounts.port(), service().session.token);
    for (auto _ : state) {
        morva::proto::v0::Request::Kind ask;
        ask.set_list_devices();
        auto answer = bare.ask(std::move(ask));
        const auto* response = answer.body.response();
        if (!response || !response->kind.devices() || response->kind.devices()->devices.size() != device_count)
            give_up("the bare client got no device list");
        benchmark::DoNotOptimize(answer);
    }
}

BENCHMARK(DevicesLoad)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BareBeastListDevices)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return bench_support::run_with_ratio(argc, argv, "DevicesLoad", "BareBeastListDevices");
}
