// The stream service as the content-engine command starts it, with the
// sites' stand-ins and Debian's yt-dlp on loopback.

#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ovro/stream/extractor.hpp"
#include "ovro/stream/extractors/bilibili.hpp"
#include "ovro/stream/service.hpp"
#include "site_standins.hpp"
#include "velk_testing/https_server.hpp"
#include "velk_testing/log_capture.hpp"
#include "velk_testing/support.hpp"

namespace {

using namespace ovro::stream;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using velk_testing::HttpsReply;
using velk_testing::HttpsRequest;
using velk_testing::ok;

constexpr const char* debian_ytdlp = "/usr/bin/yt-dlp";

// Offers an HLS manifest beside one 360p file, so the test can see which of the two is picked as
// best.
const char* const player_reply = R"({"playabilityStatus":{"status":"OK"},
    "videoDetails":{"videoId":"abc","title":"Loopback video","author":"A","lengthSeconds":"61"},
    "streamingData":{"hlsManifestUrl":"https://manifest.googlevideo.com/api/manifest/hls_variant/abc.m3u8",
        "formats":[{"itag":18,"url":"https://rr1.googlevideo.com/videoplayback?itag=18",
        "mimeType":"video/mp4; codecs=\"avc1.42001E, mp4a.40.2\"","width":640,"height":360}]}})";

// Routes by host first, then by path. Whatever matches nothing gets the DASH answer at the end, so
// both play requests for a Bilibili video receive the same one.
HttpsReply site_answer(const HttpsRequest& request) {
    const std::string path = ovro_testing::path_of(request);
    // The id is looked for in two places because the profile requests carry it in the body and the
    // watch page has it in the query.
    if (request.host == "www.youtube.com") {
        // The video "stall" never finishes an answer.
        if (request.body.find("\"stall\"") != std::string::npos || request.target.find("v=stall") != std::string::npos) {
            // The ten-minute pause is far beyond the one-second request limit set in reach(), so
            // it is the client that gives up.
            return {.body = std::string(4096, ' '), .pause_midway = std::chrono::milliseconds(10min)};
        }
        return ovro_testing::json_reply(player_reply);
    }
    if (path == "/x/web-interface/view") {
        return ovro_testing::json_reply(R"({"code":0,"data":{"title":"Bili","cid":7,"duration":30}})");
    }
    if (path == "/x/web-interface/nav") {
        return ovro_testing::json_reply(R"({"code":0,"data":{"wbi_img":{"img_url":"https://i/aaaa.png","sub_url":"https://i/bbbb.png"}}})");
    }
    // One video and one audio entry with no progressive list, which is why the test expects
    // exactly two formats.
    return ovro_testing::json_reply(R"({"code":0,"data":{"dash":{"video":[{"baseUrl":"https://upos/v.m4s","height":720}],
        "audio":[{"baseUrl":"https://upos/a.m4s","bandwidth":64000}]}}})");
}

// The TempFiles base is built before the members, so the environment overrides below can already
// use its folder.
class StreamEndToEnd : public ::testing::Test, public velk_testing::TempFiles {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(debian_ytdlp)) SKIP_WITHOUT_SETUP("no " << debian_ytdlp);
        // yt-dlp is found as "yt-dlp" on PATH; this one hands loopback pages to
        // Debian's and refuses the rest, so nothing leaves the machine.
        const auto wrapper = write("yt-dlp", fmt::format(R"(#!/bin/sh
for last; do :; done
case "$1" in --version) exec {0} --version;; esac
case "$last" in http://127.0.0.1:*) exec {0} "$@";; esac
echo "ERROR: only loopback pages in this test: $last" >&2
exit 1
)", debian_ytdlp));
        // A script needs the execute bit before it can be started by name.
        std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
    }

    Reach reach() const {
        Reach reach = sites_.reach();
        reach.ytdlp_programs = ytdlp_candidates;
        reach.request_limit = 1s;
        reach.run_limit = 120s;
        return reach;
    }

    const velk_testing::ScopedEnv path_{"PATH", temp.path().string() + ":/usr/bin:/bin"};
    // Keeps the user's own yt-dlp configuration and cache from affecting the run.
    const velk_testing::ScopedEnv home_{"HOME", temp.path().string()};
    const velk_testing::ScopedEnv cache_{"XDG_CACHE_HOME", temp.path().string()};
    ovro_testing::SiteStandins sites_{site_answer};
    velk_testing::HttpsServer pages_{[](const HttpsRequest& request) -> HttpsReply {
        if (request.target == "/live/master.m3u8") {
            // A master playlist with a single variant; its resolution and codecs are the 1080 and
            // avc1.640028 the test expects back from yt-dlp.
            return {.headers = {{"Content-Type", "application/vnd.apple.mpegurl"}},
                    .body = "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=2560000,RESOLUTION=1920x1080,"
                            "CODECS=\"avc1.640028,mp4a.40.2\"\nhigh/index.m3u8\n"};
        }
        if (request.target == "/report.pdf") {
            return {.headers = {{"Content-Type", "application/pdf"}}, .body = "%PDF-1.4\n%%EOF\n"};
        }
        return {.status = 404, .body = "not here"};
    }};
};

// One test in a fixed order, because the request counts add up across its steps and the cache
// check needs the first extraction.
TEST_F(StreamEndToEnd, SitesLoopbackPagesAStallAndTheCache) {
    // Set up before the service starts, so that warnings from every later step can be searched.
    const velk_testing::LogCapture log("warn");
    const Reach limits = reach();
    const auto service = StreamService::start(256, 256, 300s, {.extractors = [limits] { return registry(limits); }});

    const VideoInfo video = ok(service.extract("https://www.youtube.com/watch?v=abc"));
    EXPECT_EQ(video.source, "youtube");
    EXPECT_EQ(video.title, "Loopback video");
    EXPECT_EQ(pick_best_playable(video)->container, "hls");
    const std::size_t site_requests = sites_.requests().size();
    EXPECT_EQ(site_requests, 1U);  // the first profile answered

    const VideoInfo bili = ok(service.extract("https://www.bilibili.com/video/BV1xx411c7mD"));
    EXPECT_EQ(bili.source, "bilibili");
    ASSERT_EQ(bili.formats.size(), 2U);
    EXPECT_TRUE(bili.formats[0].needs_proxy);
    EXPECT_EQ(bili.formats[0].headers.at("Referer"), "https://www.bilibili.com");
    EXPECT_EQ(to_json(bili)["formats"][0]["headers"]["User-Agent"], extractors::bilibili::desktop_user_agent);

    // No site extractor claims a loopback address, so this answer comes from the real yt-dlp,
    // which the wrapper lets through.
    const VideoInfo page = ok(service.extract(pages_.plain_url("/live/master.m3u8")));
    ASSERT_EQ(page.formats.size(), 1U);
    EXPECT_EQ(page.formats[0].container, "hls");
    EXPECT_EQ(page.formats[0].height, 1080U);
    EXPECT_EQ(page.formats[0].video_codec, "avc1.640028");

    // Every request for the stalled video ends at its limit; yt-dlp is asked last.
    auto stalled = service.extract("https://www.youtube.com/watch?v=stall");
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error().message, "unsupported url / no extractor matched");
    // The 1000 ms is the one-second request limit from reach().
    EXPECT_TRUE(log.has("www.youtube.com took longer than 1000 ms"));
    // Shows that yt-dlp was tried for the stalled address too: the text is what the wrapper prints
    // on refusing it.
    EXPECT_TRUE(log.has("only loopback pages in this test"));
    // The baseline for the cache check: the repeated extraction below must return an equal result
    // and leave this count as it was.
    const std::size_t after_stall = sites_.requests().size();
    EXPECT_EQ(after_stall, 9U);  // YouTube 1, Bilibili 4, then three profiles and the page
    EXPECT_EQ(ok(service.extract("https://www.youtube.com/watch?v=abc")), video);
    EXPECT_EQ(sites_.requests().size(), after_stall);  // answered from the cache

    // A book address is no made-up answer: yt-dlp reads the real page.
    auto book = service.extract(pages_.plain_url("/report.pdf"));
    ASSERT_FALSE(book);
    EXPECT_EQ(book.error().message, "unsupported url / no extractor matched");
    EXPECT_TRUE(log.has("this build has no stream for books"));
    EXPECT_TRUE(log.has("extractor failed: extractor: yt-dlp exit exit code 1"));
    // The wrapper's refusal also exits with code 1, so the log alone would not prove that the page
    // was read. A recorded request for the file does.
    bool fetched = false;
    for (const auto& request : pages_.requests()) fetched |= request.target == "/report.pdf";
    EXPECT_TRUE(fetched);
}

}  // namespace
