// The Photos library on a machine that has none: plain answers, paths read
// as files, and library addresses read as other devices write them.

#include "korvex/scanner/photos_library.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "velk_testing/support.hpp"

namespace korvex::scanner::photos_library {
namespace {

using velk_testing::ok;

TEST(PhotosLibraryAddress, NamesTheAssetUpToTheLastSlash) {
    // The spaces around the file name are trimmed; a name that is blank after trimming becomes
    // photo.jpg, as the next line shows.
    EXPECT_EQ(address_of("9F3A/L0/001", " IMG_1.HEIC "), "photos-library://9F3A/L0/001/IMG_1.HEIC");
    EXPECT_EQ(address_of("9F3A/L0/001", " \t"), "photos-library://9F3A/L0/001/photo.jpg");
    struct Case {
        const char* address;
        std::optional<std::string_view> asset;
    };
    // The asset is what stands between the prefix and the last slash, so the slashes inside
    // "9F3A/L0/001" belong to it. An address with nothing there gives an empty asset, which is not
    // the same as no asset: the prefix must open the text and a slash must follow it.
    const std::vector<Case> cases = {
        {"photos-library://9F3A/L0/001/IMG_1.HEIC", "9F3A/L0/001"},
        {"photos-library://9F3A/", "9F3A"},
        {"photos-library:///photo.jpg", ""},
        {"photos-library://9F3A", std::nullopt},  // no slash after the prefix
        {"photos-library:/", std::nullopt},
        {"/home/me/photos-library://x/y.jpg", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(asset_of(c.address), c.asset) << c.address;
}

TEST(PhotosLibrary, ThereIsNoneAndNothingPretendsOtherwise) {
    EXPECT_EQ(access(), "unavailable");
    EXPECT_EQ(ask(), "unavailable");
    EXPECT_EQ(count(), 0u);
    // The database is never opened: a path nothing could open is fine.
    const auto temp = ok(base::PrivateTempDir::create());
    const auto not_a_database = temp.path() / "no" / "such" / "korvex.db";
    // A scan without a library succeeds with zero counts, and the missing folder afterwards shows
    // that it created nothing on the way.
    EXPECT_EQ(ok(scan(not_a_database)), (ScanCounts{0, 0}));
    EXPECT_FALSE(std::filesystem::exists(temp.path() / "no"));
}

TEST(PhotosLibrary, PathsAreReadAsFilesAndAddressesFailPlainly) {
    const auto temp = ok(base::PrivateTempDir::create());
    const auto photo = temp.path() / "a.jpg";
    ok(base::write_file_atomic(photo, "jpeg bytes"));
    EXPECT_EQ(ok(read(photo.string())), "jpeg bytes");
    EXPECT_EQ(ok(bytes_of(photo.string())), "jpeg bytes");
    // The path comes back as it was given, with the flag false, whether or not the file is there.
    EXPECT_EQ(ok(on_disk(photo.string())), (OnDisk{photo, false}));
    const auto missing = temp.path() / "gone.jpg";
    EXPECT_EQ(ok(on_disk(missing.string())), (OnDisk{missing, false})) << "a path is answered without the disk";
    EXPECT_FALSE(read(missing.string()));
    // No image is made here even for a file that exists; the answer is empty, not an error.
    EXPECT_EQ(image(photo.string(), 256), std::nullopt);

    const std::string address = "photos-library://9F3A/L0/001/IMG_1.HEIC";
    // An address is never tried as a file path. All three calls fail on it, but read and on_disk
    // say that the photo is not in the library now, while bytes_of says that no original was
    // given. Both messages end with the whole address.
    const auto read_failure = read(address);
    ASSERT_FALSE(read_failure);
    EXPECT_EQ(read_failure.error().kind, base::ErrorKind::not_found);
    EXPECT_EQ(read_failure.error().message, "not in the Photos library now: " + address);
    EXPECT_EQ(on_disk(address).error().message, "not in the Photos library now: " + address);
    const auto original = bytes_of(address);
    ASSERT_FALSE(original);
    EXPECT_EQ(original.error().kind, base::ErrorKind::not_found);
    EXPECT_EQ(original.error().message, "the Photos library gave no original for " + address);
    EXPECT_EQ(image(address, 256), std::nullopt);
}

}  // namespace
}  // namespace korvex::scanner::photos_library
