// The scanner against the tools a person would reach for, on one tree of
// 100,000 small text files in 1,000 folders, in one run:
//   walk        our directory walk      vs  `fdfind --type f`
//   catalogue   walk + hash + rows      vs  `fdfind --type f -X b3sum` (walk + hash, no rows)
//   rescan      the unchanged tree walked and checked again
//   latency     a file written under a watched root until its row is committed (p50, p99)
// The cataloger runs unpaced (rate 0): its default of 1,000 files a second
// is a limit by design, not a cost. Caches are warm for every contender.
//
//   build/bench/bench_scanner_catalogue [files]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "base/channel.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/runtime.hpp"
#include "korvex/db/database.hpp"
#include "korvex/db/device.hpp"
#include "korvex/scanner/cataloger.hpp"
#include "korvex/scanner/discover.hpp"
#include "korvex/scanner/file_filter.hpp"
#include "korvex/scanner/watcher.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using korvex::scanner::types::FileWorkItem;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

template <class T>
T must(base::Result<T> result, const char* what) {
    if (!result) {
        fmt::print(stderr, "{}: {}\n", what, result.error().message);
        std::exit(1);
    }
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

void make_tree(const fs::path& root, int files) {
    std::string text;
    for (int i = 0; i < files; ++i) {
        const fs::path folder = root / fmt::format("d{:03}", i % 1000);
        if (i < 1000) fs::create_directories(folder);
        text.assign(1000 + (i * 7919) % 2000, static_cast<char>('a' + i % 26));
        std::ofstream(folder / fmt::format("note-{}.txt", i)) << text;
    }
}

double run_tool(const std::vector<std::string>& args) {
    const auto start = Clock::now();
    const auto output = must(base::process::run({.program = "/usr/bin/fdfind", .args = args}), "fdfind");
    if (!output.success()) {
        fmt::print(stderr, "fdfind failed: {}\n", output.stderr_data);
        std::exit(1);
    }
    return seconds_since(start);
}

fs::path fresh_database(const fs::path& folder) {
    const fs::path db_path = folder / "korvex.db";
    auto connection = must(korvex::db::open_sync(db_path), "open");
    must(korvex::db::schema::init(connection), "schema");
    must(korvex::db::device::DeviceStore(connection).register_current(db_path), "device");
    return db_path;
}

// Waits until the counter reaches `target`.
void wait_for(const std::atomic<std::uint64_t>& counter, std::uint64_t target) {
    while (counter.load() < target) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

double percentile(std::vector<double> values, double p) {
    std::ranges::sort(values);
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

// Bytes this process has written so far: the database, its log and journals, once the tree is made.
std::uint64_t written_bytes() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value)
        if (key == "wchar:") return value;
    return 0;
}

// Seconds of each contender, and the watch figures.
struct Timings {
    double fd_walk = 0, fd_hash = 0, our_walk = 0, first = 0, rescan = 0, watch_setup = 0;
    std::uint64_t first_written = 0;
    std::vector<double> latencies_ms;
};

double time_our_walk(const fs::path& tree, const std::shared_ptr<korvex::scanner::filter::DefaultFileFilter>& filter) {
    base::Runtime parallel;
    auto [walk_only, walk_only_rx] = base::unbounded_channel<FileWorkItem>();
    korvex::scanner::discover::Discover walker(walk_only, parallel);
    const auto start = Clock::now();
    must(walker.scan_directory(tree, filter, {}), "walk");
    return seconds_since(start);
}

// Our first catalogue, the rescan of the unchanged tree and the watcher, on one database.
void time_catalogue(const fs::path& tree, const fs::path& db_path, int files, Timings& timings) {
    const auto filter = std::make_shared<korvex::scanner::filter::DefaultFileFilter>();
    base::Runtime parallel;
    auto metrics = std::make_shared<korvex::scanner::service::Metrics>();
    auto [work, work_rx] = base::unbounded_channel<FileWorkItem>();
    auto [ids, ids_rx] = base::unbounded_channel<std::string>();
    korvex::scanner::cataloger::Options unpaced;
    unpaced.db_path = db_path;
    unpaced.rate_limit_files_per_sec = 0;
    korvex::scanner::cataloger::Cataloger cataloger(std::move(work_rx), unpaced, metrics, ids);
    cataloger.start();
    korvex::scanner::discover::Discover discover(work, parallel, metrics);

    auto start = Clock::now();
    const auto written_before = written_bytes();
    must(discover.scan_directory(tree, filter, {}), "first walk");
    for (int i = 0; i < files; ++i) ids_rx.recv();
    timings.first = seconds_since(start);
    timings.first_written = written_bytes() - written_before;

    start = Clock::now();
    must(discover.scan_directory(tree, filter, {}), "rescan");
    wait_for(metrics->files_indexed, 2ULL * static_cast<std::uint64_t>(files));
    timings.rescan = seconds_since(start);

    korvex::scanner::watcher::Watcher watcher(work, filter);
    start = Clock::now();
    must(watcher.watch_directories({tree}), "watch");
    timings.watch_setup = seconds_since(start);
    for (int i = 0; i < 40; ++i) {
        const fs::path path = tree / fmt::format("d{:03}", i) / fmt::format("new-{}.txt", i);
        const auto written = Clock::now();
        std::ofstream(path) << "a new note " << i;
        ids_rx.recv();
        timings.latencies_ms.push_back(seconds_since(written) * 1000);
    }
    watcher.stop();
    cataloger.stop();
}

void print_table(int files, const Timings& t) {
    fmt::print("\n{:<44} {:>10} {:>12}\n", "what (" + std::to_string(files) + " files)", "seconds", "files/s");
    const auto row = [files](const std::string& what, double secs) {
        fmt::print("{:<44} {:>10.3f} {:>12.0f}\n", what, secs, files / secs);
    };
    row("fdfind --type f (walk)", t.fd_walk);
    row("our walk (rules applied, no rows)", t.our_walk);
    row("fdfind -X b3sum (walk + hash)", t.fd_hash);
    row("our first catalogue (walk + hash + rows)", t.first);
    row("our rescan of the unchanged tree", t.rescan);
    fmt::print("\nratios: walk {:.2f}x fdfind; first catalogue {:.2f}x fdfind+b3sum; rescan {:.2f}x first\n",
               t.our_walk / t.fd_walk, t.first / t.fd_hash, t.rescan / t.first);
    fmt::print("first catalogue wrote {} bytes a file\n", t.first_written / static_cast<std::uint64_t>(files));
    fmt::print("watch set-up for 1001 folders: {:.1f} ms\n", t.watch_setup * 1000);
    fmt::print("event to committed row: p50 {:.0f} ms, p99 {:.0f} ms ({} samples; 500 ms of it is the quiet time)\n",
               percentile(t.latencies_ms, 0.5), percentile(t.latencies_ms, 0.99), t.latencies_ms.size());
}

}  // namespace

int main(int argc, char** argv) {
    base::log::init_from_env();
    const int files = argc > 1 ? std::atoi(argv[1]) : 100'000;
    auto temp = must(base::PrivateTempDir::create(), "temp");
    const fs::path tree = temp.path() / "tree";
    fmt::print("making {} files ...\n", files);
    make_tree(tree, files);

    Timings timings;
    run_tool({"--type", "f", ".", tree.string()});  // warms the caches for everyone
    timings.fd_walk = run_tool({"--type", "f", ".", tree.string()});
    timings.fd_hash =
        run_tool({"--type", "f", "--batch-size", "4096", "-X", "/usr/bin/b3sum", ";", ".", tree.string()});
    timings.our_walk = time_our_walk(tree, std::make_shared<korvex::scanner::filter::DefaultFileFilter>());
    time_catalogue(tree, fresh_database(temp.path()), files, timings);
    print_table(files, timings);
    return 0;
}
