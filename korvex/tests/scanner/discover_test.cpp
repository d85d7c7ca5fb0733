/*
 * Runs the directory walk over real trees in a private temp folder and checks both things it gives
 * back: the statistics it returns and the work items it sends down a channel. The fixture holds
 * both channel ends and the metrics, so a test builds a tree, calls the walker and then drains the
 * receiver to see what was sent. Two small filters wrap the default one to act in mid-walk at a
 * chosen folder, one asking for a stop and one noting the send count. The drain helper sorts, so
 * tests about order compare positions or use the plain collecting walk as their reference.
 */
#include "korvex/scanner/discover.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/utf8.hpp"
#include "korvex/scanner/skipped.hpp"
#include "velk_testing/support.hpp"
#include "git_repos.hpp"

namespace {

namespace fs = std::filesystem;
namespace discover = korvex::scanner::discover;
namespace filter = korvex::scanner::filter;
using korvex::scanner::types::FileOperation;
using korvex::scanner::types::FileWorkItem;
using velk_testing::ok;

// Creates the parent folders first, so a test can name a deep path in one go. The stream is a
// temporary that closes at the end of its statement, so the bytes are in the file before a walk
// starts.
void write(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Asks to stop when the walk tests a given folder.
class StopAt final : public filter::FileFilter {
public:
    StopAt(fs::path folder, std::stop_source& source) : folder_(std::move(folder)), source_(source) {}
    bool should_skip_directory(const fs::path& path) const override {
        // The stop is requested before the verdict is given, so it is already pending when the
        // walk could enter the folder.
        if (path == folder_) source_.request_stop();
        return inner_.should_skip_directory(path);
    }
    bool should_skip_file(const fs::path& path) const override { return inner_.should_skip_file(path); }

private:
    fs::path folder_;
    // A reference, so the request reaches the token the test handed to the walk. The source must
    // outlive the filter.
    std::stop_source& source_;
    filter::DefaultFileFilter inner_;
};

// A runtime folder lies under /run, a system place; trees go to /tmp.
class DiscoverTest : public ::testing::Test {
protected:
    velk_testing::ScopedEnv off_run{"XDG_RUNTIME_DIR", std::nullopt};
    base::PrivateTempDir temp = ok(base::PrivateTempDir::create());
    // The canonical form takes symlinks out of the temp path, so the links a walk meets are those
    // a test made. It is applied to the temp folder because fs::canonical fails on a path that
    // does not exist, and root is created later, in the constructor.
    fs::path root = fs::canonical(temp.path()) / "root";
    base::Runtime parallel{4};
    std::shared_ptr<const filter::FileFilter> rules = std::make_shared<filter::DefaultFileFilter>();
    std::shared_ptr<korvex::scanner::service::Metrics> metrics = std::make_shared<korvex::scanner::service::Metrics>();
    // Unbounded, because nobody reads until the walk has returned: with a bounded channel a large
    // tree could block the sender for good. Items left undrained by one scan turn up in the next
    // call of received().
    std::pair<base::Sender<FileWorkItem>, base::Receiver<FileWorkItem>> channel =
        base::unbounded_channel<FileWorkItem>();
    // Built from the channel, runtime and metrics, so it has to be declared after them; it is then
    // also destroyed before them.
    discover::Discover walker{channel.first, parallel, metrics};

    DiscoverTest() { fs::create_directories(root); }

    // Takes what is queued without waiting, which is enough once a scan has returned. Sorting
    // frees the tests from the order in which the file system lists a folder, and draining means a
    // second call shows only newer items.
    std::vector<fs::path> received() {
        std::vector<fs::path> paths;
        while (auto item = channel.second.try_recv()) {
            EXPECT_EQ(item->operation, FileOperation::index);
            paths.push_back(item->path);
        }
        std::ranges::sort(paths);
        return paths;
    }
};

TEST_F(DiscoverTest, WalksOneRootWithExactCounts) {
    write(root / "a.pdf", "12345");
    write(root / "notes", "x");                            // no extension: skipped
    write(root / ".hidden.txt", "x");                      // hidden: skipped
    write(root / "docs" / "b.txt", "123");
    write(root / "docs" / "c.o", "x");                     // root rules first: skipped
    write(root / "node_modules" / "x.txt", "x");           // folder pruned
    write(root / "Budget.numbers" / "Index.zip", "12");    // a document folder is one file
    write(root / "Budget.numbers" / "Data" / "d", "1234");
    write(root / "Photos" / ".velk-library", "");          // the organiser's output: pruned
    write(root / "Photos" / "p.jpg", "x");
    fs::create_symlink(root / "a.pdf", root / "alias.pdf");  // a link is a path of its own
    fs::create_directory_symlink(root, root / "docs" / "loop");  // never followed
    // Opening a fifo for reading blocks until a writer comes, and none does here. A walk that
    // opened the files it finds would hang on this one instead of failing an expectation.
    ASSERT_EQ(::mkfifo((root / "pipe.txt").c_str(), 0600), 0);
    write(root / "line\nbreak.md", "1");
    write(root / "\xff\xfe.md", "1");                       // not UTF-8: skipped

    const auto stats = ok(walker.scan_directory(root, rules, {}));

    // Elapsed time cannot be foretold, so that field is compared with itself. Root and docs alone
    // would make two directories, so folders that are pruned or taken whole count as well. Six
    // items sent and five skipped make eleven, so files_found is not simply the sum of the two.
    EXPECT_EQ(stats, (discover::DiscoverStats{
                         .files_found = 10, .directories = 5, .skipped = 5, .errors = 0, .seconds = stats.seconds}));
    const std::vector<fs::path> expected = {root / "Budget.numbers", root / "a.pdf", root / "alias.pdf",
                                            root / "docs" / "b.txt", root / "line\nbreak.md", root / "pipe.txt"};
    auto sorted = expected;
    std::ranges::sort(sorted);
    EXPECT_EQ(received(), sorted);
    // Counts items sent, not files found: 6 here against a files_found of 10.
    EXPECT_EQ(metrics->files_discovered.load(), 6u);
}

// Counts what the walk had sent by the time it tested a given folder.
class SentBy final : public filter::FileFilter {
public:
    SentBy(fs::path folder, const std::atomic<std::uint64_t>& sent) : folder_(std::move(folder)), sent_(sent) {}
    bool should_skip_directory(const fs::path& path) const override {
        // Reads the counter while the walk is still running; a repeated test of the same folder
        // would overwrite the earlier value.
        if (path == folder_) seen = sent_.load();
        return inner_.should_skip_directory(path);
    }
    bool should_skip_file(const fs::path& path) const override { return inner_.should_skip_file(path); }
    // Mutable because the filter's methods are const. It stays empty if the folder is never
    // tested, which tells that case apart from a count of zero.
    mutable std::optional<std::uint64_t> seen;

private:
    fs::path folder_;
    const std::atomic<std::uint64_t>& sent_;
    filter::DefaultFileFilter inner_;
};

// A tree of several thousand files reaches the cataloguer while the walk
// goes on, each kept file once and in the walk's order.
TEST_F(DiscoverTest, ALargeTreeIsSentInTheWalksOrderBeforeTheWalkEnds) {
    constexpr int folders = 10;
    constexpr int files_each = 600;
    for (int f = 0; f < folders; ++f) {
        for (int i = 0; i < files_each; ++i) {
            // Every seventh has no extension and is passed over.
            write(root / fmt::format("d{}", f) / fmt::format("n{}{}", i, i % 7 == 0 ? "" : ".txt"), "x");
        }
    }
    // The filter refers to the live counter inside metrics, which the fixture keeps alive for the
    // whole test.
    const auto sent_by = std::make_shared<SentBy>(root / fmt::format("d{}", folders - 1), metrics->files_discovered);
    const auto stats = ok(walker.scan_directory(root, sent_by, {}));

    // The division rounds up because index 0 is a multiple of seven too: 0, 7, ... 595 are 86
    // names, and (600 + 6) / 7 = 86. Ten folders give 860 passed over out of 6000 found, leaving
    // 5140 to be sent.
    const int passed_over = folders * ((files_each + 6) / 7);
    EXPECT_EQ(stats.files_found, std::uint64_t{folders * files_each});
    EXPECT_EQ(stats.skipped, std::uint64_t(passed_over));
    std::vector<fs::path> walked;
    // The reference list keeps the walk's own order and drops the names without an extension,
    // which the walker passes over.
    for (auto& path : discover::collect_files_from_directory(root, *rules, {}).paths) {
        if (path.has_extension()) walked.push_back(std::move(path));
    }
    // Drained by hand, since received() would sort the items and hide a wrong order.
    std::vector<fs::path> sent;
    while (auto item = channel.second.try_recv()) sent.push_back(item->path);
    EXPECT_EQ(sent, walked);
    // Has to stop the test here if it fails, as the next line reads the value.
    ASSERT_TRUE(sent_by->seen.has_value());
    EXPECT_GT(*sent_by->seen, 0u) << "nothing was sent before the walk reached its last folder";
}

TEST_F(DiscoverTest, NamesThatAreNotUtf8ArePassedOverWithTheirReasonAndAFolderIsNotEntered) {
    namespace skipped = korvex::scanner::skipped;
    // The byte e9 alone is not valid UTF-8, while ef bf bd in the next name is the valid encoding
    // of the replacement character. Cleaned up for display the two names look alike, so a check
    // made on the cleaned name could not tell them apart.
    write(root / "caf\xe9.txt", "contents A");
    write(root / "caf\xef\xbf\xbd.txt", "contents B");
    write(root / "dir\xff" / "inner.txt", "contents C");

    const auto stats = ok(walker.scan_directory(root, rules, {}));

    EXPECT_EQ(received(), std::vector<fs::path>{root / "caf\xef\xbf\xbd.txt"});
    // The folder counts as one skip and its inner file adds none. It is not counted as a directory
    // either, which leaves root alone in the next check.
    EXPECT_EQ(stats.skipped, 2u);
    EXPECT_EQ(stats.directories, 1u);
    const auto passed_over = skipped::list();
    for (const fs::path& path : {root / "caf\xe9.txt", root / "dir\xff"}) {
        // Counts single entries instead of comparing the whole list, which is not tied to this
        // walker and may hold skips from other walks. Exactly one means the path was neither lost
        // nor noted twice.
        EXPECT_EQ(std::ranges::count(passed_over, skipped::Skip{path, std::string(skipped::name_not_utf8)}), 1)
            << base::to_valid_utf8(path.native());
    }
}

TEST_F(DiscoverTest, ReportsFoldersBeforeTheirContentsDepthFirst) {
    write(root / "a" / "b" / "1.txt", "x");
    write(root / "a" / "2.txt", "x");
    write(root / "c" / "3.txt", "x");
    const auto collected = discover::collect_files_from_directory(root, *rules, {});
    ASSERT_EQ(collected.paths.size(), 3u);
    // Gives the index of a path in the collected list. A difference of 1 in the check below means
    // c/3.txt did not land between the two files under a.
    const auto position = [&](const fs::path& p) { return std::ranges::find(collected.paths, p) - collected.paths.begin(); };
    // Whatever order the folder lists, a subtree's files stay together.
    EXPECT_EQ(std::abs(position(root / "a" / "b" / "1.txt") - position(root / "a" / "2.txt")), 1);
    // Root, a, a/b and c: the starting folder is counted too.
    EXPECT_EQ(collected.directories, 4u);
}

TEST_F(DiscoverTest, WalksAThousandLevelsDeep) {
    fs::path deep = root;
    // One-letter names add two bytes a level, so the path grows by about 2000 bytes and stays
    // below the 4096 that Linux allows.
    for (int i = 0; i < 1000; ++i) deep /= "d";
    write(deep / "bottom.txt", "x");
    const auto stats = ok(walker.scan_directory(root, rules, {}));
    // A thousand nested folders plus root.
    EXPECT_EQ(stats.directories, 1001u);
    EXPECT_EQ(stats.files_found, 1u);
    EXPECT_EQ(received(), std::vector<fs::path>{deep / "bottom.txt"});
}

TEST_F(DiscoverTest, RootsThatAreNotPlainFolders) {
    // A root that does not exist is no failed call: the result is still a set of statistics, with
    // the trouble counted as one error.
    const auto missing = ok(walker.scan_directory(root / "gone", rules, {}));
    EXPECT_EQ(missing.errors, 1u);
    EXPECT_EQ(missing.directories, 0u);
    EXPECT_EQ(missing.files_found, 0u);

    write(root / "real" / "a.txt", "x");
    fs::create_directory_symlink(root / "real", root / "linked");
    // A link given as the root is followed, unlike a folder link met during a walk. The paths sent
    // keep the link's spelling and are not resolved to the real folder.
    const auto linked = ok(walker.scan_directory(root / "linked", rules, {}));
    EXPECT_EQ(linked.files_found, 1u);
    EXPECT_EQ(received(), std::vector<fs::path>{root / "linked" / "a.txt"});
}

TEST_F(DiscoverTest, StoppingEndsTheWalkWithoutNewItems) {
    for (const char* folder : {"a", "b", "c"}) write(root / folder / "x.txt", "x");
    write(root / "top.txt", "x");
    std::stop_source source;
    const auto stopping = std::make_shared<StopAt>(root / "b", source);
    // The stop comes when b is tested, with other folders and top.txt beside it. Whatever the walk
    // had seen by then, it reports no files and sends none.
    const auto stats = ok(walker.scan_directory(root, stopping, source.get_token()));
    EXPECT_EQ(stats.files_found, 0u);
    EXPECT_TRUE(received().empty());

    std::stop_source stopped;
    // Here the stop comes before the walk begins, so even the starting folder yields nothing.
    stopped.request_stop();
    EXPECT_TRUE(discover::collect_files_from_directory(root, *rules, stopped.get_token()).paths.empty());
}

TEST_F(DiscoverTest, WalksEnabledRootsInTheirOrder) {
    write(root / "one" / "a.txt", "x");
    write(root / "two" / "b.txt", "x");
    write(root / "off" / "c.txt", "x");
    base::BlockingPool blocking;
    using korvex::scanner::config::ScanDirectory;
    // Deliberately not in alphabetical order, so that sorted results would show. The second entry
    // is switched off and must leave no trace in the results, not even empty statistics.
    const std::vector<ScanDirectory> roots = {{root / "two"}, {root / "off", false}, {root / "one"}};
    const auto walked = walker.scan_directories(roots, rules, blocking, {});
    ASSERT_EQ(walked.size(), 2u);
    EXPECT_EQ(walked[0].first, root / "two");
    EXPECT_EQ(walked[1].first, root / "one");
    EXPECT_EQ(walked[0].second.files_found + walked[1].second.files_found, 2u);
    // The drain sorts, so one comes before two here although it was walked last.
    EXPECT_EQ(received(), (std::vector<fs::path>{root / "one" / "a.txt", root / "two" / "b.txt"}));
}

TEST_F(DiscoverTest, FailedSendsAreErrors) {
    write(root / "a.txt", "x");
    write(root / "b.txt", "x");
    // With the receiver closed before the scan, sends fail. Each of the two files becomes an
    // error, and the discovered count stays at 0 because it rises only for items that got through.
    channel.second.close();
    const auto stats = ok(walker.scan_directory(root, rules, {}));
    EXPECT_EQ(stats.errors, 2u);
    EXPECT_EQ(metrics->files_discovered.load(), 0u);
}

TEST_F(DiscoverTest, PublicClonesYieldNothing) {
    korvex::testing::Libgit2 libgit2;
    // Puts a file in a subfolder and makes the folder a repository with the given origin; a null
    // origin stands for the local case.
    const auto clone = [&](const fs::path& folder, const char* origin) {
        write(folder / "src" / "a.txt", "x");
        korvex::testing::make_repo(folder, origin);
    };
    clone(root / "public", "git@github.com:someone/public.git");
    clone(root / "private", "https://git.example.org/team/private.git");
    clone(root / "local", nullptr);

    // The scan starts below the repository's top folder, so the walk has to look above its own
    // root to learn that it is inside a public clone. The starting folder is still counted.
    const auto inside = ok(walker.scan_directory(root / "public" / "src", rules, {}));
    EXPECT_EQ(inside.directories, 1u);
    EXPECT_EQ(inside.files_found, 0u);

    ok(walker.scan_directory(root, rules, {}));
    EXPECT_EQ(received(), (std::vector<fs::path>{root / "local" / "src" / "a.txt", root / "private" / "src" / "a.txt"}));
}

}  // namespace
