#include "velk_terminal/updater/updater.hpp"

#include <gtest/gtest.h>

#include <future>
#include <map>

#include "update_fixtures.hpp"
#include "velk_testing/https_server.hpp"

namespace {

namespace updater = velk_terminal::updater;
namespace fs = std::filesystem;
using velk_testing::HttpsReply;
using velk_testing::HttpsRequest;
using velk_testing::ok;

constexpr const char* mirror = "https://mirror.test/velk/terminal/latest.json";
constexpr const char* origin = "https://updates.test/velk/terminal/latest.json";

// A release server for two hosts on loopback, under a root made for the test;
// each test scripts its answers by host and target.
class Updates : public ::testing::Test, protected velk_testing::TempFiles {
protected:
    void SetUp() override {
        fs::create_directories(install_);
        ok(base::write_file_atomic(install_ / "velk-terminal", "old"));
        velk_testing::write_tar(temp.path() / "build.tar",
                                {{.name = "velk-terminal", .body = "#!/bin/sh\necho new\n", .perm = 0755}});
        package_ = ok(base::read_file(temp.path() / "build.tar", 1 << 20));
        serve("updates.test", "/velk/terminal/latest.json", {.body = manifest("1.0.9", signed_as("1.0.9"))});
        serve("updates.test", "/velk-1.0.9.tar", {.body = package_});
    }

    // The package as the release tool signs it: its version in the trusted comment.
    std::string signed_as(std::string_view version) const {
        return key_.sign(temp.path() / "build.tar", std::string(updater::signed_version_prefix) + std::string(version));
    }

    std::string manifest(std::string_view version, const std::string& signature,
                         std::string_view url = "https://updates.test/velk-1.0.9.tar") const {
        return fmt::format(R"({{"version": "{}", "notes": "Faster search.", "pub_date": "2026-12-01T00:00:00Z",
            "platforms": {{"linux-x86_64": {{"url": "{}", "signature": "{}"}}}}}})",
                           version, url, base::to_base64(signature));
    }

    void serve(const std::string& host, const std::string& target, HttpsReply reply) {
        const std::lock_guard lock(mutex_);
        replies_[host + target] = std::move(reply);
    }

    updater::Settings settings() const {
        return {.endpoints = {mirror, origin},
                .public_key = key_.setting(),
                .running_version = "1.0.8",
                .install = install_,
                .connect_to = {server_.connect_to("mirror.test"), server_.connect_to("updates.test")},
                .trusted_roots = roots_,
                .stall_limit = std::chrono::seconds(1)};
    }

    std::vector<std::string> asked() const {
        std::vector<std::string> targets;
        for (const auto& request : server_.requests()) targets.push_back(request.host + request.target);
        return targets;
    }

    velk_testing::MinisignKey key_;
    velk_testing::CertificateAuthority authority_;
    fs::path roots_ = write("roots.pem", authority_.certificate());
    fs::path install_ = temp.path() / "velk";
    std::string package_;
    std::mutex mutex_;
    std::map<std::string, HttpsReply> replies_;
    velk_testing::HttpsServer server_{authority_.issue({"updates.test", "mirror.test"}), [this](const HttpsRequest& request) {
        const std::lock_guard lock(mutex_);
        const auto found = replies_.find(request.host.substr(0, request.host.find(':')) + request.target);
        return found == replies_.end() ? HttpsReply{.status = 404} : found->second;
    }};
};

TEST_F(Updates, TheFirstEndpointThatAnswersDecides) {
    // The mirror answers 404, so the origin is asked next.
    const auto offer = ok(updater::check(settings()));
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->version, "1.0.9");
    EXPECT_EQ(offer->notes, "Faster search.");
    EXPECT_EQ(asked(), (std::vector<std::string>{"mirror.test/velk/terminal/latest.json",
                                                 "updates.test/velk/terminal/latest.json"}));

    const struct {
        std::string name;
        std::string mirror_body;
        bool offered;
    } cases[] = {
        {"a newer release on the mirror", manifest("1.1.0", "x"), true},
        {"the same version", manifest("1.0.8", "x"), false},
        {"an older version", manifest("1.0.7", "x"), false},
        {"a pre-release of the running one", manifest("1.0.8-rc.1", "x"), false},
    };
    for (const auto& c : cases) {
        serve("mirror.test", "/velk/terminal/latest.json", {.body = c.mirror_body});
        const auto found = ok(updater::check(settings()));
        EXPECT_EQ(found.has_value(), c.offered) << c.name;
    }
}

TEST_F(Updates, AFailedCheckSaysWhyAndNeverReadsAsNothingNew) {
    const struct {
        std::string name;
        HttpsReply reply;
        std::string error_part;
    } cases[] = {
        {"not JSON", {.body = "{\"version\""}, "not JSON"},
        {"a key twice", {.body = R"({"version": "1.0.9", "version": "1.0.9"})"}, "twice"},
        {"a refusal", {.status = 500, .body = "{}"}, "answered 500"},
        {"a stall", {.body = manifest("1.0.9", "x"), .pause_midway = std::chrono::seconds(4)}, ""},
        {"a redirect to plain http", {.status = 302, .headers = {{"Location", "http://elsewhere.test/latest.json"}}}, ""},
    };
    for (const auto& c : cases) {
        serve("updates.test", "/velk/terminal/latest.json", c.reply);
        const auto checked = updater::check(settings());
        ASSERT_FALSE(checked) << c.name;
        EXPECT_NE(checked.error().message.find(c.error_part), std::string::npos) << c.name << ": " << checked.error().message;
    }
    updater::Settings none = settings();
    none.endpoints.clear();
    EXPECT_EQ(updater::check(none).error().message, updater::no_server_text);
}

TEST_F(Updates, AnOfferedPackageIsInstalledAndTheNewProgramRuns) {
    const auto offer = ok(updater::check(settings()));
    ok(updater::install(settings(), *offer));
    const auto ran = ok(base::process::run({.program = install_ / "velk-terminal"}));
    EXPECT_EQ(ran.stdout_data, "new\n");
    EXPECT_EQ(ok(base::read_file(updater::package::previous_of(install_) / "velk-terminal", 64)), "old");
    updater::package::clear_leftovers(install_);
    EXPECT_EQ(velk_testing::files_under(temp.path()).size(), 3u) << "the install, the tar and the roots alone";
}

TEST_F(Updates, NothingUntrustedIsInstalled) {
    velk_testing::MinisignKey other;
    auto tampered = signed_as("1.0.9");
    tampered.replace(tampered.find("velk 1.0.9"), 10, "velk 1.0.7");
    const struct {
        std::string name;
        std::string signature;
        HttpsReply package;
        std::string public_key;
        std::string error_part;
    } cases[] = {
        {"signed by another key",
         other.sign(temp.path() / "build.tar", "velk 1.0.9"),
         {.body = package_},
         key_.setting(),
         "not by this build's key"},
        {"a changed trusted comment", tampered, {.body = package_}, key_.setting(), "trusted comment"},
        {"a truncated package",
         signed_as("1.0.9"),
         {.body = package_.substr(0, package_.size() / 2)},
         key_.setting(),
         "does not match its signature"},
        {"a build without a key", signed_as("1.0.9"), {.body = package_}, "", "no update key"},
        {"a placeholder key", signed_as("1.0.9"), {.body = package_}, "REPLACE-ME", "not readable"},
    };
    for (const auto& c : cases) {
        serve("updates.test", "/velk/terminal/latest.json", {.body = manifest("1.0.9", c.signature)});
        serve("updates.test", "/velk-1.0.9.tar", c.package);
        auto with_key = settings();
        with_key.public_key = c.public_key;
        const auto offer = ok(updater::check(with_key));
        const auto installed = updater::install(with_key, *offer);
        ASSERT_FALSE(installed) << c.name;
        EXPECT_NE(installed.error().message.find(c.error_part), std::string::npos) << c.name << ": " << installed.error().message;
        EXPECT_EQ(ok(base::read_file(install_ / "velk-terminal", 64)), "old") << c.name;
        EXPECT_EQ(velk_testing::files_under(temp.path()).size(), 3u) << c.name << ": nothing left beside";
    }
}

// The manifest is not signed: the version a package installs as is the one
// its signature names, and that must be the offer and newer than this one.
TEST_F(Updates, APackageInstallsOnlyAsTheVersionItsSignatureNames) {
    const struct {
        std::string name;
        std::string comment;  // the trusted comment signed
        std::string offered;  // the offer's version
        std::string error_part;
    } cases[] = {
        {"an old package offered as far newer", "velk 0.5.0", "99.0.0",
         "signed as version 0.5.0, not as the offered 99.0.0"},
        {"a newer package offered as another", "velk 1.0.10", "1.0.9", "not as the offered 1.0.9"},
        {"the running version", "velk 1.0.8", "1.0.8", "not newer than this one (1.0.8)"},
        {"an older version", "velk 1.0.7", "1.0.7", "not newer than this one"},
        {"the default comment", "file:package", "1.0.9", "names no version"},
        {"a version with more after it", "velk 1.0.9 beta", "1.0.9", "names no version"},
        {"another product's name", "velx 1.0.9", "1.0.9", "names no version"},
    };
    for (const auto& c : cases) {
        const auto signature = key_.sign(temp.path() / "build.tar", c.comment);
        const updater::Offer offer{.version = c.offered,
                                   .notes = "",
                                   .release = {.version = c.offered,
                                               .notes = "",
                                               .pub_date = "2026-12-01T00:00:00Z",
                                               .url = "https://updates.test/velk-1.0.9.tar",
                                               .signature = signature}};
        const auto before = server_.requests().size();
        const auto installed = updater::install(settings(), offer);
        ASSERT_FALSE(installed) << c.name;
        EXPECT_NE(installed.error().message.find(c.error_part), std::string::npos)
            << c.name << ": " << installed.error().message;
        EXPECT_EQ(server_.requests().size(), before) << c.name << ": the package was downloaded";
        EXPECT_EQ(ok(base::read_file(install_ / "velk-terminal", 64)), "old") << c.name;
    }

    // The same through a check: the manifest's 99.0.0 is offered, nothing installs.
    serve("updates.test", "/velk/terminal/latest.json", {.body = manifest("99.0.0", signed_as("0.5.0"))});
    const auto offer = ok(updater::check(settings()));
    ASSERT_TRUE(offer);
    EXPECT_FALSE(updater::install(settings(), *offer));
    EXPECT_EQ(ok(base::read_file(install_ / "velk-terminal", 64)), "old");
    EXPECT_EQ(velk_testing::files_under(temp.path()).size(), 3u) << "nothing left beside";
}

TEST_F(Updates, APackageOverItsCapIsNotDownloadedWhole) {
    auto capped = settings();
    capped.max_package_bytes = 100;
    const auto offer = ok(updater::check(capped));
    EXPECT_FALSE(updater::install(capped, *offer));
    EXPECT_EQ(ok(base::read_file(install_ / "velk-terminal", 64)), "old");
}

TEST_F(Updates, TheServiceInstallsOnlyWhatTheLastCheckOffered) {
    updater::Service service(settings());
    std::promise<base::Result<void>> early;
    service.install([&](base::Result<void> done) { early.set_value(std::move(done)); });
    EXPECT_EQ(early.get_future().get().error().message, "No update was offered to install.");
    std::promise<base::Result<std::optional<updater::Offer>>> checked;
    service.check([&](auto found) { checked.set_value(std::move(found)); });
    EXPECT_EQ(ok(checked.get_future().get())->version, "1.0.9");
    std::promise<base::Result<void>> installed;
    service.install([&](base::Result<void> done) { installed.set_value(std::move(done)); });
    ok(installed.get_future().get());
    EXPECT_EQ(ok(base::process::run({.program = install_ / "velk-terminal"})).stdout_data, "new\n");
}

TEST_F(Updates, AFailedCheckTakesBackTheEarlierOffer) {
    const HttpsReply refusals[] = {{.body = R"({"version": "1.0.9", "version": "1.0.9"})"}, {.status = 500}};
    for (const auto& refusal : refusals) {
        updater::Service service(settings());
        const auto checked = [&service] {
            std::promise<base::Result<std::optional<updater::Offer>>> found;
            service.check([&](auto result) { found.set_value(std::move(result)); });
            return found.get_future().get();
        };
        serve("updates.test", "/velk/terminal/latest.json", {.body = manifest("1.0.9", signed_as("1.0.9"))});
        ASSERT_TRUE(ok(checked()));
        serve("updates.test", "/velk/terminal/latest.json", refusal);
        EXPECT_FALSE(checked());
        std::promise<base::Result<void>> installed;
        service.install([&](base::Result<void> done) { installed.set_value(std::move(done)); });
        const auto done = installed.get_future().get();
        ASSERT_FALSE(done) << refusal.status;
        EXPECT_EQ(done.error().message, "No update was offered to install.");
        EXPECT_EQ(ok(base::read_file(install_ / "velk-terminal", 64)), "old");
    }
}

TEST(UpdateSettings, OnlyAnOriginOnThisMachineMayBeNamed) {
    const struct {
        std::optional<std::string> origin;
        std::vector<std::string> endpoints;
        bool refused;
    } cases[] = {
        {std::nullopt, {}, false},
        {"http://127.0.0.1:8080", {"http://127.0.0.1:8080/velk/terminal/latest.json"}, false},
        {"https://localhost:9443/", {"https://localhost:9443/velk/terminal/latest.json"}, false},
        {"https://updates.example.com", {}, true},
        {"http://127.0.0.1:8080/elsewhere", {}, true},
        {"ftp://127.0.0.1", {}, true},
        {"not an address", {}, true},
    };
    for (const auto& c : cases) {
        const velk_testing::ScopedEnv named("VELK_UPDATE_ORIGIN", c.origin);
        const auto settings = updater::settings_for_this_build();
        ASSERT_EQ(!settings, c.refused) << c.origin.value_or("unset");
        if (!settings) continue;
        EXPECT_EQ(settings->endpoints, c.endpoints);
        EXPECT_EQ(settings->running_version, VELK_TERMINAL_VERSION);
        EXPECT_TRUE(settings->public_key.empty()) << "this build ships no key";
    }
}

}  // namespace
