// What a full sync round costs with a vault of 10,000 logins, each with two
// prior versions: building the batch from the change log, encoding and
// decoding its bytes, and applying it on a second device set up from the
// same Recovery Key (first time, and again when nothing has changed).

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <memory>
#include <stdexcept>
#include <string>

#include <fmt/core.h>

#include "base/encoding.hpp"
#include "base/fs.hpp"
#include "drusk/batch.hpp"
#include "drusk/manager.hpp"

namespace {

using namespace drusk;

constexpr std::string_view master_password = "correct horse battery staple";
constexpr int logins = 10'000;
// Cheap key derivation for both the source and the targets, so enrolling devices doesn't dominate
// the set-up.
const crypto::KdfParams small{.m_kib = 8, .t_cost = 1, .p_lanes = 1};

// Unwraps a set-up result or throws. Expected values of void return nothing, and others are moved
// out, so move-only types work.
template <class T, class E>
T ok(std::expected<T, E> result) {
    if (!result) throw std::runtime_error("vault batch bench set-up failed");
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// The peak of the whole process so far, in MiB (ru_maxrss is in KiB on Linux). It includes the
// shared source and anything earlier benchmarks used, not just the caller's loop.
double peak_rss_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Only the password depends on the version: (7, 2) gives "password 7 version 2" under the same
// name, user and URL as (7, 0). Updates therefore change one field of the same login.
login::Login login_number(int i, int version) {
    login::Login login;
    login.name = fmt::format("site {}", i);
    login.username = "person@example.com";
    login.password = fmt::format("password {} version {}", i, version);
    login.urls = {fmt::format("https://site{}.example/login", i)};
    return login;
}

// One source vault file, built once for every benchmark of this program.
struct Source {
    // Declared before the device because the vault file lives in it. Reverse destruction then
    // closes the device before the folder goes.
    base::PrivateTempDir dir = ok(base::PrivateTempDir::create());
    manager::VaultManager device =
        ok(manager::VaultManager::open_as(dir.path() / "source.db", "source", manager::Options{.kdf = small}));
    std::string recovery_key;
    batch::ChangeBatch batch;
    crypto::Bytes bytes;
    // Gives each target its own file name, so a new device never opens a database left by an
    // earlier one.
    int target_count = 0;

    // The vault must be initialised before its recovery key is exported or logins are added. Each
    // login is written three times, once added and twice updated under the returned id, so set-up
    // makes 30,000 writes before the batch is taken.
    Source() {
        ok(device.init(base::byte_span(master_password)));
        recovery_key = ok(device.export_recovery_key());
        for (int i = 0; i < logins; ++i) {
            const std::string id = ok(device.add_login(login_number(i, 0)));
            ok(device.update_login(id, login_number(i, 1)));
            ok(device.update_login(id, login_number(i, 2)));
        }
        // Starting from 0 takes the whole change log, not just a recent part. The batch and its
        // encoded bytes are kept so that the later benchmarks can encode, decode and apply without
        // building them again.
        batch = ok(device.changes_since(0));
        bytes = batch.encode();
    }

    manager::VaultManager new_target() {
        // Opens an empty vault file and enrolls it with the source's password and recovery key.
        // The source constructor must have finished, since the key is filled in there.
        auto target = ok(manager::VaultManager::open_as(dir.path() / fmt::format("target-{}.db", target_count++),
                                                        "target", manager::Options{.kdf = small}));
        ok(target.enroll(base::byte_span(master_password), recovery_key));
        return target;
    }
};

// The first benchmark to call this pays for the build, before its timed loop starts; the others
// share the result.
Source& source() {
    static Source built;
    return built;
}

void BuildBatch(benchmark::State& state) {
    Source& s = source();
    for (auto _ : state) {
        auto built = s.device.changes_since(0);
        if (!built) state.SkipWithError("changes_since failed");
        benchmark::DoNotOptimize(built);
    }
    // Counted from the stored batch, which came from the same changes_since(0) call; nothing
    // changes the source vault in between.
    state.counters["records"] = static_cast<double>(s.batch.records.size());
}
BENCHMARK(BuildBatch)->Unit(benchmark::kMillisecond)->UseRealTime();

void EncodeBatch(benchmark::State& state) {
    Source& s = source();
    for (auto _ : state) benchmark::DoNotOptimize(s.batch.encode());
    state.counters["batch_bytes"] = static_cast<double>(s.bytes.size());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.bytes.size()));
}
BENCHMARK(EncodeBatch)->Unit(benchmark::kMillisecond)->UseRealTime();

void DecodeBatch(benchmark::State& state) {
    Source& s = source();
    for (auto _ : state) {
        auto decoded = batch::ChangeBatch::decode(s.bytes);
        if (!decoded) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(decoded);
    }
    state.counters["batch_bytes"] = static_cast<double>(s.bytes.size());
    state.counters["peak_rss_MiB"] = peak_rss_mib();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.bytes.size()));
}
BENCHMARK(DecodeBatch)->Unit(benchmark::kMillisecond)->UseRealTime();

// A fresh second device each time: every record is new there.
void ApplyToNewDevice(benchmark::State& state) {
    Source& s = source();
    for (auto _ : state) {
        // Creating and enrolling a device isn't part of applying a batch, so the clock stops for
        // it.
        state.PauseTiming();
        // Held by pointer so that reset() below can destroy the vault while the clock is stopped.
        // A plain local would be destroyed at the end of the iteration, inside the timed part.
        auto target = std::make_unique<manager::VaultManager>(s.new_target());
        state.ResumeTiming();
        auto report = target->apply(s.batch);
        // The report must count 10,000 entries, one per login. The two prior versions of each
        // don't add to this number, though they travel in the same batch.
        if (!report || report->entries_applied != logins) state.SkipWithError("apply failed");
        state.PauseTiming();
        target.reset();
        state.ResumeTiming();
    }
    state.counters["records"] = static_cast<double>(s.batch.records.size());
}
// A fixed count keeps the run short. Left to itself, the library picks iterations from the timed
// part alone and would ignore the costly enrolment in each one.
BENCHMARK(ApplyToNewDevice)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The steady state of sync: the same batch again, nothing to write.
void ApplyAgainUnchanged(benchmark::State& state) {
    Source& s = source();
    manager::VaultManager target = s.new_target();
    // The first apply does the real writing and happens before the loop, so even the first timed
    // pass finds the records already there.
    ok(target.apply(s.batch));
    for (auto _ : state) {
        auto report = target.apply(s.batch);
        // All 10,000 logins must be reported unchanged; otherwise the loop would be timing writes
        // instead of the comparison.
        if (!report || report->entries_unchanged != logins) state.SkipWithError("re-apply wrote something");
    }
}
BENCHMARK(ApplyAgainUnchanged)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
