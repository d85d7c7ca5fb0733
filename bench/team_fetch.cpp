// The team file downloaded from a local HTTPS server under its real name
// (connect-to, a root made here): ours (libcurl in process, every hop checked
// against the mail domain, parsed and checked) against running /usr/bin/curl
// with the same limits and parsing its output, on the same server and file.
// Read the ratio of the two times.
//
// Run: build/bench/bench_team_fetch

#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/process.hpp"
#include "korvex/discover/team_fetch.hpp"
#include "velk_testing/https_server.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace team = korvex::discover::team;

constexpr std::string_view domain = "acme.test";
const std::filesystem::path curl_program = "/usr/bin/curl";

// A team file of twenty named places, about 1.5 KB.
std::string team_document() {
    std::string sources;
    for (int i = 0; i < 20; ++i) {
        sources += fmt::format(R"({}{{"kind": "wiki", "name": "Wiki {}", "at": "https://wiki{}.acme.test"}})",
                               i == 0 ? "" : ", ", i, i);
    }
    return fmt::format(R"({{"velk_team": 1, "name": "Acme", "domains": ["acme.test"], "sources": [{}]}})", sources);
}

// One server for the whole run.
struct Site {
    velk_testing::CertificateAuthority authority;
    velk_testing::TempFiles temp;
    std::filesystem::path root = temp.write("root.pem", authority.certificate());
    std::string document = team_document();
    velk_testing::HttpsServer server{authority.issue({std::string(domain)}), [this](const velk_testing::HttpsRequest&) {
                                         return velk_testing::HttpsReply{.body = document};
                                     }};
    team::FetchOptions options{.connect_to = {server.connect_to(domain)}, .trusted_roots = root};
};

Site& site() {
    static Site shared;
    return shared;
}

void BM_TeamFileDownloadOurs(benchmark::State& state) {
    const Site& s = site();
    const std::string address = team::fixed_address(domain);
    for (auto _ : state) {
        auto file = team::download(address, domain, s.options);
        if (!file) {
            state.SkipWithError(file.error().message.c_str());
            return;
        }
        benchmark::DoNotOptimize(file->sources.size());
    }
}
BENCHMARK(BM_TeamFileDownloadOurs)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_TeamFileDownloadCurlProgram(benchmark::State& state) {
    if (!std::filesystem::exists(curl_program)) {
        state.SkipWithError("/usr/bin/curl is not installed");
        return;
    }
    const Site& s = site();
    // The flags the download's limits would take on the command line.
    std::vector<std::string> args = {"-fsSL", "--proto", "=https", "--proto-redir", "=https"};
    args.insert(args.end(), {"--max-time", "5", "--max-filesize", "1000000"});
    args.insert(args.end(), {"--connect-to", s.options.connect_to.front(), "--cacert", s.root.string()});
    args.push_back(team::fixed_address(domain));
    for (auto _ : state) {
        auto ran = base::process::run({.program = curl_program, .args = args});
        if (!ran || !ran->success()) {
            state.SkipWithError("curl failed");
            return;
        }
        auto file = team::parse(ran->stdout_data);
        if (!file || std::ranges::find(file->domains, domain) == file->domains.end()) {
            state.SkipWithError("curl's body is not the team file");
            return;
        }
        benchmark::DoNotOptimize(file->sources.size());
    }
}
BENCHMARK(BM_TeamFileDownloadCurlProgram)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
