// Hashing a 1 GiB file: base::blake3_file (one thread, by design of the C
// library) against b3sum with one thread and with all of them. The file is
// written once and stays in the page cache, so this measures hashing, not the disk.

#include <unistd.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/fs.hpp"
#include "base/hash.hpp"
#include "base/process.hpp"

namespace {

// Writes 1 GiB of pseudo-random bytes to a temporary file, then times base::blake3_file and two
// b3sum set-ups on it and prints the throughput ratios. main makes the input first, because each
// benchmark is registered with its path. The reporter stores each throughput under its benchmark's
// name, and main looks the same names up once the runs are over.
constexpr std::size_t file_size = std::size_t{1} << 30;
constexpr const char* b3sum = "/usr/bin/b3sum";

base::Result<std::filesystem::path> make_input(const base::PrivateTempDir& dir) {
    auto file = dir.create_file("input.bin");
    if (!file) return std::unexpected(file.error());
    // The fixed seed gives the same bytes in every run, so results stay comparable.
    std::mt19937_64 random(1);
    std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
    // Only whole blocks are written, so file_size must stay a multiple of 1 MiB: 2^30 / 2^20 gives
    // 1,024 writes. Otherwise the file would be longer than the size the throughput is computed
    // from.
    for (std::size_t written = 0; written < file_size; written += block.size() * sizeof(block[0])) {
        for (auto& word : block) word = random();
        const auto size = static_cast<ssize_t>(block.size() * sizeof(block[0]));
        // A short write counts as a failure too, since a smaller file would inflate the
        // throughput.
        if (::write(file->fd.get(), block.data(), block.size() * sizeof(block[0])) != size) {
            return base::fail(base::ErrorKind::io, "write benchmark input");
        }
    }
    return file->path;
}

void hash_with_base(benchmark::State& state, const std::filesystem::path& path) {
    for (auto _ : state) {
        const auto digest = base::blake3_file(path);
        if (!digest) state.SkipWithError(digest.error().message.c_str());
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_size));
}

void hash_with_b3sum(benchmark::State& state, const std::filesystem::path& path, std::vector<std::string> flags) {
    flags.push_back(path.native());
    // Built once, outside the timed loop; each iteration still pays for starting b3sum and
    // collecting its output, not for hashing alone.
    const base::process::Command command{.program = b3sum, .args = flags};
    for (auto _ : state) {
        const auto output = base::process::run(command);
        if (!output || !output->success()) state.SkipWithError("b3sum failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_size));
}

// Prints as usual and keeps each run's throughput for the ratio at the end.
class ThroughputReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        // function_name leaves out the suffixes that the real-time and minimum-time settings add
        // to the full run name, so the key equals the name given at registration.
        for (const auto& run : runs) bytes_per_second_[run.run_name.function_name] = run.counters.at("bytes_per_second");
        ConsoleReporter::ReportRuns(runs);
    }
    double bytes_per_second(const std::string& name) const {
        const auto it = bytes_per_second_.find(name);
        // 0.0 stands for a benchmark that did not run, for example one left out by a filter flag.
        return it == bytes_per_second_.end() ? 0.0 : it->second.value;
    }

private:
    std::map<std::string, benchmark::Counter> bytes_per_second_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    auto dir = base::PrivateTempDir::create();
    if (!dir) {
        std::fprintf(stderr, "%s\n", dir.error().message.c_str());
        return 1;
    }
    const auto path = make_input(*dir);
    if (!path) {
        std::fprintf(stderr, "%s\n", path.error().message.c_str());
        return 1;
    }

    // sysconf gives -1 on failure, which becomes 1 here. The number is only used in labels; b3sum
    // chooses its own thread count when given no flag.
    const auto threads = std::to_string(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN)));
    const std::string base_name = "base::blake3_file";
    const std::string single_name = "b3sum --num-threads 1";
    const std::string multi_name = "b3sum (" + threads + " threads)";
    for (auto* bench : {
             benchmark::RegisterBenchmark(base_name.c_str(), hash_with_base, *path),
             benchmark::RegisterBenchmark(single_name.c_str(), hash_with_b3sum, *path,
                                          std::vector<std::string>{"--num-threads", "1"}),
             benchmark::RegisterBenchmark(multi_name.c_str(), hash_with_b3sum, *path, std::vector<std::string>{}),
         }) {
        // b3sum works in a child process: only wall time compares.
        bench->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);
    }

    ThroughputReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const double ours = reporter.bytes_per_second(base_name);
    const double single = reporter.bytes_per_second(single_name);
    const double multi = reporter.bytes_per_second(multi_name);
    // One missing result suppresses both ratios and keeps the divisions away from zero. These are
    // throughputs, so 2.00 means base::blake3_file was twice as fast.
    if (ours > 0 && single > 0 && multi > 0) {
        std::printf("\nbase::blake3_file / b3sum one thread: %.2f\n", ours / single);
        std::printf("base::blake3_file / b3sum %s threads: %.2f\n", threads.c_str(), ours / multi);
    }
    return 0;
}
