// A 500 MB model file from the stand-in hub on loopback: through
// HubRepo::get (HEAD, 302, body to a temporary blob with its sha256 checked,
// link) against /usr/bin/curl fetching the same address from the same
// server into a file. Prints MB/s of each and their ratio.
//
// Run: build/bench/bench_hub_download [megabytes]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "base/process.hpp"
#include "korvex/vector/models.hpp"
#include "velk_testing/reporting_child.hpp"

namespace fs = std::filesystem;
using korvex::vector::service::HubOptions;
using korvex::vector::service::HubRepo;

namespace {

constexpr const char* repo_id = "bench/model";
constexpr const char* file = "onnx/model.onnx";

void write_model(const fs::path& path, std::size_t megabytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    std::vector<char> block(1 << 20);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 2654435761u >> 24);
    for (std::size_t i = 0; i < megabytes; ++i) {
        block[0] = static_cast<char>(i);  // no two megabytes alike
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
}

template <class Run>
double seconds_of(Run&& run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 500;
    auto temp = base::PrivateTempDir::create();
    if (!temp) return std::fprintf(stderr, "%s\n", temp.error().message.c_str()), 1;
    const fs::path root = temp->path() / "hub";
    write_model(root / repo_id / file, megabytes);
    auto hub = velk_testing::start_reporting(VELK_HUB_STANDIN, {root.string()});
    if (!hub) return std::fprintf(stderr, "the stand-in hub did not start\n"), 1;
    const std::string endpoint = hub->second;
    const std::string url = endpoint + "/" + repo_id + "/resolve/main/" + file;

    // One unmeasured round so the stand-in has hashed the file (it caches the etag).
    (void)base::process::run({.program = "/usr/bin/curl", .args = {"-sfI", url}});

    bool ok = true;
    const double ours = seconds_of([&] {
        const HubRepo repo(repo_id, temp->path() / "cache", HubOptions{.endpoint = endpoint});
        const auto got = repo.get(file);
        if (!got) ok = !std::fprintf(stderr, "HubRepo::get: %s\n", got.error().message.c_str());
    });
    const fs::path copy = temp->path() / "curl.out";
    const double peer = seconds_of([&] {
        const auto ran = base::process::run({.program = "/usr/bin/curl", .args = {"-sfL", "-o", copy.string(), url}});
        if (!ran || !ran->success()) ok = !std::fprintf(stderr, "curl failed\n");
    });
    if (!ok) return 1;
    const double mb = static_cast<double>(megabytes) * 1.048576;
    std::printf("%-28s %10s %10s\n", ("download of " + std::to_string(megabytes) + " MiB").c_str(), "seconds", "MB/s");
    std::printf("%-28s %10.2f %10.0f\n", "HubRepo::get", ours, mb / ours);
    std::printf("%-28s %10.2f %10.0f\n", "/usr/bin/curl -L -o", peer, mb / peer);
    std::printf("ratio (ours / curl MB/s): %.2f\n", peer / ours);
    return 0;
}
