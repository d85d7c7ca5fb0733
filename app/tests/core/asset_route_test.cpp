// The asset route's sized pictures made by a real korvex-reader process, from
// photos ImageMagick and exiftool make: a JPEG, a HEIC and a truncated JPEG.

#include "velk_terminal/core/asset_route.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fs.hpp"
#include "base/process.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace fs = std::filesystem;
namespace assets = platform::asset_scope;
using platform::shell::StreamRequest;
using platform::shell::StreamResponse;
using velk_testing::ok;
using velk_testing::run_tool;

// Names are compared exactly, case included. A missing header gives an empty string, which then
// fails the caller's comparison.
std::string header(const StreamResponse& response, std::string_view name) {
    for (const auto& [key, value] : response.headers) {
        if (key == name) return value;
    }
    return {};
}

class AssetRoute : public ::testing::Test, protected velk_testing::TempFiles {
protected:
    // The photos are made once and shared by the tests, which only read them.
    static void SetUpTestSuite() {
        root_ = new base::PrivateTempDir(ok(base::PrivateTempDir::create()));
        const fs::path folder = fs::canonical(root_->path());
        jpeg_ = folder / "wide.jpg";
        // The fixed seed makes the random plasma picture the same on each run.
        ok(run_tool("/usr/bin/convert", {"-size", "1200x900", "-seed", "3", "plasma:", "-quality", "85", jpeg_.string()}));
        ok(run_tool("/usr/bin/exiftool", {"-q", "-overwrite_original", "-DateTimeOriginal=2019:07:04 20:00:00", jpeg_.string()}));
        heic_ = folder / "tall.heic";
        ok(run_tool("/usr/bin/convert", {"-size", "600x800", "gradient:red-blue", heic_.string()}));
        truncated_ = folder / "cut.jpg";
        const std::string whole = ok(base::read_file(jpeg_, std::size_t{1} << 24));
        // The first third keeps the JPEG's beginning but loses most of its picture data, so it
        // still looks like a JPEG until it is decoded.
        ok(base::write_file_atomic(truncated_, std::string_view(whole).substr(0, whole.size() / 3)));
    }
    static void TearDownTestSuite() {
        delete root_;
        root_ = nullptr;
    }

    void SetUp() override {
        // Each test has a scope of its own, so the shared photos must be admitted again before the
        // route will answer for them.
        for (const fs::path& photo : {jpeg_, heic_, truncated_}) ASSERT_TRUE(scope_.admit(photo)) << photo;
    }

    // Without a size the address asks for the file as stored; with one it asks for a picture made
    // by the reader.
    StreamResponse ask(const fs::path& path, std::optional<std::uint32_t> size) {
        return assets::answer(scope_, StreamRequest{assets::address_of(path, size), "GET", {}, "main"}, thumbnails_);
    }

    // ImageMagick's reading of an answer's picture: "<width>x<height> <format>".
    std::string seen(const StreamResponse& response) {
        // The name ends in .bin, so identify has to judge the format by the bytes and not by an
        // extension.
        const fs::path out = write("answer.bin", response.body);
        auto ran = ok(base::process::run({.program = "/usr/bin/identify", .args = {"-format", "%wx%h %m", out.string()}}));
        return ran.stdout_data;
    }

    static inline base::PrivateTempDir* root_ = nullptr;
    static inline fs::path jpeg_, heic_, truncated_;
    assets::Scope scope_;
    assets::Thumbnailer thumbnails_ = velk_terminal::asset_route::reader_thumbnails(KORVEX_READER_PATH);
};

TEST_F(AssetRoute, SizedPicturesAreJpegsFittedInTheSquareAndNeverEnlarged) {
    struct Case {
        const char* what;
        fs::path* photo;
        std::uint32_t size;
        std::string seen;
    };
    // The longer side is brought to the size asked for and the other follows: 1200x900 at 320
    // gives 900 * 320 / 1200 = 240, and 600x800 at 256 gives a width of 192. At 2048 the photo is
    // already smaller and keeps its size.
    const std::vector<Case> cases{
        {"a grid tile", &jpeg_, 320, "320x240 JPEG"},
        {"a card", &jpeg_, 160, "160x120 JPEG"},
        {"the viewer, never enlarged", &jpeg_, 2048, "1200x900 JPEG"},
        {"a HEIC shows", &heic_, 256, "192x256 JPEG"},
    };
    for (const Case& c : cases) {
        const auto answer = ask(*c.photo, c.size);
        ASSERT_EQ(answer.status, 200) << c.what << ": " << answer.body;
        EXPECT_EQ(header(answer, "Content-Type"), "image/jpeg") << c.what;
        EXPECT_EQ(seen(answer), c.seen) << c.what;
    }
}

TEST_F(AssetRoute, APictureTheReaderCannotMakeIsATileLeftEmpty) {
    struct Case {
        const char* what;
        fs::path photo;
        std::optional<std::uint32_t> size;
        int status;
    };
    // The order matters, as the last case must follow the failed one. The cut file gives 404 only
    // when a picture has to be made from it; as stored, its bytes are sent without decoding.
    const std::vector<Case> cases{
        {"a truncated JPEG", truncated_, 320, 404},
        {"a side not offered", jpeg_, 100, 404},
        {"the truncated file as stored", truncated_, std::nullopt, 200},
        {"the reader still answers after a failed file", jpeg_, 320, 200},
    };
    for (const Case& c : cases) EXPECT_EQ(ask(c.photo, c.size).status, c.status) << c.what;
}

}  // namespace
