#include "korvex/connectors/bearer.hpp"

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "korvex/connectors/drive.hpp"
#include "korvex/connectors/feishu.hpp"
#include "korvex/connectors/m365.hpp"
#include "velk_testing/cloud_drives.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace connectors = korvex::connectors;
namespace fs = std::filesystem;
using velk_testing::CloudDrives;
using velk_testing::ok;

// The stand-in cloud on TLS under real-looking names, trusted through the
// test's own root only.
class BearerTest : public ::testing::Test {
protected:
    velk_testing::CertificateAuthority authority;
    velk_testing::TempFiles temp;
    CloudDrives cloud{authority.issue({"cloud.test", "blobs.test"})};
    connectors::Reach reach{.connect_to = cloud.connect_to(),
                            .trusted_roots = temp.write("root.pem", authority.certificate())};

    connectors::Bearer bearer(const std::string& base, std::string token = "access-1") {
        return ok(connectors::Bearer::for_api(base, std::move(token), reach));
    }
    std::size_t requests_to(std::string_view host) const {
        std::size_t count = 0;
        for (const auto& request : cloud.requests()) count += request.host == host;
        for (const auto& request : cloud.blob_requests()) count += request.host == host;
        return count;
    }
};

TEST_F(BearerTest, AnswersAndRefusals) {
    auto fetch = bearer(cloud.graph_base());
    cloud.fault("/v1.0/empty", {.body = ""});
    const struct {
        const char* name;
        std::string url;
        std::optional<std::string> body;
        std::string error;
    } cases[] = {
        {"a body", cloud.graph_base() + "/me/drive", R"({"id":"me-drive"})", ""},
        {"200 with no body", cloud.graph_base() + "/empty", "", ""},
        {"the status alone", cloud.graph_base() + "/nothing/here", std::nullopt, "400 Bad Request"},
        {"another host", "https://elsewhere.test/v1.0/me/drive", std::nullopt,
         "https://elsewhere.test is not https://cloud.test; the work token does not go there"},
        {"another port of the same host", "https://cloud.test:8443/v1.0/me/drive", std::nullopt,
         "https://cloud.test:8443 is not https://cloud.test; the work token does not go there"},
        {"plain http to the same name", "http://cloud.test/v1.0/me/drive", std::nullopt,
         "http://cloud.test is not https://cloud.test; the work token does not go there"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = fetch.get(c.url, connectors::page_cap);
        if (c.body) {
            EXPECT_EQ(ok(got), *c.body);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), c.error);
        }
    }
    EXPECT_EQ(requests_to("elsewhere.test"), 0u);
    auto wrong_token = bearer(cloud.graph_base(), "stale");
    EXPECT_EQ(wrong_token.get(cloud.graph_base() + "/me/drive", connectors::page_cap).error(), "401 Unauthorized");
    for (const auto& request : cloud.requests()) {
        EXPECT_TRUE(request.header("Authorization").starts_with("Bearer ")) << request.target;
    }
    EXPECT_FALSE(connectors::Bearer::for_api("http://cloud.test/v1.0", "t"));
    EXPECT_TRUE(connectors::Bearer::for_api("http://127.0.0.1:9/v1.0", "t"));
}

TEST_F(BearerTest, ARedirectElsewhereIsFollowedWithoutTheToken) {
    auto fetch = bearer(cloud.graph_base());
    const fs::path file = temp.temp.path() / "q3.part";
    ok(fetch.download(cloud.graph_base() + "/drives/me-drive/items/n-q3/content", file, connectors::size_cap));
    EXPECT_EQ(ok(base::read_file(file, 1000)), "zephyrine quarterly numbers for the team\n");
    ASSERT_EQ(cloud.blob_requests().size(), 1u);
    EXPECT_EQ(cloud.blob_requests()[0].header("Authorization"), "");

    // A body that never ends stops at the cap.
    cloud.fault("blob:/blob/n-q3", {.body = std::string(connectors::size_cap + 1024 * 1024, 'x'), .chunked = true});
    const auto endless = fetch.download(cloud.graph_base() + "/drives/me-drive/items/n-q3/content", file, connectors::size_cap);
    ASSERT_FALSE(endless);
    EXPECT_NE(endless.error().find("cap"), std::string::npos) << endless.error();
}

struct Provider {
    const char* name;
    std::string (CloudDrives::*base)() const;
    std::expected<connectors::Mirrored, std::string> (*mirror)(connectors::Fetch&, std::string_view, const fs::path&,
                                                             const connectors::NeverRead&);
    const char* never_read;
    std::vector<std::string> files;  // relative paths written
    std::uint64_t held;              // Feishu walks no never-read folder, so sees nothing in it to count
};

TEST_F(BearerTest, EachCopyEndToEndHoldsTheNeverReadFolderAndThenFindsEverythingUnchanged) {
    namespace feishu = connectors::feishu;
    const Provider providers[] = {
        {"google", &CloudDrives::google_base, connectors::drive::mirror_except, "drive:My Drive/HR",
         {"My Drive/Reports/q3 summary.txt", "My Drive/Reports/q4 plan.txt", "My Drive/Roadmap.txt", "My Drive/Budget.csv"}, 1},
        {"microsoft", &CloudDrives::graph_base, connectors::m365::mirror_except, "m365:OneDrive/HR",
         {"OneDrive/Reports/q3 summary.txt", "OneDrive/Reports/q4 plan.txt", "OneDrive/Roadmap.txt", "OneDrive/Budget.xlsx"}, 1},
        {"feishu", &CloudDrives::feishu_base,
         [](connectors::Fetch& fetch, std::string_view base, const fs::path& root, const connectors::NeverRead& filter) {
             return feishu::mirror_paced(fetch, base, root, filter, [] {});
         },
         "feishu:HR", {"Reports/q3 summary.txt", "Reports/q4 plan.txt", "Roadmap.txt", "Budget.xlsx"}, 0},
    };
    for (const auto& p : providers) {
        SCOPED_TRACE(p.name);
        const std::string base = (cloud.*p.base)();
        auto fetch = bearer(base);
        const fs::path root = temp.temp.path() / p.name;
        const auto filter = connectors::NeverRead::from_team_as({p.never_read}, connectors::provider_of(p.name).prefix);
        const auto first = ok(p.mirror(fetch, base, root, filter));
        EXPECT_EQ(first.written, p.files.size());
        EXPECT_EQ(first.held, p.held);
        EXPECT_EQ(first.failed, std::vector<std::string>{});
        for (const auto& relative : p.files) EXPECT_TRUE(fs::is_regular_file(root / relative)) << relative;
        EXPECT_EQ(ok(base::read_file(root / p.files[0], 1000)), "zephyrine quarterly numbers for the team\n");
        const std::string held_place = std::string(p.never_read).substr(std::string(p.never_read).find(':') + 1);
        EXPECT_FALSE(fs::exists(root / held_place / "salaries.txt"));

        const auto second = ok(p.mirror(fetch, base, root, filter));
        EXPECT_EQ(second.written, 0u);
        EXPECT_EQ(second.unchanged, p.files.size());
        EXPECT_EQ(second.held, p.held);
    }
    for (const auto& request : cloud.blob_requests()) EXPECT_EQ(request.header("Authorization"), "") << request.target;
}

}  // namespace
