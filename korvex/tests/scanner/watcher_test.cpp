/*
 * Checks how file events become work items: changes are held until a path is quiet, removals go
 * out at once, and the rules and document packages decide which path, if any, is queued. Most
 * tests feed events straight into handle and move a manual clock, so the watcher's thread flushes
 * at known moments; queued items are awaited in real time on the receiving end. The last test uses
 * real folders, real events and the default filter instead. A test must let the thread fall asleep
 * before it moves the clock, which the advance helper takes care of.
 */
#include "korvex/scanner/watcher.hpp"

#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "korvex/scanner/file_filter.hpp"
#include "korvex/scanner/skipped.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using korvex::scanner::types::FileOperation;
using korvex::scanner::types::FileWorkItem;
using korvex::scanner::watcher::Watcher;
using platform::file_events::Event;
using platform::file_events::EventKind;
using velk_testing::ok;
using namespace std::chrono_literals;

// Skips folders named "skipped" and files ending ".tmp"; notes the folders it was asked about.
class NotingFilter final : public korvex::scanner::filter::FileFilter {
public:
    bool should_skip_directory(const fs::path& path) const override {
        const std::lock_guard lock(mutex_);
        asked.push_back(path);
        return path.filename() == "skipped";
    }
    bool should_skip_file(const fs::path& path) const override { return path.extension() == ".tmp"; }

    // Mutable because the filter is asked through const methods, yet has to note each question.
    mutable std::mutex mutex_;
    mutable std::vector<fs::path> asked;
};

void write(const fs::path& path, std::string_view text = "x") {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

class WatcherTest : public ::testing::Test {
protected:
    base::PrivateTempDir temp = ok(base::PrivateTempDir::create());
    fs::path root = temp.path() / "root";
    base::ManualClock clock;
    std::pair<base::Sender<FileWorkItem>, base::Receiver<FileWorkItem>> work = base::unbounded_channel<FileWorkItem>();
    std::shared_ptr<NotingFilter> filter = std::make_shared<NotingFilter>();
    std::vector<std::vector<fs::path>> rescans;
    // Declared last because it is built from the channel, filter and clock above, and so that it
    // is destroyed first, while those and rescans still exist.
    Watcher watcher{work.first, filter, [this](std::vector<fs::path> roots) { rescans.push_back(std::move(roots)); },
                    clock};

    void SetUp() override { fs::create_directories(root); }

    // Bypasses the system's own notifications, so a test decides the kind, order and moment of
    // each event.
    void event(EventKind kind, const fs::path& path) { watcher.handle(Event{kind, {path}}); }
    // Moves the clock once the flushing thread has taken in what happened.
    void advance(base::Clock::duration by) {
        clock.wait_for_sleepers(1);
        clock.advance(by);
    }
    // Waits on the system clock, not on the watcher's manual one. An empty result means nothing
    // arrived within the wait.
    std::optional<FileWorkItem> next(std::chrono::milliseconds wait = 2s) {
        auto item = work.second.recv_until(base::system_clock(), base::system_clock().now() + wait);
        if (!item) return std::nullopt;
        return *item;
    }
    // Can only show that nothing came within 100 ms of real time, and takes that long whenever it
    // succeeds.
    bool nothing_queued() { return !next(100ms); }
};

TEST_F(WatcherTest, ABurstOfEventsForOnePathQueuesOneItemOnceItIsQuiet) {
    const fs::path file = root / "notes.txt";
    write(file);
    event(EventKind::create, file);
    advance(100ms);
    event(EventKind::modify, file);
    advance(200ms);
    event(EventKind::modify, file);
    // The events came at 0, 100 and 300 ms, so the clock now stands at 700, only 400 after the
    // last one. The next step reaches 800, a full 500 ms of quiet.
    advance(400ms);
    EXPECT_TRUE(nothing_queued()) << "still within 500 ms of the last event";
    advance(100ms);
    EXPECT_EQ(next(), (FileWorkItem{file, 0, FileOperation::index})) << "the first operation stands";
    EXPECT_TRUE(nothing_queued());

    // After the flush the path starts afresh: a lone modify now gives reindex, with no trace of
    // the earlier create.
    event(EventKind::modify, file);
    advance(500ms);
    EXPECT_EQ(next(), (FileWorkItem{file, 0, FileOperation::reindex}));
}

TEST_F(WatcherTest, AFileWrittenWithoutPauseIsStillQueuedAfterFiveSeconds) {
    const fs::path log = root / "busy.log.txt";
    write(log);
    // Events 400 ms apart never leave the 500 ms of quiet, and the clock ends at 14 times 400, or
    // 5,600 ms, just 400 after the last event. The item can therefore come only from the limit on
    // how long a change is held.
    for (int i = 0; i < 14; ++i) {
        event(EventKind::modify, log);
        advance(400ms);
    }
    EXPECT_EQ(next(), (FileWorkItem{log, 0, FileOperation::reindex}));
}

TEST_F(WatcherTest, ARemovalIsQueuedAtOnceAndForgetsTheHeldChange) {
    const fs::path file = root / "gone.txt";
    write(file);
    event(EventKind::modify, file);
    fs::remove(file);
    event(EventKind::remove, file);
    // The clock has not moved since the removal, so this item did not wait for quiet.
    EXPECT_EQ(next(), (FileWorkItem{file, 0, FileOperation::validate}));
    // Long enough for the earlier modify to come due, had it still been held.
    advance(1s);
    EXPECT_TRUE(nothing_queued());

    write(file);
    event(EventKind::create, file);
    advance(500ms);
    // The operation is index, from the new create. A modify left over from before the removal
    // would have stood as the first operation and given reindex.
    EXPECT_EQ(next(), (FileWorkItem{file, 0, FileOperation::index}));
}

TEST_F(WatcherTest, ChangesInsideADocumentPackageStandForThePackage) {
    const fs::path package = root / "Plan.pages";
    const fs::path member = package / "Data" / "image.png";
    write(member);
    write(package / "Index.xml");

    // Two members change, one of them newly created, yet one item comes out: both events are held
    // under the path of the package, and a new member is a change to a package that already
    // exists.
    event(EventKind::modify, member);
    event(EventKind::create, package / "Index.xml");
    advance(500ms);
    EXPECT_EQ(next(), (FileWorkItem{package, 0, FileOperation::reindex}));
    EXPECT_TRUE(nothing_queued());

    fs::remove(member);
    event(EventKind::remove, member);
    // While the package still exists, the loss of a member is a change like any other and waits
    // for quiet.
    advance(500ms);
    EXPECT_EQ(next(), (FileWorkItem{package, 0, FileOperation::reindex})) << "only a member went";

    fs::remove_all(package);
    // With the package gone, a removal inside it and its own removal both mean the package, and
    // each is queued at once. Nothing merges them, so two validations are expected.
    event(EventKind::remove, package / "Index.xml");
    event(EventKind::remove, package);
    EXPECT_EQ(next(), (FileWorkItem{package, 0, FileOperation::validate}));
    EXPECT_EQ(next(), (FileWorkItem{package, 0, FileOperation::validate}));
}

TEST_F(WatcherTest, TheRulesJudgeTheFoldersBetweenTheDeepestRootAndThePath) {
    // This root lies inside a folder the filter would skip, so its files are queued only if
    // judging stops at the deepest root and not at the outer one.
    const fs::path inner_root = root / "skipped" / "projects";
    struct Case {
        fs::path path;
        bool queued;
    };
    const std::vector<Case> cases = {
        {root / "a" / "skipped" / "deep.txt", false},
        {root / "a" / "kept.txt", true},
        {root / "draft.tmp", false},
        {inner_root / "x" / "y" / "z.txt", true},  // the root's own name is not judged
    };
    // Written before the watch starts, so only the events below are seen.
    for (const auto& c : cases) write(c.path);
    ok(watcher.watch_directories({root, inner_root}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        // Emptied for each case, so that after the loop the list holds only the questions about
        // the last one.
        filter->asked.clear();
        event(EventKind::modify, c.path);
        advance(500ms);
        if (c.queued) {
            EXPECT_EQ(next(), (FileWorkItem{c.path, 0, FileOperation::reindex}));
        } else {
            EXPECT_TRUE(nothing_queued());
        }
    }
    // The folders are asked about from the file upwards, y before x, ending below the inner root;
    // projects and skipped never come up.
    EXPECT_EQ(filter->asked, (std::vector<fs::path>{inner_root / "x" / "y", inner_root / "x"}));
}

TEST_F(WatcherTest, FolderEventsQueueNothingAndALostQueueAsksForTheRoots) {
    fs::create_directories(root / "folder");
    // A root that does not exist is accepted and remembered, as the rescan below shows.
    ok(watcher.watch_directories({root, temp.path() / "missing"}));
    event(EventKind::create, root / "folder");
    advance(500ms);
    EXPECT_TRUE(nothing_queued());

    // An overflow names no path, since it is unknown which events were lost, so the whole list of
    // roots goes to the callback. The callback has run by the time handle returns.
    watcher.handle(Event{EventKind::overflow, {}});
    EXPECT_EQ(rescans, (std::vector<std::vector<fs::path>>{{root, temp.path() / "missing"}}));
}

TEST_F(WatcherTest, ANameThatIsNotUtf8IsPassedOverWithItsReasonAndForgottenWhenGone) {
    namespace skipped = korvex::scanner::skipped;
    // A lone 0xe9 followed by a dot is not valid UTF-8, though a Linux file name may contain it.
    const fs::path invalid = root / "caf\xe9.txt";
    const skipped::Skip noted{invalid, std::string(skipped::name_not_utf8)};
    write(invalid);
    event(EventKind::create, invalid);
    advance(500ms);
    EXPECT_TRUE(nothing_queued());
    // Counted rather than merely looked for, so a double entry would fail. The list is shared by
    // the process, so only this entry is counted and others are ignored.
    EXPECT_EQ(std::ranges::count(skipped::list(), noted), 1);

    fs::remove(invalid);
    event(EventKind::remove, invalid);
    EXPECT_TRUE(nothing_queued()) << "a validation would reach the row of its shown form";
    EXPECT_EQ(std::ranges::count(skipped::list(), noted), 0);
}

TEST_F(WatcherTest, AStoppedWatcherDropsWhatWasOnItsWay) {
    write(root / "late.txt");
    event(EventKind::modify, root / "late.txt");
    watcher.stop();
    event(EventKind::remove, root / "late.txt");
    // Moved directly, because the helper first waits for a sleeping thread and the watcher has
    // been stopped. The step would bring the held modify due; the removal came after the stop, and
    // neither may be queued.
    clock.advance(1s);
    EXPECT_TRUE(nothing_queued());
}

TEST(WatcherOnDisk, RealChangesBecomeWorkItems) {
    auto temp = ok(base::PrivateTempDir::create());
    const fs::path root = temp.path() / "root";
    fs::create_directories(root);
    auto [sender, receiver] = base::unbounded_channel<FileWorkItem>();
    // Without a manual clock the quiet time passes for real, which the five-second wait in next
    // leaves ample room for.
    Watcher watcher(sender, std::make_shared<korvex::scanner::filter::DefaultFileFilter>());
    ok(watcher.watch_directories({root}));
    const auto next = [&receiver] {
        auto item = receiver.recv_until(base::system_clock(), base::system_clock().now() + 5s);
        return item ? std::optional(*item) : std::nullopt;
    };

    // A folder made and filled at once: the file inside is not missed.
    fs::create_directories(root / "new" / "deeper");
    // The file may be written before the new folders are being watched, so no event of its own can
    // be counted on.
    write(root / "new" / "deeper" / "letter.txt");
    EXPECT_EQ(next(), (FileWorkItem{root / "new" / "deeper" / "letter.txt", 0, FileOperation::index}));
    // Nothing is checked at this point, but an item for readme.md would turn up in a later next,
    // where another item is expected.
    write(root / "node_modules" / "lib" / "readme.md");  // a folder the rules skip
    fs::remove(root / "new" / "deeper" / "letter.txt");
    EXPECT_EQ(next(), (FileWorkItem{root / "new" / "deeper" / "letter.txt", 0, FileOperation::validate}));

    // Names that are not UTF-8, a folder's included, never become work, even
    // once removed; the file really named with U+FFFD does.
    write(root / "caf\xe9.txt");
    fs::create_directories(root / "dir\xff");
    write(root / "dir\xff" / "inner.txt");
    fs::remove(root / "caf\xe9.txt");
    // These three bytes are U+FFFD in UTF-8, the sign commonly shown for an undecodable byte, so
    // this name looks like the removed one when displayed and must still be told apart from it.
    write(root / "caf\xef\xbf\xbd.txt");
    EXPECT_EQ(next(), (FileWorkItem{root / "caf\xef\xbf\xbd.txt", 0, FileOperation::index}));

    ok(watcher.unwatch_directory(root));
    write(root / "after.txt");
    // Waits the full five seconds, well past the quiet time, so a change still being held would
    // have come out.
    EXPECT_EQ(next(), std::nullopt);
}

}  // namespace
