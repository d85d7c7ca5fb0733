// Organising 2,000 photos of 3 MB into a fresh folder, beside /bin/cp -n
// copying the same files into a fresh folder (and cp -n followed by a sync,
// since the organiser flushes every copy before publishing it). Read the
// MB/s columns side by side.
//
// The 2,000 names are hard links to 16 distinct random files, so the sources
// cost 48 MB and the only large data is one run's copies (6 GB), removed
// before the next run starts. Everything lives under $TMPDIR or /var/tmp,
// which are on disk, not in memory.

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include "base/fs.hpp"
#include "base/process.hpp"
#include "korvex/organize.hpp"

namespace {

namespace fs = std::filesystem;
namespace organize = korvex::organize;

constexpr std::size_t photo_count = 2'000;
constexpr std::size_t photo_bytes = 3'000'000;
constexpr std::size_t distinct_photos = 16;
// 2,000 x 3,000,000 is 6,000,000,000, beyond 32 bits; the product is formed before the cast, so it
// relies on a 64-bit size_t.
constexpr std::int64_t total_bytes = static_cast<std::int64_t>(photo_count * photo_bytes);
constexpr const char* cp = "/bin/cp";
constexpr const char* sync_program = "/bin/sync";

// A folder on disk removed with everything in it.
class DiskTempDir {
public:
    // mkdtemp rewrites the trailing XXXXXX in place, hence the writable buffer. On failure path_
    // stays empty, which make_corpus reports and the destructor skips.
    DiskTempDir() {
        const char* tmpdir = std::getenv("TMPDIR");
        std::string pattern = fmt::format("{}/velk-bench-organize-XXXXXX", tmpdir ? tmpdir : "/var/tmp");
        if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~DiskTempDir() {
        // The error_code overload reports a failed removal here instead of throwing out of a
        // destructor.
        std::error_code ignored;
        if (!path_.empty()) fs::remove_all(path_, ignored);
    }
    // Two copies would both remove the same folder, so there is one owner.
    DiskTempDir(const DiskTempDir&) = delete;
    DiskTempDir& operator=(const DiskTempDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// The paths in `photos` point into `dir` and are good only while it lives. `error` is empty when
// the corpus was built in full.
struct Corpus {
    DiskTempDir dir;
    std::vector<organize::Photo> photos;
    std::string error;
};

// Returns nothing on success and a message on failure; corpus() keeps that message for each
// benchmark to check.
std::optional<std::string> make_corpus(Corpus& corpus) {
    if (corpus.dir.path().empty()) return "cannot create a folder under $TMPDIR or /var/tmp";
    const fs::path distinct = corpus.dir.path() / "distinct";
    const fs::path photos = corpus.dir.path() / "photos";
    fs::create_directories(distinct);
    fs::create_directories(photos);
    // The fixed seed gives the same bytes on every run, and the generator runs on from file to
    // file, so the 16 contents differ.
    std::mt19937_64 random(7);
    std::string bytes(photo_bytes, '\0');
    for (std::size_t k = 0; k < distinct_photos; ++k) {
        // Fills eight bytes at a time. 3,000,000 is a multiple of 8, so no zero bytes remain at
        // the end; another size could leave up to seven.
        for (std::size_t at = 0; at + 8 <= bytes.size(); at += 8) {
            const std::uint64_t word = random();
            bytes.replace(at, 8, reinterpret_cast<const char*>(&word), 8);
        }
        auto written = base::write_file_atomic(distinct / fmt::format("d{}.bin", k), bytes, 0644);
        if (!written) return written.error().message;
    }
    constexpr std::int64_t jan_2019_ms = 1'546'300'800'000;
    constexpr std::int64_t day_ms = 86'400'000;
    for (std::size_t i = 0; i < photo_count; ++i) {
        const fs::path name = photos / fmt::format("IMG_{:04}.JPG", i);
        std::error_code ec;
        // Names take the 16 files in turn: IMG_0016 links to d0.bin again. Hard links cannot cross
        // filesystems, so both folders sit under the same temporary one.
        fs::create_hard_link(distinct / fmt::format("d{}.bin", i % distinct_photos), name, ec);
        if (ec) return ec.message();
        // Every tenth photo gets 0 as its time; the others lie one day apart, so i = 1 gives 2
        // January 2019 and i = 1999 gives 22 June 2024 (UTC).
        const std::int64_t taken = i % 10 == 0 ? 0 : jan_2019_ms + static_cast<std::int64_t>(i) * day_ms;
        corpus.photos.push_back(organize::Photo{name.native(), i % 3 == 0 ? "Lyon" : "", std::nullopt, taken});
    }
    return std::nullopt;
}

// Builds the corpus on first use and shares it among the benchmarks. Being static, it is destroyed
// at normal exit, which also removes the folder.
Corpus& corpus() {
    static Corpus made;
    static const bool filled = [] {
        if (auto error = make_corpus(made)) made.error = *error;
        return true;
    }();
    (void)filled;
    return made;
}

base::Result<std::string> read_photo(const std::string& from) { return base::read_file(from, 64u << 20); }

void report(benchmark::State& state) {
    state.SetBytesProcessed(state.iterations() * total_bytes);
    // Decimal megabytes; kIsRate divides the total by the measured time, giving MB per second.
    state.counters["MB"] =
        benchmark::Counter(static_cast<double>(state.iterations() * total_bytes) / 1e6, benchmark::Counter::kIsRate);
}

// Times organize::run alone: making the plan, with its destinations, and removing the copies
// happen while the clock is paused.
void organize_photos(benchmark::State& state) {
    Corpus& photos = corpus();
    if (!photos.error.empty()) return state.SkipWithError(photos.error.c_str());
    std::size_t run_number = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path folder = photos.dir.path() / fmt::format("organized-{}", run_number++);
        organize::Plan plan{folder, {}, 0, 0};
        for (const organize::Photo& photo : photos.photos) {
            plan.copies.push_back({photo.path, organize::destination(folder, photo)});
        }
        state.ResumeTiming();
        const organize::Done done = organize::run(plan, read_photo, {});
        state.PauseTiming();
        fs::remove_all(folder);
        // A run that copied fewer than 2,000 photos would still be counted as 6 GB, so it ends the
        // benchmark with the first failure as its message.
        if (done.copied != photo_count) {
            state.SkipWithError(done.failed.empty() ? "copies missing" : done.failed.front().c_str());
            break;
        }
        state.ResumeTiming();
    }
    report(state);
}

void copy_with_cp(benchmark::State& state, bool then_sync) {
    Corpus& photos = corpus();
    if (!photos.error.empty()) return state.SkipWithError(photos.error.c_str());
    if (::access(cp, X_OK) != 0) return state.SkipWithError("/bin/cp is not installed");
    if (then_sync && ::access(sync_program, X_OK) != 0) return state.SkipWithError("/bin/sync is not installed");
    std::size_t run_number = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path folder = photos.dir.path() / fmt::format("copied-{}", run_number++);
        // With several sources cp needs its target to be an existing directory, so the folder is
        // made first and passed as the last argument.
        fs::create_directories(folder);
        base::process::Command command{.program = cp, .args = {"-n"}};
        for (const organize::Photo& photo : photos.photos) command.args.push_back(photo.path);
        command.args.push_back(folder.native());
        state.ResumeTiming();
        auto output = base::process::run(command);
        // The sync runs only after a successful cp and replaces `output`, so the check below
        // covers whichever command ran last. With -f it syncs the filesystem that holds the
        // folder.
        if (then_sync && output && output->success()) {
            output = base::process::run({.program = sync_program, .args = {"-f", folder.native()}});
        }
        state.PauseTiming();
        fs::remove_all(folder);
        if (!output || !output->success()) {
            // Without an output the command could not be run and the error tells why; otherwise it
            // ran and failed, and its stderr is shown.
            state.SkipWithError(output ? output->stderr_data.c_str() : output.error().message.c_str());
            break;
        }
        state.ResumeTiming();
    }
    report(state);
}

// Wall-clock time is needed for a fair comparison: cp and sync work in child processes, whose CPU
// time is not this process's.
BENCHMARK(organize_photos)->Name("organize/2000x3MB")->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(copy_with_cp, plain, false)->Name("cp_n/2000x3MB")->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(copy_with_cp, synced, true)->Name("cp_n_then_sync/2000x3MB")->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
