#include "korvex/extractor/text.hpp"

#include <string>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace plain_text = korvex::extractor::plain_text;
using velk_testing::ok;

class PlainTextTest : public ::testing::Test, protected velk_testing::TempFiles {};

TEST_F(PlainTextTest, LegacyEncodingsAreDecoded) {
    // "你好世界，这是一个测试文件。" in GBK, as a Chinese Windows editor saves it.
    const std::string gbk_line =
        "\xC4\xE3\xBA\xC3\xCA\xC0\xBD\xE7\xA3\xAC\xD5\xE2\xCA\xC7\xD2\xBB\xB8\xF6\xB2\xE2\xCA\xD4\xCE\xC4\xBC\xFE\xA1\xA3"
        "\n";
    std::string gbk;
    std::string expected;
    for (int i = 0; i < 8; ++i) {
        gbk += gbk_line;
        expected += "你好世界，这是一个测试文件。\n";
    }
    EXPECT_EQ(ok(plain_text::extract_plain_text(write("gbk.txt", gbk))), expected);
    EXPECT_EQ(ok(plain_text::extract_plain_text(write("empty.txt", ""))), "");
}

TEST_F(PlainTextTest, OnlyTheFirst16MiBAreRead) {
    std::string big(20u << 20, 'a');
    big[plain_text::max_bytes - 1] = 'z';
    const std::string text = ok(plain_text::extract_plain_text(write("big.txt", big)));
    EXPECT_EQ(text.size(), plain_text::max_bytes);
    EXPECT_EQ(text.back(), 'z');
}

TEST_F(PlainTextTest, OpenErrorsAreTheResult) {
    EXPECT_FALSE(plain_text::extract_plain_text(temp.path() / "missing.txt"));
    EXPECT_FALSE(plain_text::extract_plain_text(temp.path()));
}

}  // namespace
