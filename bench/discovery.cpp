// The repository walk of workplace discovery over a home of 50,000 folders
// (a repository in every 100th), ours (reading each .git/config) against
// fd listing the .git folders to the same depth. Read the ratio of the times.
//
// Run: build/bench/bench_discovery

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "base/process.hpp"
#include "korvex/discover/servers.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace fs = std::filesystem;
namespace servers = korvex::discover::servers;

// Times finding the .git folders of a generated home, once through git_configs in this process and
// once through an fd child process. home() builds the tree on first use and both benchmarks share
// it, each asking for it before its timed loop so that making the folders is not measured. The
// tree is removed from neither benchmark, so both walk the same folders.
const fs::path fd_program = "/usr/bin/fdfind";

// 50 × 20 × 50 folders; the repositories sit three levels down.
struct Home {
    velk_testing::TempFiles temp;
    // Initialised from temp, so temp must stay declared before it.
    fs::path root = temp.temp.path();
    std::size_t repositories = 0;
    Home() {
        for (int a = 0; a < 50; ++a) {
            for (int b = 0; b < 20; ++b) {
                for (int c = 0; c < 50; ++c) {
                    const fs::path folder = root / fmt::format("a{}", a) / fmt::format("b{}", b) / fmt::format("c{}", c);
                    fs::create_directories(folder);
                    // The sum numbers the folders from 0 to 49,999. It divides by 100 when b is
                    // even and c is 0, as with a=3, b=2, c=0 (3100), which gives 500 repositories.
                    if ((a * 1000 + b * 50 + c) % 100 == 0) {
                        fs::create_directories(folder / ".git");
                        std::ofstream(folder / ".git/config") << "[remote \"origin\"]\n\turl = git@git.acme.com:acme/r.git\n";
                        ++repositories;
                    }
                }
            }
        }
    }
};

Home& home() {
    static Home shared;
    return shared;
}

void BM_GitConfigsOurs(benchmark::State& state) {
    const Home& h = home();
    for (auto _ : state) {
        const auto configs = servers::git_configs(h.root, servers::walk_depth, servers::walk_most);
        benchmark::DoNotOptimize(configs.size());
    }
    state.counters["repositories"] = static_cast<double>(h.repositories);
}
BENCHMARK(BM_GitConfigsOurs)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_GitConfigsFd(benchmark::State& state) {
    // Checked before home(), so a machine without fd does not build the tree for this benchmark.
    if (!fs::exists(fd_program)) {
        state.SkipWithError("fdfind is not installed (fd-find)");
        return;
    }
    const Home& h = home();
    // A .git folder lies at root/a/b/c/.git, hence depth 4. Its leading dot makes --hidden
    // necessary, and --no-ignore keeps ignore files from cutting the walk short.
    const base::process::Command command{
        .program = fd_program,
        .args = {"--hidden", "--no-ignore", "--max-depth", "4", "--type", "d", "--glob", ".git", h.root.string()}};
    for (auto _ : state) {
        const auto ran = base::process::run(command);
        if (!ran || !ran->success()) {
            state.SkipWithError("fdfind failed");
            return;
        }
        benchmark::DoNotOptimize(ran->stdout_data.size());
    }
}
// Wall time is needed because the walk happens in a child, whose work the CPU time of this process
// would miss.
BENCHMARK(BM_GitConfigsFd)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
