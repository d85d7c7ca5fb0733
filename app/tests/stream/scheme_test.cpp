#include "velk_terminal/stream/scheme.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "velk_testing/support.hpp"

namespace velk_terminal::stream::scheme {
namespace {

namespace fs = std::filesystem;
using platform::shell::StreamRequest;
using platform::shell::StreamResponse;
using velk_testing::ok;

std::string encoded(const fs::path& path) {
    std::string out;
    for (const char c : path.native()) out += c == '/' ? std::string("%2F") : std::string(1, c);
    return out;
}

struct StreamScheme : ::testing::Test, velk_testing::TempFiles {
    platform::asset_scope::Scope scope;
    hls::Proxy proxy;
    fs::path clip = temp.path() / "clip.mp4";
    fs::path empty = write("empty.mp4", "");
    fs::path outside = write("outside.png", "png");

    void SetUp() override {
        std::string bytes(5'000'000, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 251);
        ok(base::write_file_atomic(clip, bytes));
        ASSERT_TRUE(scope.admit(clip));
        ASSERT_TRUE(scope.admit(empty));
    }
    StreamResponse get(const std::string& uri, std::optional<std::string> range = std::nullopt) {
        StreamRequest request{uri, "GET", {}, "main"};
        if (range) request.headers.emplace_back("Range", *range);
        return handle_stream_request(scope, proxy, request);
    }
};

TEST_F(StreamScheme, AdmittedFilesInRanges) {
    const std::string video = "stream://local/videos/" + encoded(clip);
    const struct {
        std::string uri;
        std::optional<std::string> range;
        int status;
        std::string content_range;
        std::size_t length;
    } cases[] = {
        {video, "bytes=0-", 206, "bytes 0-1048575/5000000", 1'048'576},
        {video, "bytes=4999990-", 206, "bytes 4999990-4999999/5000000", 10},
        {video, "bytes=-10", 206, "bytes 4999990-4999999/5000000", 10},
        {video, std::nullopt, 206, "bytes 0-1048575/5000000", 1'048'576},
        {video, "bytes=5000000-", 416, "bytes */5000000", 0},
        {video, "bytes=0-1,5-9", 416, "bytes */5000000", 0},
        {video, "items=0-1", 416, "bytes */5000000", 0},
        {video, "", 416, "bytes */5000000", 0},
        {video, "bytes=\xc3\xa9-", 416, "bytes */5000000", 0},
        {"stream://x/" + encoded(empty), std::nullopt, 200, "", 0},
        {"stream://x/" + encoded(empty), "bytes=0-", 416, "bytes */0", 0},
        {"stream://x/images/" + encoded(clip), "bytes=0-0", 206, "bytes 0-0/5000000", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri + " " + c.range.value_or("none"));
        const auto answer = get(c.uri, c.range);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.header("Content-Range").value_or(""), c.content_range);
        if (c.status != 416) {
            EXPECT_EQ(answer.body.size(), c.length);
        } else {
            // The refusal is the size alone: no body, no content type, no other header.
            const std::vector<std::pair<std::string, std::string>> only_range{{"Content-Range", c.content_range}};
            EXPECT_EQ(answer.headers, only_range);
            EXPECT_EQ(answer.body, "");
        }
    }
    EXPECT_EQ(get(video, "bytes=4999990-").body, ok(base::read_file(clip, 5'000'000)).substr(4'999'990));
}

TEST_F(StreamScheme, NothingOutsideTheScope) {
    const std::string refused[] = {
        "stream://local/images/" + encoded(outside),
        "stream://local/videos/" + encoded(temp.path() / "sub" / ".." / "clip.mp4"),
        "stream://local/videos/" + encoded(clip) + "%00.png",
        "stream://local/videos/%zz",
        "stream://local/videos/relative.mp4",
        "stream://local/videos/%ff%fe",
        "stream://local",
        "asset://localhost/" + encoded(clip),
    };
    for (const std::string& uri : refused) {
        SCOPED_TRACE(uri);
        EXPECT_EQ(get(uri).status, 404);
    }
    fs::remove(clip);
    fs::create_symlink(outside, clip);
    EXPECT_EQ(get("stream://local/videos/" + encoded(clip)).status, 404) << "an admitted file swapped for a link";
}

}  // namespace
}  // namespace velk_terminal::stream::scheme
