#include "velk_terminal/updater/manifest.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace manifest = velk_terminal::updater::manifest;
using velk_testing::ok;

std::string manifest_with(std::string_view version, std::string_view platforms) {
    return fmt::format(R"({{"version": "{}", "notes": "Faster search.\nFewer crashes.", "pub_date": "2026-12-01T00:00:00Z",
                          "platforms": {}}})", version, platforms);
}

const std::string signature_field = base::to_base64(std::string_view("untrusted comment: s\nRUQ=\n"));
const std::string linux_entry =
    R"({"linux-x86_64": {"url": "https://updates.test/velk-1.0.9.tar", "signature": ")" + signature_field + R"("}})";

TEST(ReleaseManifest, AGoodOneGivesThisPlatformsPackage) {
    const auto release = ok(manifest::read_manifest(manifest_with("1.0.9", linux_entry)));
    EXPECT_EQ(release.version, "1.0.9");
    EXPECT_EQ(release.notes, "Faster search.\nFewer crashes.");
    EXPECT_EQ(release.pub_date, "2026-12-01T00:00:00Z");
    EXPECT_EQ(release.url, "https://updates.test/velk-1.0.9.tar");
    EXPECT_EQ(release.signature, "untrusted comment: s\nRUQ=\n");
    // Notes and date may be left out.
    EXPECT_TRUE(manifest::read_manifest(R"({"version": "2.0.0", "platforms": )" + linux_entry + "}"));
}

TEST(ReleaseManifest, AnythingLooseRefusesTheWhole) {
    const struct {
        std::string name;
        std::string json;
        std::string error_part;
    } cases[] = {
        {"not JSON", "{\"version\": ", "not JSON"},
        {"an array", "[]", "not a JSON object"},
        {"a key twice", R"({"version": "1.0.9", "version": "9.9.9", "platforms": )" + linux_entry + "}", "\"version\" twice"},
        {"a nested key twice",
         manifest_with("1.0.9", R"({"linux-x86_64": {"url": "https://a.test/x", "url": "https://b.test/y", "signature": "AAAA"}})"),
         "\"url\" twice"},
        {"no version", R"({"platforms": )" + linux_entry + "}", "no \"version\""},
        {"a number for a version", R"({"version": 109, "platforms": )" + linux_entry + "}", "not a text"},
        {"two parts", manifest_with("1.0", linux_entry), "not a semantic version"},
        {"a leading zero", manifest_with("1.01.9", linux_entry), "not a semantic version"},
        {"an empty pre-release", manifest_with("1.0.9-", linux_entry), "not a semantic version"},
        {"no platforms", R"({"version": "1.0.9"})", "no \"platforms\""},
        {"another platform only", manifest_with("1.0.9", R"({"darwin-aarch64": {"url": "https://a.test/x", "signature": "AAAA"}})"),
         "no package for linux-x86_64"},
        {"no signature", manifest_with("1.0.9", R"({"linux-x86_64": {"url": "https://a.test/x"}})"), "no \"signature\""},
        {"a signature not in base64", manifest_with("1.0.9", R"({"linux-x86_64": {"url": "https://a.test/x", "signature": "*"}})"),
         "not base64"},
    };
    for (const auto& c : cases) {
        const auto read = manifest::read_manifest(c.json);
        ASSERT_FALSE(read) << c.name;
        EXPECT_NE(read.error().message.find(c.error_part), std::string::npos) << c.name << ": " << read.error().message;
    }
}

TEST(ReleaseVersions, OrderAsSemanticVersionsDo) {
    // Each is older than the next.
    const std::vector<std::string> ascending = {"0.9.99", "1.0.8-alpha", "1.0.8-alpha.1", "1.0.8-alpha.beta", "1.0.8-beta",
                                                "1.0.8-beta.2", "1.0.8-beta.11", "1.0.8-rc.1", "1.0.8", "1.0.9", "1.0.10",
                                                "1.10.0", "2.0.0"};
    for (std::size_t i = 0; i + 1 < ascending.size(); ++i)
        EXPECT_LT(ok(manifest::read_version(ascending[i])), ok(manifest::read_version(ascending[i + 1])))
            << ascending[i] << " < " << ascending[i + 1];
    EXPECT_EQ(ok(manifest::read_version("1.0.9+build.5")), ok(manifest::read_version("1.0.9")));
    for (const std::string bad : {"", "v1.0.9", "1.0.9.1", "1..9", "1.0.x", "-1.0.9", "1.0.9-01", "1.0.9+", "1.0.9-a_b"})
        EXPECT_FALSE(manifest::read_version(bad)) << bad;
}

}  // namespace
