#include "velk_terminal/commands/content_engine.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "command_harness.hpp"
#include "velk_testing/support.hpp"

namespace velk_terminal::commands::content_engine {
namespace {

namespace ovs = ovro::stream;
using velk_testing::ok;

ovs::MediaFormat format(std::string url, std::string container, std::map<std::string, std::string> headers = {}) {
    return {.url = std::move(url), .container = std::move(container), .headers = std::move(headers)};
}

// Answers every page with the formats it was given.
class PageOf final : public ovs::Extractor {
public:
    explicit PageOf(std::vector<ovs::MediaFormat> formats) : formats_(std::move(formats)) {}
    bool supports(const base::Url&) const override { return true; }
    ovs::Result<ovs::VideoInfo> extract(const base::Url& url, std::string_view) const override {
        return ovs::VideoInfo{.id = "v1", .source = "test", .title = "Boats", .source_url = url.href(), .formats = formats_};
    }

private:
    std::vector<ovs::MediaFormat> formats_;
};

SharedService::Start serving(std::vector<ovs::MediaFormat> formats, std::atomic<int>& starts, int failures = 0) {
    return [formats = std::move(formats), &starts, failures]() -> base::Result<ovs::StreamService> {
        if (++starts <= failures) return base::fail(base::ErrorKind::unavailable, "no service yet");
        return ovs::StreamService::start(cache_capacity, queue_capacity, cache_ttl,
                                         {.extractors = [formats] {
                                             ovs::Extractors list;
                                             list.push_back(std::make_unique<PageOf>(formats));
                                             return list;
                                         }});
    };
}

TEST(ContentEngine, TheBestFormatDirectAndThroughTheProxy) {
    const stream::hls::Proxy proxy;
    struct Case {
        const char* name;
        std::vector<ovs::MediaFormat> formats;
        nlohmann::json direct;
        nlohmann::json proxied;
    };
    const Case cases[] = {
        {"HLS first, its Referer", {format("https://v/x.mp4", "mp4"), format("https://v/x.m3u8", "hls", {{"Referer", "https://p/"}, {"referer", "https://q/"}})},
         "https://v/x.m3u8", proxy.address_of("https://v/x.m3u8", "https://p/")},
        {"lower-case referer", {format("https://v/x.m3u8", "hls", {{"referer", "https://q/"}})}, "https://v/x.m3u8",
         proxy.address_of("https://v/x.m3u8", "https://q/")},
        {"no headers", {format("https://v/x.mp4", "mp4")}, "https://v/x.mp4", proxy.address_of("https://v/x.mp4", std::nullopt)},
        {"nothing playable", {}, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> starts = 0;
        SharedService service(serving(c.formats, starts));
        velk_testing::CommandHarness harness;
        ok(register_content_engine_commands(harness.router, service, proxy));
        const auto answer =
            harness.value("content_engine_parse", {{"url", "https://93.184.216.34/watch?v=1&token=secret"}});
        EXPECT_EQ(answer["info"]["title"], "Boats");
        EXPECT_EQ(answer["direct_url"], c.direct);
        EXPECT_EQ(answer["recommended_proxy_url"], c.proxied);
        EXPECT_EQ(std::vector<std::string>({"info", "direct_url", "recommended_proxy_url"}),
                  std::vector<std::string>({answer.begin().key(), std::next(answer.begin()).key(),
                                            std::next(answer.begin(), 2).key()}));
    }
}

TEST(ContentEngine, StartedOnceAndAgainAfterAFailedStart) {
    const stream::hls::Proxy proxy;
    std::atomic<int> starts = 0;
    SharedService service(serving({format("https://v/x.mp4", "mp4")}, starts, 1));
    velk_testing::CommandHarness harness;
    ok(register_content_engine_commands(harness.router, service, proxy));
    EXPECT_EQ(harness.error("content_engine_parse", {{"url", "https://93.184.216.34/"}}), "no service yet");
    std::vector<std::jthread> callers;
    for (int i = 0; i < 4; ++i) callers.emplace_back([&service] { EXPECT_TRUE(service.get()); });
    callers.clear();
    EXPECT_EQ(starts, 2);
    EXPECT_EQ(harness.value("content_engine_parse", {{"url", "https://93.184.216.34/"}})["direct_url"],
              "https://v/x.mp4");
    EXPECT_EQ(starts, 2);
}

// A yt-dlp that notes every run and answers one playable format.
class RecordingYtDlp {
public:
    bool ran() const { return std::filesystem::exists(program_.dir() / "runs"); }
    ovs::Reach reach() const { return {.ytdlp_programs = {program_.program().string()}}; }

private:
    velk_testing::ShellScript program_{R"(echo "$*" >> "$(dirname "$0")/runs"
[ "$1" = --version ] && { echo 2025.01.01; exit 0; }
echo '{"id":"x","title":"T","formats":[{"url":"https://93.184.216.34/v.mp4","vcodec":"avc1","acodec":"mp4a","ext":"mp4"}]}')"};
};

TEST(ContentEngine, OnlyAnAddressThatMayBeFetchedReachesAnExtractor) {
    const stream::hls::Proxy proxy;
    const stream::hls::Proxy reaching_loopback{{.allow_loopback = true}};
    struct Case {
        const char* url;
        const stream::hls::Proxy* proxy;
        bool fetched;
    };
    const Case cases[] = {
        {"https://93.184.216.34/watch?v=1", &proxy, true},
        {"  https://93.184.216.34/watch  ", &proxy, true},
        {"http://127.0.0.1:9/page", &proxy, false},
        {" http://127.0.0.1:9/page", &proxy, false},
        {"http://127.1:9/", &proxy, false},
        {"http://localhost:9/", &proxy, false},
        {"http://[::1]:9/", &proxy, false},
        {"http://[::ffff:127.0.0.1]/", &proxy, false},
        {"http://0.0.0.0/", &proxy, false},
        {"https://10.0.0.1/video", &proxy, false},
        {"https://172.16.3.4/video", &proxy, false},
        {"https://192.168.1.20/video", &proxy, false},
        {"https://100.64.0.1/video", &proxy, false},
        {"http://169.254.169.254/latest/meta-data/", &proxy, false},
        {"https://[fd00::1]/video", &proxy, false},
        {"https://[fe80::1]/video", &proxy, false},
        {"https://[::ffff:10.0.0.1]/video", &proxy, false},
        {"file:///etc/passwd", &proxy, false},
        {"data:text/html,<p>hi</p>", &proxy, false},
        {"ftp://93.184.216.34/video.mp4", &proxy, false},
        {"https://user:secret@93.184.216.34/watch", &proxy, false},
        {"https://:secret@93.184.216.34/watch", &proxy, false},
        // The provision the proxy's own tests reach their loopback server by.
        {"http://127.0.0.1:9/page", &reaching_loopback, true},
        {"https://10.0.0.1/video", &reaching_loopback, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const RecordingYtDlp ytdlp;
        SharedService service([&ytdlp]() -> base::Result<ovs::StreamService> {
            return ovs::StreamService::start(cache_capacity, queue_capacity, cache_ttl,
                                             {.extractors = [reach = ytdlp.reach()] { return ovs::registry(reach); }});
        });
        velk_testing::CommandHarness harness;
        ok(register_content_engine_commands(harness.router, service, *c.proxy));
        if (c.fetched) {
            EXPECT_EQ(harness.value("content_engine_parse", {{"url", c.url}})["direct_url"],
                      "https://93.184.216.34/v.mp4");
        } else {
            EXPECT_FALSE(harness.error("content_engine_parse", {{"url", c.url}}).empty());
        }
        EXPECT_EQ(ytdlp.ran(), c.fetched);
    }
}

}  // namespace
}  // namespace velk_terminal::commands::content_engine
