#include "platform/assets.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <string>
#include <vector>

#include "base/encoding.hpp"
#include "platform/brotli.hpp"
#include "platform/interface_assets.hpp"

namespace {

using platform::EmbeddedFile;

// A table of real compressed files, built once per fixture.
class AssetTable : public ::testing::Test {
protected:
    void add(std::string_view path, std::string_view plain) {
        paths_.emplace_back(path);
        streams_.push_back(platform::brotli::compress(plain));
        plain_sizes_.push_back(plain.size());
    }

    std::vector<EmbeddedFile> files() const {
        std::vector<EmbeddedFile> out;
        for (std::size_t i = 0; i < paths_.size(); ++i) out.push_back({paths_[i], streams_[i], plain_sizes_[i]});
        return out;
    }

    void SetUp() override {
        add("/index.html", "<!doctype html><div id=\"root\"></div>");
        add("/assets/index-abcdefgh.js", "console.log(1)");
        add("/docs.html", "docs");
        add("/guide/index.html", "guide");
    }

private:
    std::vector<std::string> paths_;
    std::vector<std::vector<std::uint8_t>> streams_;
    std::vector<std::size_t> plain_sizes_;
};

TEST_F(AssetTable, LookupRuleFallsBackToThePage) {
    const auto table = files();
    const std::string with_nul("/assets/index-abcdefgh.js\0", 26);
    const std::string very_long = "/assets/index-abcdefgh.js" + std::string(platform::max_request_path, '/');
    struct Case {
        std::string request;
        std::string_view expected;
    };
    const std::vector<Case> cases{
        {"", "/index.html"},
        {"/", "/index.html"},
        {"/assets/index-abcdefgh.js", "/assets/index-abcdefgh.js"},
        {"/docs", "/docs.html"},
        {"/guide", "/guide/index.html"},
        {"/anything/else", "/index.html"},
        {"/%2e%2e/%2e%2e/etc/passwd", "/index.html"},
        {"/../../etc/passwd", "/index.html"},
        {"/assets/%2E%2E/index-abcdefgh.js", "/index.html"},
        {with_nul, "/index.html"},
        {very_long, "/index.html"},
        {"assets/index-abcdefgh.js", "/index.html"},
    };
    for (const Case& c : cases) {
        const EmbeddedFile* found = platform::find_file(table, c.request);
        ASSERT_NE(found, nullptr) << c.request;
        EXPECT_EQ(found->path, c.expected) << c.request;
    }
}

TEST(AssetLookup, TableWithoutPageAnswersNothingForUnknownPaths) {
    EXPECT_EQ(platform::find_file({}, "/"), nullptr);
}

TEST(AssetLookup, TargetPathDropsQueryAndFragment) {
    EXPECT_EQ(platform::target_path("/a/b.js?v=1#top"), "/a/b.js");
    EXPECT_EQ(platform::target_path("/#key=abc"), "/");
    EXPECT_EQ(platform::target_path("/plain"), "/plain");
}

TEST(AssetLookup, ContentTypeFollowsTheExtension) {
    const std::array<std::pair<std::string_view, std::string_view>, 5> cases{{
        {"/index.html", "text/html; charset=utf-8"},
        {"/assets/index-x.js", "text/javascript; charset=utf-8"},
        {"/assets/index-x.css", "text/css; charset=utf-8"},
        {"/icon.svg", "image/svg+xml"},
        {"/blob", "application/octet-stream"},
    }};
    for (const auto& [path, type] : cases) EXPECT_EQ(platform::content_type_for(path), type) << path;
}

TEST(ContentSecurityPolicy, ReleasePolicyKeepsDirectiveOrderAndAddsScriptHashes) {
    const std::array<std::string_view, 1> hashes{"'sha256-AAAA'"};
    EXPECT_EQ(platform::release_content_security_policy(hashes),
              "default-src 'self'; img-src 'self' data: https: asset: http://asset.localhost; "
              "connect-src ipc: http://ipc.localhost; "
              "media-src 'self' stream: http://stream.localhost https: asset: http://asset.localhost; "
              "frame-src https://player.bilibili.com https://live.bilibili.com https://www.youtube-nocookie.com; "
              "script-src 'self' 'sha256-AAAA'");
    EXPECT_NE(platform::release_content_security_policy(hashes, "ws://127.0.0.1:4000")
                  .find("connect-src ipc: http://ipc.localhost ws://127.0.0.1:4000;"),
              std::string::npos);
}

TEST_F(AssetTable, ServerDecompressesAndMarksOnlyThePage) {
    const auto table = files();
    const platform::AssetServer server({table, {}});

    const auto page = server.serve("/no/such/file?x=1");
    ASSERT_NE(page, nullptr);
    EXPECT_TRUE(page->is_page);
    EXPECT_EQ(*page->body, "<!doctype html><div id=\"root\"></div>");

    const auto script = server.serve("/assets/index-abcdefgh.js");
    ASSERT_NE(script, nullptr);
    EXPECT_FALSE(script->is_page);
    EXPECT_EQ(*script->body, "console.log(1)");
    EXPECT_EQ(script->content_type, "text/javascript; charset=utf-8");
}

TEST(AssetServer, DamagedOrUnderstatedEntryIsNotServed) {
    const std::vector<std::uint8_t> garbage{1, 2, 3, 4};
    const auto stream = platform::brotli::compress("<html>long enough</html>");
    const std::array<EmbeddedFile, 2> table{{{"/index.html", stream, 4}, {"/bad.js", garbage, 10}}};
    const platform::AssetServer server({table, {}});
    EXPECT_EQ(server.serve("/"), nullptr);
    EXPECT_EQ(server.serve("/bad.js"), nullptr);
}

std::string sha256_source(std::string_view plain) {
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
    unsigned size = 0;
    EVP_Digest(plain.data(), plain.size(), digest.data(), &size, EVP_sha256(), nullptr);
    return "'sha256-" + base::to_base64(std::span<const std::uint8_t>(digest.data(), size)) + "'";
}

// The table the build embedded: every file whole, each script's hash in the
// policy, and a page that loads only files the table holds, with no inline code.
TEST(InterfaceAssets, EmbeddedTableMatchesItsPageAndHashes) {
    const platform::AssetSet assets = platform::interface_assets();
    const platform::AssetServer server(assets);
    const auto page = server.serve("/");
    ASSERT_NE(page, nullptr);

    std::size_t scripts = 0;
    for (const EmbeddedFile& file : assets.files) {
        const auto served = server.serve(file.path);
        ASSERT_NE(served, nullptr) << file.path;
        EXPECT_EQ(served->body->size(), file.plain_size) << file.path;
        if (file.path.ends_with(".js")) {
            ++scripts;
            EXPECT_NE(server.content_security_policy().find(sha256_source(*served->body)), std::string::npos);
            EXPECT_NE(page->body->find("src=\"" + std::string(file.path) + "\""), std::string::npos);
        }
    }
    EXPECT_EQ(scripts, assets.script_hashes.size());
    EXPECT_EQ(page->body->find("<style"), std::string::npos);
    EXPECT_EQ(page->body->find("<script>"), std::string::npos);
    EXPECT_EQ(page->body->find("<script type=\"module\">"), std::string::npos);
}

}  // namespace
