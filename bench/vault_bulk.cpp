// Whole-vault work over a personal-sized vault: reading a 10,000-row CSV
// export, filing it (one commit per login), the password audit (one strength
// estimate per login) and verification (every login opened, and every value
// searched for in the file and its journal).

#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "base/encoding.hpp"
#include "base/fs.hpp"
#include "drusk/audit.hpp"
#include "drusk/import.hpp"
#include "drusk/verify.hpp"

namespace {

using namespace drusk;

constexpr int row_count = 10'000;
constexpr int login_count = 5'000;

template <class T, class E>
T ok(std::expected<T, E> result) {
    if (!result) throw std::runtime_error("vault bulk bench set-up failed");
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

std::string export_text(int rows) {
    std::string text = "name,url,username,password,note\n";
    for (int row = 0; row < rows; ++row)
        text += fmt::format("Site {0},https://site{0}.example/login,user{0}@mail.example,pw-{0}-Xq7!z,\"note {0}\"\n", row);
    return text;
}

// An unlocked vault file in a private folder.
struct FileVault {
    base::PrivateTempDir dir = ok(base::PrivateTempDir::create());
    vault::Vault vault = ok(vault::Vault::open_file_as(dir.path() / "vault.db", "bench", vault::standard_collaborators()));
    vault::Session session = ok(vault.init_with_kdf(base::byte_span("a long bench master phrase 42"), {8, 1, 1}));
    vault::OpenVault open = ok(vault.open_default_vault(session));
};

void ParseCsvExport(benchmark::State& state) {
    const std::string text = export_text(row_count);
    for (auto _ : state) benchmark::DoNotOptimize(ok(import::parse_csv(text)));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(ParseCsvExport)->Unit(benchmark::kMillisecond);

void ImportCsvExport(benchmark::State& state) {
    const auto logins = ok(import::parse_csv(export_text(row_count)));
    for (auto _ : state) {
        state.PauseTiming();
        FileVault file;
        state.ResumeTiming();
        benchmark::DoNotOptimize(ok(import::import_logins(file.vault, file.open, logins, false)));
    }
    state.counters["logins_per_s"] =
        benchmark::Counter(static_cast<double>(row_count), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(ImportCsvExport)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// One file vault of login_count logins, shared by the read-only benchmarks below.
FileVault& filled() {
    static FileVault file = [] {
        FileVault made;
        ok(import::import_logins(made.vault, made.open, ok(import::parse_csv(export_text(login_count))), false));
        return made;
    }();
    return file;
}

void AuditVault(benchmark::State& state) {
    FileVault& file = filled();
    for (auto _ : state) benchmark::DoNotOptimize(ok(audit::audit(file.vault, file.open, 2'000'000'000)));
}
BENCHMARK(AuditVault)->Unit(benchmark::kMillisecond)->UseRealTime();

void VerifyVault(benchmark::State& state) {
    FileVault& file = filled();
    for (auto _ : state) {
        const verify::Report report = ok(verify::verify(file.vault, file.open));
        if (!report.ok()) state.SkipWithError("verification failed");
    }
}
BENCHMARK(VerifyVault)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
