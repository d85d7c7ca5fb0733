#include "ovro/stream/types.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/url.hpp"
#include "ovro/stream/error.hpp"
#include "ovro/stream/extractor.hpp"
#include "velk_testing/support.hpp"

namespace {

using namespace ovro::stream;
using velk_testing::ok;

std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
}

TEST(StreamJson, KeysComeInFieldOrderAndAbsentOnesAreLeftOut) {
    const MediaFormat bare{.url = "u", .kind = MediaKind::audio_only, .mime = "m", .container = "c", .quality = "q"};
    EXPECT_EQ(keys_of(to_json(bare)),
              (std::vector<std::string>{"url", "kind", "mime", "container", "quality", "needs_proxy", "is_live"}));

    const MediaFormat full{.url = "u",
                           .kind = MediaKind::muxed,
                           .mime = "video/mp4",
                           .container = "mp4",
                           .video_codec = "avc1",
                           .audio_codec = "mp4a",
                           .width = 1280,
                           .height = 720,
                           .bitrate = 5'000'000'000ULL,
                           .size_bytes = 7,
                           .quality = "720p",
                           .headers = {{"Referer", "https://r/"}},
                           .needs_proxy = true};
    EXPECT_EQ(to_json(full).dump(),
              R"({"url":"u","kind":"muxed","mime":"video/mp4","container":"mp4","video_codec":"avc1",)"
              R"("audio_codec":"mp4a","width":1280,"height":720,"bitrate":5000000000,"size_bytes":7,)"
              R"("quality":"720p","headers":{"Referer":"https://r/"},"needs_proxy":true,"is_live":false})");

    const VideoInfo plain{.id = "", .source = "s", .title = "t", .source_url = "https://x/"};
    EXPECT_EQ(to_json(plain).dump(), R"({"id":"","source":"s","title":"t","source_url":"https://x/","formats":[],"is_live":false})");
    const VideoInfo rich{.id = "i",
                         .source = "s",
                         .title = "t",
                         .author = "a",
                         .duration_s = 4'000'000'000U,
                         .thumbnail_url = "th",
                         .source_url = "su",
                         .formats = {bare},
                         .is_live = true};
    EXPECT_EQ(keys_of(to_json(rich)), (std::vector<std::string>{"id", "source", "title", "author", "duration_s",
                                                                "thumbnail_url", "source_url", "formats", "is_live"}));
    EXPECT_EQ(to_json(rich)["duration_s"], 4'000'000'000U);
}

TEST(StreamJson, KindsAreWrittenAsTheirNames) {
    const std::pair<MediaKind, const char*> kinds[] = {
        {MediaKind::muxed, "muxed"},
        {MediaKind::video_only, "video_only"},
        {MediaKind::audio_only, "audio_only"},
        {MediaKind::image_stream, "image_stream"},
        {MediaKind::document_stream, "document_stream"},
        {MediaKind::live_event_stream, "live_event_stream"},
    };
    for (const auto& [kind, name] : kinds) EXPECT_EQ(to_json(MediaFormat{.kind = kind})["kind"], name);
}

MediaFormat format(const char* url, MediaKind kind, const char* container, std::optional<std::uint32_t> height) {
    return {.url = url, .kind = kind, .container = container, .height = height};
}

std::vector<std::string> urls_of(const std::vector<MediaFormat>& formats) {
    std::vector<std::string> urls;
    for (const auto& f : formats) urls.push_back(f.url);
    return urls;
}

TEST(StreamRanking, PlaylistsFirstThenKindsTallestFirstAndTiesKeepTheirOrder) {
    struct Case {
        const char* name;
        std::vector<MediaFormat> formats;
        std::vector<std::string> ranked;
    };
    const Case cases[] = {
        {"the four kinds",
         {format("audio", MediaKind::audio_only, "mp4", {}), format("video720", MediaKind::video_only, "mp4", 720),
          format("muxed360", MediaKind::muxed, "mp4", 360), format("hls", MediaKind::muxed, "hls", {})},
         {"hls", "muxed360", "video720", "audio"}},
        {"capitals are no playlist",
         {format("muxed", MediaKind::muxed, "mp4", 100), format("HLS", MediaKind::muxed, "HLS", {})},
         {"muxed", "HLS"}},
        {"no height ties with 0 and follows taller",
         {format("a", MediaKind::muxed, "mp4", {}), format("b", MediaKind::muxed, "mp4", 0),
          format("c", MediaKind::muxed, "mp4", {}), format("tall", MediaKind::muxed, "mp4", 1)},
         {"tall", "a", "b", "c"}},
        {"an audio playlist still leads",
         {format("image", MediaKind::image_stream, "png", 9000), format("muxed", MediaKind::muxed, "mp4", 1),
          format("hls-audio", MediaKind::audio_only, "hls", {})},
         {"hls-audio", "muxed", "image"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto formats = c.formats;
        sort_formats(formats);
        EXPECT_EQ(urls_of(formats), c.ranked);
    }
}

TEST(StreamRanking, BestPlayableIsTheFirstPlaylistElseTheFirstMuxed) {
    struct Case {
        const char* name;
        std::vector<MediaFormat> formats;
        const char* picked;  // nullptr: none
    };
    const Case cases[] = {
        {"playlist last", {format("v", MediaKind::video_only, "mp4", {}), format("m", MediaKind::muxed, "mp4", {}),
                           format("h", MediaKind::muxed, "hls", {})}, "h"},
        {"two muxed", {format("mp4", MediaKind::muxed, "mp4", {}), format("webm", MediaKind::muxed, "webm", {})}, "mp4"},
        {"audio only", {format("a", MediaKind::audio_only, "mp4", {})}, nullptr},
        {"empty", {}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const VideoInfo info{.formats = c.formats};
        const MediaFormat* picked = pick_best_playable(info);
        if (c.picked == nullptr) {
            EXPECT_EQ(picked, nullptr);
        } else {
            ASSERT_NE(picked, nullptr);
            EXPECT_EQ(picked->url, c.picked);
        }
    }
}

TEST(StreamErrors, TextsAndDebugFormsAreFixed) {
    const base::Error refused{base::ErrorKind::network, "www.youtube.com: refused"};
    const std::pair<Error, const char*> cases[] = {
        {Error::bad_url("no scheme"), "bad url: no scheme"},
        {Error::unsupported(), "unsupported url / no extractor matched"},
        {Error::extractor("innertube/IOS: x"), "extractor: innertube/IOS: x"},
        {Error::http(refused), "http: www.youtube.com: refused"},
        {Error::io(base::Error{base::ErrorKind::io, "spawn failed"}), "io: spawn failed"},
        {Error::parse("ytInitialPlayerResponse not found in page"), "parse: ytInitialPlayerResponse not found in page"},
        {Error::ytdlp_unavailable(), "yt-dlp not available"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.text(), text);
    EXPECT_EQ(Error::parse("missing cid").debug(), R"(Parse("missing cid"))");
    EXPECT_EQ(Error::unsupported().debug(), "Unsupported");
    EXPECT_EQ(Error::http(refused).cause(), refused);
    EXPECT_FALSE(Error::parse("x").cause());
}

TEST(StreamRegistry, EachCallIsANewListEndingInTheCatchAll) {
    const Extractors first = registry();
    const Extractors second = registry();
    ASSERT_EQ(first.size(), 7U);
    ASSERT_EQ(second.size(), 7U);
    EXPECT_NE(first.front().get(), second.front().get());
    for (const char* address : {"sc://opaque", "file:///tmp/x", "https://example.com/", "mailto:a@b"}) {
        EXPECT_TRUE(first.back()->supports(ok(base::Url::parse(address)))) << address;
    }
    const auto youtube = ok(base::Url::parse("https://www.youtube.com/watch?v=x"));
    EXPECT_TRUE(first[0]->supports(youtube));
    EXPECT_FALSE(first[1]->supports(youtube));
    EXPECT_TRUE(first[1]->supports(ok(base::Url::parse("https://www.bilibili.com/video/BV1xx411c7mD"))));
}

}  // namespace
