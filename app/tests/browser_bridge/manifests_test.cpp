/*
 * Runs the manifest installer against a throwaway home folder and a small script standing in for
 * the host program, then checks the files, outcomes and log lines it leaves. The fixture makes the
 * home and the host before each of its tests; a test then makes profile folders for the browsers
 * it wants set up and calls run(), which goes through the browser table. A profile folder is what
 * makes a browser count as set up, and the host file's presence decides whether a run installs
 * manifests or clears stale ones. The paths expected throughout are the Linux ones.
 */
#include "velk_terminal/browser_bridge/manifests.hpp"

#include <sys/stat.h>

#include <iterator>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "velk_testing/log_capture.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace fs = std::filesystem;
namespace manifests = velk_terminal::browser_bridge::manifests;
using manifests::Outcome;
using velk_testing::ok;

// The manifest's name member plus .json, the same in each browser's folder. Tests that plant a
// manifest by hand must use this exact name, or the installer would not come upon it.
constexpr std::string_view file_name = "io.quillmarsh.velk.terminal.drusk_host.json";

std::string read(const fs::path& path) { return ok(base::read_file(path, 1 << 20)); }

// lstat looks at the name itself and does not follow a link. A file replaced by renaming another
// over it gets a new inode, so an equal number before and after shows that no replacement took
// place.
ino_t inode_of(const fs::path& path) {
    struct stat info{};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_ino;
}

// The temp folder belongs to a base class, so it exists before home_ and host_ are worked out from
// it. XDG_CONFIG_HOME is unset for the fixture, which keeps the real user's setting from leading a
// test out of the temp home.
class Manifests : public ::testing::Test, protected velk_testing::TempFiles {
protected:
    void SetUp() override {
        fs::create_directories(home_);
        fs::create_directories(host_.parent_path());
        // The host is there by default, since without it run() would clear manifests and not
        // install them. A test of that case removes the file itself.
        write("bin/velk-drusk-host", "#!/bin/sh\n");
    }

    // Makes the profile folder alone. The folder for manifests inside it is left for the installer
    // to create, unless a test passes that deeper path.
    void set_up_browser(std::string_view profile_dir) { fs::create_directories(home_ / profile_dir); }

    // Keeps the name and outcome of each result, so that a whole run, order included, is compared
    // in one expectation. The error text is dropped here; a test that needs it calls
    // install_at_start_in directly.
    std::vector<std::pair<std::string, Outcome>> run() {
        std::vector<std::pair<std::string, Outcome>> outcomes;
        for (const auto& result : manifests::install_at_start_in(home_, host_))
            outcomes.emplace_back(result.browser, result.outcome);
        return outcomes;
    }

    fs::path manifest_in(std::string_view hosts_dir) const { return home_ / hosts_dir / file_name; }

    // The folders below are home's own unless a test names another.
    velk_testing::ScopedEnv config_home_{"XDG_CONFIG_HOME", std::nullopt};
    velk_testing::LogCapture log_{"info"};
    fs::path home_ = temp.path() / "home";
    fs::path host_ = temp.path() / "bin" / "velk-drusk-host";
};

// Other tests pick rows by position, table("linux")[0] for Chrome and [1] for Chromium, and
// compare whole runs in this order, so a reordered table breaks them too.
TEST(ManifestTable, RowsComeInOneOrderForEachSystemAndNoneForOthers) {
    for (const std::string_view system : {"macos", "linux"}) {
        std::vector<std::string_view> names;
        for (const auto& browser : manifests::table(system)) names.push_back(browser.name);
        EXPECT_EQ(names, (std::vector<std::string_view>{"Chrome", "Chromium", "Edge", "Firefox"})) << system;
    }
    // A system the table does not know gives no rows, not an error.
    EXPECT_TRUE(manifests::table("windows").empty());
}

TEST_F(Manifests, OnlyBrowsersThatAreSetUpGetAManifestInTheirOwnForm) {
    set_up_browser(".config/google-chrome");
    set_up_browser(".mozilla");

    EXPECT_EQ(run(), (std::vector<std::pair<std::string, Outcome>>{{"Chrome", Outcome::written},
                                                                    {"Chromium", Outcome::not_installed},
                                                                    {"Edge", Outcome::not_installed},
                                                                    {"Firefox", Outcome::written}}));
    const std::string host = host_.native();
    // Compared byte for byte, so member order, two-space indents and the missing newline at the
    // end all count. The host path is spliced in because the temp folder differs between runs.
    // Only the last member sets the two forms apart: allowed_origins with an extension URL here,
    // allowed_extensions with a bare id for Firefox below.
    EXPECT_EQ(read(manifest_in(".config/google-chrome/NativeMessagingHosts")),
              "{\n"
              "  \"name\": \"io.quillmarsh.velk.terminal.drusk_host\",\n"
              "  \"description\": \"Velk Terminal \u2014 fills and saves logins from your drusk vault\",\n"
              "  \"path\": \"" + host + "\",\n"
              "  \"type\": \"stdio\",\n"
              "  \"allowed_origins\": [\n"
              "    \"chrome-extension://gofillmggfcbnmaopplhgkaoammdabmp/\"\n"
              "  ]\n"
              "}");
    EXPECT_EQ(read(manifest_in(".mozilla/native-messaging-hosts")),
              "{\n"
              "  \"name\": \"io.quillmarsh.velk.terminal.drusk_host\",\n"
              "  \"description\": \"Velk Terminal \u2014 fills and saves logins from your drusk vault\",\n"
              "  \"path\": \"" + host + "\",\n"
              "  \"type\": \"stdio\",\n"
              "  \"allowed_extensions\": [\n"
              "    \"drusk-host@velk.quillmarsh.io\"\n"
              "  ]\n"
              "}");
    // A skipped browser must not gain a profile folder: the next run would take that folder as a
    // sign that the browser is set up.
    EXPECT_FALSE(fs::exists(home_ / ".config/chromium"));
    EXPECT_FALSE(fs::exists(home_ / ".config/microsoft-edge"));
    EXPECT_TRUE(log_.has("browser bridge: Chrome: Written"));
    EXPECT_TRUE(log_.has("browser bridge: Edge: NotInstalled"));
}

TEST_F(Manifests, ASecondRunRewritesNothingUntilTheHostMoves) {
    set_up_browser(".config/chromium");
    set_up_browser(".config/microsoft-edge");
    run();
    const fs::path chromium = manifest_in(".config/chromium/NativeMessagingHosts");
    // Taken after the first run, as the mark to compare with once the second run is over.
    const ino_t first = inode_of(chromium);

    EXPECT_EQ(run(), (std::vector<std::pair<std::string, Outcome>>{{"Chrome", Outcome::not_installed},
                                                                    {"Chromium", Outcome::unchanged},
                                                                    {"Edge", Outcome::unchanged},
                                                                    {"Firefox", Outcome::not_installed}}));
    EXPECT_EQ(inode_of(chromium), first);
    EXPECT_TRUE(log_.has("browser bridge: Chromium: Unchanged"));

    // A moved application changes the path member, and only that.
    const fs::path moved = temp.path() / "elsewhere" / "velk-drusk-host";
    // rename does not create missing folders, so the new parent has to be there first.
    fs::create_directories(moved.parent_path());
    fs::rename(host_, moved);
    // Row 1 is Chromium. Only this manifest is brought up to date; Edge's still names the old
    // path, which no longer exists.
    EXPECT_EQ(ok(manifests::install_one(home_, moved, manifests::table("linux")[1])), Outcome::written);
    // The false asks for the Chromium form. Matching the full text built for the new path shows
    // that the other members stayed as they were.
    EXPECT_EQ(read(chromium), manifests::manifest_text(manifests::manifest(false, moved)));
    // Counts the entries in the folder: the manifest alone gives 1, and a temporary file left
    // beside it would give 2.
    EXPECT_EQ(std::distance(fs::directory_iterator(chromium.parent_path()), fs::directory_iterator()), 1)
        << "a temporary was left";
}

TEST_F(Manifests, AFolderThatCannotBeMadeFailsOnlyThatBrowser) {
    set_up_browser(".config/google-chrome");
    set_up_browser(".config/chromium");
    // A plain file at the folder's name makes creating the folder fail, whatever rights the test
    // runs with.
    write("home/.config/chromium/NativeMessagingHosts", "a file in the folder's place");

    const auto results = manifests::install_at_start_in(home_, host_);
    // The rows are read by index below, so a shorter list has to end the test here. A failed
    // browser keeps its row, which makes four with the two that are not set up.
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(results[0].outcome, Outcome::written);
    EXPECT_EQ(results[1].outcome, Outcome::failed);
    const std::string folder = (home_ / ".config/chromium/NativeMessagingHosts").native();
    // Only the part up to the colon is compared, because the text after it is the system's own
    // wording of the error.
    EXPECT_TRUE(results[1].error.starts_with("create " + folder + ": ")) << results[1].error;
    EXPECT_TRUE(log_.has("browser bridge: Chromium: create " + folder));
}

TEST_F(Manifests, ALinkAtTheManifestsPlaceIsReplacedNotFollowed) {
    set_up_browser(".config/google-chrome");
    const fs::path manifest = manifest_in(".config/google-chrome/NativeMessagingHosts");
    fs::create_directories(manifest.parent_path());
    // Even a link to a file with exactly our text is not ours to keep: its
    // owner could change it later.
    const std::string text = manifests::manifest_text(manifests::manifest(false, host_));
    const fs::path outside = write("outside.json", text);
    fs::create_symlink(outside, manifest);

    // Written, not unchanged, although reading through the link gives exactly the wanted text.
    // Comparing contents alone would have left the link in place.
    EXPECT_EQ(ok(manifests::install_one(home_, host_, manifests::table("linux")[0])), Outcome::written);
    // symlink_status does not follow links, so a regular file here means the link itself is gone.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(manifest)));
    EXPECT_EQ(read(manifest), text);
    // The outside file holds the same text whichever way the manifest was written; the check on
    // the link above is what tells replacing from following.
    EXPECT_EQ(read(outside), text);
}

// Sets up all four browsers in three states: Chrome and Firefox name this host, Edge names another
// program that exists, and Chromium's file cannot be parsed. With the host gone, a manifest stays
// only if the program it names is still there.
TEST_F(Manifests, WithoutTheHostProgramStaleManifestsGoAndLiveOnesOfOtherInstallsStay) {
    set_up_browser(".config/google-chrome");
    set_up_browser(".mozilla");
    run();
    // Another installation's manifest for the same host, naming its own program.
    set_up_browser(".config/microsoft-edge/NativeMessagingHosts");
    fs::create_directories(temp.path() / "other-install");
    // This program has to exist on disk, as that is what keeps the Edge manifest alive.
    const fs::path other_host = write("other-install/velk-drusk-host", "#!/bin/sh\n");
    write("home/.config/microsoft-edge/NativeMessagingHosts/" + std::string(file_name),
          manifests::manifest_text(manifests::manifest(false, other_host)));
    // A damaged one names nothing that runs.
    set_up_browser(".config/chromium/NativeMessagingHosts");
    write("home/.config/chromium/NativeMessagingHosts/" + std::string(file_name), "{\"path\": 7");
    // From here on run() takes the clearing path. It must come after the run() above, which needed
    // the host in order to write the manifests.
    fs::remove(host_);

    // No host means no install results at all, not four rows of failures.
    EXPECT_TRUE(run().empty());
    EXPECT_FALSE(fs::exists(manifest_in(".config/google-chrome/NativeMessagingHosts")));
    EXPECT_FALSE(fs::exists(manifest_in(".mozilla/native-messaging-hosts")));
    EXPECT_FALSE(fs::exists(manifest_in(".config/chromium/NativeMessagingHosts")));
    EXPECT_TRUE(fs::exists(manifest_in(".config/microsoft-edge/NativeMessagingHosts")));
    EXPECT_TRUE(log_.has("manifests not installed — the host binary is not at " + host_.native()));
    // The removed browsers are listed in table order, and Edge is missing because its manifest
    // stayed.
    EXPECT_TRUE(log_.has("browser bridge: stale manifests removed from Chrome, Chromium, Firefox"));

    // Nothing left to remove: nothing more is said.
    EXPECT_TRUE(ok(manifests::remove(home_)).empty());
}

// Each browser reads its manifests where its own folder is: the Chromium
// family below $XDG_CONFIG_HOME when that is set, Firefox in ~/.mozilla.
TEST_F(Manifests, ManifestsGoWhereEachBrowserLooksWhenTheConfigFolderIsMoved) {
    const fs::path config = temp.path() / "elsewhere-config";
    // Overrides the fixture's unset variable for the rest of the test, so the installing run and
    // the clearing run both see the moved folder.
    const velk_testing::ScopedEnv moved("XDG_CONFIG_HOME", config.string());
    // Rows stand in table order, because results are matched to them by index.
    const struct {
        std::string_view browser;
        fs::path profile;
        fs::path hosts;
    } cases[] = {
        {"Chrome", config / "google-chrome", config / "google-chrome/NativeMessagingHosts"},
        {"Chromium", config / "chromium", config / "chromium/NativeMessagingHosts"},
        {"Edge", config / "microsoft-edge", config / "microsoft-edge/NativeMessagingHosts"},
        {"Firefox", home_ / ".mozilla", home_ / ".mozilla/native-messaging-hosts"},
    };
    for (const auto& c : cases) fs::create_directories(c.profile);
    // A profile left in the old place does not count: the browser no longer reads it.
    fs::create_directories(home_ / ".config/chromium");

    const auto results = run();
    ASSERT_EQ(results.size(), std::size(cases));
    for (std::size_t i = 0; i < results.size(); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(results[i], (std::pair<std::string, Outcome>{std::string(c.browser), Outcome::written}));
        // Only Firefox takes the other form. The expected text comes from the same functions the
        // installer's tests use, since its exact bytes are checked elsewhere; what matters here is
        // the place.
        EXPECT_EQ(read(c.hosts / file_name), manifests::manifest_text(manifests::manifest(c.browser == "Firefox", host_)))
            << c.browser;
    }
    EXPECT_FALSE(fs::exists(home_ / ".config/chromium/NativeMessagingHosts"));

    // A stale manifest is looked for in the same places.
    fs::remove(host_);
    // The results are of no use here: with the host gone, this run only clears.
    run();
    for (const auto& c : cases) EXPECT_FALSE(fs::exists(c.hosts / file_name)) << c.browser;
}

// The byte 0xFF never occurs in UTF-8, and JSON text has to be UTF-8, so it becomes U+FFFD, the
// bytes EF BF BD. In both literals the k ends the hex escape, as it is not a hex digit.
TEST(ManifestText, APathThatIsNotUtf8IsWrittenWithReplacementCharacters) {
    const auto text = manifests::manifest_text(manifests::manifest(true, "/opt/v\xffk/velk-drusk-host"));
    EXPECT_NE(text.find("\"path\": \"/opt/v\xEF\xBF\xBDk/velk-drusk-host\""), std::string::npos) << text;
}

TEST(ManifestHostPath, TheHostIsBesideTheRunningExecutable) {
    const auto host = ok(manifests::host_path());
    EXPECT_EQ(host.filename(), "velk-drusk-host");
    // /proc/self/exe links to the program that is running, here the test binary, so the expected
    // folder is the binary's own and not the working directory.
    EXPECT_EQ(host.parent_path(), fs::read_symlink("/proc/self/exe").parent_path());
}

}  // namespace
