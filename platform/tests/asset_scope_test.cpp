#include "platform/asset_scope.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace fs = std::filesystem;
namespace assets = platform::asset_scope;
using platform::shell::StreamRequest;
using platform::shell::StreamResponse;
using velk_testing::ok;

std::string header(const StreamResponse& response, std::string_view name) {
    for (const auto& [key, value] : response.headers) {
        if (key == name) return value;
    }
    return {};
}

class AssetScope : public ::testing::Test, protected velk_testing::TempFiles {
protected:
    void SetUp() override {
        root_ = fs::canonical(temp.path());
        photo_ = root_ / "a photo é.jpg";
        ok(base::write_file_atomic(photo_, "0123456789"));
        fs::create_symlink(photo_, root_ / "link.jpg");
        fs::create_directory(root_ / "folder");
    }

    StreamResponse ask(const fs::path& path, std::vector<std::pair<std::string, std::string>> headers = {},
                       std::optional<std::uint32_t> size = std::nullopt, std::string method = "GET") {
        return assets::answer(scope_, StreamRequest{assets::address_of(path, size), method, std::move(headers), "main"},
                              thumbnails_);
    }

    fs::path root_;
    fs::path photo_;
    assets::Scope scope_;
    std::vector<std::pair<fs::path, std::uint32_t>> made_;
    assets::Thumbnailer thumbnails_ = [this](const fs::path& file, std::uint32_t side) -> base::Result<std::string> {
        made_.emplace_back(file, side);
        if (side != 320) return base::fail(base::ErrorKind::invalid_input, "no thumbnail of that side");
        return std::string("jpeg of ") + file.filename().string();
    };
};

TEST_F(AssetScope, OnlyExactCanonicalPathsOfRegularFilesAreAdmitted) {
    struct Case {
        const char* name;
        fs::path path;
        bool admitted;
    };
    const std::vector<Case> cases{
        {"a regular file", photo_, true},
        {"a link to it", root_ / "link.jpg", false},
        {"a dot part", root_ / "." / photo_.filename(), false},
        {"a dot-dot part", root_ / "folder" / ".." / photo_.filename(), false},
        {"relative", photo_.filename(), false},
        {"a folder", root_ / "folder", false},
        {"missing", root_ / "gone.jpg", false},
        {"a trailing slash", fs::path(photo_.native() + "/"), false},
    };
    for (const Case& c : cases) EXPECT_EQ(scope_.admit(c.path), c.admitted) << c.name;
    for (const Case& c : cases) EXPECT_EQ(scope_.admitted(c.path), c.admitted) << c.name;
}

TEST_F(AssetScope, TheRouteServesAdmittedFilesAndFourOhFoursTheRest) {
    EXPECT_EQ(ask(photo_).status, 404) << "not admitted yet";
    ASSERT_TRUE(scope_.admit(photo_));
    const StreamResponse whole = ask(photo_);
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, "0123456789");
    EXPECT_EQ(header(whole, "Content-Type"), "image/jpeg");
    EXPECT_EQ(header(whole, "Content-Security-Policy"), "default-src 'none'; sandbox");
    EXPECT_EQ(header(whole, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(ask(root_ / "link.jpg").status, 404) << "a link to an admitted file";
    EXPECT_EQ(ask(root_ / "folder" / ".." / photo_.filename()).status, 404);
    EXPECT_EQ(ask(photo_, {}, std::nullopt, "POST").status, 405);

    // The admitted path turns into a link to a private file: refused now.
    ok(base::write_file_atomic(root_ / "secret", "key"));
    fs::remove(photo_);
    fs::create_symlink(root_ / "secret", photo_);
    const StreamResponse swapped = ask(photo_);
    EXPECT_EQ(swapped.status, 404);
    EXPECT_EQ(swapped.body, "Not Found");
}

TEST_F(AssetScope, ByteRanges) {
    ASSERT_TRUE(scope_.admit(photo_));
    struct Case {
        const char* range;
        int status;
        std::string body;
        std::string content_range;
    };
    const std::vector<Case> cases{
        {"bytes=0-3", 206, "0123", "bytes 0-3/10"},
        {"bytes=7-", 206, "789", "bytes 7-9/10"},
        {"bytes=-2", 206, "89", "bytes 8-9/10"},
        {"bytes=5-100", 206, "56789", "bytes 5-9/10"},
        {"bytes=-100", 206, "0123456789", "bytes 0-9/10"},
        {"bytes=10-", 416, "Range Not Satisfiable", "bytes */10"},
        {"bytes=4-2", 416, "Range Not Satisfiable", "bytes */10"},
        {"bytes=0-1,4-5", 416, "Range Not Satisfiable", "bytes */10"},
        {"bytes=-0", 416, "Range Not Satisfiable", "bytes */10"},
        {"items=0-1", 416, "Range Not Satisfiable", "bytes */10"},
        {"bytes=x-1", 416, "Range Not Satisfiable", "bytes */10"},
    };
    for (const Case& c : cases) {
        const StreamResponse answer = ask(photo_, {{"range", c.range}});
        EXPECT_EQ(answer.status, c.status) << c.range;
        EXPECT_EQ(answer.body, c.body) << c.range;
        EXPECT_EQ(header(answer, "Content-Range"), c.content_range) << c.range;
    }
    const StreamResponse head = ask(photo_, {{"Range", "bytes=2-5"}}, std::nullopt, "HEAD");
    EXPECT_EQ(head.status, 206);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(header(head, "Content-Length"), "4");
}

TEST_F(AssetScope, LongFilesComeInPartsOfTheAnswerCap) {
    const fs::path video = root_ / "long.mp4";
    ok(base::write_file_atomic(video, std::string(assets::max_answer_bytes + 5, 'v')));
    ASSERT_TRUE(scope_.admit(video));
    const std::string total = std::to_string(assets::max_answer_bytes + 5);
    const StreamResponse first = ask(video);
    EXPECT_EQ(first.status, 206);
    EXPECT_EQ(first.body.size(), assets::max_answer_bytes);
    EXPECT_EQ(header(first, "Content-Range"), "bytes 0-" + std::to_string(assets::max_answer_bytes - 1) + "/" + total);
    const StreamResponse rest = ask(video, {{"Range", "bytes=" + std::to_string(assets::max_answer_bytes) + "-"}});
    EXPECT_EQ(rest.body, "vvvvv");
}

TEST_F(AssetScope, SizedAddressesAnswerTheThumbnailersJpeg) {
    EXPECT_EQ(ask(photo_, {}, 320).status, 404);
    EXPECT_TRUE(made_.empty()) << "nothing is made of a file outside the scope";
    ASSERT_TRUE(scope_.admit(photo_));
    const StreamResponse tile = ask(photo_, {}, 320);
    EXPECT_EQ(tile.status, 200);
    EXPECT_EQ(tile.body, "jpeg of a photo é.jpg");
    EXPECT_EQ(header(tile, "Content-Type"), "image/jpeg");
    EXPECT_EQ(ask(photo_, {}, 5000).status, 404) << "a side the thumbnailer refuses";
    EXPECT_EQ(made_, (std::vector<std::pair<fs::path, std::uint32_t>>{{photo_, 320}, {photo_, 5000}}));
}

TEST(AssetAddresses, ParseAndRoundTrip) {
    struct Case {
        const char* uri;
        std::optional<assets::Asked> asked;
    };
    const std::vector<Case> cases{
        {"asset://localhost/%2Fhome%2Fme%2Fa%20b.jpg", assets::Asked{"/home/me/a b.jpg", std::nullopt}},
        {"asset://localhost//home/me/a.jpg?size=320", assets::Asked{"/home/me/a.jpg", 320}},
        {"asset://localhost/home/me/a.jpg", assets::Asked{"/home/me/a.jpg", std::nullopt}},
        {"asset://localhost/%2Fa%00b", std::nullopt},
        {"asset://localhost/%2Fa%2", std::nullopt},
        {"asset://localhost/%zz", std::nullopt},
        {"asset://localhost/%2Fa?size=big", std::nullopt},
        {"asset://localhost/%2Fa?other=1", std::nullopt},
        {"asset://evil/%2Fetc%2Fpasswd", std::nullopt},
        {"stream://localhost/%2Fa", std::nullopt},
        {"asset://localhost/", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(assets::parse_address(c.uri), c.asked) << c.uri;
    const fs::path odd = "/home/me/日本 #1?%.jpg";
    EXPECT_EQ(assets::parse_address(assets::address_of(odd, 2048)), (assets::Asked{odd, 2048}));
}

}  // namespace
