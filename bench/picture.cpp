// A 4000 x 3000 photo (JPEG) to the 224 x 224 an image model takes. In
// process: decode_square (the decoder scales by 1/4 first), a full decode
// then the resize, and the resize alone; then through a warm reader process.
// As programs, one process a photo, under hyperfine: korvex-reader answering
// one request, vipsthumbnail, and ImageMagick's convert with and without its
// JPEG size hint; the table gives each one's time over korvex-reader's.
// The reader program is found beside this build (build/korvex/korvex-reader)
// or named by VELK_KORVEX_READER.

#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/fs.hpp"
#include "base/process.hpp"
#include "velk_testing/hyperfine.hpp"
#include "velk_testing/support.hpp"
#include "korvex/extractor/picture.hpp"
#include "korvex/extractor/reader_pool.hpp"
#include "korvex/image.hpp"

namespace {

namespace picture = korvex::extractor::picture;
namespace pool = korvex::extractor::reader_pool;
namespace fs = std::filesystem;

constexpr std::uint32_t side = 224;
constexpr std::size_t reader_memory = std::size_t{2} << 30;

fs::path reader_program() {
    if (const char* named = std::getenv("VELK_KORVEX_READER")) return named;
    std::error_code error;
    const auto self = fs::read_symlink("/proc/self/exe", error);
    return self.parent_path().parent_path() / "korvex" / "korvex-reader";
}

struct Photo {
    base::PrivateTempDir dir = base::PrivateTempDir::create().value();
    fs::path path = dir.path() / "photo.jpg";
    std::vector<std::uint8_t> bytes;

    bool make() {
        // Plasma has detail at every scale, as a photo has, and compresses like one.
        if (!velk_testing::run_or_say("/usr/bin/convert",
                 {"-size", "4000x3000", "-seed", "1", "plasma:", "-quality", "90", path.string()})) {
            return false;
        }
        const auto read = base::read_file(path, 64u << 20);
        if (!read) return false;
        bytes.assign(read->begin(), read->end());
        return true;
    }
};

Photo& photo() {
    static Photo shared;
    return shared;
}

void decode_square(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(picture::decode_square(photo().bytes, side));
}

void full_decode_then_resize(benchmark::State& state) {
    for (auto _ : state) {
        auto full = picture::decode(photo().bytes);
        benchmark::DoNotOptimize(korvex::image::resize_catmull_rom(full.value(), side, side));
    }
}

void resize_only(benchmark::State& state) {
    const auto full = picture::decode(photo().bytes).value();
    for (auto _ : state) benchmark::DoNotOptimize(korvex::image::resize_catmull_rom(full, side, side));
}

void warm_reader(benchmark::State& state) {
    auto readers = pool::ReaderPool::start({.program = reader_program(), .workers = 1});
    if (!readers) {
        state.SkipWithError(readers.error().message.c_str());
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(pool::read_picture(**readers, photo().path, side));
}

// ---- one process a photo ----

struct Peer {
    std::string name;
    std::string command;
};

void compare_programs() {
    const fs::path dir = photo().dir.path();
    const fs::path request = dir / "request.bin";
    {
        // The frame korvex-reader reads from its stdin, as a pool writes it.
        const base::UniqueFd file(::open(request.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        const std::string frame = pool::encode_request({.reader = "picture", .path = photo().path, .side = side});
        if (!file || !pool::write_frame(file.get(), frame)) return;
    }
    const std::string jpeg = photo().path.string();
    const std::vector<Peer> peers = {
        {"korvex-reader (picture, 224)", reader_program().string() + " --memory-limit=" +
                                             std::to_string(reader_memory) + " < " + request.string() + " > /dev/null"},
        {"vipsthumbnail --size 224x224!",
         "/usr/bin/vipsthumbnail " + jpeg + " --size 224x224! -o " + (dir / "vips.ppm").string()},
        {"convert -resize 224x224!", "/usr/bin/convert " + jpeg + " -resize 224x224! " + (dir / "magick.ppm").string()},
        {"convert -define jpeg:size=448x448 -resize 224x224!", "/usr/bin/convert -define jpeg:size=448x448 " + jpeg +
                                                                   " -resize 224x224! " +
                                                                   (dir / "magick-hint.ppm").string()},
    };
    std::vector<std::string> args{"--warmup", "3", "--min-runs", "20"};
    for (const auto& peer : peers) args.insert(args.end(), {"--command-name", peer.name, peer.command});
    const auto means = velk_testing::hyperfine_means(std::move(args), dir / "hyperfine.json");
    if (means.size() != peers.size() || means[0] <= 0) {
        std::fprintf(stderr, "hyperfine gave no usable results\n");
        return;
    }
    std::printf("\n4000 x 3000 JPEG to 224 x 224, one process a photo (hyperfine means)\n");
    std::printf("%-52s %10s %8s\n", "program", "mean ms", "ratio");
    for (std::size_t i = 0; i < peers.size(); ++i) {
        std::printf("%-52s %10.1f %8.2f\n", peers[i].name.c_str(), means[i] * 1000, means[i] / means[0]);
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (!photo().make()) return 1;
    for (auto* bench : {
             benchmark::RegisterBenchmark("decode_square 4000x3000 JPEG to 224", decode_square),
             benchmark::RegisterBenchmark("full decode then resize to 224", full_decode_then_resize),
             benchmark::RegisterBenchmark("resize 4000x3000 to 224 only", resize_only),
             benchmark::RegisterBenchmark("read_picture through a warm reader", warm_reader),
         }) {
        // The warm reader works in a child process: only wall time compares.
        bench->UseRealTime()->Unit(benchmark::kMillisecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    compare_programs();
    return 0;
}
