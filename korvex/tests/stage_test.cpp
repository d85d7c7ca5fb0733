#include "korvex/stage.hpp"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace stage = korvex::stage;
using namespace std::chrono_literals;

// A start that fails with the given errors in turn, then succeeds.
struct ScriptedStart {
    std::vector<base::Error> failures;
    std::atomic<std::size_t> tries = 0;

    base::Result<void> operator()() {
        const std::size_t now = tries++;
        if (now < failures.size()) return std::unexpected(failures[now]);
        return {};
    }
};

base::Error busy() { return base::Error{base::ErrorKind::database, "database is locked"}; }

TEST(StartRetrying, PassingFailuresAreTriedAgainWithGrowingWaitsAndShownUntilAStartHolds) {
    base::ManualClock clock;
    stage::Health health;
    ScriptedStart start{{busy(), busy(), busy()}};
    std::vector<std::string> reports;
    bool started = false;
    std::jthread service([&] {
        started = stage::start_retrying(
            "test", std::ref(start), [&](const std::string& message) { reports.push_back(message); }, health, clock,
            {});
    });
    // Each wait is parked on the clock; only its full length lets the next try run.
    for (std::size_t tried = 1; const auto wait : {1s, 2s, 4s}) {
        clock.wait_for_sleepers(1);
        EXPECT_EQ(health.failure(), "database is locked");
        clock.advance(wait - 1ms);
        EXPECT_EQ(start.tries.load(), tried) << "tried again before " << wait.count() << " s";
        clock.advance(1ms);
        while (start.tries == tried) std::this_thread::yield();
        ++tried;
    }
    service.join();
    EXPECT_TRUE(started);
    EXPECT_EQ(start.tries.load(), 4u);
    EXPECT_EQ(reports, std::vector<std::string>(3, "database is locked"));
    EXPECT_EQ(health.failure(), std::nullopt);
}

TEST(StartRetrying, EndsWithoutStartingWhenStoppedOrWhenTheFailureCannotPass) {
    struct Case {
        const char* name;
        base::Error failure;
        bool stop_while_waiting;
    };
    const Case cases[] = {
        {"stopped while waiting", busy(), true},
        {"an invalid input", base::Error{base::ErrorKind::invalid_input, "database from an older release"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        base::ManualClock clock;
        stage::Health health;
        ScriptedStart start{{c.failure}};
        std::size_t reports = 0;
        std::stop_source stop;
        bool started = true;
        std::jthread service([&] {
            started = stage::start_retrying(
                "test", std::ref(start), [&](const std::string&) { ++reports; }, health, clock, stop.get_token());
        });
        if (c.stop_while_waiting) {
            clock.wait_for_sleepers(1);
            stop.request_stop();
        }
        service.join();
        EXPECT_FALSE(started);
        EXPECT_EQ(start.tries.load(), 1u);
        EXPECT_EQ(reports, 1u);
        EXPECT_EQ(health.failure(), c.failure.message);
    }
}

}  // namespace
