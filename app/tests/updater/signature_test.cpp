#include "velk_terminal/updater/signature.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "update_fixtures.hpp"

namespace {

namespace signature = velk_terminal::updater::signature;
using velk_testing::ok;

class Signatures : public ::testing::Test, protected velk_testing::TempFiles {
protected:
    velk_testing::MinisignKey key_;
    velk_testing::MinisignKey other_;
    std::filesystem::path package_ = write("package.tar", std::string(300'000, 'p') + "end");

    base::Result<std::string> verify(const std::string& signed_text, const velk_testing::MinisignKey& by) const {
        auto read = signature::read_signature(signed_text);
        if (!read) return std::unexpected(read.error());
        return signature::verify_file(package_, *read, ok(signature::read_public_key(by.public_file())));
    }
};

TEST_F(Signatures, BothFormsOfMinisignAreCheckedWithTheirTrustedComment) {
    for (const bool legacy : {false, true}) {
        const auto signed_text = key_.sign(package_, "file:package.tar version:1.0.9", legacy);
        EXPECT_EQ(ok(signature::read_signature(signed_text)).prehashed, !legacy);
        EXPECT_EQ(verify(signed_text, key_), "file:package.tar version:1.0.9") << "legacy " << legacy;
    }
    // The id as minisign prints it in the key's comment, leading zeros and all left out.
    const auto key = ok(signature::read_public_key(key_.public_file()));
    EXPECT_NE(key_.public_file().find("public key " + signature::key_id_text(key.id) + "\n"), std::string::npos);
    EXPECT_EQ(signature::key_id_text({0x0B, 0x5D, 0x85, 0xAF, 0x44, 0x4F, 0x17, 0x00}), "174F44AF855D0B");
}

TEST_F(Signatures, NothingAlteredOrSignedByAnotherKeyIsTrusted) {
    const auto good = key_.sign(package_);
    auto tampered_comment = good;
    tampered_comment.replace(tampered_comment.find("file:package"), 12, "file:evil.ta");
    const struct {
        std::string name;
        std::string signed_text;
        const velk_testing::MinisignKey* by;
        std::string error_part;
    } cases[] = {
        {"another key's signature", other_.sign(package_), &key_, "not by this build's key"},
        {"checked with another key", good, &other_, "not by this build's key"},
        {"a changed trusted comment", tampered_comment, &key_, "trusted comment does not match"},
        {"not a signature file", "hello\n", &key_, "not a minisign signature"},
        {"a broken signature line", "untrusted comment: x\nRUQ!!\ntrusted comment: t\nAAAA\n", &key_, "not readable"},
    };
    for (const auto& c : cases) {
        const auto checked = verify(c.signed_text, *c.by);
        ASSERT_FALSE(checked) << c.name;
        EXPECT_NE(checked.error().message.find(c.error_part), std::string::npos) << c.name << ": " << checked.error().message;
    }
    // The same signature over a package changed afterwards, in either form.
    for (const bool legacy : {false, true}) {
        const auto signed_text = key_.sign(package_, "file:package", legacy);
        std::ofstream(package_, std::ios::app) << "x";
        const auto checked = verify(signed_text, key_);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().message, "the package does not match its signature");
    }
}

TEST(SignatureKeys, OnlyAnEd25519KeyFileIsRead) {
    for (const std::string text : {"", "untrusted comment: k\n", "untrusted comment: k\nnot base64\n",
                                   "comment: k\nRWQLXYWvRE8X0P+69AjDRcbIAoQ2AS+gZVpb3grcois8csTWGBNUqj/d\n",
                                   "untrusted comment: k\nRWQLXYWvRE8X0P+69AjDRcbIAoQ2AS+gZVpb3grcois8\n"})
        EXPECT_FALSE(signature::read_public_key(text)) << text;
    EXPECT_TRUE(signature::read_public_key(
        "untrusted comment: k\r\nRWQLXYWvRE8X0P+69AjDRcbIAoQ2AS+gZVpb3grcois8csTWGBNUqj/d\r\n"));
}

}  // namespace
