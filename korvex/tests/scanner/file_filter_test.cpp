/*
 * Checks which folders and files the scanner's filters keep out, from the default rules alone,
 * through a wrapper that also prunes covered roots and clones, to a check that judges a file by
 * the folders above it. Most paths are never created, since the rules go by name; a test touches
 * the disk where a marker file or a .git entry decides. The never-read list is shared by the whole
 * process, so the fixture empties it after each test.
 */
#include "korvex/scanner/file_filter.hpp"

#include <fstream>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "korvex/scanner/never_read.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace fs = std::filesystem;
namespace filter = korvex::scanner::filter;
namespace never_read = korvex::scanner::never_read;
using velk_testing::ok;

void touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
}

// A runtime folder lies under /run, a system place; trees go to /tmp.
class FileFilterTest : public ::testing::Test {
protected:
    velk_testing::ScopedEnv off_run{"XDG_RUNTIME_DIR", std::nullopt};
    base::PrivateTempDir temp = ok(base::PrivateTempDir::create());
    fs::path home = fs::canonical(temp.path());
    // Shared because the home filter takes the rules as its inner filter.
    std::shared_ptr<const filter::DefaultFileFilter> rules = std::make_shared<filter::DefaultFileFilter>();

    // Without this, places set by one test would go on blocking paths in the tests that run after
    // it.
    void TearDown() override { never_read::set({}); }
};

TEST_F(FileFilterTest, DefaultFilterFolders) {
    // The marker is the reason Photos is skipped: nothing in the folder's name would give it away.
    touch(home / "Photos" / ".velk-library");
    const fs::path icloud = home / "Library" / "Mobile Documents";
    const std::vector<std::pair<fs::path, bool>> cases = {
        {home / "Documents", false},
        {home / "Library", false},                   // entered, its contents pruned
        {home / "Library" / "CloudStorage", true},
        {icloud, true},                              // the re-include needs something below
        {icloud / "com~apple~Pages", false},
        {icloud / "a" / ".hidden", false},           // earlier rules no longer apply
        {icloud / "a" / "ThumbnailCache", true},     // cache rules come after re-includes
        {home / "project" / "node_modules", true},
        {home / ".config", true},
        {home / "Tool.app", true},
        {home / "Pane.prefPane", true},
        {home / "Pane.PREFPANE", true},
        {home / "Photos", true},                     // the organiser's output
        {"/proc", true},
        {"/run/media/u/disk", false},
    };
    for (const auto& [path, skip] : cases) EXPECT_EQ(rules->should_skip_directory(path), skip) << path;
}

TEST_F(FileFilterTest, NeverReadPlacesTakeEffectAtOnce) {
    const fs::path secret = home / "Secret";
    EXPECT_FALSE(rules->should_skip_directory(secret));
    EXPECT_FALSE(rules->should_skip_file(secret / "a.pdf"));
    // Set after the filter was built and already asked about this folder. The same object must
    // change its answer, so it may not keep a copy of the list or its earlier verdict. The file
    // below the place is refused as well as the folder.
    never_read::set({secret});
    EXPECT_TRUE(rules->should_skip_directory(secret));
    EXPECT_TRUE(rules->should_skip_file(secret / "a.pdf"));
}

TEST_F(FileFilterTest, HomeRestPrunesCoveredRootsAndClones) {
    fs::create_directories(home / "clone" / ".git");
    touch(home / "worktree" / ".git");
    // The trailing slash is on purpose: as fs::path values "Documents/" and "Documents" differ,
    // yet the covered root has to match the folder without the slash.
    const filter::HomeRestFilter rest({home / "Documents/"}, rules);
    const std::vector<std::pair<fs::path, bool>> cases = {
        {home / "Documents", true},          // equal to a covered root
        {home / "Documents" / "sub", false}, // equality, not prefix
        {home / "Music", false},
        {home / "clone", true},
        {home / "worktree", true},           // ".git" as a file counts too
        {home / "node_modules", true},       // the inner filter still applies
    };
    for (const auto& [path, skip] : cases) EXPECT_EQ(rest.should_skip_directory(path), skip) << path;
    // Files are left to the inner filter: the PDF passes and the object file is refused, as under
    // the default rules.
    EXPECT_FALSE(rest.should_skip_file(home / "a.pdf"));
    EXPECT_TRUE(rest.should_skip_file(home / "a.o"));
}

TEST_F(FileFilterTest, RulesSkipLooksAtAncestors) {
    touch(home / "Photos" / ".velk-library");
    // In these cases a.jpg is skipped for a marker three folders up, and both files in Tool.APP
    // for a folder suffix in another case. In Docs.app.d the suffix is not at the end of the name,
    // so it does not count.
    const std::vector<std::pair<fs::path, bool>> cases = {
        {home / "Docs" / "a.pdf", false},
        {home / "Docs" / "a.o", true},
        {home / "Photos" / "2024" / "01" / "a.jpg", true},
        {home / "Tool.APP" / "Contents" / "a.pdf", true},
        {home / "Tool.APP" / "b.pdf", true},
        {home / "Docs.app.d" / "c.pdf", false},
        {home / "notes", true},
    };
    for (const auto& [path, skip] : cases) EXPECT_EQ(filter::rules_skip(*rules, path), skip) << path;
    // One check over many paths gives each the same answer, folders shared
    // or not, the marked folder's verdict reaching files met after it.
    filter::RulesSkip many(*rules);
    // The second pass repeats paths already answered, so anything remembered from the first must
    // not alter a verdict. The two extra paths share folders with earlier ones but lead into new
    // subfolders, one below a skipped folder and one below a kept one.
    for (int pass = 0; pass < 2; ++pass) {
        for (const auto& [path, skip] : cases) EXPECT_EQ(many(path.native()), skip) << path << " in pass " << pass;
        EXPECT_TRUE(many((home / "Photos" / "2024" / "02" / "b.jpg").native()));
        EXPECT_FALSE(many((home / "Docs" / "deeper" / "b.pdf").native()));
    }
}

}  // namespace
