// The media paths beside their usual peers, printed as one table:
// - 1 MiB ranges of a 1 GB file through the stream scheme's handler, against
//   nginx serving the same file over loopback HTTP (fetched with libcurl);
// - a 2 MB page to text, against `w3m -dump`;
// - a 10-minute recording to AAC in m4a, against the `ffmpeg` program.
// Run: build/bench/bench_media

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>

#include <fmt/core.h>

#include "base/fs.hpp"
#include "base/http.hpp"
#include "base/process.hpp"
#include "korvex/extractor/html_text.hpp"
#include "platform/asset_scope.hpp"
#include "velk_terminal/recording/files.hpp"
#include "velk_terminal/stream/scheme.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using velk_testing::ok;
using Clock = std::chrono::steady_clock;

// Wall time of one call on the steady clock, which adjustments of the system time do not move. An
// exception from the work passes through and no time is returned.
double seconds_of(const std::function<void()>& work) {
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The port in the address is left at zero, so bind lets the kernel pick a free one and getsockname
// reads back which it was. The socket is closed before returning so that nginx can bind the number
// itself.
std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

constexpr std::uint64_t file_bytes = 1'000'000'000;
constexpr std::uint64_t range_bytes = 1 << 20;
// 1,000,000,000 / 1,048,576 is 953.7, rounded up. The last range starts at 999,292,928 and reaches
// past the end of the file, so only 707,072 bytes are left for it. Change this together with the
// two sizes above.
constexpr int ranges = 954;  // the whole file once

void ranges_row(const fs::path& dir) {
    const fs::path file = dir / "big.mp4";
    {
        std::ofstream out(file, std::ios::binary);
        std::string block(range_bytes, '\0');
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31);
        // The last write is cut to what is missing: after 953 blocks that is 707,072 bytes, which
        // makes the file exactly file_bytes long.
        for (std::uint64_t written = 0; written < file_bytes; written += block.size())
            out.write(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), file_bytes - written)));
    }
    platform::asset_scope::Scope scope;
    scope.admit(file);
    velk_terminal::stream::hls::Proxy proxy;
    const std::string address = "stream://local/videos/" + std::string("%2F") + file.relative_path().string();
    const double ours = seconds_of([&] {
        for (int i = 0; i < ranges; ++i) {
            // Both ends of a Range header are inclusive, hence the minus one below: range 1 asks
            // for bytes 1048576-2097151.
            const std::uint64_t first = static_cast<std::uint64_t>(i) * range_bytes;
            auto answer = velk_terminal::stream::scheme::handle_stream_request(
                scope, proxy, {address, "GET", {{"Range", fmt::format("bytes={}-{}", first, first + range_bytes - 1)}}, "main"});
            // A 200 would mean the whole file and an error nearly nothing; either would spoil the
            // timing, so the run stops.
            if (answer.status != 206) throw std::runtime_error("not 206");
        }
    });

    const std::uint16_t port = free_port();
    const fs::path conf = dir / "nginx.conf";
    // The temporary stream closes at the end of this statement, so the file is complete before
    // nginx reads it. "daemon off" keeps nginx as the spawned child, which the kill and wait below
    // rely on. Doubled braces are literal ones to fmt.
    std::ofstream(conf) << fmt::format(
        "user root; daemon off; pid {0}/nginx.pid; error_log {0}/error.log; worker_processes 1;\n"
        "events {{}}\nhttp {{ access_log off; client_body_temp_path {0}; proxy_temp_path {0}; fastcgi_temp_path {0}; "
        "uwsgi_temp_path {0}; scgi_temp_path {0};\n server {{ listen 127.0.0.1:{1}; root {0}; }} }}\n",
        dir.string(), port);
    auto nginx = ok(base::process::Child::spawn({.program = "/usr/sbin/nginx", .args = {"-c", conf.string(), "-p", dir.string()},
                                                 .discard_stderr = true}));
    const std::string url = fmt::format("http://127.0.0.1:{}/big.mp4", port);
    // Spawning does not wait for nginx to listen, so HEAD requests, which carry no body, probe it
    // before the clock starts.
    velk_testing::eventually([&] {
        return base::http::fetch({.method = base::http::Method::head, .url = url}, [](std::string_view) -> base::Result<void> { return {}; })
            .has_value();
    });
    // The same ranges in the same order, one at a time, as on our side.
    const double peer = seconds_of([&] {
        for (int i = 0; i < ranges; ++i) {
            const std::uint64_t first = static_cast<std::uint64_t>(i) * range_bytes;
            std::uint64_t got = 0;
            auto answer = base::http::fetch(
                {.url = url, .headers = {{"Range", fmt::format("bytes={}-{}", first, first + range_bytes - 1)}}},
                [&got](std::string_view bytes) -> base::Result<void> { got += bytes.size(); return {}; });
            if (!answer || answer->status != 206) throw std::runtime_error("nginx: not 206");
        }
    });
    // Signals the whole group, since nginx runs a worker process beside its master, then reaps the
    // child before the served file is removed.
    nginx.kill_group(SIGTERM);
    (void)nginx.wait();
    // Both rates divide this same figure, so the ratio printed is simply peer time over our time.
    const double mb = static_cast<double>(ranges) * range_bytes / 1e6;
    fmt::print("| 1 MiB ranges of a 1 GB file | {:.0f} MB/s (handler) | {:.0f} MB/s (nginx + libcurl) | {:.2f} |\n",
               mb / ours, mb / peer, (mb / ours) / (mb / peer));
    // Frees the gigabyte before the other rows write their files.
    fs::remove(file);
}

void html_row(const fs::path& dir) {
    std::string html = "<html><head><title>Page</title><style>p{}</style></head><body>";
    // The size ends the loop, not the counter; i only numbers the sections so that their text
    // differs.
    for (int i = 0; html.size() < 2'000'000; ++i)
        html += fmt::format("<div class=\"row\"><h2>Section {0}</h2><p>Harbour fees &amp; moorings for boat {0}, "
                            "paid at the <b>office</b> by the quay.</p><ul><li>one</li><li>two</li></ul></div>\n", i);
    html += "</body></html>";
    const fs::path page = dir / "page.html";
    std::ofstream(page) << html;
    // Both sides run this many times and report the mean. Ours converts the string in memory,
    // while the peer's time includes starting w3m and reading the page from disk.
    constexpr int rounds = 5;
    std::size_t kept = 0;
    const double ours = seconds_of([&] {
        for (int i = 0; i < rounds; ++i) kept += korvex::extractor::html_text::html_to_text(html).size();
    }) / rounds;
    const double peer = seconds_of([&] {
        for (int i = 0; i < rounds; ++i)
            ok(base::process::run({.program = "/usr/bin/w3m", .args = {"-dump", "-T", "text/html", "-cols", "100000", page.string()}}));
    }) / rounds;
    fmt::print("| a 2 MB page to text | {:.1f} ms | {:.1f} ms (w3m -dump, a process each) | {:.2f} |\n", ours * 1e3,
               peer * 1e3, peer / ours);
    (void)kept;
}

void m4a_row(const fs::path& dir) {
    constexpr std::uint32_t rate = 48'000;
    const fs::path wav = dir / "talk.wav";
    {
        auto file = ok(velk_terminal::recording::Wav::create(wav, rate));
        std::vector<std::int16_t> second(rate);
        // Each second is a sine of its own pitch, from 200 Hz up to 799 Hz. Whole hertz complete
        // whole cycles in a second, so the wave joins smoothly where the index restarts at zero.
        // The peak of 6000 fits well within 16 bits.
        for (int s = 0; s < 600; ++s) {
            for (std::uint32_t i = 0; i < rate; ++i)
                second[i] = static_cast<std::int16_t>(6000 * std::sin(2 * M_PI * (200 + s) * i / rate));
            ok(file.append(second));
        }
        // Must come before the conversions, which both read this file from disk.
        ok(file.finish());
    }
    const double ours = seconds_of([&] { ok(velk_terminal::recording::to_m4a(wav, dir / "ours.m4a")); });
    const double peer = seconds_of([&] {
        // -nostdin and -y keep ffmpeg from waiting for an answer. Its start-up counts in the
        // peer's time, while ours runs in this process.
        ok(base::process::run({.program = "/usr/bin/ffmpeg", .args = {"-nostdin", "-loglevel", "error", "-y", "-i", wav.string(),
                                                                       "-c:a", "aac", "-b:a", "96k", (dir / "peer.m4a").string()}}));
    });
    fmt::print("| a 10-minute 48 kHz recording to m4a | {:.2f} s | {:.2f} s (ffmpeg) | {:.2f} |\n", ours, peer, peer / ours);
}

}  // namespace

int main() {
    // Holds the files of all three rows, so it has to outlive them.
    const auto dir = ok(base::PrivateTempDir::create());
    fmt::print("| what | ours | peer | peer time / ours |\n|---|---|---|---|\n");
    ranges_row(dir.path());
    html_row(dir.path());
    m4a_row(dir.path());
}
