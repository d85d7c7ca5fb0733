// A cache hit of the stream service: the round trip through its command
// channel and reactor thread and back, against the floor of a
// mutex-guarded map lookup copying the same answer. Read the ratio of the
// two times: what one serial reactor costs per hit.
//
// Run: build/bench/bench_stream_cache

#include <benchmark/benchmark.h>

#include <mutex>
#include <string>
#include <unordered_map>

#include "ovro/stream/service.hpp"

namespace {

using namespace ovro::stream;

constexpr const char* address = "https://www.youtube.com/watch?v=dQw4w9WgXcQ";

// An answer of a usual size: a dozen formats with their codecs.
VideoInfo typical_answer() {
    VideoInfo info{.id = "dQw4w9WgXcQ", .source = "youtube", .title = "A typical video", .author = "Channel",
                   .duration_s = 212, .source_url = address};
    for (int i = 0; i < 12; ++i) {
        info.formats.push_back({.url = "https://rr1.googlevideo.com/videoplayback?itag=" + std::to_string(i) +
                                       "&expire=1700000000&ei=abcdefghijklmnop&ip=0.0.0.0&id=o-AB",
                                .kind = MediaKind::video_only,
                                .mime = "video/mp4",
                                .container = "mp4",
                                .video_codec = "avc1.640028",
                                .height = static_cast<std::uint32_t>(144 * (i + 1)),
                                .quality = std::to_string(144 * (i + 1)) + "p"});
    }
    return info;
}

class Fixed final : public Extractor {
public:
    bool supports(const base::Url&) const override { return true; }
    Result<VideoInfo> extract(const base::Url&, std::string_view) const override { return typical_answer(); }
};

void BM_ReactorCacheHit(benchmark::State& state) {
    const auto service = StreamService::start(256, 256, std::chrono::seconds(300), {.extractors = [] {
        Extractors list;
        list.push_back(std::make_unique<Fixed>());
        return list;
    }});
    if (!service.extract(address)) {
        state.SkipWithError("the first extraction failed");
        return;
    }
    for (auto _ : state) {
        auto hit = service.extract(address);
        benchmark::DoNotOptimize(hit->formats.size());
    }
}
BENCHMARK(BM_ReactorCacheHit)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_MutexMapLookup(benchmark::State& state) {
    std::mutex mutex;
    std::unordered_map<std::string, VideoInfo> answers{{address, typical_answer()}};
    const std::string key = address;
    for (auto _ : state) {
        VideoInfo copy;
        {
            const std::lock_guard lock(mutex);
            copy = answers.at(key);
        }
        benchmark::DoNotOptimize(copy.formats.size());
    }
}
BENCHMARK(BM_MutexMapLookup)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
