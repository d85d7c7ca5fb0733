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
    // Drawn together, each id of a batch is stamped, the last as the first.
    for (const std::size_t count : {0, 1, 2, 1000}) {
        const auto ids = base::uuid_v4s(count);
        ASSERT_EQ(ids.size(), count);
        for (const auto& id : ids) EXPECT_TRUE(std::regex_match(id, hyphenated)) << count << ": " << id;
    }
}

TEST(Uuid, DrawsDoNotRepeat) {
    std::set<std::array<std::uint8_t, 16>> seen;
    for (int i = 0; i < 10000; ++i) EXPECT_TRUE(seen.insert(base::uuid_v4_bytes()).second);
    // Nor within a batch drawn by one call, nor from one batch to the next.
    std::set<std::string> texts;
    for (int batch = 0; batch < 5; ++batch) {
        for (auto& id : base::uuid_v4s(2000)) EXPECT_TRUE(texts.insert(std::move(id)).second) << batch;
    }
}

TEST(Uuid, TextFormIsHyphenatedLowerCase) {
    // The version 7 example of RFC 9562, Appendix A.6.
    const base::Uuid id = {0x01, 0x7f, 0x22, 0xe2, 0x79, 0xb0, 0x7c, 0xc3,
                           0x98, 0xc4, 0xdc, 0x0c, 0x0c, 0x07, 0x39, 0x8f};
    EXPECT_EQ(base::uuid_text(id), "017f22e2-79b0-7cc3-98c4-dc0c0c07398f");
}

// The DNS namespace of RFC 9562 section 6.6.
constexpr base::Uuid dns_namespace = {0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1,
                                      0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};

TEST(Uuid, NameBasedIdsFollowTheRfcExample) {
    // RFC 9562, Appendix A.4.
    EXPECT_EQ(base::uuid_v5(dns_namespace, "www.example.com"), "2ed6657d-e927-568b-95e1-2665a8aea6a2");
}

TEST(Uuid, NameBasedIdsDependOnNamespaceAndNameOnly) {
    const base::Uuid other_namespace = base::uuid_v4_bytes();
    const base::Uuid id = base::uuid_v5_bytes(dns_namespace, "search:cats");
    EXPECT_EQ(base::uuid_v5_bytes(dns_namespace, "search:cats"), id);
    EXPECT_NE(base::uuid_v5_bytes(dns_namespace, "search:dogs"), id);
    EXPECT_NE(base::uuid_v5_bytes(other_namespace, "search:cats"), id);
    // The name is taken whole, bytes after a NUL included.
    EXPECT_NE(base::uuid_v5_bytes(dns_namespace, std::string_view("a\0b", 3)), base::uuid_v5_bytes(dns_namespace, "a"));
    const std::regex v5("[0-9a-f]{8}-[0-9a-f]{4}-5[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    EXPECT_TRUE(std::regex_match(base::uuid_v5(dns_namespace, ""), v5));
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
