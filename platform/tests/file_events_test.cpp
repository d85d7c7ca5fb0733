#include "platform/file_events.hpp"

#include <chrono>
#include <fstream>
#include <future>
#include <set>

#include <gtest/gtest.h>

#include "base/channel.hpp"
#include "base/fs.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using platform::file_events::Event;
using platform::file_events::EventKind;
using platform::file_events::RecursiveWatcher;
using velk_testing::ok;

class FileEventsTest : public ::testing::Test {
protected:
    base::PrivateTempDir temp = ok(base::PrivateTempDir::create());
    fs::path root = temp.path() / "root";
    std::pair<base::Sender<Event>, base::Receiver<Event>> channel = base::unbounded_channel<Event>();
    std::unique_ptr<RecursiveWatcher> watcher;

    void SetUp() override {
        fs::create_directories(root / "a" / "b");
        watcher = ok(RecursiveWatcher::create([sender = channel.first](const base::Result<Event>& event) mutable {
            if (event) (void)sender.send(*event);
        }));
        ok(watcher->watch(root));
    }

    // Events until `kind` names `path`; what came on the way is kept.
    bool saw(EventKind kind, const fs::path& path) {
        // Generous: a busy machine may take seconds over a thousand-level tree.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (true) {
            auto event = channel.second.recv_until(base::system_clock(), deadline);
            if (!event) return false;
            if (event->kind == kind && std::ranges::find(event->paths, path) != event->paths.end()) return true;
        }
    }
    bool quiet() {
        return channel.second.recv_until(base::system_clock(), base::system_clock().now() + std::chrono::milliseconds(200))
                   .error() == base::RecvFailure::timeout;
    }
};

void write(const fs::path& path, std::string_view text) { std::ofstream(path) << text; }

TEST_F(FileEventsTest, ReportsChangesAnywhereBelowTheRoot) {
    EXPECT_EQ(watcher->watch_count(), 3u);
    const fs::path deep = root / "a" / "b" / "note.txt";
    write(deep, "x");
    EXPECT_TRUE(saw(EventKind::create, deep));
    EXPECT_TRUE(saw(EventKind::modify, deep));
    fs::rename(deep, root / "moved.txt");
    EXPECT_TRUE(saw(EventKind::remove, deep));
    EXPECT_TRUE(saw(EventKind::create, root / "moved.txt"));
    fs::remove(root / "moved.txt");
    EXPECT_TRUE(saw(EventKind::remove, root / "moved.txt"));
}

TEST_F(FileEventsTest, ANewFolderIsWatchedAndWhatItAlreadyHeldIsReported) {
    // Made outside and moved in whole: its files exist before any watch could.
    const fs::path outside = temp.path() / "incoming";
    fs::create_directories(outside / "inner");
    write(outside / "inner" / "early.txt", "x");
    fs::rename(outside, root / "incoming");
    EXPECT_TRUE(saw(EventKind::create, root / "incoming" / "inner" / "early.txt"));

    write(root / "incoming" / "inner" / "later.txt", "y");
    EXPECT_TRUE(saw(EventKind::modify, root / "incoming" / "inner" / "later.txt"));
    EXPECT_EQ(watcher->watch_count(), 5u);
}

TEST_F(FileEventsTest, LinksAreNotFollowedAndUnwatchedTreesFallSilent) {
    const fs::path elsewhere = temp.path() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directory_symlink(elsewhere, root / "link");
    fs::create_directory_symlink(root, root / "a" / "loop");
    ok(watcher->watch(root));
    EXPECT_EQ(watcher->watch_count(), 3u);
    while (!quiet()) {
    }
    write(elsewhere / "far.txt", "x");
    EXPECT_TRUE(quiet());

    ok(watcher->unwatch(root));
    EXPECT_EQ(watcher->watch_count(), 0u);
    write(root / "a" / "after.txt", "x");
    EXPECT_TRUE(quiet());
}

TEST_F(FileEventsTest, AThousandLevelTreeAndOddNamesArePassedOnAsTheyAre) {
    fs::path bottom = root;
    for (int level = 0; level < 1000; ++level) bottom /= "d";
    fs::create_directories(bottom);
    ok(watcher->watch(root));
    EXPECT_EQ(watcher->watch_count(), 1003u);

    for (const std::string name : {"deep.txt", "two\nlines.txt", "bad\xff.txt"}) {
        SCOPED_TRACE(name);
        write(bottom / name, "x");
        EXPECT_TRUE(saw(EventKind::modify, bottom / name));
    }
}

TEST(FileEventsOverflow, LostEventsAreReportedWithTheRootsAndNewFoldersGetWatched) {
    auto temp = ok(base::PrivateTempDir::create());
    const fs::path root = temp.path() / "root";
    fs::create_directories(root);
    std::promise<void> open_gate;
    std::shared_future<void> gate = open_gate.get_future().share();
    auto [sender, receiver] = base::unbounded_channel<Event>();
    // The handler holds the reading thread until the gate opens, so the
    // kernel's queue fills meanwhile.
    auto watcher = ok(RecursiveWatcher::create([gate, sender](const base::Result<Event>& event) mutable {
        gate.wait();
        if (event) (void)sender.send(*event);
    }));
    ok(watcher->watch(root));

    int max_queued = 16384;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> max_queued;
    for (int i = 0; i <= max_queued; ++i) std::ofstream(root / ("f" + std::to_string(i)));
    fs::create_directories(root / "made-while-lost");
    open_gate.set_value();

    const auto deadline = base::system_clock().now() + std::chrono::seconds(30);
    bool overflowed = false;
    while (!overflowed) {
        auto event = receiver.recv_until(base::system_clock(), deadline);
        ASSERT_TRUE(event.has_value()) << "no overflow reported";
        overflowed = event->kind == EventKind::overflow;
        if (overflowed) {
            EXPECT_EQ(event->paths, std::vector<fs::path>{root});
        }
    }
    while (receiver.try_recv()) {
    }
    std::ofstream(root / "made-while-lost" / "note.txt") << "x";
    bool seen = false;
    while (!seen) {
        auto event = receiver.recv_until(base::system_clock(), base::system_clock().now() + std::chrono::seconds(5));
        ASSERT_TRUE(event.has_value()) << "the folder made while events were lost is not watched";
        seen = event->kind == EventKind::modify &&
               event->paths == std::vector<fs::path>{root / "made-while-lost" / "note.txt"};
    }
}

}  // namespace
