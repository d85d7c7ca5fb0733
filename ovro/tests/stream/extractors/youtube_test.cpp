#include "ovro/stream/extractors/youtube.hpp"

#include <optional>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "site_standins.hpp"
#include "velk_testing/log_capture.hpp"
#include "velk_testing/support.hpp"

namespace {

using namespace ovro::stream;
using namespace ovro::stream::extractors;
using ::testing::HasSubstr;
using velk_testing::HttpsReply;
using velk_testing::HttpsRequest;
using velk_testing::ok;

base::Url url(const char* text) { return ok(base::Url::parse(text)); }

TEST(YoutubeIds, FromTheShortLinkTheQueryOrThePath) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"https://youtu.be/abc123", "abc123"},
        {"https://youtu.be//a/b", "a/b"},
        {"https://youtu.be/", std::nullopt},
        {"https://www.youtube.com/watch?v=dQw4w9WgXcQ&t=10", "dQw4w9WgXcQ"},
        {"https://m.youtube.com/watch?list=x&v=a%20b+c", "a b c"},
        {"https://www.youtube.com/watch?v=&v=second", ""},
        {"https://www.youtube.com/shorts/one/two/three", "one"},
        {"https://www.youtube.com/embed/e1", "e1"},
        {"https://www.youtube.com/live/l1?feature=share", "l1"},
        {"https://www.youtube.com/v/v1", "v1"},
        {"https://www.youtube.com/shorts/", std::nullopt},
        {"https://www.youtube.com/watch", std::nullopt},
        {"https://notyoutube.com.example/watch?v=x", std::nullopt},
    };
    for (const auto& [address, id] : cases) EXPECT_EQ(youtube::parse_video_id(url(address)), id) << address;
}

TEST(YoutubePage, ThePlayerDataEndsWhereItsBracesBalance) {
    struct Case {
        const char* name;
        std::string page;
        std::optional<std::string> title;  // none: not found
    };
    const Case cases[] = {
        {"plain", R"(<script>var ytInitialPlayerResponse = {"videoDetails":{"title":"T"}};var x = {};</script>)", "T"},
        {"braces and quotes in strings",
         R"(ytInitialPlayerResponse = {"videoDetails":{"title":"a } \" { b"}} trailing})", R"(a } " { b)"},
        {"null after the marker", R"(ytInitialPlayerResponse = null; ytInitialPlayerResponse = {"a":1})", std::nullopt},
        {"no space before the sign", R"(ytInitialPlayerResponse={"a":1})", std::nullopt},
        {"cut short", R"(ytInitialPlayerResponse = {"videoDetails":{"title":"T"})", std::nullopt},
        {"not JSON", R"(ytInitialPlayerResponse = {videoDetails: 1})", std::nullopt},
        {"no marker", "<html></html>", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto player = youtube::extract_player_response(c.page);
        if (!c.title) {
            EXPECT_EQ(player, std::nullopt);
        } else {
            ASSERT_TRUE(player);
            EXPECT_EQ((*player)["videoDetails"]["title"], *c.title);
        }
    }
}

TEST(YoutubeFormats, EachSourceReadsCodecsSizesAndLabelsItsOwnWay) {
    using youtube::FormatSource;
    const auto object = [](std::string_view json) { return nlohmann::json::parse(json); };
    const auto muxed = object(R"({"url":"u","mimeType":"video/mp4; codecs=\"avc1.42001E, mp4a.40.2\"",
        "width":640,"height":360,"bitrate":-1,"averageBitrate":500,"contentLength":"+123","qualityLabel":"360p","quality":"medium"})");

    const auto page_read = youtube::read_format(muxed, MediaKind::muxed, FormatSource::watch_page);
    ASSERT_TRUE(page_read);
    const MediaFormat& page = *page_read;
    EXPECT_EQ(page.mime, "video/mp4");
    EXPECT_EQ(page.container, "mp4");
    EXPECT_EQ(page.video_codec, "avc1.42001E");
    EXPECT_EQ(page.audio_codec, "mp4a.40.2");
    EXPECT_EQ(page.width, 640U);
    EXPECT_EQ(page.height, 360U);
    EXPECT_EQ(page.bitrate, std::nullopt);  // the page has no averageBitrate
    EXPECT_EQ(page.size_bytes, 123U);
    EXPECT_EQ(page.quality, "360p");

    const auto player = youtube::read_format(muxed, MediaKind::muxed, FormatSource::player_endpoint);
    ASSERT_TRUE(player);
    EXPECT_EQ(player->bitrate, 500U);
    const auto adaptive = youtube::read_format(muxed, MediaKind::video_only, FormatSource::player_endpoint);
    EXPECT_EQ(adaptive->video_codec, "avc1.42001E, mp4a.40.2");
    EXPECT_EQ(adaptive->audio_codec, std::nullopt);

    struct Case {
        const char* name;
        const char* json;
        FormatSource source;
        MediaKind kind;
        std::optional<std::string> container;  // none: no format
        std::optional<std::string> audio_codec = std::nullopt;
    };
    const Case cases[] = {
        {"audio webm", R"({"url":"u","mimeType":"audio/webm; codecs=\"opus\""})", FormatSource::watch_page,
         MediaKind::audio_only, "webm", "opus"},
        {"unknown container", R"({"url":"u","mimeType":"video/3gpp"})", FormatSource::watch_page, MediaKind::muxed,
         "unknown"},
        {"one quote only on the endpoint", R"({"url":"u","mimeType":"audio/mp4; codecs=\"mp4a"})",
         FormatSource::player_endpoint, MediaKind::audio_only, "mp4"},
        {"empty codecs on the page", R"({"url":"u","mimeType":"audio/mp4; codecs=\"\""})", FormatSource::watch_page,
         MediaKind::audio_only, "mp4"},
        {"ciphered", R"({"url":"u","signatureCipher":"s=1"})", FormatSource::watch_page, MediaKind::muxed, std::nullopt},
        {"cipher of any value", R"({"url":"u","cipher":null})", FormatSource::player_endpoint, MediaKind::muxed,
         std::nullopt},
        {"no text url", R"({"url":5})", FormatSource::watch_page, MediaKind::muxed, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto format = youtube::read_format(object(c.json), c.kind, c.source);
        if (!c.container) {
            EXPECT_FALSE(format);
            continue;
        }
        ASSERT_TRUE(format);
        EXPECT_EQ(format->container, *c.container);
        EXPECT_EQ(format->audio_codec, c.audio_codec);
    }
}

TEST(YoutubeAnswer, DetailsAndFormatsFromThePlayerData) {
    const auto player = nlohmann::json::parse(R"({
        "videoDetails": {"title": 5, "author": "Chan", "lengthSeconds": 212, "isLive": true,
                         "thumbnail": {"thumbnails": [{"url": "small"}, {"url": "large"}]}},
        "streamingData": {"hlsManifestUrl": "https://manifest/x.m3u8",
            "formats": [{"url": "m360", "mimeType": "video/mp4", "height": 360}],
            "adaptiveFormats": [{"url": "a", "mimeType": "audio/mp4"}, {"url": "v", "mimeType": "video/webm", "height": 1080},
                                {"url": "short", "mimeType": "audio"}]}})");
    const VideoInfo info = youtube::build_answer(player, "vid", youtube::FormatSource::player_endpoint);
    EXPECT_EQ(info.title, "(untitled)");
    EXPECT_EQ(info.author, "Chan");
    EXPECT_EQ(info.duration_s, std::nullopt);  // a number, not text
    EXPECT_TRUE(info.is_live);
    EXPECT_EQ(info.thumbnail_url, "large");
    EXPECT_EQ(info.source_url, "https://www.youtube.com/watch?v=vid");
    std::vector<std::pair<std::string, MediaKind>> formats;
    for (const auto& f : info.formats) formats.emplace_back(f.url, f.kind);
    EXPECT_EQ(formats, (std::vector<std::pair<std::string, MediaKind>>{{"https://manifest/x.m3u8", MediaKind::muxed},
                                                                       {"m360", MediaKind::muxed},
                                                                       {"v", MediaKind::video_only},
                                                                       {"short", MediaKind::video_only},
                                                                       {"a", MediaKind::audio_only}}));
    EXPECT_TRUE(info.formats.front().is_live);
    EXPECT_EQ(info.formats.front().quality, "hls_master");
    EXPECT_EQ(pick_best_playable(info)->url, "https://manifest/x.m3u8");

    const std::pair<const char*, std::optional<std::uint32_t>> lengths[] = {
        {R"("212")", 212U}, {R"("+7")", 7U}, {R"("")", std::nullopt}, {R"("4294967296")", std::nullopt},
        {R"("-1")", std::nullopt}, {R"("4294967295")", 4294967295U}};
    for (const auto& [length, seconds] : lengths) {
        const auto details = nlohmann::json::parse(fmt::format(R"({{"videoDetails":{{"lengthSeconds":{}}}}})", length));
        EXPECT_EQ(youtube::build_answer(details, "v", youtube::FormatSource::watch_page).duration_s, seconds) << length;
    }
}

// Recorded shapes of the player endpoint's replies, cut to the fields read.
const char* const playable_reply = R"({"playabilityStatus":{"status":"OK"},
    "videoDetails":{"videoId":"abc","title":"From the endpoint","author":"A","lengthSeconds":"61"},
    "streamingData":{"formats":[{"itag":18,"url":"https://rr1.googlevideo.com/videoplayback?itag=18",
        "mimeType":"video/mp4; codecs=\"avc1.42001E, mp4a.40.2\"","bitrate":500000,"width":640,"height":360,
        "contentLength":"1000","qualityLabel":"360p"}]}})";
const char* const login_reply = R"({"playabilityStatus":{"status":"LOGIN_REQUIRED","reason":"Sign in to confirm"}})";
const char* const ciphered_reply = R"({"playabilityStatus":{"status":"OK"},"videoDetails":{"title":"x"},
    "streamingData":{"adaptiveFormats":[{"itag":137,"signatureCipher":"s=AB&url=https%3A%2F%2Fx"}]}})";
const char* const server_error = R"({"error":{"code":500,"message":"Internal error","status":"INTERNAL"}})";

std::string watch_page(std::string_view player) {
    return fmt::format(R"(<!DOCTYPE html><html><head><title>x</title></head><body><script nonce="n">var ytInitialPlayerResponse = {};var meta = {{}};</script></body></html>)", player);
}

TEST(YoutubeSite, EachProfileInTurnThenTheWatchPage) {
    const velk_testing::LogCapture log("ovro=debug");
    const char* player_replies[] = {server_error, login_reply, ciphered_reply};
    int posts = 0;
    const std::string page_player = R"({"videoDetails":{"title":"Caf\u00e9 page","lengthSeconds":"+30"},
        "streamingData":{"formats":[{"url":"https://page/low","mimeType":"video/mp4; codecs=\"avc1, mp4a\"","height":144},
                                    {"url":"https://page/ciphered","signatureCipher":"x"}]}})";
    ovro_testing::SiteStandins sites([&](const HttpsRequest& request) -> HttpsReply {
        if (ovro_testing::path_of(request) == "/youtubei/v1/player") {
            const char* body = player_replies[posts++ % 3];
            return ovro_testing::json_reply(body, body == server_error ? 500 : 200);
        }
        return {.headers = {{"Content-Type", "text/html; charset=utf-8"}}, .body = watch_page(page_player)};
    });
    const youtube::YoutubeExtractor extractor(sites.reach());
    const auto address = url("https://youtu.be/abc");
    ASSERT_TRUE(extractor.supports(address));
    const VideoInfo info = ok(extractor.extract(address, "ignored"));
    EXPECT_EQ(info.title, "Café page");
    EXPECT_EQ(info.duration_s, 30U);
    ASSERT_EQ(info.formats.size(), 1U);
    EXPECT_EQ(info.formats[0].video_codec, "avc1");
    EXPECT_EQ(info.formats[0].audio_codec, "mp4a");

    const auto requests = sites.requests();
    ASSERT_EQ(requests.size(), 4U);
    const auto profiles = innertube::default_profiles();
    const char* bodies[] = {
        R"({"videoId":"abc","context":{"client":{"clientName":"IOS","clientVersion":"19.45.4","deviceModel":"iPhone16,2","osName":"iPhone","osVersion":"17.5.1.21F90","hl":"en","gl":"US"}}})",
        R"({"videoId":"abc","context":{"client":{"clientName":"ANDROID","clientVersion":"19.44.38","androidSdkVersion":30,"osName":"Android","osVersion":"11","hl":"en","gl":"US"}}})",
        R"({"videoId":"abc","context":{"client":{"clientName":"MWEB","clientVersion":"2.20240726.01.00","hl":"en","gl":"US"}}})",
    };
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(profiles[i].name);
        const HttpsRequest& post = requests[i];
        EXPECT_EQ(post.method, "POST");
        EXPECT_EQ(post.host, "www.youtube.com");
        EXPECT_EQ(post.target, "/youtubei/v1/player?key=" + profiles[i].api_key + "&prettyPrint=false");
        EXPECT_EQ(post.body, bodies[i]);
        EXPECT_EQ(post.header("Content-Type"), "application/json");
        EXPECT_EQ(post.header("X-Youtube-Client-Name"), profiles[i].client_id);
        EXPECT_EQ(post.header("X-Youtube-Client-Version"), profiles[i].version);
        EXPECT_EQ(post.header("User-Agent"), profiles[i].user_agent);
    }
    const HttpsRequest& get = requests[3];
    EXPECT_EQ(get.method, "GET");
    EXPECT_EQ(get.target, "/watch?v=abc&bpctr=9999999999&has_verified=1");
    EXPECT_EQ(get.header("User-Agent"), youtube::page_user_agent);
    EXPECT_EQ(get.header("Accept-Language"), "en-US,en;q=0.9");

    EXPECT_TRUE(log.has("innertube/IOS failed: extractor: innertube/IOS: playabilityStatus=UNKNOWN — unknown playability status"));
    EXPECT_TRUE(log.has("innertube/ANDROID failed: extractor: innertube/ANDROID: playabilityStatus=LOGIN_REQUIRED — Sign in to confirm"));
    EXPECT_TRUE(log.has("innertube/MWEB failed: extractor: innertube/MWEB: no direct-URL formats returned"));
    EXPECT_TRUE(log.has("innertube failed (extractor: innertube/MWEB: no direct-URL formats returned), falling back to html scrape"));
    EXPECT_FALSE(log.has("key=")) << "addresses are logged by host only";
}

TEST(YoutubeSite, TheFirstPlayableProfileAnswersAlone) {
    ovro_testing::SiteStandins sites([](const HttpsRequest&) { return ovro_testing::json_reply(playable_reply); });
    const VideoInfo info = ok(youtube::YoutubeExtractor(sites.reach()).extract(url("https://www.youtube.com/watch?v=abc"), ""));
    EXPECT_EQ(sites.requests().size(), 1U);
    EXPECT_EQ(info.id, "abc");
    EXPECT_EQ(info.source, "youtube");
    EXPECT_EQ(info.title, "From the endpoint");
    EXPECT_EQ(info.duration_s, 61U);
    ASSERT_EQ(info.formats.size(), 1U);
    EXPECT_EQ(info.formats[0].bitrate, 500000U);
    EXPECT_EQ(info.formats[0].size_bytes, 1000U);
}

TEST(YoutubeSite, TheWatchPagesFailuresAreTheAnswer) {
    struct Case {
        const char* name;
        HttpsReply page;
        const char* error;
    };
    const Case cases[] = {
        {"no player data", {.body = "<html>nothing</html>"}, "parse: ytInitialPlayerResponse not found in page"},
        {"player data not JSON", {.body = "ytInitialPlayerResponse = {a}"}, "parse: ytInitialPlayerResponse not found in page"},
        {"unplayable", {.body = watch_page(R"({"playabilityStatus":{"status":"ERROR"}})")},
         "extractor: youtube playability: ERROR — unplayable"},
        {"ciphered only", {.body = watch_page(ciphered_reply)},
         "extractor: no formats with direct url; all are signature-cipher protected (deferred)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ovro_testing::SiteStandins sites([&](const HttpsRequest& request) {
            return ovro_testing::path_of(request) == "/watch" ? c.page : ovro_testing::json_reply(login_reply);
        });
        auto answer = youtube::YoutubeExtractor(sites.reach()).extract(url("https://www.youtube.com/embed/abc"), "");
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().text(), c.error);
    }
    // No id: nothing is asked.
    ovro_testing::SiteStandins sites([](const HttpsRequest&) { return HttpsReply{}; });
    auto none = youtube::YoutubeExtractor(sites.reach()).extract(url("https://youtu.be/"), "");
    EXPECT_EQ(none.error().text(), "parse: could not extract YouTube video id");
    EXPECT_TRUE(sites.requests().empty());
}

TEST(YoutubeSite, APageInAnotherCharsetIsDecodedByIt) {
    const std::string latin1_player = "{\"videoDetails\":{\"title\":\"Caf\xE9\"},\"streamingData\":{\"hlsManifestUrl\":\"https://h\"}}";
    ovro_testing::SiteStandins sites([&](const HttpsRequest& request) -> HttpsReply {
        if (ovro_testing::path_of(request) == "/watch") {
            return {.headers = {{"Content-Type", "text/html; charset=ISO-8859-1"}}, .body = watch_page(latin1_player)};
        }
        return ovro_testing::json_reply(login_reply);
    });
    EXPECT_EQ(ok(youtube::extract_via_html(sites.reach(), "abc")).title, "Café");
}

}  // namespace
