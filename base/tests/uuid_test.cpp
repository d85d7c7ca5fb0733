#include "base/uuid.hpp"

#include <algorithm>
#include <regex>
#include <set>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(Uuid, TextFormsCarryVersionAndVariant) {
    const std::regex hyphenated("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    const std::regex simple("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
    for (int i = 0; i < 200; ++i) {
        const std::string id = base::uuid_v4();
        EXPECT_TRUE(std::regex_match(id, hyphenated)) << id;
        const std::string device_id = base::uuid_v4_simple();
        EXPECT_TRUE(std::regex_match(device_id, simple)) << device_id;
    }
}

TEST(Uuid, DrawsDoNotRepeat) {
    std::set<std::array<std::uint8_t, 16>> seen;
    for (int i = 0; i < 10000; ++i) EXPECT_TRUE(seen.insert(base::uuid_v4_bytes()).second);
}

// A large request is filled to the last byte, not just the first kernel answer.
TEST(Uuid, RandomBytesFillsLargeBuffers) {
    const std::size_t size = 1 << 20;
    std::vector<std::uint8_t> first(size, 0);
    std::vector<std::uint8_t> second(size, 0);
    base::random_bytes(first);
    base::random_bytes(second);
    const auto zero = [](std::uint8_t b) { return b == 0; };
    EXPECT_FALSE(std::all_of(first.end() - 64, first.end(), zero));
    EXPECT_NE(first, second);
    // About 1/256 of the bytes are zero; a stuck or partial fill is far off.
    const auto zeros = std::count_if(first.begin(), first.end(), zero);
    EXPECT_GT(zeros, 3500);
    EXPECT_LT(zeros, 4700);

    std::vector<std::uint8_t> empty;
    base::random_bytes(empty);
}

}  // namespace
