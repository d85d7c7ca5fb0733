/*
 * Runs the extension commands through a router and checks the JSON or error text that comes back.
 * The fixture registers them with services of its own: a home, program folders and an install
 * folder that lie in a temporary directory, and a launcher that records calls instead of opening
 * anything. The services read the fixture's members at call time, so a test can change them after
 * SetUp. The last test leaves the fixture behind and starts a real program through the desktop
 * launcher.
 */
#include "velk_terminal/browser_bridge/commands.hpp"

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "command_harness.hpp"
#include "velk_terminal/browser_bridge/extension.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace fs = std::filesystem;
namespace extension = velk_terminal::browser_bridge::extension;
using velk_testing::ok;

// Records what would have been started or shown, and fails when told to.
class RecordingLauncher final : public extension::Launcher {
public:
    struct Started {
        fs::path program;
        std::vector<std::string> args;
        bool operator==(const Started&) const = default;
    };

    base::Result<void> start(const fs::path& program, const std::vector<std::string>& args) override {
        // A set failure returns before anything is recorded, so a refused start leaves the started
        // list as it was.
        if (failure) return base::fail(base::ErrorKind::not_found, *failure);
        started.push_back({program, args});
        return {};
    }
    base::Result<void> reveal(const fs::path& folder) override {
        if (failure) return base::fail(base::ErrorKind::unavailable, *failure);
        revealed.push_back(folder);
        return {};
    }

    std::optional<std::string> failure;
    std::vector<Started> started;
    std::vector<fs::path> revealed;
};

class ExtensionCommands : public ::testing::Test, protected velk_testing::TempFiles {
protected:
    void SetUp() override {
        fs::create_directories(bin_);
        fs::create_directories(local_bin_);
        ok(extension::register_extension_commands(
            harness_.router, extension::Services{.home = [this] { return home_; },
                                                 // Only this test's folders, never the machine's own browsers.
                                                 .app_dirs =
                                                     [this](const std::optional<fs::path>& home) {
                                                         // bin_ is searched with or without a home, and
                                                         // .local/bin is added under whatever home is passed
                                                         // in, which is why local_bin_ is spelled the same
                                                         // way.
                                                         std::vector<fs::path> dirs{bin_};
                                                         if (home) dirs.push_back(*home / ".local/bin");
                                                         return dirs;
                                                     },
                                                 .folder = [this] { return folder_; },
                                                 .launcher = launcher_}));
    }

    // The mode decides whether the file counts as an installed browser; the default 0755 makes it
    // executable, and the recording launcher does not run its content.
    fs::path program(const fs::path& dir, std::string_view name, mode_t mode = 0755) const {
        ok(base::write_file_atomic(dir / name, "#!/bin/sh\n", mode));
        return dir / name;
    }

    velk_testing::CommandHarness harness_;
    std::shared_ptr<RecordingLauncher> launcher_ = std::make_shared<RecordingLauncher>();
    std::optional<fs::path> home_ = temp.path() / "home";
    fs::path bin_ = temp.path() / "usr-bin";
    fs::path local_bin_ = temp.path() / "home" / ".local/bin";
    fs::path folder_ = temp.path() / "data" / "browser-extension";
};

TEST_F(ExtensionCommands, SetupListsTheInstalledChromiumFamilyAndAlwaysBothPages) {
    // Edge is found through .local/bin under its -stable name, Chrome is passed over because 0644
    // has no execute bit, and Firefox is not of the family. That leaves one entry in browsers,
    // while pages lists Chrome and Edge whatever is installed.
    program(local_bin_, "microsoft-edge-stable");
    program(bin_, "google-chrome", 0644);  // not a program anyone can run
    program(bin_, "firefox");

    // ready is false because nothing has been installed into folder_ yet. The path is pasted into
    // the JSON unescaped, which holds as long as it has no quote or backslash.
    EXPECT_EQ(harness_.value("extension_setup"), nlohmann::ordered_json::parse(R"({
                  "folder": ")" + folder_.native() + R"(",
                  "ready": false,
                  "extension_id": "gofillmggfcbnmaopplhgkaoammdabmp",
                  "browsers": [{"name": "Edge", "extensions_page": "edge://extensions"}],
                  "pages": [{"name": "Chrome", "extensions_page": "chrome://extensions"},
                            {"name": "Edge", "extensions_page": "edge://extensions"}]
              })"));

    const fs::path source = temp.path() / "shipped";
    fs::create_directories(source / "icons");
    for (const auto file : extension::extension_files) ok(base::write_file_atomic(source / file, "x"));
    ok(extension::install(source, folder_));
    program(bin_, "chromium");
    const auto ready = harness_.value("extension_setup");
    EXPECT_EQ(ready["ready"], true);
    EXPECT_EQ(ready["browsers"].size(), 2u);
    EXPECT_EQ(ready["browsers"][0]["name"], "Chromium");
}

TEST_F(ExtensionCommands, SetupWithoutAHomeSaysSo) {
    home_.reset();
    EXPECT_EQ(harness_.error("extension_setup"), "no home directory");
}

TEST_F(ExtensionCommands, OpeningABrowserStartsItsOwnProgramOnItsExtensionsPage) {
    const fs::path chromium = program(bin_, "chromium");
    const fs::path edge = program(local_bin_, "microsoft-edge");

    EXPECT_TRUE(harness_.value("extension_open_browser", {{"browser", "Chromium"}}).is_null());
    EXPECT_TRUE(harness_.value("extension_open_browser", {{"browser", "Edge"}}).is_null());
    EXPECT_EQ(launcher_->started, (std::vector<RecordingLauncher::Started>{{chromium, {"chrome://extensions"}},
                                                                           {edge, {"edge://extensions"}}}));
}

TEST_F(ExtensionCommands, OpeningABrowserFailsWithTheTextThePersonSees) {
    program(bin_, "chromium");
    struct Case {
        nlohmann::json args;
        std::optional<std::string> launcher_failure;
        std::string text;
    };
    // The first two cases leave the launcher willing, so their errors must come from the command
    // itself: an unknown name, then a known browser with no program. In the third the launcher
    // refuses, and its message is passed on behind "open: ".
    const Case cases[] = {
        {{{"browser", "Firefox"}}, std::nullopt, "unknown browser: Firefox"},
        {{{"browser", "Chrome"}}, std::nullopt, "could not open Google Chrome"},
        {{{"browser", "Chromium"}}, "start /x: No such file or directory", "open: start /x: No such file or directory"},
    };
    for (const auto& c : cases) {
        launcher_->failure = c.launcher_failure;
        EXPECT_EQ(harness_.error("extension_open_browser", c.args), c.text) << c.args.dump();
    }
    EXPECT_TRUE(launcher_->started.empty());
    EXPECT_NE(harness_.error("extension_open_browser", nlohmann::json::object()).find("browser"), std::string::npos);
}

TEST_F(ExtensionCommands, RevealingShowsTheInstalledFolderOrSaysWhyNot) {
    EXPECT_TRUE(harness_.value("extension_reveal_folder").is_null());
    EXPECT_EQ(launcher_->revealed, std::vector<fs::path>{folder_});

    launcher_->failure = "no session bus";
    EXPECT_EQ(harness_.error("extension_reveal_folder"), "open: no session bus");
}

TEST(ExtensionDesktopLauncher, StartsARealProgramWithoutWaitingForIt) {
    const auto temp = ok(base::PrivateTempDir::create());
    const fs::path made = temp.path() / "started";
    ok(extension::desktop_launcher()->start("/usr/bin/touch", {made.native()}));
    // start does not wait for the program to finish, so the file is polled for, up to 500 times 10
    // ms, or about five seconds; the loop ends as soon as the file is there.
    for (int i = 0; i < 500 && !fs::exists(made); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(fs::exists(made));

    // The same program by its bare name is refused as invalid input, so callers must pass a path
    // such as /usr/bin/touch.
    const auto refused = extension::desktop_launcher()->start("touch", {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, base::ErrorKind::invalid_input);
}

}  // namespace
