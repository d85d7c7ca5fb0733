// The vault's two costs a person feels: deriving the key from the master
// password at the default cost (against the reference argon2 program with the
// same parameters), and matching a page to saved logins in a vault of 5,000.

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "base/encoding.hpp"
#include "base/process.hpp"
#include "drusk/crypto.hpp"
#include "drusk/entries.hpp"
#include "drusk/vault.hpp"

namespace {

using namespace drusk;

constexpr std::string_view password = "correct horse battery staple";
// Copied into a fixed array of crypto::salt_len bytes with no bounds check, so it must not grow
// longer than that. The argon2 program gets the same text as its salt.
constexpr std::string_view salt_text = "0123456789abcdef";  // 16 bytes
constexpr int logins = 5000;

// Unwraps a result during set-up and throws on an error. The if constexpr lets it take
// expected<void, E>, which has no value to return, and the move lets it hand out move-only types
// such as an open vault.
template <class T, class E>
T ok(std::expected<T, E> result) {
    if (!result) throw std::runtime_error("vault bench set-up failed");
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// Linux gives ru_maxrss in KiB, so dividing by 1024 yields MiB. It is a high-water mark that never
// falls, so whatever ran earlier in the program counts towards it.
double peak_rss_mib(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void DeriveKekAtDefaults(benchmark::State& state) {
    std::array<std::uint8_t, crypto::salt_len> salt{};
    std::copy(salt_text.begin(), salt_text.end(), salt.begin());
    for (auto _ : state) {
        auto kek = crypto::kdf::derive_kek(base::byte_span(password), salt, crypto::kdf::new_vault_params);
        if (!kek) state.SkipWithError("derive_kek failed");
        benchmark::DoNotOptimize(kek);
    }
    state.counters["peak_rss_MiB"] = peak_rss_mib(RUSAGE_SELF);
}
BENCHMARK(DeriveKekAtDefaults)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference program: memory 2^16 KiB = 64 MiB, 3 passes, 4 lanes, 32 bytes.
void ArgonCliAtDefaults(benchmark::State& state) {
    // The salt is the first argument and the password arrives on standard input. Built once, so
    // the loop times only the process and its hashing.
    const base::process::Command command{
        .program = "/usr/bin/argon2",
        .args = {std::string(salt_text), "-id", "-m", "16", "-t", "3", "-p", "4", "-l", "32", "-r"},
        .stdin_data = std::string(password),
    };
    for (auto _ : state) {
        auto output = base::process::run(command);
        if (!output || !output->success()) state.SkipWithError("argon2 did not run");
    }
    // For RUSAGE_CHILDREN the figure is the largest single child that has been waited for, not a
    // sum over the iterations.
    state.counters["peak_rss_MiB"] = peak_rss_mib(RUSAGE_CHILDREN);
}
BENCHMARK(ArgonCliAtDefaults)->Unit(benchmark::kMillisecond)->UseRealTime();

void MatchOriginAmong5000(benchmark::State& state) {
    // The strength callback is a constant, so adding 5,000 logins doesn't pay for 5,000 estimates.
    vault::Vault store = ok(vault::Vault::open_in_memory_as(
        "bench", vault::Collaborators{.strength = [](std::string_view) { return 4; }, .recovery = {}}));
    // Very low derivation costs, since this benchmark times matching and not the key derivation.
    vault::Session session = ok(store.init_with_kdf(base::byte_span("long enough"), {8, 1, 1}));
    entries::OpenVault open = ok(store.open_default_vault(session));
    for (int i = 0; i < logins; ++i) {
        login::Login entry;
        entry.name = fmt::format("site {}", i);
        entry.username = "person";
        entry.password = fmt::format("password {}", i);
        // The modulus puts two logins on each site: numbers 7 and 2507 both get
        // login.site7.example. The loop below expects exactly these two, so changing logins or
        // 2500 means changing that check as well.
        entry.urls = {fmt::format("https://login.site{}.example/", i % 2500)};
        ok(entries::add_entry(store, open, entry));
    }

    std::vector<double> micros;
    int page = 0;
    for (auto _ : state) {
        // Walks through the 2,500 sites in turn. The path differs from the saved one, so a match
        // must come from the origin and not from the whole URL.
        const auto url = fmt::format("https://login.site{}.example/account", page++ % 2500);
        // Each lookup is also timed by hand, because the library reports a mean and the
        // percentiles need single samples. Formatting the URL falls outside this span.
        const auto started = std::chrono::steady_clock::now();
        auto found = entries::match_origin(store, open, url);
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count());
        if (!found || found->size() != 2) state.SkipWithError("unexpected matches");
    }
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
    // Multiplying before dividing keeps the integer index in range: 1,000 samples give index 990,
    // and a single sample gives 0.
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}
BENCHMARK(MatchOriginAmong5000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
