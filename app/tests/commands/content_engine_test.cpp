#include "velk_terminal/commands/content_engine.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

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
        const auto answer = harness.value("content_engine_parse", {{"url", "https://site.example/watch?v=1&token=secret"}});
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
    EXPECT_EQ(harness.error("content_engine_parse", {{"url", "https://a/"}}), "no service yet");
    std::vector<std::jthread> callers;
    for (int i = 0; i < 4; ++i) callers.emplace_back([&service] { EXPECT_TRUE(service.get()); });
    callers.clear();
    EXPECT_EQ(starts, 2);
    EXPECT_EQ(harness.value("content_engine_parse", {{"url", "https://a/"}})["direct_url"], "https://v/x.mp4");
    EXPECT_EQ(starts, 2);
}

}  // namespace
}  // namespace velk_terminal::commands::content_engine
