// What the process boundary costs: one small file read in this process
// against the same read through a korvex-reader process (frame out, parse,
// frame back); and plain-text reading in MB/s, UTF-8 and GBK, in process.
// The reader program is found beside this build (build/korvex/korvex-reader)
// or named by VELK_KORVEX_READER.

#include <unistd.h>

#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "base/fs.hpp"
#include "korvex/extractor/text.hpp"
#include "korvex/extractor/reader_pool.hpp"

namespace {

namespace pool = korvex::extractor::reader_pool;
namespace plain_text = korvex::extractor::plain_text;

std::filesystem::path reader_program() {
    if (const char* named = std::getenv("VELK_KORVEX_READER")) return named;
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    return self.parent_path().parent_path() / "korvex" / "korvex-reader";
}

struct Files {
    base::PrivateTempDir dir = base::PrivateTempDir::create().value();
    std::filesystem::path small = write("small.txt", std::string(2048, 'w'));
    std::filesystem::path mail = write("small.eml", "Subject: s\r\nFrom: a@x.org\r\n\r\n" + std::string(2048, 'm'));
    std::filesystem::path big_utf8 = write("big.txt", std::string(8u << 20, 'a'));
    std::filesystem::path big_gbk = write("big-gbk.txt", gbk(8u << 20));

    std::filesystem::path write(const std::string& name, const std::string& bytes) const {
        const auto path = dir.path() / name;
        (void)base::write_file_atomic(path, bytes);
        return path;
    }
    static std::string gbk(std::size_t size) {
        const std::string line = "\xC4\xE3\xBA\xC3\xCA\xC0\xBD\xE7\xA3\xAC\xD5\xE2\xCA\xC7\xB2\xE2\xCA\xD4\n";
        std::string out;
        while (out.size() + line.size() <= size) out += line;
        return out;
    }
};

Files& files() {
    static Files shared;
    return shared;
}

void in_process(benchmark::State& state, const std::string& reader, const std::filesystem::path& path) {
    const pool::ReadRequest request{reader, path};
    for (auto _ : state) benchmark::DoNotOptimize(pool::read_here(pool::reader_table(), request));
    state.SetItemsProcessed(state.iterations());
}

void through_reader(benchmark::State& state, const std::string& reader, const std::filesystem::path& path) {
    auto readers = pool::ReaderPool::start({.program = reader_program(), .workers = 1});
    if (!readers) {
        state.SkipWithError(readers.error().message.c_str());
        return;
    }
    const pool::ReadRequest request{reader, path};
    for (auto _ : state) benchmark::DoNotOptimize((*readers)->read(request));
    state.SetItemsProcessed(state.iterations());
}

void plain_text_rate(benchmark::State& state, const std::filesystem::path& path) {
    const auto bytes = std::filesystem::file_size(path);
    for (auto _ : state) benchmark::DoNotOptimize(plain_text::extract_plain_text(path));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

}  // namespace

BENCHMARK_CAPTURE(in_process, small_text, "plain_text", files().small);
BENCHMARK_CAPTURE(through_reader, small_text, "plain_text", files().small);
BENCHMARK_CAPTURE(in_process, small_mail, "mail", files().mail);
BENCHMARK_CAPTURE(through_reader, small_mail, "mail", files().mail);
BENCHMARK_CAPTURE(plain_text_rate, utf8_8MiB, files().big_utf8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(plain_text_rate, gbk_8MiB, files().big_gbk)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
