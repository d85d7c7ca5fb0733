// Chat files beside the tools that do the same work on the same input:
// - the preview of a 24-megapixel JPEG (the reader's preview::make, run as
//   this program's --preview mode) against `vipsthumbnail -s 200`, timed by
//   hyperfine, with each side's peak resident size;
// - reading, hashing and uploading 100 MiB (files::read, SHA-256, the PUT to
//   the signed address) against `curl -T` to the same storage stand-in;
// - fetching 100 MiB checked and writing it under a free name (the download
//   streamed into files::write_free's temporary while checked, as save runs
//   it) against `curl -o` from the same signed address.
// Prints each side and the ratio.
//
// Run: build/bench/bench_chat_files [megabytes]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "base/fs.hpp"
#include "child_measure.hpp"
#include "korvex/extractor/preview.hpp"
#include "morva/client/media.hpp"
#include "morva/standin/storage.hpp"
#include "velk_terminal/velk_chat/chats/files.hpp"
#include "velk_testing/hyperfine.hpp"

namespace fs = std::filesystem;
namespace media = morva::client::media;
namespace files = velk_terminal::velk_chat::chats::files;
namespace v0 = morva::proto::v0;

namespace {

// Repeatable filler that needs no random source: each byte is bits 24 to 31 of the index times a
// large odd constant, so index 1 gives 0x9E and index 2 gives 0x3C.
std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 24);
    return bytes;
}

// Times a callable whose return value is dropped; the callers below report success through a
// captured flag, which they check afterwards.
template <class Run>
double seconds_of(Run&& run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The ratio is ours over the peer's in every row, so it favours ours below 1 in the time and
// memory rows and above 1 in the MB/s rows. The unit text says which applies.
void row(const char* what, double ours, double peer, const char* unit, const char* peer_name) {
    std::printf("%-36s %10.2f %10.2f %8.2fx  (%s, ours / %s)\n", what, ours, peer, ours / peer, unit, peer_name);
}

// The body of the child process that hyperfine and the memory measurement run. It writes no
// picture and answers through its exit status: 0 only if a non-empty JPEG was made, 1 if the file
// could not be read within 512 MiB or the preview failed.
int preview_mode(const char* path) {
    const auto bytes = base::read_file(path, std::size_t{512} << 20);
    if (!bytes) return 1;
    const auto made = korvex::extractor::preview::make(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
    return made && !made->jpeg.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Checked before anything else, because the first argument is otherwise read as a number of
    // megabytes and the whole benchmark would start inside the child.
    if (argc == 3 && std::string_view(argv[1]) == "--preview") return preview_mode(argv[2]);
    const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
    const std::size_t size = megabytes << 20;
    auto temp = base::PrivateTempDir::create();
    if (!temp) return std::fprintf(stderr, "%s\n", temp.error().message.c_str()), 1;
    // Resolved to the real path here, since /proc/self/exe named in a child would point at that
    // child's own program. It also works whatever directory the benchmark was started from.
    const fs::path self = fs::canonical("/proc/self/exe");

    // A 6000 x 4000 photo-like JPEG.
    const auto photo = temp->path() / "photo.jpg";
    if (!velk_testing::run_or_say("/usr/bin/convert", {"-size", "6000x4000", "plasma:fractal", "-seed", "1", "-quality",
                                                       "90", photo.string()}))
        return 1;
    const auto vips_out = temp->path() / "vips.jpg";
    // These are whole command strings rather than argument lists, so the paths are quoted to stay
    // single arguments.
    const std::string ours_cmd = fmt::format("'{}' --preview '{}'", self.string(), photo.string());
    const std::string vips_cmd =
        fmt::format("/usr/bin/vipsthumbnail -s 200 -o '{}' '{}'", vips_out.string(), photo.string());
    const auto means =
        velk_testing::hyperfine_means({"--warmup", "1", "--runs", "10", ours_cmd, vips_cmd}, temp->path() / "hf.json");
    // The means are read by position further down, ours first and vipsthumbnail second, as the
    // commands were given, so both must be there.
    if (means.size() != 2) return std::fprintf(stderr, "hyperfine gave no means\n"), 1;
    // Memory is measured in a separate child run, which keeps this program's own buffers out of
    // the figure.
    const auto ours_rss = bench::measured({self.string(), "--preview", photo.string()});
    const auto vips_rss =
        bench::measured({"/usr/bin/vipsthumbnail", "-s", "200", "-o", vips_out.string(), photo.string()});
    if (ours_rss.status != 0 || vips_rss.status != 0) return std::fprintf(stderr, "a preview failed\n"), 1;

    // 100 MiB through the storage stand-in.
    auto storage = morva::standin::Storage::start({.database = temp->path() / "bench.db"});
    if (!storage) return std::fprintf(stderr, "%s\n", storage.error().message.c_str()), 1;
    auto client = media::http();
    if (!client) return 1;
    const fs::path file = temp->path() / "large.bin";
    const std::string bytes = pattern(size);
    {
        // The inner scope closes and flushes the stream before curl and files::read open the file.
        std::ofstream out(file, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    auto upload = (*storage)->start_upload("bench", v0::StartUpload{.bytes = size,
                                                                    .mime = "application/octet-stream",
                                                                    .sha256 = media::sha256_of(bytes),
                                                                    .client_msg_id = "large"});
    if (!upload) return 1;
    // std::get throws if the answer holds any other alternative than an Upload, which ends the
    // benchmark.
    const auto& signed_put = std::get<v0::Upload>(*upload);
    // Curl and our own upload below PUT the same content to the same signed address, one after the
    // other. With -f an HTTP error becomes a non-zero exit status, so a refused upload is not
    // timed as a fast one.
    const auto curl_put =
        bench::measured({"/usr/bin/curl", "-s", "-f", "-o", "/dev/null", "-T", file.string(), signed_put.put_url});
    if (curl_put.status != 0) return std::fprintf(stderr, "curl -T failed\n"), 1;
    bool put_ok = false;
    // The span covers reading, hashing and sending. An early return leaves put_ok false, and the
    // check after it stops the run before a figure is printed.
    const double our_put = seconds_of([&] {
        auto read = files::read(file);
        if (!read) return;
        // Hashed before the bytes are moved into the PUT. Testing the digest's length below gives
        // the hash a use within the timed work.
        const auto digest = media::sha256_of(read->bytes);
        put_ok = digest.size() == 32 &&
                 media::put(*client, signed_put.put_url, read->mime, std::move(read->bytes)).has_value();
    });
    if (!put_ok) return std::fprintf(stderr, "our upload failed\n"), 1;

    const std::string get_url = (*storage)->media_url(signed_put.media_id).get_url;
    // The expected digest and size come from the generated bytes, not from what the storage
    // reports, so the checked fetch compares against the original content.
    const media::Attachment attachment{.media_id = signed_put.media_id,
                                       .mime = "application/octet-stream",
                                       .sha256 = media::sha256_of(bytes),
                                       .name = "large.bin",
                                       .bytes = size};
    const auto curl_get =
        bench::measured({"/usr/bin/curl", "-s", "-f", "-o", (temp->path() / "curl.bin").string(), get_url});
    if (curl_get.status != 0) return std::fprintf(stderr, "curl -o failed\n"), 1;
    const auto into = temp->path() / "Downloads";
    fs::create_directory(into);
    bool save_ok = false;
    const double our_save = seconds_of([&] {
        // Streamed into write_free's temporary while checked, as save does.
        const auto streamed = [&](int fd) -> std::expected<void, std::string> {
            // Each piece goes to the descriptor as it arrives, so the download need not be held
            // whole here. A failed write is returned as an error from the callback, and the
            // fetch's error is then turned into the plain string that write_free's callback type
            // asks for.
            auto got = media::fetch_checked(*client, get_url, attachment, [&](std::string_view piece) -> base::Result<void> {
                if (base::write_all(fd, piece)) return {};
                return base::fail(base::ErrorKind::io, "the temporary could not be written");
            });
            if (!got) return std::unexpected(got.error().display());
            return {};
        };
        save_ok = files::write_free(into, "large.bin", streamed).has_value();
    });
    if (!save_ok) return std::fprintf(stderr, "our save failed\n"), 1;

    // Rates use decimal megabytes although the size is given in MiB: 100 MiB counts as about 104.9
    // MB.
    const double mb = static_cast<double>(size) / 1e6;
    std::printf("%-36s %10s %10s %9s\n", "", "ours", "peer", "ratio");
    // Hyperfine's means are in seconds, hence the factor of 1,000 for milliseconds.
    row("24 MP JPEG preview (ms)", means[0] * 1e3, means[1] * 1e3, "lower is better", "vipsthumbnail");
    row("24 MP JPEG preview peak RSS (MiB)", ours_rss.max_rss_kib / 1024.0, vips_rss.max_rss_kib / 1024.0,
        "lower is better", "vipsthumbnail");
    row(fmt::format("read, hash, upload {} MiB (MB/s)", megabytes).c_str(), mb / our_put, mb / curl_put.seconds,
        "higher is better", "curl -T");
    row(fmt::format("fetch checked, save {} MiB (MB/s)", megabytes).c_str(), mb / our_save, mb / curl_get.seconds,
        "higher is better", "curl -o");
    return 0;
}
