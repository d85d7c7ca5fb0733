#include "ovro/stream/service.hpp"

#include <atomic>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "velk_testing/log_capture.hpp"
#include "velk_testing/support.hpp"

namespace {

using namespace ovro::stream;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using velk_testing::ok;

VideoInfo answer_for(std::string_view text, std::string_view source) {
    return VideoInfo{.id = std::string(text), .source = std::string(source), .title = "t", .source_url = std::string(text)};
}

// What the fake extractors saw, shared by every list the factory makes.
struct Seen {
    std::mutex mutex;
    std::vector<std::string> calls;  // "<name> <text>"
    std::atomic<int> count = 0;
    std::atomic<bool> failing = false;  // every extraction fails while set

    void note(std::string_view name, std::string_view text) {
        const std::lock_guard lock(mutex);
        calls.push_back(std::string(name) + " " + std::string(text));
        ++count;
    }
    std::vector<std::string> taken() {
        const std::lock_guard lock(mutex);
        return calls;
    }
};

// Takes addresses whose host contains `host_part`; fails for paths holding
// "fail-all" or "fail-<its name>", and answers the rest with the text it was
// given.
class Fake final : public Extractor {
public:
    Fake(std::string name, std::string host_part, std::shared_ptr<Seen> seen, std::function<void()> during = {})
        : name_(std::move(name)), host_part_(std::move(host_part)), seen_(std::move(seen)), during_(std::move(during)) {}
    bool supports(const base::Url& url) const override { return url.hostname().find(host_part_) != std::string::npos; }
    Result<VideoInfo> extract(const base::Url& url, std::string_view text) const override {
        seen_->note(name_, text);
        if (during_) during_();
        const std::string& path = url.pathname();
        if (seen_->failing || path.find("fail-all") != std::string::npos || path.find("fail-" + name_) != std::string::npos) return std::unexpected(Error::extractor(name_ + " failed"));
        return answer_for(text, name_);
    }

private:
    std::string name_;
    std::string host_part_;
    std::shared_ptr<Seen> seen_;
    std::function<void()> during_;
};

std::function<Extractors()> fakes(std::shared_ptr<Seen> seen, std::function<void()> during = {}) {
    return [seen, during] {
        Extractors list;
        list.push_back(std::make_unique<Fake>("first", "one.", seen, during));
        list.push_back(std::make_unique<Fake>("second", "", seen, during));
        return list;
    };
}

TEST(StreamCache, EntriesStayFreshForTheirLifetimeInclusive) {
    base::ManualClock clock;
    Cache cache(8, 300s, clock);
    cache.insert("a", answer_for("a", "x"));
    clock.advance(300s);
    EXPECT_EQ(cache.get_fresh("a"), answer_for("a", "x"));  // a hit does not refresh the entry
    clock.advance(1ns);
    EXPECT_EQ(cache.get_fresh("a"), std::nullopt);
    EXPECT_EQ(cache.size(), 0U);
    EXPECT_EQ(cache.get_fresh("never"), std::nullopt);
}

TEST(StreamCache, AFullCacheEvictsTheEarliestEvenWhenTheKeyIsThere) {
    base::ManualClock clock;
    Cache cache(256, 300s, clock);
    for (int i = 0; i < 256; ++i) {
        cache.insert("k" + std::to_string(i), answer_for("k", "x"));
        clock.advance(1ms);
    }
    cache.insert("k256", answer_for("k", "x"));  // the 257th
    EXPECT_EQ(cache.size(), 256U);
    EXPECT_EQ(cache.get_fresh("k0"), std::nullopt);
    cache.insert("k5", answer_for("again", "x"));  // k1, the earliest now, goes first
    EXPECT_EQ(cache.size(), 255U);
    EXPECT_EQ(cache.get_fresh("k1"), std::nullopt);
    EXPECT_EQ(cache.get_fresh("k5")->id, "again");

    Cache none(0, 300s, clock);
    none.insert("a", answer_for("a", "x"));
    none.insert("b", answer_for("b", "x"));
    EXPECT_EQ(none.size(), 1U);
}

TEST(StreamDispatch, TrimsParsesAndTriesEachSupportingExtractorInTurn) {
    const velk_testing::LogCapture log("warn");
    auto seen = std::make_shared<Seen>();
    const Extractors list = fakes(seen)();

    auto answered = extract("  https://one.example/ok \n", list);
    EXPECT_EQ(ok(answered).source, "first");
    EXPECT_EQ(answered->id, "  https://one.example/ok \n");  // extractors get the untrimmed text

    EXPECT_EQ(ok(extract("https://one.example/fail-first", list)).source, "second");
    EXPECT_TRUE(log.has("[ovro::stream] extractor failed: extractor: first failed; trying next"));

    auto none = extract("https://other.example/fail-all", list);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), "unsupported url / no extractor matched");

    const std::size_t before = seen->taken().size();
    for (const char* bad : {"www.youtube.com/watch?v=x", "", "   ", "https://exa mple.com/"}) {
        auto refused = extract(bad, list);
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(refused.error().kind(), ErrorKind::bad_url) << bad;
        EXPECT_THAT(refused.error().text(), HasSubstr("bad url: ")) << bad;
    }
    EXPECT_EQ(seen->taken().size(), before);  // no extractor was asked
}

TEST(StreamService, AnswersFromTheCacheByExactTextUntilTheEntryGoesStale) {
    base::ManualClock clock;
    auto seen = std::make_shared<Seen>();
    const auto service = StreamService::start(256, 256, 300s, {.clock = &clock, .extractors = fakes(seen)});

    const auto first = ok(service.extract(" https://one.example/a "));
    EXPECT_EQ(ok(service.extract(" https://one.example/a ")), first);
    EXPECT_EQ(seen->count, 1);
    ok(service.extract("https://one.example/a"));  // the same page, another text
    EXPECT_EQ(seen->count, 2);

    clock.advance(300s);
    ok(service.extract(" https://one.example/a "));
    EXPECT_EQ(seen->count, 2);
    clock.advance(1ns);
    ok(service.extract(" https://one.example/a "));
    EXPECT_EQ(seen->count, 3);

    // Failures are never cached.
    for (int i = 0; i < 2; ++i) {
        auto failed = service.extract("https://x.example/fail-all");
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().message, "unsupported url / no extractor matched");
    }
    EXPECT_EQ(seen->count, 5);
    auto bad = service.extract("nothing");
    ASSERT_FALSE(bad);
    EXPECT_THAT(bad.error().message, HasSubstr("bad url: "));
}

TEST(StreamService, RefreshReplacesAnEntryOnlyOnSuccess) {
    base::ManualClock clock;
    auto seen = std::make_shared<Seen>();
    const auto service = StreamService::start(4, 4, 300s, {.clock = &clock, .extractors = fakes(seen)});
    ok(service.extract("https://one.example/a"));
    clock.advance(200s);
    seen->failing = true;
    EXPECT_FALSE(service.refresh("https://one.example/a"));
    EXPECT_EQ(seen->count, 3);  // both fakes tried
    ok(service.extract("https://one.example/a"));  // the old entry stayed
    EXPECT_EQ(seen->count, 3);
    seen->failing = false;
    ok(service.refresh("https://one.example/a"));  // runs although fresh, stored anew
    EXPECT_EQ(seen->count, 4);
    clock.advance(200s);
    ok(service.extract("https://one.example/a"));  // 400 s after the first, 200 s after the refresh
    EXPECT_EQ(seen->count, 4);
}

TEST(StreamService, AfterShutdownCallsFailAndQueuedOnesLoseTheirReply) {
    std::latch release(1);
    std::atomic<bool> blocking = true;
    auto seen = std::make_shared<Seen>();
    const auto service = StreamService::start(4, 4, 300s, {.extractors = fakes(seen, [&] {
        if (blocking.exchange(false)) release.wait();
    })});

    std::jthread busy([&] { ok(service.extract("https://one.example/slow")); });
    ASSERT_TRUE(velk_testing::eventually([&] { return seen->count == 1; }));
    std::jthread stopper([&] { ok(service.shutdown()); });
    // Give the shutdown its place in the queue before the late caller's.
    std::this_thread::sleep_for(200ms);
    base::Result<VideoInfo> late;
    std::jthread late_caller([&] { late = service.extract("https://one.example/late"); });
    std::this_thread::sleep_for(200ms);
    release.count_down();
    late_caller.join();
    stopper.join();
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message, "stream service reactor dropped reply");

    auto after = service.extract("https://one.example/slow");
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().message, "stream service reactor dropped");
    EXPECT_EQ(service.shutdown().error().message, "stream service reactor dropped");
}

TEST(StreamService, AThousandCallersAtOnceEachGetTheirAnswerAndEachPageIsExtractedOnce) {
    auto seen = std::make_shared<Seen>();
    const auto service = StreamService::start(256, 8, 300s, {.extractors = fakes(seen)});
    constexpr int callers = 1000;
    constexpr int pages = 10;
    std::vector<std::string> answers(callers);
    {
        std::latch start(callers);
        std::vector<std::jthread> threads;
        for (int i = 0; i < callers; ++i) {
            threads.emplace_back([&, i] {
                const std::string address = "https://one.example/page" + std::to_string(i % pages);
                start.arrive_and_wait();
                auto answer = service.extract(address);
                answers[i] = answer ? answer->id : answer.error().message;
            });
        }
    }
    for (int i = 0; i < callers; ++i) EXPECT_EQ(answers[i], "https://one.example/page" + std::to_string(i % pages));
    EXPECT_EQ(seen->count, pages);
}

TEST(StreamService, DroppingTheLastHandleEndsTheReactor) {
    const velk_testing::LogCapture log("info");
    auto seen = std::make_shared<Seen>();
    {
        const auto service = StreamService::start(3, 1, 42s, {.extractors = fakes(seen)});
        const auto copy = service;
        ok(copy.extract("https://one.example/a"));
    }  // joined here: a reactor still running would hang the test
    EXPECT_TRUE(log.has("[ovro::stream::service] reactor started (cache_capacity=3, cache_ttl=42s)"));
}

}  // namespace
