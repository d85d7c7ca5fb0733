// Archive reading beside bsdtar on the same archive: a zip and a tar.gz of
// 2,000 small text files and 20 documents. Ours lists the members and reads
// their text in memory (only the documents are copied out, for their readers),
// so the peer does the two halves of that work: `bsdtar -tf` lists the
// members, `bsdtar -xOf` reads every member's bytes to its output. Counters:
// entries per second, the time ratios to each (ours / theirs), the bytes the
// copies take in the temporary folder, and the peak resident size of a child
// process that reads the archive once.

#include "korvex/extractor/archive.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/process.hpp"

namespace {

namespace fs = std::filesystem;
namespace ar = korvex::extractor::archive;

constexpr int text_files = 2'000;
constexpr int documents = 20;
constexpr std::int64_t entries = text_files + documents;
const fs::path bsdtar = "/usr/bin/bsdtar";

struct Sample {
    base::PrivateTempDir temp;
    fs::path archive;
};

// Files on disk, packed by bsdtar (the same library's writer, by its own front end).
std::optional<Sample> make_sample(std::string_view name) {
    auto temp = base::PrivateTempDir::create();
    if (!temp) return std::nullopt;
    const fs::path tree = temp->path() / "tree";
    fs::create_directories(tree / "notes");
    fs::create_directories(tree / "papers");
    std::string line = "a line of plain notes that repeats with a number ";
    for (int i = 0; i < text_files; ++i) {
        std::string text;
        while (text.size() < 4'096) text += line + std::to_string(i) + "\n";
        if (!base::write_file_atomic(tree / "notes" / fmt::format("n{}.txt", i), text)) return std::nullopt;
    }
    for (int i = 0; i < documents; ++i) {
        std::string doc = fmt::format("%PDF-1.4\n% paper {}\n", i);
        doc.resize(200'000, ' ');
        if (!base::write_file_atomic(tree / "papers" / fmt::format("p{}.pdf", i), doc)) return std::nullopt;
    }
    const fs::path archive = temp->path() / std::string(name);
    auto packed = base::process::run({.program = bsdtar, .args = {"-a", "-cf", archive, "-C", tree, "."}});
    if (!packed || !packed->success()) return std::nullopt;
    return Sample{std::move(*temp), archive};
}

// Seconds per run of bsdtar with `mode` ("-tf", "-xOf") over the archive,
// its output read and dropped; none when bsdtar fails.
std::optional<double> seconds_of_bsdtar(const fs::path& archive, std::string_view mode, int runs) {
    std::chrono::duration<double> spent{0};
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const auto ran = base::process::run({.program = bsdtar, .args = {std::string(mode), archive.native()}});
        spent += std::chrono::steady_clock::now() - start;
        if (!ran || !ran->success()) return std::nullopt;
    }
    return spent.count() / runs;
}

// Peak resident size, in KiB, of a fresh child that reads the archive once.
long child_peak_rss_kib(const fs::path& archive) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const auto listing = ar::extract_archive_blocking(archive, {});
        ::_exit(listing ? 0 : 1);
    }
    int status = 0;
    rusage usage{};
    if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid) return -1;
    return usage.ru_maxrss;
}

std::uint64_t bytes_in(const fs::path& folder) {
    std::uint64_t total = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) total += entry.file_size();
    }
    return total;
}

void BM_ArchiveListing(benchmark::State& state, std::string_view name) {
    const auto sample = make_sample(name);
    if (!sample) {
        state.SkipWithError("cannot make the sample archive");
        return;
    }
    const auto listing_seconds = seconds_of_bsdtar(sample->archive, "-tf", 5);
    const auto reading_seconds = seconds_of_bsdtar(sample->archive, "-xOf", 5);
    if (!listing_seconds || !reading_seconds) {
        state.SkipWithError("bsdtar cannot read the sample archive");
        return;
    }
    const long rss = child_peak_rss_kib(sample->archive);
    std::uint64_t temp_bytes = 0;
    double ours_seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto listing = ar::extract_archive_blocking(sample->archive, {});
        ours_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!listing) {
            state.SkipWithError(listing.error().message.c_str());
            return;
        }
        temp_bytes = listing->inside ? bytes_in(listing->inside->folder.path()) : 0;
        benchmark::DoNotOptimize(listing->text.data());
    }
    state.SetItemsProcessed(state.iterations() * entries);
    const double ours_per_run = ours_seconds / static_cast<double>(state.iterations());
    state.counters["ratio_to_bsdtar_tf_x"] = ours_per_run / *listing_seconds;
    state.counters["ratio_to_bsdtar_xOf_x"] = ours_per_run / *reading_seconds;
    state.counters["temp_bytes"] = static_cast<double>(temp_bytes);
    state.counters["peak_rss_kib"] = static_cast<double>(rss);
    state.counters["archive_bytes"] = static_cast<double>(fs::file_size(sample->archive));
}

BENCHMARK_CAPTURE(BM_ArchiveListing, zip, "sample.zip")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ArchiveListing, tar_gz, "sample.tar.gz")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
