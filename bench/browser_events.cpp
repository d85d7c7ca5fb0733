// The companion browser's event path: extracted pages arrive whole on one
// stdout line. Measures decoding a content_extracted line against a plain
// JSON parse of the same text (the floor), and lines per second through the
// pipe reader into the manager's channel.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "velk_terminal/browser/ipc_codec.hpp"
#include "velk_terminal/browser/ipc_transport.hpp"

namespace {

using velk_terminal::browser::types::BrowserEvent;

// A content_extracted line whose HTML is `html_bytes` long, with the quotes
// and line breaks a real page has.
std::string extracted_line(std::size_t html_bytes) {
    std::string html;
    while (html.size() < html_bytes) html += "<p class=\"x\">Lorem ipsum dolor sit amet, café\n</p>";
    html.resize(html_bytes);
    const nlohmann::json event{{"type", "content_extracted"},
                               {"data", {{"url", "https://example.com/a"}, {"title", "A page"}, {"html", html}}}};
    return "[BROWSER_EVENT]" + event.dump();
}

void BM_DecodeExtractedPage(benchmark::State& state) {
    const auto line = extracted_line(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto event = velk_terminal::browser::ipc_codec::decode_event_line(line);
        if (!event || !*event) state.SkipWithError("not decoded");
        benchmark::DoNotOptimize(event);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.size()));
}

void BM_PlainJsonParse(benchmark::State& state) {
    const auto line = extracted_line(static_cast<std::size_t>(state.range(0)));
    const std::string_view json = std::string_view(line).substr(15);
    for (auto _ : state) {
        auto parsed = nlohmann::json::parse(json);
        benchmark::DoNotOptimize(parsed);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(json.size()));
}

// Small events written into a pipe by one thread, read, decoded and queued by
// the transport's reader, and taken off the channel.
void BM_ReaderEventsPerSecond(benchmark::State& state) {
    constexpr int events = 20'000;
    const std::string line = "[BROWSER_EVENT]{\"type\":\"stats_update\",\"data\":{\"ads_blocked\":1}}\n";
    for (auto _ : state) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return state.SkipWithError("no pipe");
        auto [tx, rx] = base::unbounded_channel<BrowserEvent>();
        velk_terminal::browser::ipc_transport::StdIoTransport transport(base::UniqueFd{}, base::UniqueFd{fds[0]});
        transport.start_event_reader(std::move(tx));
        std::jthread writer([fd = base::UniqueFd{fds[1]}, &line] {
            for (int i = 0; i < events; ++i) (void)!::write(fd.get(), line.data(), line.size());
        });
        int received = 0;
        while (rx.recv()) ++received;
        if (received != events) state.SkipWithError("events lost");
    }
    state.SetItemsProcessed(state.iterations() * events);
}

BENCHMARK(BM_DecodeExtractedPage)->Arg(64 << 10)->Arg(1 << 20)->Arg(10 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainJsonParse)->Arg(64 << 10)->Arg(1 << 20)->Arg(10 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReaderEventsPerSecond)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
