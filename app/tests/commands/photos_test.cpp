// The photos view's library commands, called by name as the page calls them.

#include "velk_terminal/commands/photos.hpp"

#include <gtest/gtest.h>

#include "command_harness.hpp"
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
    EXPECT_EQ(harness_.error("photos_library_default"), "This Mac has no Pictures folder.");
}

}  // namespace
