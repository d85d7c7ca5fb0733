// A loopback HLS page extracted through the stream service (the program
// found on PATH, its "--version" probe, the run, the JSON read into an
// answer) against `yt-dlp -J` alone on the same page, both under hyperfine.
// The ratio is the service's overhead on top of yt-dlp, probe included.
//
// Run: build/bench/bench_stream_ytdlp

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "base/fs.hpp"
#include "ovro/stream/service.hpp"
#include "velk_testing/https_server.hpp"
#include "velk_testing/hyperfine.hpp"

namespace {

const std::filesystem::path ytdlp_program = "/usr/bin/yt-dlp";

// One extraction through a fresh service, as the first ask of a run is.
int extract_once(const char* address) {
    const auto service = ovro::stream::StreamService::start(256, 256, std::chrono::seconds(300));
    auto answer = service.extract(address);
    if (!answer) {
        std::fprintf(stderr, "%s\n", answer.error().message.c_str());
        return 1;
    }
    return answer->formats.size() == 1 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--extract") == 0) return extract_once(argv[2]);
    if (!std::filesystem::exists(ytdlp_program)) {
        std::fprintf(stderr, "%s is not installed\n", ytdlp_program.c_str());
        return 1;
    }
    velk_testing::HttpsServer pages([](const velk_testing::HttpsRequest&) {
        return velk_testing::HttpsReply{.headers = {{"Content-Type", "application/vnd.apple.mpegurl"}},
                                        .body = "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=2560000,RESOLUTION=1920x1080,"
                                                "CODECS=\"avc1.640028,mp4a.40.2\"\nhigh/index.m3u8\n"};
    });
    const std::string page = pages.plain_url("/live/master.m3u8");
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    auto dir = base::PrivateTempDir::create();
    if (!dir) return 1;
    const auto means = velk_testing::hyperfine_means(
        {"-N", "--warmup", "1", "--min-runs", "10", self.string() + " --extract " + page,
         ytdlp_program.string() + " -J --no-warnings --no-playlist -- " + page},
        dir->path() / "hyperfine.json");
    if (means.size() != 2) {
        std::fprintf(stderr, "hyperfine gave no usable results\n");
        return 1;
    }
    std::printf("%-40s %10s\n", "loopback HLS page", "mean s");
    std::printf("%-40s %10.3f\n", "through the stream service", means[0]);
    std::printf("%-40s %10.3f\n", "yt-dlp -J alone", means[1]);
    std::printf("%-40s %10.2f\n", "overhead ratio", means[0] / means[1]);
    return 0;
}
