// Image labels for a batch, one helper process a batch, as the photo
// labeller runs it: glyph_scan_bin --labels given 64 photo paths on standard
// input, with make_onnx.py's fixture picture models in a model cache. The
// fixture graphs cost next to nothing, so what is timed is the helper's own
// work: start-up, embedding every label name once, then per photo reading,
// decoding to the model's square and ranking every label. A one-photo run
// separates the start-up from the per-photo cost. The helper is the one
// KORVEX_GLYPH_SCAN_BINARY names, else the one this build made.
//
//   build/bench/bench_glyph_scan_labels [runs, default 5]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "base/fs.hpp"
#include "base/process.hpp"
#include "korvex/vector/config.hpp"
#include "korvex/vector/models.hpp"
#include "velk_testing/onnx_models.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace fs = std::filesystem;
namespace service = korvex::vector::service;
using Seconds = std::chrono::duration<double>;

constexpr int photos_per_batch = 64;

fs::path helper_program() {
    if (const char* named = std::getenv("KORVEX_GLYPH_SCAN_BINARY"); named && *named) return named;
    // The build puts bench/ and korvex/ side by side.
    std::error_code error;
    return fs::read_symlink("/proc/self/exe", error).parent_path().parent_path() / "korvex" / "glyph_scan_bin";
}

// Camera-sized JPEGs, each a gradient between two colours of its own.
std::vector<std::string> photos(const fs::path& dir) {
    std::vector<std::string> paths;
    for (int i = 0; i < photos_per_batch; ++i) {
        const auto path = dir / ("photo " + std::to_string(i) + ".jpg");
        const auto hue = [](int n) { return "hsl(" + std::to_string(n % 360) + ",80%,50%)"; };
        velk_testing::ok(velk_testing::run_tool(
            "/usr/bin/convert", {"-size", "4032x3024", "gradient:" + hue(i * 37) + "-" + hue(i * 37 + 150), "-quality",
                                 "90", path.string()}));
        paths.push_back(path.string());
    }
    return paths;
}

// The median seconds of `runs` helper runs over `paths`, or a negative number
// when a run failed or labelled a photo with "!".
double median_run(const fs::path& helper, const fs::path& cache, const std::vector<std::string>& paths, int runs) {
    std::string input;
    for (const auto& path : paths) input += path + "\n";
    std::vector<double> times;
    for (int run = 0; run < runs; ++run) {
        const auto start = std::chrono::steady_clock::now();
        const auto ran = base::process::run(
            {.program = helper,
             .args = {"--labels"},
             .env = std::vector<std::string>{std::string(service::cache_variable) + "=" + cache.string()},
             .stdin_data = input,
             .time_limit = std::chrono::minutes(10)});
        times.push_back(Seconds(std::chrono::steady_clock::now() - start).count());
        if (!ran || !ran->success()) {
            std::fprintf(stderr, "the helper failed: %s\n",
                         ran ? ran->stderr_data.c_str() : ran.error().message.c_str());
            return -1;
        }
        if (ran->stdout_data.find("\t!\n") != std::string::npos) {
            std::fprintf(stderr, "a photo was not labelled:\n%s", ran->stdout_data.c_str());
            return -1;
        }
    }
    std::ranges::sort(times);
    return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const fs::path helper = helper_program();
    if (!fs::is_regular_file(helper)) {
        std::fprintf(stderr, "no glyph_scan_bin at %s: build it or name one in KORVEX_GLYPH_SCAN_BINARY\n",
                     helper.c_str());
        return 1;
    }
    auto dir = base::PrivateTempDir::create();
    if (!dir) return 1;
    const auto cache = dir->path() / "model-cache";
    velk_testing::cache_picture_models(cache, true, true);
    const auto batch = photos(dir->path());

    const double all = median_run(helper, cache, batch, runs);
    const double one = median_run(helper, cache, {batch.front()}, runs);
    if (all < 0 || one < 0) return 1;
    std::printf("glyph_scan_bin --labels, fixture picture models, %d JPEG photos of 4032 x 3024, median of %d runs\n",
                photos_per_batch, runs);
    std::printf("%-34s %10s %12s\n", "run", "seconds", "photos/s");
    std::printf("%-34s %10.3f %12.1f\n", "64 photos", all, photos_per_batch / all);
    std::printf("%-34s %10.3f %12s\n", "1 photo (start-up and names)", one, "");
    std::printf("%-34s %10.1f %12.1f\n", "each photo after the first, ms", (all - one) * 1000 / (photos_per_batch - 1),
                (photos_per_batch - 1) / (all - one));
    return 0;
}
