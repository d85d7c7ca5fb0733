// The Google Drive copy against the stand-in cloud on loopback, through the
// real Bearer:
// 1. a pass that finds nothing changed over 20,000 files in 100 folders
//    (after a first pass has copied them): its time and the process's peak
//    RSS (the stand-in's listing included);
// 2. a first pass over 2,000 files of 1 MB against /usr/bin/curl fetching
//    the same addresses in turn into files, from the same server, with the
//    same bearer header, then a sync (ours flushes its copy once before it
//    writes its manifest): MB/s of each and their ratio.
//
// Run: build/bench/bench_drive_mirror [small files] [large files]

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "base/process.hpp"
#include "korvex/connectors/bearer.hpp"
#include "korvex/connectors/drive.hpp"
#include "velk_testing/cloud_drives.hpp"

namespace fs = std::filesystem;
namespace connectors = korvex::connectors;
using velk_testing::CloudDrives;

namespace {

constexpr std::size_t megabyte = 1 << 20;

std::vector<CloudDrives::Node> tree(std::size_t files, std::size_t filler) {
    std::vector<CloudDrives::Node> nodes;
    const std::size_t folders = std::max<std::size_t>(1, files / 200);
    for (std::size_t f = 0; f < folders; ++f)
        nodes.push_back({"d" + std::to_string(f), "folder " + std::to_string(f), "", CloudDrives::Kind::folder});
    for (std::size_t i = 0; i < files; ++i)
        nodes.push_back({.id = "f" + std::to_string(i),
                         .name = "file " + std::to_string(i) + ".txt",
                         .parent = "d" + std::to_string(i % folders),
                         .kind = CloudDrives::Kind::file,
                         .body = "file " + std::to_string(i) + "\n",
                         .filler = filler});
    return nodes;
}

template <class Run>
double seconds_of(Run&& run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

long peak_rss_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
}

connectors::Mirrored pass(CloudDrives& cloud, const fs::path& root) {
    auto bearer = connectors::Bearer::for_api(cloud.google_base(), "access-1");
    auto mirrored = connectors::drive::mirror_except(*bearer, cloud.google_base(), root, {});
    if (!mirrored) {
        std::fprintf(stderr, "the pass failed: %s\n", mirrored.error().c_str());
        std::exit(1);
    }
    return *mirrored;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t small = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20'000;
    const std::size_t large = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 2'000;
    auto temp = base::PrivateTempDir::create();
    if (!temp) return std::fprintf(stderr, "%s\n", temp.error().message.c_str()), 1;

    CloudDrives cloud;
    cloud.set_page_size(1000);
    cloud.set_tree(tree(small, 0));
    const fs::path small_root = temp->path() / "small";
    const auto first = pass(cloud, small_root);
    connectors::Mirrored again;
    const double unchanged_s = seconds_of([&] { again = pass(cloud, small_root); });
    std::printf("no-change pass, %zu files: %.3f s (%llu unchanged), peak RSS %ld MiB\n", small, unchanged_s,
                static_cast<unsigned long long>(again.unchanged), peak_rss_mib());
    (void)first;
    fs::remove_all(small_root);

    cloud.set_tree(tree(large, megabyte));
    const fs::path large_root = temp->path() / "large";
    connectors::Mirrored copied;
    const double ours_s = seconds_of([&] { copied = pass(cloud, large_root); });
    const double megabytes = static_cast<double>(copied.written);
    fs::remove_all(large_root);
    const fs::path curl_root = temp->path() / "curl";
    fs::create_directories(curl_root);

    const fs::path config = temp->path() / "curl.config";
    {
        std::ofstream out(config);
        out << "header = \"Authorization: Bearer access-1\"\nsilent\nfail\n";
        for (std::size_t i = 0; i < large; ++i)
            out << "url = \"" << cloud.google_base() << "/files/f" << i
                << "?alt=media&supportsAllDrives=true\"\noutput = \"" << (curl_root / ("f" + std::to_string(i))).string()
                << "\"\n";
    }
    int curl_status = -1;
    const double curl_s = seconds_of([&] {
        auto child = base::process::Child::spawn({.program = "/usr/bin/curl", .args = {"-K", config.string()}});
        if (!child) return;
        if (const auto status = child->wait()) curl_status = status->exit_code;
        ::sync();  // ours flushes its copy before it ends, so curl's is flushed too
    });
    if (curl_status != 0) return std::fprintf(stderr, "curl failed (%d)\n", curl_status), 1;
    std::printf("first pass, %zu files of 1 MB: ours %.1f MB/s (%.2f s, listing included), curl %.1f MB/s (%.2f s), "
                "time ratio ours / curl %.2f\n",
                large, megabytes / ours_s, ours_s, static_cast<double>(large) / curl_s, curl_s, ours_s / curl_s);
    return 0;
}
