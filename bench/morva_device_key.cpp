// The device key: signatures per second over the 118 bytes a key sign-in
// signs, ours (deterministic nonce, built from BIGNUM arithmetic) beside
// OpenSSL's own ECDSA with a random nonce on the same key, and beside
// `openssl speed ecdsap256` as a person runs it; and keys made per second.
// Counter: signatures/s or keys/s. The ratio printed last is our time per
// signature over the openssl program's.

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <array>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/process.hpp"
#include "morva/client/device_key.hpp"
#include "morva/proto/keysign.hpp"
#include "ratio_reporter.hpp"

namespace {

using morva::client::device_key::DeviceKey;

// Both signing loops sign these same bytes. They are built on the first call and kept for the rest
// of the program. The public key inside belongs to a key made just for the message, not to the one
// that signs, which makes no difference to the cost of signing.
const std::vector<std::uint8_t>& message() {
    static const std::vector<std::uint8_t> bytes = [] {
        const std::array<std::uint8_t, 32> challenge{};
        return morva::proto::keysign::key_sign_in_bytes(challenge, 1, DeviceKey::generate().public_key());
    }();
    return bytes;
}

// kIsRate makes the library divide the count by the measured time: 1000 iterations in half a
// second show as 2000. Call it after the loop, when the iteration count is final.
void rate(benchmark::State& state, const char* name) {
    state.counters[name] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void sign_deterministic(benchmark::State& state) {
    const DeviceKey key = DeviceKey::generate();
    for (auto _ : state) benchmark::DoNotOptimize(key.sign(message()));
    rate(state, "signatures/s");
}
BENCHMARK(sign_deterministic);

void sign_openssl_random_nonce(benchmark::State& state) {
    // The raw secret and public key are handed to OpenSSL as parameters and become an EVP_PKEY,
    // all before the loop, so that only signing is timed.
    const DeviceKey key = DeviceKey::generate();
    std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> build(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
    // The secret is read as a big-endian number. BN_clear_free wipes it before releasing it, as
    // befits a private key.
    std::unique_ptr<BIGNUM, decltype(&BN_clear_free)> secret(
        BN_bin2bn(key.secret().data(), static_cast<int>(key.secret().size()), nullptr), BN_clear_free);
    // prime256v1 is OpenSSL's name for the P-256 curve. The length 0 tells it to measure the
    // string itself.
    OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
    // The builder refers to the number until OSSL_PARAM_BLD_to_param has run, so secret must live
    // at least that long.
    OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_PRIV_KEY, secret.get());
    OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, key.public_key().data(),
                                     key.public_key().size());
    std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(build.get()),
                                                                  OSSL_PARAM_free);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
        EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr), EVP_PKEY_CTX_free);
    // EVP_PKEY_fromdata hands back an owned raw pointer, which pkey takes over once the call has
    // succeeded.
    EVP_PKEY* made = nullptr;
    if (EVP_PKEY_fromdata_init(context.get()) != 1 ||
        EVP_PKEY_fromdata(context.get(), &made, EVP_PKEY_KEYPAIR, params.get()) != 1) {
        state.SkipWithError("OpenSSL refused the key");
        return;
    }
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(made, EVP_PKEY_free);
    // A DER signature on this curve takes at most 72 bytes: two integers of up to 33 bytes, 2
    // bytes of header for each, and 2 for the sequence. 80 leaves room.
    std::vector<unsigned char> signature(80);
    for (auto _ : state) {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> signer(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        // size goes in as the buffer's capacity and comes out as the signature's length, so it is
        // set again each time. Otherwise a 70-byte signature would leave too little room for a
        // following one of 72.
        std::size_t size = signature.size();
        if (EVP_DigestSignInit(signer.get(), nullptr, EVP_sha256(), nullptr, pkey.get()) != 1 ||
            EVP_DigestSign(signer.get(), signature.data(), &size, message().data(), message().size()) != 1) {
            state.SkipWithError("OpenSSL could not sign");
            return;
        }
        benchmark::DoNotOptimize(signature.data());
    }
    rate(state, "signatures/s");
}
BENCHMARK(sign_openssl_random_nonce);

void generate(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(DeviceKey::generate().public_key());
    rate(state, "keys/s");
}
BENCHMARK(generate);

// The peer as a person runs it: the program's signatures per second, from the
// "256 bits ecdsa (nistp256)" line, taken as one iteration of that many
// signatures' time.
void openssl_speed_ecdsap256(benchmark::State& state) {
    for (auto _ : state) {
        // The program measures signing and verifying for 3 seconds each. The limit of 60 seconds
        // keeps a hung run from holding up the benchmark.
        auto ran = base::process::run({.program = "/usr/bin/openssl",
                                       .args = {"speed", "-seconds", "3", "ecdsap256"},
                                       .time_limit = std::chrono::seconds(60)});
        if (!ran || !ran->success()) {
            state.SkipWithError("openssl speed did not run");
            return;
        }
        std::istringstream lines(ran->stdout_data);
        double per_second = 0;
        for (std::string line; std::getline(lines, line);) {
            const auto at = line.find("ecdsa (nistp256)");
            if (at == std::string::npos) continue;
            // 16 is the length of the text searched for, so reading begins at the figures behind
            // it. They are the time per signature, the time per verification, then signatures per
            // second. With "0.0000s 0.0001s 50000.0 15000.0" per_second becomes 50000. The times
            // end in a letter and are read as words.
            std::istringstream fields(line.substr(at + 16));
            std::string sign_time, verify_time;
            fields >> sign_time >> verify_time >> per_second;
        }
        // per_second is still 0 when no line matched, and must not reach the division below.
        if (per_second <= 0) {
            state.SkipWithError("openssl speed printed no ecdsa (nistp256) line");
            return;
        }
        // 50000 signatures a second become an iteration of 20 microseconds, which can be set
        // beside the time per iteration of sign_deterministic.
        state.SetIterationTime(1.0 / per_second);
        state.counters["signatures/s"] = per_second;
    }
}
// Manual time makes the value from SetIterationTime count instead of the seconds the child process
// ran. One iteration is enough, as the program already averages over many signatures.
BENCHMARK(openssl_speed_ecdsap256)->Iterations(1)->UseManualTime();

}  // namespace

// The two names are those of functions registered above; renaming either one means changing it
// here too.
int main(int argc, char** argv) {
    return bench_support::run_with_ratio(argc, argv, "sign_deterministic", "openssl_speed_ecdsap256");
}
