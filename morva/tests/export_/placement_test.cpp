// Naming and placing the export's zip: the ".zip" ending, free names in a
// folder, the local offset under a given zone, part files that are never
// reused, a work folder that cannot be made, and the work folders of
// exports killed before their end.

#include "morva/export_/placement.hpp"

#include "velk_testing/support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace morva::export_::placement {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using velk_testing::ok;

// 2025-03-14 20:00 UTC: already the 15th at +480.
constexpr std::int64_t evening = 1'741'982'400'000;

// Sets TZ for one test and puts the old value back.
class Zone {
public:
    // The old value is copied before setenv, which may invalidate the pointer from getenv. tzset
    // then makes the C library take up the new zone.
    explicit Zone(const char* tz) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~Zone() {
        if (old_)
            ::setenv("TZ", old_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    // Empty means that TZ was not set at all, which the destructor restores with unsetenv. A TZ
    // set to an empty string is another state and is put back as such.
    std::optional<std::string> old_;
};

// The ending is looked for in the last component alone, in upper or lower case. "/d/.Zip" is a
// name that starts with a dot and has no ending, so it gains one, and "/d.zip/chats" gets nothing
// from its folder.
TEST(ExportPlacement, ChosenPathsEndInZip) {
    const std::pair<const char*, const char*> cases[] = {
        {"/d/chats.zip", "/d/chats.zip"},     {"/d/Chats.ZIP", "/d/Chats.ZIP"}, {"/d/chats", "/d/chats.zip"},
        {"/d/chats.tar", "/d/chats.tar.zip"}, {"/d/.Zip", "/d/.Zip.zip"},       {"/d.zip/chats", "/d.zip/chats.zip"},
        {"chats.zipx", "chats.zipx.zip"},     {"a.b.zIp", "a.b.zIp"},           {"/d/chats.", "/d/chats..zip"},
    };
    for (const auto& [to, named] : cases) EXPECT_EQ(zip_named(to), fs::path(named)) << to;
}

TEST(ExportPlacement, TheOffsetIsTheZonesAndNamesTheDay) {
    // In a POSIX TZ string the sign counts westward, so "UTC-8" lies eight hours east: +480, where
    // 20:00 UTC is 04:00 on the 15th. "NST+3:30" below gives -210, which is 16:30 on the 14th.
    const Zone shanghai("UTC-8");
    const std::time_t at = evening / 1000;
    EXPECT_EQ(offset_minutes(at), 480);
    EXPECT_EQ(default_name(offset_minutes(at), evening), "velk-export-2025-03-15.zip");
    // Two Zones are alive from here on. They go in reverse order, so this one puts back "UTC-8"
    // and the first puts back what the test started with.
    const Zone newfoundland("NST+3:30");
    EXPECT_EQ(offset_minutes(at), -210);
    EXPECT_EQ(default_name(-210, evening), "velk-export-2025-03-14.zip");
}

TEST(ExportPlacement, AProposedNameIsTheFirstFreeOne) {
    velk_testing::TempFiles temp;
    const fs::path folder = temp.temp.path();
    EXPECT_EQ(place(folder, 0, evening), folder / "velk-export-2025-03-14.zip");
    EXPECT_EQ(place(folder, 0, evening), place(folder, 0, evening)) << "asking creates nothing";
    std::ofstream(folder / "velk-export-2025-03-14.zip") << "x";
    // fs::exists follows a link and would call this name free, so the link itself has to be looked
    // at.
    fs::create_symlink(folder / "nowhere", folder / "velk-export-2025-03-14 (2).zip");
    EXPECT_EQ(place(folder, 0, evening), folder / "velk-export-2025-03-14 (3).zip") << "a dangling link is taken";
}

TEST(ExportPlacement, APartFileIsAlwaysNew) {
    velk_testing::TempFiles temp;
    const fs::path target = temp.temp.path() / "out.zip";
    std::ofstream(target.string() + ".part") << "kept from before";
    // Following this link would open a file outside the folder, so it counts as taken, like the
    // plain part file, and the number goes on to 3.
    fs::create_symlink("/etc/passwd", target.string() + ".part-2");
    const Part part = ok(make_part(target));
    EXPECT_EQ(part.path, fs::path(target.string() + ".part-3"));
    EXPECT_EQ(velk_testing::ok(base::read_file(target.string() + ".part", 100)), "kept from before");
}

TEST(ExportPlacement, AWorkFolderThatCannotBeMadeNamesItsFolder) {
    velk_testing::TempFiles temp;
    const fs::path file = temp.write("plain", "not a folder");
    const auto made = WorkFolder::create(file / "out.zip");
    ASSERT_FALSE(made);
    EXPECT_THAT(made.error().message, HasSubstr(file.string() + ": "));

    fs::path kept;
    {
        const WorkFolder work = ok(WorkFolder::create(temp.temp.path() / "out.zip"));
        kept = work.path();
        EXPECT_TRUE(kept.filename().string().starts_with(".velk-export-"));
        std::ofstream(kept / "page-0") << "x";
    }
    EXPECT_FALSE(fs::exists(kept));
}

// An export's work folder made in a child that is then killed with SIGKILL,
// as a killed export leaves it, pages and all.
fs::path killed_export(const fs::path& target) {
    int ready[2];
    if (::pipe(ready) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        auto work = WorkFolder::create(target);
        if (work) std::ofstream(work->path() / "page-0.html") << "a page";
        const std::string path = work ? work->path().string() : std::string();
        (void)::write(ready[1], path.data(), path.size());
        ::close(ready[1]);
        // The child never leaves this block, so the destructor of work does not run and the folder
        // stays as a killed process leaves it.
        for (;;) ::pause();
    }
    ::close(ready[1]);
    std::string path(4096, '\0');
    // Blocks until the child has written, which is the sign that the folder and its page are made.
    // An empty answer means that there is no folder.
    const ssize_t got = ::read(ready[0], path.data(), path.size());
    ::close(ready[0]);
    path.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    ::kill(child, SIGKILL);
    // waitpid returns once the child is really gone, so the next export cannot still find it
    // alive.
    int status = 0;
    ::waitpid(child, &status, 0);
    return path;
}

TEST(ExportPlacement, AKilledExportsWorkFolderGoesWhenTheNextBeginsAndALiveOneStays) {
    velk_testing::TempFiles temp;
    const fs::path target = temp.temp.path() / "out.zip";
    const fs::path killed = killed_export(target);
    ASSERT_FALSE(killed.empty());
    ASSERT_TRUE(fs::exists(killed / "page-0.html")) << "a killed export leaves its folder";
    // Shares the prefix of the work folders, so clearing by prefix alone would take it too.
    fs::create_directories(temp.temp.path() / ".velk-export-notes");
    const WorkFolder running = ok(WorkFolder::create(target));
    EXPECT_FALSE(fs::exists(killed));
    const WorkFolder next = ok(WorkFolder::create(temp.temp.path() / "other.zip"));
    EXPECT_TRUE(fs::exists(running.path())) << "an export still running keeps its folder";
    EXPECT_TRUE(fs::exists(temp.temp.path() / ".velk-export-notes")) << "not a work folder's name";
    EXPECT_NE(next.path(), running.path());
}

}  // namespace
}  // namespace morva::export_::placement
