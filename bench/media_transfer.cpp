// Object-storage transfers on loopback against the stand-in's storage, beside
// curl doing the same work on the same objects:
// - a large download checked by size and SHA-256 (media::read_checked) against
//   `curl -s URL | openssl dgst -sha256`, the same SHA-256 code ours runs:
//   MB/s, and our peak resident growth, which should be about one copy of
//   the file;
// - the same size uploaded (media::put) against `curl -T` without waiting for
//   a 100 Continue, as ours does not;
// - 1,000 downloads of 10 KiB, 8 at a time over reused connections, against
//   one curl process with `--parallel --parallel-max 8`.
// Prints each side and the ratio.
//
// Run: build/bench/bench_media_transfer [megabytes]

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "base/fs.hpp"
#include "child_measure.hpp"
#include "morva/client/media.hpp"
#include "morva/standin/storage.hpp"

namespace fs = std::filesystem;
namespace media = morva::client::media;
namespace v0 = morva::proto::v0;

namespace {

std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 24);
    return bytes;
}

long status_kib(const char* field) {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) return 0;
    long kib = 0;
    char line[256];
    const std::string format = fmt::format("{}: %ld kB", field);
    while (std::fgets(line, sizeof line, status) != nullptr)
        if (std::sscanf(line, format.c_str(), &kib) == 1) break;
    std::fclose(status);
    return kib;
}

template <class Run>
double seconds_of(Run&& run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A stored object of these bytes and the attachment a message would give it.
struct Object {
    std::string put_url;
    std::string get_url;
    media::Attachment attachment;
};

Object asked(morva::standin::Storage& storage, const std::string& bytes, const std::string& id) {
    auto upload = storage.start_upload("bench", v0::StartUpload{.bytes = bytes.size(),
                                                                .mime = "application/octet-stream",
                                                                .sha256 = media::sha256_of(bytes),
                                                                .client_msg_id = id});
    const auto& signed_put = std::get<v0::Upload>(*upload);
    return {signed_put.put_url, storage.media_url(signed_put.media_id).get_url,
            media::Attachment{.media_id = signed_put.media_id,
                              .mime = "application/octet-stream",
                              .sha256 = media::sha256_of(bytes),
                              .name = "bench.bin",
                              .bytes = bytes.size()}};
}

void row(const char* what, double ours, double peer, const char* unit) {
    std::printf("%-34s %10.1f %10.1f %8.2fx  (%s, ours / curl)\n", what, ours, peer, ours / peer, unit);
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
    const std::size_t size = megabytes << 20;
    auto temp = base::PrivateTempDir::create();
    if (!temp) return std::fprintf(stderr, "%s\n", temp.error().message.c_str()), 1;
    auto storage = morva::standin::Storage::start({.database = temp->path() / "bench.db"});
    if (!storage) return std::fprintf(stderr, "%s\n", storage.error().message.c_str()), 1;
    auto client = media::http();
    if (!client) return 1;
    const fs::path file = temp->path() / "large.bin";
    {
        std::ofstream out(file, std::ios::binary);
        const std::string bytes = pattern(size);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    const std::string large_bytes = pattern(size);
    const Object large = asked(**storage, large_bytes, "large");

    // Upload: curl first, so the object is there for the downloads.
    const auto curl_put =
        bench::measured({"/usr/bin/curl", "-s", "-H", "Expect:", "-o", "/dev/null", "-T", file.string(), large.put_url});
    if (curl_put.status != 0) return std::fprintf(stderr, "curl -T failed\n"), 1;
    std::string copy = large_bytes;
    bool put_ok = true;
    const double our_put = seconds_of(
        [&] { put_ok = media::put(*client, large.put_url, "application/octet-stream", std::move(copy)).has_value(); });
    if (!put_ok) return std::fprintf(stderr, "our upload failed\n"), 1;

    // Download: our peak growth is measured from a reset high-water mark.
    // Like curl's, our checked bytes go nowhere once hashed.
    const media::Sink discard = [](std::string_view) -> base::Result<void> { return {}; };
    const auto curl_get = bench::measured(
        {"/bin/sh", "-c", fmt::format("/usr/bin/curl -s '{}' | /usr/bin/openssl dgst -sha256 >/dev/null", large.get_url)});
    if (curl_get.status != 0) return std::fprintf(stderr, "curl | openssl dgst failed\n"), 1;
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before_kib = status_kib("VmRSS");
    bool got_ok = true;
    const double our_get = seconds_of([&] {
        auto got = media::fetch_checked(*client, large.get_url, large.attachment, discard);
        got_ok = got.has_value();
    });
    const long growth_kib = status_kib("VmHWM") - before_kib;
    if (!got_ok) return std::fprintf(stderr, "our download failed\n"), 1;

    // Many small downloads, 8 at a time.
    const std::string small_bytes = pattern(10 << 10);
    Object small = asked(**storage, small_bytes, "small");
    if (!media::put(*client, small.put_url, "application/octet-stream", small_bytes)) return 1;
    constexpr int count = 1000;
    constexpr int width = 8;
    const fs::path list = temp->path() / "urls.curlrc";
    {
        std::ofstream out(list);
        for (int i = 0; i < count; ++i) out << "url = \"" << small.get_url << "\"\noutput = \"/dev/null\"\n";
    }
    const auto curl_many = bench::measured({"/usr/bin/curl", "-s", "--parallel", "--parallel-max",
                                            std::to_string(width), "-K", list.string()});
    if (curl_many.status != 0) return std::fprintf(stderr, "curl --parallel failed\n"), 1;
    std::atomic<int> failures = 0;
    const double our_many = seconds_of([&] {
        std::vector<std::jthread> workers;
        for (int w = 0; w < width; ++w)
            workers.emplace_back([&, w] {
                for (int i = w; i < count; i += width)
                    if (!media::fetch_checked(*client, small.get_url, small.attachment, discard)) ++failures;
            });
    });
    if (failures > 0) return std::fprintf(stderr, "%d small downloads failed\n", failures.load()), 1;

    const double mb = static_cast<double>(size) / 1e6;
    std::printf("%zu MiB on loopback\n%-34s %10s %10s %9s\n", megabytes, "", "ours", "curl", "ratio");
    row("download, checked (MB/s)", mb / our_get, mb / curl_get.seconds, "higher is better");
    std::printf("%-34s %10.1f %10s            (about %.2f copies of the file)\n", "download peak growth (MiB)",
                growth_kib / 1024.0, "", (growth_kib * 1024.0) / static_cast<double>(size));
    row("upload (MB/s)", mb / our_put, mb / curl_put.seconds, "higher is better");
    row("1,000 x 10 KiB at width 8 (per s)", count / our_many, count / curl_many.seconds, "higher is better");
    return 0;
}
