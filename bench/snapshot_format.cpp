// The catalogue snapshot document at its real size: decoding and encoding a
// ~100 MB snapshot (10,000 files, each with text and two 384-float vectors)
// beside nlohmann-json's plain parse and dump of the same bytes, in MB/s and
// peak resident size. The ratio is the cost of strictness and table order.

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/encoding.hpp"
#include "base/heap.hpp"
#include "korvex/partition/format.hpp"

namespace {

namespace format = korvex::partition::format;

format::PartitionSnapshot big_snapshot(std::size_t files) {
    format::PartitionSnapshot s{.seq = 1, .device = {"d", "Desk", "desktop", "linux", 1, 2, std::nullopt}, .files = {}};
    const std::string text = [] {
        std::string t;
        while (t.size() < 5'600) t += "A line of an ordinary document, with \"quotes\" and 中文 words.\n";
        return t;
    }();
    std::vector<std::uint8_t> vector(384 * 4);
    for (std::size_t i = 0; i < vector.size(); ++i) vector[i] = static_cast<std::uint8_t>(i * 37);
    for (std::size_t i = 0; i < files; ++i) {
        format::FileBundle b;
        const std::string id = fmt::format("{:032x}", i);
        b.file = {id,
                  "file:///home/me/" + id,
                  "/home/me/" + id,
                  id,
                  "/home/me",
                  "document",
                  "txt",
                  1234,
                  "abc",
                  "blake3",
                  1,
                  2,
                  3,
                  4,
                  "auto_scan"};
        b.content = format::ContentRecord{text, text.substr(0, 200), "Title", std::nullopt, "txt_read", std::nullopt,
                                          0.5,  std::nullopt,        5};
        b.fields = {{"amount", std::nullopt, 12.5, 0.9, "receipt"}};
        b.tags = {{"kind:receipt", "system", 0.9, "kinds", 6}};
        b.embeddings = {{"text-small", "1", vector, 384, "text", 7}, {"text-large", "1", vector, 384, "text", 8}};
        s.files.push_back(std::move(b));
    }
    return s;
}

// Peak resident size since the last reset, which the kernel allows per process.
// Freed memory goes back to the system first, so a step's peak is its own.
void reset_peak() {
    base::heap::give_back_freed();
    std::ofstream("/proc/self/clear_refs") << "5";
}
long peak_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    return 0;
}

struct Run {
    double mb_per_s = 0;
    double peak_mib = 0;
};

// The best of three runs; the peak is the run's own above what was resident before.
Run measure(std::size_t bytes, const std::function<void()>& work) {
    Run best;
    for (int i = 0; i < 3; ++i) {
        reset_peak();
        const long before = peak_kib();
        const auto start = std::chrono::steady_clock::now();
        work();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        best.mb_per_s = std::max(best.mb_per_s, static_cast<double>(bytes) / 1e6 / seconds);
        best.peak_mib = std::max(best.peak_mib, static_cast<double>(peak_kib() - before) / 1024.0);
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t files = argc > 1 ? std::stoul(argv[1]) : 10'000;
    std::string encoded;
    {
        const auto snapshot = big_snapshot(files);
        encoded = format::encode(snapshot);
    }
    const std::size_t bytes = encoded.size();
    fmt::print("snapshot of {} files, {:.1f} MB\n", files, static_cast<double>(bytes) / 1e6);

    const Run decode = measure(bytes, [&] {
        auto snapshot = format::decode(base::byte_span(encoded));
        if (!snapshot) fmt::print(stderr, "decode failed: {}\n", snapshot.error().message);
    });
    const Run parse = measure(bytes, [&] {
        auto value = nlohmann::json::parse(encoded);
        if (!value.is_object()) fmt::print(stderr, "parse failed\n");
    });
    const auto snapshot = *format::decode(base::byte_span(encoded));
    const auto value = nlohmann::json::parse(encoded);
    const Run encode = measure(bytes, [&] {
        if (format::encode(snapshot).size() != bytes) fmt::print(stderr, "encode differs\n");
    });
    const Run dump = measure(bytes, [&] {
        if (value.dump().empty()) fmt::print(stderr, "dump failed\n");
    });

    fmt::print("{:<8} {:>12} {:>14} {:>8} {:>14} {:>16}\n", "step", "ours MB/s", "nlohmann MB/s", "ratio",
               "ours peak MiB", "nlohmann peak MiB");
    const auto row = [](const char* step, const Run& ours, const Run& peer) {
        fmt::print("{:<8} {:>12.1f} {:>14.1f} {:>8.2f} {:>14.1f} {:>16.1f}\n", step, ours.mb_per_s, peer.mb_per_s,
                   ours.mb_per_s / peer.mb_per_s, ours.peak_mib, peer.peak_mib);
    };
    row("decode", decode, parse);
    row("encode", encode, dump);
    return 0;
}
