#include "base/hash.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "base/fs.hpp"
#include "base/process.hpp"

namespace {

constexpr const char* b3sum_path = "/usr/bin/b3sum";

// The first field of b3sum's "<hex>  <name>" line.
std::string b3sum(std::vector<std::string> args, std::string stdin_data = {}) {
    base::process::Command command{.program = b3sum_path, .args = std::move(args), .stdin_data = std::move(stdin_data)};
    const auto output = base::process::run(command);
    EXPECT_TRUE(output && output->success()) << (output ? output->stderr_data : output.error().message);
    return output ? output->stdout_data.substr(0, 64) : std::string{};
}

std::vector<std::uint8_t> pseudo_random_bytes(std::size_t size, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; i += 8) {
        const std::uint64_t word = random();
        for (std::size_t j = 0; j < 8 && i + j < size; ++j) bytes[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
    }
    return bytes;
}

class Hash : public ::testing::Test {
protected:
    std::filesystem::path write_file(std::string_view name, std::span<const std::uint8_t> bytes) {
        const auto path = dir_.path() / name;
        EXPECT_TRUE(base::write_file_atomic(path, bytes));
        return path;
    }

    base::PrivateTempDir dir_ = base::PrivateTempDir::create().value();
};

TEST_F(Hash, MatchesB3sumOnShortInputs) {
    for (const std::string_view input : {"", "abc"}) {
        EXPECT_EQ(base::blake3_hex(input), b3sum({}, std::string(input))) << '"' << input << '"';
    }
    // The published test vector, in case the tool and the library agree wrongly.
    EXPECT_EQ(base::blake3_hex(""), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

TEST_F(Hash, IncrementalUpdatesMatchOneShot) {
    const auto data = pseudo_random_bytes(5000, 1);
    const std::span<const std::uint8_t> all(data);
    const auto expected = base::blake3(all);
    // Splits at, around and between the 64-byte block and 1024-byte chunk edges.
    for (const std::size_t split : {0, 1, 63, 64, 65, 1023, 1024, 1025, 4096, 5000}) {
        base::Blake3 hasher;
        hasher.update(all.first(split));
        hasher.update(all.subspan(split));
        EXPECT_EQ(hasher.finalize(), expected) << "split at " << split;
    }
}

TEST_F(Hash, FinalizeLeavesStateAndCopiesFork) {
    base::Blake3 hasher;
    hasher.update("ab");
    const base::Blake3 fork = hasher;
    EXPECT_EQ(hasher.finalize(), base::blake3("ab"));
    hasher.update("c");
    EXPECT_EQ(hasher.finalize(), base::blake3("abc"));
    EXPECT_EQ(fork.finalize(), base::blake3("ab"));
}

// Sizes on either side of the 1 MiB read, so the last partial read is hashed.
TEST_F(Hash, FileDigestMatchesInMemoryDigestAtReadEdges) {
    const std::size_t mib = 1 << 20;
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1025}, mib - 1, mib, mib + 1, 3 * mib + 7}) {
        const auto data = pseudo_random_bytes(size, size);
        const auto path = write_file(fmt::format("edge-{}", size), data);
        EXPECT_EQ(base::blake3_file(path), base::blake3(data)) << size << " bytes";
    }
}

TEST_F(Hash, LargeFileMatchesB3sum) {
    const auto path = write_file("large.bin", pseudo_random_bytes(100'000'000, 42));
    const auto digest = base::blake3_file(path);
    ASSERT_TRUE(digest) << digest.error().message;
    EXPECT_EQ(base::to_hex(*digest), b3sum({path.native()}));
}

TEST_F(Hash, FileErrorsNameThePath) {
    const auto fifo = dir_.path() / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case { std::filesystem::path path; base::ErrorKind kind; };
    const Case cases[] = {
        {dir_.path() / "missing", base::ErrorKind::not_found},
        {dir_.path(), base::ErrorKind::invalid_input},
        {fifo, base::ErrorKind::invalid_input},  // must not wait for a writer
        {"/dev/zero", base::ErrorKind::invalid_input},  // would never end
    };
    for (const auto& c : cases) {
        const auto digest = base::blake3_file(c.path);
        ASSERT_FALSE(digest) << c.path;
        EXPECT_EQ(digest.error().kind, c.kind) << c.path;
        EXPECT_NE(digest.error().message.find(c.path.native()), std::string::npos) << digest.error().message;
    }
}

}  // namespace
