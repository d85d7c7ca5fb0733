// Adopting a shipped embedding model into the cache: copy_tree over a 256 MiB
// repository folder laid out as the model hub's client leaves it (snapshot
// entries linking into blobs/), against `cp -rL` as the peer. copy_tree also
// syncs each file so that a crash never leaves a cache copy that looks whole;
// cp does not, so the gap between the two is mostly that sync.

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/fs.hpp"
#include "base/process.hpp"
#include "korvex/vector/models.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t model_bytes = std::size_t{256} << 20;
constexpr const char* snapshot_id = "0123456789abcdef0123456789abcdef01234567";

void write_random(const fs::path& path, std::size_t bytes) {
    std::mt19937_64 random(7);
    std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
    std::ofstream out(path, std::ios::binary);
    for (std::size_t written = 0; written < bytes; written += block.size() * sizeof(block[0])) {
        for (auto& word : block) word = random();
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
}

// One repository: the model file and four small tokenizer files, each a link into blobs/.
fs::path make_repository(const fs::path& root) {
    const fs::path repo = root / "models--Xenova--bge-m3";
    const fs::path snapshot = repo / "snapshots" / snapshot_id;
    fs::create_directories(repo / "refs");
    fs::create_directories(repo / "blobs");
    fs::create_directories(snapshot / "onnx");
    std::ofstream(repo / "refs" / "main") << snapshot_id;
    write_random(repo / "blobs" / "model", model_bytes);
    fs::create_symlink("../../../blobs/model", snapshot / "onnx" / "model_int8.onnx");
    for (const char* file : korvex::vector::service::tokenizer_files) {
        std::ofstream(repo / "blobs" / file) << std::string(4096, 'x');
        fs::create_symlink(std::string("../../blobs/") + file, snapshot / file);
    }
    return repo;
}

template <class Copy>
void adopt(benchmark::State& state, Copy copy) {
    auto dir = base::PrivateTempDir::create();
    if (!dir) {
        state.SkipWithError(dir.error().message.c_str());
        return;
    }
    const fs::path repo = make_repository(dir->path() / "shipped");
    const fs::path target = dir->path() / "cache" / "models--Xenova--bge-m3";
    for (auto _ : state) {
        if (!copy(repo, target)) {
            state.SkipWithError("copy failed");
            break;
        }
        state.PauseTiming();
        fs::remove_all(target);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * model_bytes));
}

void BM_CopyTree(benchmark::State& state) {
    adopt(state, [](const fs::path& from, const fs::path& to) {
        return korvex::vector::service::copy_tree(from, to).has_value();
    });
}

void BM_CpDereferencing(benchmark::State& state) {
    adopt(state, [](const fs::path& from, const fs::path& to) {
        fs::create_directories(to.parent_path());
        const auto done = base::process::run({.program = "/bin/cp", .args = {"-rL", from.native(), to.native()}});
        return done && done->success();
    });
}

BENCHMARK(BM_CopyTree)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CpDereferencing)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
