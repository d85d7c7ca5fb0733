// PDF text reading beside poppler's own pdftotext on the same written text
// document (200 pages, and 10), in one run: pages per second of each, their
// ratio (above 1 when ours is faster), and peak memory of this process and of
// pdftotext (measured by GNU time: a child's own peak would otherwise include
// this process's memory at spawn).

#include "korvex/extractor/pdf.hpp"

#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/fs.hpp"
#include "base/process.hpp"
#include "velk_testing/pdf_writer.hpp"

namespace {

constexpr int document_pages = 200;
const std::filesystem::path pdftotext_path = "/usr/bin/pdftotext";
const std::filesystem::path time_path = "/usr/bin/time";

std::string page_content(int page) {
    std::vector<std::string> lines;
    for (int line = 0; line < 50; ++line) {
        lines.push_back("Page " + std::to_string(page) + " line " + std::to_string(line) +
                        ": the committee reviewed the figures and agreed on next steps.");
    }
    return velk_testing::pdf_text_content(lines);
}

struct Fixture {
    base::PrivateTempDir dir;
    std::filesystem::path path;
};

Fixture make_fixture(int page_count) {
    auto dir = base::PrivateTempDir::create();
    if (!dir) std::abort();
    std::vector<velk_testing::PdfPageContent> pages;
    for (int page = 1; page <= page_count; ++page) pages.push_back({page_content(page), ""});
    const std::filesystem::path path = dir->path() / "report.pdf";
    if (!base::write_file_atomic(path, velk_testing::pdf_document(pages))) std::abort();
    return Fixture{std::move(*dir), path};
}

double own_peak_rss_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

// GNU time prints the child's peak in KiB as the last line of its error output.
double pdftotext_peak_rss_mib(const std::filesystem::path& path) {
    auto output =
        base::process::run({.program = time_path, .args = {"-f", "%M", pdftotext_path.string(), path.string(), "-"}});
    if (!output || !output->success()) return -1;
    const std::string& text = output->stderr_data;
    const std::size_t line = text.find_last_of('\n', text.size() >= 2 ? text.size() - 2 : 0);
    return std::strtod(text.c_str() + (line == std::string::npos ? 0 : line + 1), nullptr) / 1024.0;
}

// Our reader and pdftotext on the same written fixture, turn about: pages per
// second of each, their ratio and both peaks.
void read_beside_pdftotext(benchmark::State& state, const Fixture& fixture, int pages) {
    const base::process::Command pdftotext{.program = pdftotext_path, .args = {fixture.path.string(), "-"}};
    std::chrono::duration<double> ours{0};
    std::chrono::duration<double> theirs{0};
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto native = korvex::extractor::pdf::extract_pdf_native_blocking(fixture.path);
        const auto middle = std::chrono::steady_clock::now();
        auto output = base::process::run(pdftotext);
        const auto end = std::chrono::steady_clock::now();
        if (!native || native->pages.size() != static_cast<std::size_t>(pages) || !output || !output->success()) {
            state.SkipWithError("a reader failed");
            return;
        }
        benchmark::DoNotOptimize(native);
        benchmark::DoNotOptimize(output);
        ours += middle - start;
        theirs += end - middle;
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["velk_pages_per_s"] = pages * runs / ours.count();
    state.counters["pdftotext_pages_per_s"] = pages * runs / theirs.count();
    state.counters["velk_to_pdftotext"] = theirs.count() / ours.count();
    state.counters["velk_peak_rss_MiB"] = own_peak_rss_mib();
    state.counters["pdftotext_peak_rss_MiB"] = pdftotext_peak_rss_mib(fixture.path);
}

void BM_PdfReaderAgainstPdftotext(benchmark::State& state) {
    static const Fixture fixture = make_fixture(document_pages);
    read_beside_pdftotext(state, fixture, document_pages);
}
BENCHMARK(BM_PdfReaderAgainstPdftotext)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// Documents of at most ten pages also go through the hidden-scan test, which
// parses every page's content stream once more; pdftotext pays its start here.
void BM_PdfReaderTenPagesAgainstPdftotext(benchmark::State& state) {
    static const Fixture fixture = make_fixture(10);
    read_beside_pdftotext(state, fixture, 10);
}
BENCHMARK(BM_PdfReaderTenPagesAgainstPdftotext)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
