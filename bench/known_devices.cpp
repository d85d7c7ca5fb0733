// What a devices-chat command pays to learn the devices chat and this
// computer's device: known_devices answered from its kept slot, beside the
// same call made uncached (OpenDevicesChat and ListDevices on the stand-in
// on 127.0.0.1). The ratio is printed as the uncached call over the kept
// answer: the other way round it rounds to 0.00.

#include <benchmark/benchmark.h>

#include "base/time.hpp"
#include "ratio_reporter.hpp"
#include "standin_accounts.hpp"
#include "velk_terminal/velk_chat/devices_chat/known_devices.hpp"
#include "velk_terminal/velk_chat/account_link/live.hpp"

namespace {

namespace known_devices = velk_terminal::velk_chat::devices_chat::known_devices;
namespace live = velk_terminal::velk_chat::account_link::live;
using bench_support::give_up;

// One account on three computers, this one's link held.
struct Service {
    Service() {
        for (int i = 0; i < 3; ++i) session = accounts.sign_in("+447700900778", "desk " + std::to_string(i));
        started.emplace(accounts.start(session));
        link.principal_id = session.account_id;
        link.session_token = session.token;
        link.client = started->client;
    }
    bench_support::StandinAccounts accounts;
    bench_support::StandinAccounts::Session session;
    std::optional<morva::client::Started> started;
    live::Held link;
};

Service& service() {
    static Service the_service;
    return the_service;
}

const auto now = [] { return base::unix_millis(); };

void KnownDevicesKept(benchmark::State& state) {
    known_devices::forget();
    if (!known_devices::known_devices(service().link, now)) give_up("the devices were not known");
    for (auto _ : state) {
        auto known = known_devices::known_devices(service().link, now);
        if (!known || known->names.size() != 3) give_up("the kept answer was lost");
        benchmark::DoNotOptimize(known);
    }
}

void KnownDevicesAsked(benchmark::State& state) {
    for (auto _ : state) {
        known_devices::forget();
        auto known = known_devices::known_devices(service().link, now);
        if (!known || known->names.size() != 3) give_up("the devices were not known");
        benchmark::DoNotOptimize(known);
    }
}

BENCHMARK(KnownDevicesKept)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(KnownDevicesAsked)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return bench_support::run_with_ratio(argc, argv, "KnownDevicesAsked", "KnownDevicesKept");
}
