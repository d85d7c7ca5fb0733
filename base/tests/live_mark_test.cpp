/*
 * Tests how files and folders that a killed run was still making are told from those a live run
 * holds. A LiveMark holds its path until the mark is dropped or its process dies, and
 * remove_left_behind deletes the entries of a folder that the given predicate picks and no one
 * holds. A forked child plays the run that dies and this process plays the live one, with one
 * sweep before the kill and one after it.
 */
#include "base/live_mark.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::ranges::sort(names);
    return names;
}

// A failed read gives a text that no test file holds, so the comparison fails and says why.
std::string content_of(const fs::path& path) { return base::read_file(path, 1 << 20).value_or("<unreadable>"); }

class LiveMarks : public ::testing::Test {
protected:
    base::PrivateTempDir dir_ = base::PrivateTempDir::create().value();
};

// A child that marks `paths` live, says so on the pipe and waits to be killed.
pid_t marking_child(const std::vector<fs::path>& paths) {
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        std::vector<base::LiveMark> marks;
        for (const auto& path : paths)
            if (auto mark = base::LiveMark::take(path)) marks.push_back(std::move(*mark));
        const char said = marks.size() == paths.size() ? 'y' : 'n';
        (void)::write(ready[1], &said, 1);
        // The child never returns into the test code. It keeps its marks until SIGKILL, so no
        // destructor gets to release them.
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char said = 0;
    // If the child dies before it writes, the read returns 0, because the parent has already
    // closed its own write end.
    const bool marked = ::read(ready[0], &said, 1) == 1 && said == 'y';
    ::close(ready[0]);
    return marked ? child : -1;
}

// What a run killed with SIGKILL was making goes; what a live run (this one)
// holds, what the test does not pick and links stay.
TEST_F(LiveMarks, WhatADeadRunLeftIsRemovedAndWhatALiveOneHoldsStays) {
    const fs::path folder = dir_.path();
    const auto made = [&](const char* name, bool directory) {
        const fs::path path = folder / name;
        if (directory) {
            fs::create_directories(path / "inside");
            EXPECT_TRUE(base::write_file_atomic(path / "inside" / "page.html", "page"));
        } else {
            EXPECT_TRUE(base::write_file_atomic(path, "bytes"));
        }
        return path;
    };
    const auto dead_folder = made("left-folder", true);
    const auto dead_file = made("left-file", false);
    const auto unmarked = made("left-unmarked", false);
    const auto live_folder = made("left-live-folder", true);
    const auto live_file = made("left-live-file", false);
    made("kept-other", false);
    fs::create_symlink(live_file, folder / "left-link");

    const pid_t child = marking_child({dead_folder, dead_file});
    ASSERT_GT(child, 0);
    // Taken after the fork, so the child has no copy of these two marks.
    auto live_folder_mark = base::LiveMark::take(live_folder);
    auto live_file_mark = base::LiveMark::take(live_file);
    ASSERT_TRUE(live_folder_mark && live_file_mark);
    EXPECT_FALSE(base::LiveMark::take(live_file)) << "one mark at a time";
    const auto ours = [](std::string_view name) { return name.starts_with("left-"); };
    EXPECT_EQ(base::remove_left_behind(folder, ours), 1u) << "only the unmarked one while the child lives";
    EXPECT_FALSE(fs::exists(unmarked));

    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    // Waits until the child is really gone. The second sweep could otherwise run while the child
    // still holds its marks.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(base::remove_left_behind(folder, ours), 2u);
    EXPECT_EQ(names_in(folder),
              (std::vector<std::string>{"kept-other", "left-link", "left-live-file", "left-live-folder"}));
    EXPECT_EQ(content_of(live_folder / "inside" / "page.html"), "page");

    live_file_mark.reset();
    fs::remove(live_file);
    EXPECT_FALSE(base::LiveMark::take(live_file)) << "nothing to mark";
}

}  // namespace
