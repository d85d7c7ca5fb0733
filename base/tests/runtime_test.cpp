#include "base/runtime.hpp"

#include "base/channel.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

namespace {

using namespace std::chrono_literals;

// Tasks that say they started, then hold until released: shows how many run at once.
// Tests release every task they hold before the pool goes, as its destruction waits.
class Holding {
public:
    Holding() : Holding(base::unbounded_channel<int>()) {}

    auto task() {
        return [this] {
            (void)started_tx_.send(1);
            std::unique_lock lock(mutex_);
            released_.wait(lock, [this] { return permits_ > 0; });
            --permits_;
        };
    }

    // Waits for `count` more tasks to have started; at most 10 s, so that a broken
    // pool fails the test instead of hanging it.
    bool started(int count) {
        for (int i = 0; i < count; ++i) {
            const auto deadline = base::system_clock().now() + 10s;
            if (!started_rx_.recv_until(base::system_clock(), deadline)) return false;
        }
        return true;
    }

    void release(int count) {
        const std::lock_guard lock(mutex_);
        permits_ += count;
        released_.notify_all();
    }

private:
    explicit Holding(std::pair<base::Sender<int>, base::Receiver<int>> started)
        : started_tx_(std::move(started.first)), started_rx_(std::move(started.second)) {}

    base::Sender<int> started_tx_;
    base::Receiver<int> started_rx_;
    std::mutex mutex_;
    std::condition_variable released_;
    int permits_ = 0;
};

// Routes spdlog's default logger into a string while alive. Made before and dropped
// after the pool under test, so no worker logs while the logger is swapped.
class LogCapture {
public:
    LogCapture() : previous_(spdlog::default_logger()) {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_);
        spdlog::set_default_logger(std::make_shared<spdlog::logger>("capture", std::move(sink)));
    }
    ~LogCapture() { spdlog::set_default_logger(previous_); }
    std::string text() const { return stream_.str(); }

private:
    std::ostringstream stream_;
    std::shared_ptr<spdlog::logger> previous_;
};

TEST(Runtime, RunsOnAllItsWorkersAtOnce) {
    Holding holding;
    base::Runtime runtime(4);
    EXPECT_EQ(runtime.thread_count(), 4u);
    for (int i = 0; i < 4; ++i) runtime.spawn(holding.task());
    EXPECT_TRUE(holding.started(4));
    holding.release(4);

    std::vector<base::OneshotReceiver<int>> results;
    for (int i = 0; i < 100; ++i) results.push_back(runtime.submit([i] { return i * i; }));
    for (int i = 0; i < 100; ++i) EXPECT_EQ(results[i].wait(), i * i);

    auto done = runtime.submit([] {});
    EXPECT_EQ(done.wait(), std::monostate{});

    EXPECT_EQ(base::Runtime(0).thread_count(), 1u);
}

TEST(Runtime, DestructionRunsWhatIsQueued) {
    Holding holding;
    std::atomic<int> ran = 0;
    {
        base::Runtime runtime(1);
        runtime.spawn(holding.task());
        EXPECT_TRUE(holding.started(1));
        for (int i = 0; i < 50; ++i) runtime.spawn([&ran] { ++ran; });
        holding.release(1);
    }
    EXPECT_EQ(ran, 50);
}

TEST(Runtime, ThrowingTaskIsLoggedAndItsWorkerLivesOn) {
    struct Case {
        const char* name;
        std::function<int()> task;
        const char* logged;
    };
    const std::vector<Case> cases = {
        {"standard exception", []() -> int { throw std::runtime_error("disk on fire"); }, "disk on fire"},
        {"anything else", []() -> int { throw 42; }, "unknown exception"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        {
            base::Runtime runtime(1);
            EXPECT_EQ(runtime.submit(c.task).wait(), std::nullopt);
            EXPECT_EQ(runtime.submit([] { return 7; }).wait(), 7);
        }
        EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
    }
}

TEST(BlockingPool, GrowsOnDemandUpToItsLimit) {
    Holding holding;
    base::BlockingPool pool(3, 1h);
    EXPECT_EQ(pool.thread_count(), 0u);
    for (int i = 0; i < 3; ++i) pool.spawn(holding.task());
    EXPECT_TRUE(holding.started(3));
    EXPECT_EQ(pool.thread_count(), 3u);

    pool.spawn(holding.task());
    EXPECT_EQ(pool.thread_count(), 3u);  // the fourth waits for a thread
    holding.release(1);
    EXPECT_TRUE(holding.started(1));
    holding.release(3);
}

TEST(BlockingPool, IdleThreadsLeaveAndComeBackWhenNeeded) {
    Holding holding;
    base::BlockingPool pool(2, 1ms);
    pool.spawn(holding.task());
    pool.spawn(holding.task());
    EXPECT_TRUE(holding.started(2));
    holding.release(2);

    // Bounded wait for the idle timeout to pass; not a measure of speed.
    for (int i = 0; i < 2000 && pool.thread_count() > 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(pool.thread_count(), 0u);
    EXPECT_EQ(pool.submit([] { return std::string("back"); }).wait(), "back");
}

}  // namespace
