// The updater beside the tools it stands for: checking a 200 MB package's
// minisign signature in process against `minisign -V` on the same files, and
// one check for an update (manifest fetched over HTTPS from a local server
// under its real name, read strictly) against /usr/bin/curl fetching the same
// manifest, its output read the same way. Read the ratio of each pair.
//
// Run: build/bench/bench_updater

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/encoding.hpp"
#include "base/process.hpp"
#include "velk_terminal/updater/signature.hpp"
#include "velk_terminal/updater/updater.hpp"
#include "velk_testing/https_server.hpp"
#include "velk_testing/minisign_key.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace updater = velk_terminal::updater;
namespace signature = velk_terminal::updater::signature;
// Used both for the existence test and as the program to run, so the two can't disagree.
const std::filesystem::path curl_program = "/usr/bin/curl";
// 200 shifted left by 20 bits is 209,715,200 bytes. The type is size_t because this number is
// multiplied by the iteration count for the throughput figures.
constexpr std::size_t package_bytes = std::size_t{200} << 20;

// One key, one package and one release server for the whole run.
struct Release {
    // Members are built in the order they are declared and destroyed in reverse, and the later
    // ones use the earlier ones. The temporary files come first because the package, signature and
    // root certificate are written through them. Keep this order when adding a member.
    velk_testing::TempFiles temp;
    velk_testing::MinisignKey key;
    std::filesystem::path package = [this] {
        std::string bytes(package_bytes, '\0');
        // A fixed multiplicative pattern, so each run signs the same bytes and the package isn't
        // one repeated value. The cast keeps the low eight bits: i = 1 gives 2654435761 >> 13 =
        // 324027, whose low byte is 187, and i = 2 gives 119.
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761U) >> 13);
        return temp.write("velk-1.0.9.tar", bytes);
    }();
    // One signature serves three readers: this text is parsed in process, written to a file for
    // minisign, and carried in base64 inside the manifest.
    std::string signed_text = key.sign(package);
    std::filesystem::path signature_file = temp.write("velk-1.0.9.tar.minisig", signed_text);
    velk_testing::CertificateAuthority authority;
    std::filesystem::path root = temp.write("root.pem", authority.certificate());
    // Doubled braces are literal ones to fmt; the single pair in the signature field takes the
    // value. Base64 has no quotes, backslashes or line breaks of its own, so the multi-line
    // signature text needs no JSON escaping.
    std::string manifest = fmt::format(
        R"({{"version": "1.0.9", "notes": "Faster search.", "pub_date": "2026-12-01T00:00:00Z",
             "platforms": {{"linux-x86_64": {{"url": "https://updates.test/velk-1.0.9.tar", "signature": "{}"}}}}}})",
        base::to_base64(signed_text));
    // Replies with the manifest whatever path is asked for. The handler reads it through the
    // captured this, so the manifest must be declared above the server and a Release must stay
    // where it was built.
    velk_testing::HttpsServer server{authority.issue({"updates.test"}), [this](const velk_testing::HttpsRequest&) {
                                         return velk_testing::HttpsReply{.body = manifest};
                                     }};
    // The running version is one step below the manifest's 1.0.9, so a check has something to
    // offer. The host in the endpoint, the certificate and connect_to must be the same name:
    // connections for it go to the local server while TLS still checks the certificate against it.
    updater::Settings settings{.endpoints = {"https://updates.test/velk/terminal/latest.json"},
                               .public_key = key.setting(),
                               .running_version = "1.0.8",
                               .install = temp.temp.path() / "velk",
                               .connect_to = {server.connect_to("updates.test")},
                               .trusted_roots = root};
};

// Built on the first call and kept until the program ends. Each benchmark calls this before its
// loop, so generating and signing the package is never timed.
Release& release() {
    static Release shared;
    return shared;
}

void BM_VerifyPackageOurs(benchmark::State& state) {
    const Release& r = release();
    // The key and signature are parsed once, outside the loop, so an iteration times verify_file
    // alone. The minisign run is given both as files and reads them again each time.
    const auto key = velk_testing::ok(signature::read_public_key(r.key.public_file()));
    const auto signed_by = velk_testing::ok(signature::read_signature(r.signed_text));
    for (auto _ : state) {
        auto trusted = signature::verify_file(r.package, signed_by, key);
        // SkipWithError only marks the run as failed and doesn't leave the function, so the return
        // is needed to stop the loop.
        if (!trusted) {
            state.SkipWithError(trusted.error().message.c_str());
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * package_bytes));
}
// Wall time is used for both rows of the pair, because the work of a child process doesn't show in
// this process's own CPU time.
BENCHMARK(BM_VerifyPackageOurs)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_VerifyPackageMinisignProgram(benchmark::State& state) {
    const Release& r = release();
    // Verify quietly: -p names the public key file, -m the package and -x the signature. These are
    // the same key, package and signature that the in-process row uses.
    const std::vector<std::string> args = {"-V", "-q", "-p", r.key.pub().string(), "-m", r.package.string(),
                                           "-x", r.signature_file.string()};
    for (auto _ : state) {
        auto ran = base::process::run({.program = velk_testing::minisign_program, .args = args});
        // Two separate failures: the program couldn't be run, or it ran and ended unsuccessfully,
        // as it does when a signature is refused.
        if (!ran || !ran->success()) {
            state.SkipWithError("minisign -V failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * package_bytes));
}
BENCHMARK(BM_VerifyPackageMinisignProgram)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_UpdateCheckOurs(benchmark::State& state) {
    const Release& r = release();
    for (auto _ : state) {
        auto offer = updater::check(r.settings);
        // The first test catches a failed check, the second a check that worked but found no newer
        // version. Either would make the timing meaningless here.
        if (!offer || !*offer) {
            state.SkipWithError("no offer");
            return;
        }
        benchmark::DoNotOptimize(offer->value().version);
    }
}
BENCHMARK(BM_UpdateCheckOurs)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_UpdateCheckCurlProgram(benchmark::State& state) {
    // Tested before release() so that a machine without curl gets a clear message and doesn't
    // build the package for nothing.
    if (!std::filesystem::exists(curl_program)) {
        state.SkipWithError("/usr/bin/curl is not installed");
        return;
    }
    const Release& r = release();
    // -f turns an HTTP error status into a failing exit, which the success test below relies on.
    // The address mapping, root certificate and URL come from the same settings as the in-process
    // check, so both talk to the same server under the same name.
    const std::vector<std::string> args = {"-fsSL", "--proto", "=https", "--max-time", "30",
                                           "--connect-to", r.settings.connect_to.front(), "--cacert", r.root.string(),
                                           r.settings.endpoints.front()};
    for (auto _ : state) {
        auto ran = base::process::run({.program = curl_program, .args = args});
        if (!ran || !ran->success()) {
            state.SkipWithError("curl failed");
            return;
        }
        // Parsing stays inside the timed loop because updater::check also has to read the manifest
        // to make its offer.
        auto read = updater::manifest::read_manifest(ran->stdout_data);
        if (!read) {
            state.SkipWithError("curl's body is not the manifest");
            return;
        }
        benchmark::DoNotOptimize(read->version);
    }
}
BENCHMARK(BM_UpdateCheckCurlProgram)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
