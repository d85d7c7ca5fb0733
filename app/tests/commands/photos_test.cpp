// The photos view's library commands, called by name as the page calls them.

#include "velk_terminal/commands/photos.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "base/hash.hpp"
#include "command_harness.hpp"
#include "velk_testing/engine_rows.hpp"
#include "velk_testing/log_capture.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace photos = velk_terminal::commands::photos;
using velk_testing::ok;

class PhotosLibraryCommands : public ::testing::Test {
protected:
    void start(std::optional<std::filesystem::path> pictures) {
        ok(photos::register_photos_commands(
            harness_.router, {.pictures_dir = [pictures] { return pictures; },
                              .korvex_db_path = [] { return std::filesystem::path("/nowhere/korvex.db"); }}));
    }
    velk_testing::CommandHarness harness_;
};

TEST_F(PhotosLibraryCommands, ThisMachineHasNoPhotosLibrary) {
    velk_testing::LogCapture log("info");
    start(std::filesystem::path("/home/me/Pictures"));
    EXPECT_EQ(harness_.value("photos_library_access"), "unavailable");
    EXPECT_TRUE(log.has("[photos] Photos library access: unavailable (unavailable)")) << log.text();
    EXPECT_EQ(harness_.value("photos_library_allow"), "unavailable") << "nothing is asked or scanned";
}

TEST_F(PhotosLibraryCommands, TheDefaultFolderIsVelkInPictures) {
    start(std::filesystem::path("/home/me/Bilder"));
    EXPECT_EQ(harness_.value("photos_library_default"), "/home/me/Bilder/Velk");
}

TEST_F(PhotosLibraryCommands, WithoutAPicturesFolderThereIsNoDefault) {
    start(std::nullopt);
    EXPECT_EQ(harness_.error("photos_library_default"), "This computer has no Pictures folder.");
}

TEST(CameraDates, ReadAsUtcMillisecondsWhenTheCalendarHasThem) {
    constexpr std::int64_t july_4_2021 = 1'625'356'800'000;  // 2021-07-04 00:00:00 UTC
    constexpr std::int64_t at_18_22_10 = july_4_2021 + (18 * 3600 + 22 * 60 + 10) * 1000;
    struct Case {
        const char* text;
        std::optional<std::int64_t> ms;
    };
    const std::vector<Case> cases = {
        {"2021:07:04 18:22:10", at_18_22_10},
        {"2021-07-04T18:22:10Z", at_18_22_10},
        {"  2021:07:04 18:22:10 \n", at_18_22_10},
        {"2021:07:04", july_4_2021},
        {"2021:07:04 18:xx:10", july_4_2021 + (18 * 3600 + 10 * 60) * 1000},  // the next number moves up
        {"2021:07:04 18", july_4_2021 + 18 * 3600 * 1000},
        {"1970:01:01 00:00:00", 0},
        {"1900:01:01", -2'208'988'800'000},
        {"2200:12:31 23:59:59", 7'289'654'399'000},
        {"0000:00:00 00:00:00", std::nullopt},
        {"1899:12:31 10:00:00", std::nullopt},
        {"2201:01:01", std::nullopt},
        {"2021:02:30 10:00:00", std::nullopt},
        {"2021:07:04 24:00:00", std::nullopt},
        {"2021:07:04 -1:00:00", std::nullopt},
        {"2021:07", std::nullopt},
        {"2021:07:04:05", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(photos::camera_ms(c.text), c.ms) << c.text;
}

// Photos on disk, catalogued in a real korvex.db of two devices.
class OrganizePlan : public ::testing::Test {
protected:
    // 2021-07-04 18:22:10 as the camera writes it.
    static constexpr const char* july = "2021:07:04 18:22:10";

    std::string photo(const std::string& relative, const std::string& bytes, std::optional<std::string> camera,
                      bool hashed = true, std::optional<std::string> device = {}) {
        const auto path = rows_.temp.path() / "photos" / relative;
        std::filesystem::create_directories(path.parent_path());
        ok(base::write_file_atomic(path, bytes));
        const auto id = rows_.file(path.string(), std::nullopt, 10, device);
        ok(rows_.db.execute("UPDATE files SET file_type = 'photo', created_at = NULL, content_hash = ?2 WHERE id = ?1",
                            id, hashed ? std::optional(base::blake3_hex(bytes)) : std::nullopt));
        if (camera) rows_.text_field(id, "captured_at_text", *camera, "exif_v1");
        return path.string();
    }
    std::filesystem::path library() const { return rows_.temp.path() / "Library"; }
    std::vector<std::pair<std::string, std::string>> copies(const korvex::organize::Plan& plan) const {
        std::vector<std::pair<std::string, std::string>> out;
        const auto photos = (rows_.temp.path() / "photos").string() + "/";
        for (const auto& copy : plan.copies) {
            out.emplace_back(copy.from.substr(photos.size()), std::filesystem::relative(copy.to, library()).string());
        }
        return out;
    }

    korvex_testing::EngineRows rows_;
};

using Copies = std::vector<std::pair<std::string, std::string>>;

TEST_F(OrganizePlan, OneCopyPerPhotoInPathOrderWithCollidingNamesNumbered) {
    photo("Trip/2021-07-04/IMG.jpg", "first", july);
    photo("Trip/2021-07-04/same.jpg", "first", july);  // the content of an earlier photo
    photo("Trip/2021-07-05/img.JPG", "second", july);
    photo("Trip/DCIM/Img.jpg", "third", july);
    photo("loose.jpg", "undated", std::nullopt);
    photo("Trip/theirs.jpg", "theirs", july, true, rows_.other_device);
    const auto plan = ok(photos::plan_for(library(), rows_.db_path));
    EXPECT_EQ(copies(plan), (Copies{{"Trip/2021-07-04/IMG.jpg", "2021/2021-07 Trip/IMG.jpg"},
                                    {"Trip/2021-07-05/img.JPG", "2021/2021-07 Trip/img (2).JPG"},
                                    {"Trip/DCIM/Img.jpg", "2021/2021-07 Trip/Img (3).jpg"},
                                    {"loose.jpg", "未注明日期/photos/loose.jpg"}}));
    EXPECT_EQ(plan.duplicates, 1u);
    EXPECT_EQ(plan.undated, 1u);
    EXPECT_EQ(photos::summary_of(library(), plan).dump(),
              R"({"library":")" + library().string() +
                  R"(","copies":4,"duplicates":1,"undated":1,"by_year":[["2021",3],["未注明日期",1]]})");
}

TEST_F(OrganizePlan, WhatIsAlreadyThereOrInsideTheLibraryIsLeftOut) {
    photo("Trip/IMG.jpg", "copied before", july);
    photo("Trip/nohash.jpg", "same bytes", july, false);
    photo("Trip/other.jpg", "new bytes", july, false);
    const auto month = library() / "2021" / "2021-07 Trip";
    std::filesystem::create_directories(month);
    ok(korvex::organize::mark(library()));
    ok(base::write_file_atomic(month / "IMG.jpg", "copied before"));
    ok(base::write_file_atomic(month / "nohash.jpg", "same bytes"));
    ok(base::write_file_atomic(month / "other.jpg", "something else"));
    // A catalogued photo inside the library itself.
    const auto inside = rows_.file((month / "IMG.jpg").string(), std::nullopt, 10, std::nullopt, "inside");
    ok(rows_.db.execute("UPDATE files SET file_type = 'photo' WHERE id = ?1", inside));
    const auto plan = ok(photos::plan_for(library(), rows_.db_path));
    EXPECT_EQ(copies(plan), (Copies{{"Trip/other.jpg", "2021/2021-07 Trip/other (2).jpg"}}))
        << "a file without a hash is there only when its bytes are the photo's";
}

TEST_F(OrganizePlan, AFolderThatMayNotTakeTheCopiesIsRefused) {
    photo("Trip/IMG.jpg", "bytes", july);
    std::filesystem::create_directories(library());
    ok(base::write_file_atomic(library() / "notes.txt", "mine"));
    const auto refused = photos::plan_for(library(), rows_.db_path);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              library().string() + " already holds other things; choose an empty folder, or one Velk organized before");
    EXPECT_FALSE(photos::plan_for(library() / "new", rows_.temp.path() / "missing" / "korvex.db"));
}

TEST_F(OrganizePlan, TheCommandsPlanCopyReportAndCopyNothingTheSecondTime) {
    photo("Trip/IMG.jpg", "one", july);
    photo("Trip/b.jpg", "two", july);
    std::vector<nlohmann::ordered_json> events;
    std::mutex lock;
    velk_testing::CommandHarness harness;
    ok(photos::register_photos_commands(
        harness.router,
        {.pictures_dir = [] { return std::optional<std::filesystem::path>(); },
         .korvex_db_path = [this] { return rows_.db_path; },
         .emit = [&](std::string_view event, const nlohmann::ordered_json& payload) -> base::Result<void> {
             std::lock_guard held(lock);
             events.push_back({{"event", event}, {"payload", payload}});
             return {};
         }}));
    const nlohmann::json args = {{"library", library().string()}};
    EXPECT_EQ(harness.value("photos_organize_plan", args)["copies"], 2);
    EXPECT_EQ(harness.value("photos_organize", args).dump(), R"({"copied":2,"failed":[]})");
    EXPECT_EQ(events.size(), 2u);
    EXPECT_EQ(events.back().dump(), R"({"event":"photos-organizing","payload":{"done":2,"total":2}})");
    EXPECT_EQ(ok(base::read_file(library() / "2021" / "2021-07 Trip" / "b.jpg", 100)), "two");
    EXPECT_EQ(harness.value("photos_organize_plan", args)["copies"], 0);
    EXPECT_EQ(harness.value("photos_organize", args).dump(), R"({"copied":0,"failed":[]})");
    EXPECT_EQ(events.size(), 2u);
    EXPECT_EQ(harness.error("photos_organize", nlohmann::json::object()).substr(0, 14), "invalid args `");
}

// A relative library would be the working folder's, and a year folder
// swapped for a link would take the copies elsewhere: neither writes a byte
// outside the library.
TEST_F(OrganizePlan, NothingIsWrittenOutsideTheLibrary) {
    photo("Trip/IMG.jpg", "one", july);
    velk_testing::CommandHarness harness;
    ok(photos::register_photos_commands(harness.router,
                                        {.pictures_dir = [] { return std::optional<std::filesystem::path>(); },
                                         .korvex_db_path = [this] { return rows_.db_path; },
                                         .emit = {}}));
    const auto work = rows_.temp.path() / "work";
    const auto outside = rows_.temp.path() / "outside";
    std::filesystem::create_directories(work);
    std::filesystem::create_directories(outside);
    ok(korvex::organize::mark(library()));
    std::filesystem::create_directory_symlink(outside, library() / "2021");

    const auto was = std::filesystem::current_path();
    std::filesystem::current_path(work);
    for (const auto* command : {"photos_organize_plan", "photos_organize"})
        EXPECT_EQ(harness.error(command, {{"library", "relative-lib"}}), "the library must be an absolute path")
            << command;
    std::filesystem::current_path(was);
    EXPECT_TRUE(std::filesystem::is_empty(work));

    const auto done = harness.value("photos_organize", {{"library", library().string()}});
    EXPECT_EQ(done["copied"], 0);
    ASSERT_EQ(done["failed"].size(), 1u);
    EXPECT_EQ(done["failed"][0], rows_.temp.path().string() + "/photos/Trip/IMG.jpg: " + (library() / "2021").string() +
                                     " is a link or a file, not a folder");
    EXPECT_TRUE(std::filesystem::is_empty(outside)) << "written through the link";
}

}  // namespace
