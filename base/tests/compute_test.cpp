#include "base/compute.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/process.hpp"
#include "velk_testing/support.hpp"

namespace {

TEST(ComputeThreads, OnlyAPositiveDecimalCountWithinTheCapSizesThePool) {
    const struct {
        std::string text;
        std::optional<std::size_t> threads;
    } cases[] = {
        {"1", 1}, {"8", 8}, {"007", 7}, {"1024", 1024},
        {"0", std::nullopt}, {"1025", std::nullopt}, {"-2", std::nullopt}, {"+2", std::nullopt},
        {" 2", std::nullopt}, {"2 ", std::nullopt}, {"2x", std::nullopt}, {"", std::nullopt},
        {"99999999999999999999999", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base::compute::parse_threads(c.text), c.threads) << '"' << c.text << '"';
    }
}

// The pool is process-wide and built once, so each case runs in a fresh
// process of its own: the child exits 0 when everything it checked held.
class ComputePool : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ComputePool, StartUpSizeWinsAndASecondSizeIsRefused) {
    EXPECT_EXIT(
        {
            const bool first = base::compute::init_global(3).has_value();
            const auto second = base::compute::init_global(5);
            const bool refused = !second && second.error().kind == base::ErrorKind::already_exists;
            std::exit(first && refused && base::compute::global().thread_count() == 3 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(ComputePool, TheVariableSizesAPoolBuiltOnFirstUse) {
    const velk_testing::ScopedEnv threads(base::compute::threads_variable, "2");
    EXPECT_EXIT(
        {
            const bool sized = base::compute::global().thread_count() == 2;
            const bool refused = !base::compute::init_global(4);
            std::exit(sized && refused ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(ComputePool, AnUnusableVariableLeavesOneThreadPerCore) {
    const velk_testing::ScopedEnv threads(base::compute::threads_variable, "0");
    EXPECT_EXIT(
        {
            const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
            std::exit(base::compute::global().thread_count() == cores ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(ComputePoolSize, ZeroAndOversizedCountsAreRefusedBeforeAnythingIsBuilt) {
    for (const std::size_t threads : {std::size_t{0}, base::compute::max_threads + 1}) {
        const auto built = base::compute::init_global(threads);
        ASSERT_FALSE(built);
        EXPECT_EQ(built.error().kind, base::ErrorKind::invalid_input);
    }
}

TEST(ComputePoolWork, TasksRunOnThePool) {
    auto answer = base::compute::global().submit([] { return 6 * 7; });
    EXPECT_EQ(answer.wait(), 42);
}

}  // namespace

namespace {

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer starts a background thread of its own with the first thread made.
constexpr long sanitizer_threads = 1;
#else
constexpr long sanitizer_threads = 0;
#endif

// The load-time cap as a program sees it: the threads running when main
// starts, beyond those of a run without the variable, and the pool's size,
// for each value of the variable.
TEST(ComputePoolAtLoad, OnlyAnOptionalPlusAndACountWithinTheCapSizeThePoolBeforeMain) {
    const auto run_with = [](const std::optional<std::string>& value) -> std::pair<long, long> {
        std::vector<std::string> env{"PATH=/usr/bin:/bin"};
        if (value) env.push_back(std::string(base::compute::threads_variable) + "=" + *value);
        const auto ran =
            base::process::run({.program = COMPUTE_POOL_SIZE, .env = env, .time_limit = std::chrono::seconds(60)});
        EXPECT_TRUE(ran && ran->success()) << value.value_or("(unset)");
        long running = -1, pool = -1;
        if (ran) std::sscanf(ran->stdout_data.c_str(), "%ld %ld", &running, &pool);
        return {running, pool};
    };
    const auto [at_rest, cores] = run_with(std::nullopt);
    EXPECT_EQ(cores, static_cast<long>(std::max(1u, std::thread::hardware_concurrency())));
    const struct {
        std::optional<std::string> value;
        long started;  // threads running at main beyond a run without the variable; 0: the default pool
        long pool;     // 0: one thread per core
    } cases[] = {
        {"4", 4, 4},    {"+4", 4, 4},   {"007", 7, 7},  {"0", 0, 0},    {"+0", 0, 0},
        {"-4", 0, 0},   {" 4", 0, 0},   {"4 ", 0, 0},   {"4a", 0, 0},   {"+", 0, 0},
        {"++4", 0, 0},  {"", 0, 0},     {"100000000000000000000", 0, 0},        {"10000", 0, 0},
    };
    for (const auto& c : cases) {
        const auto [running, pool] = run_with(c.value);
        EXPECT_EQ(running - at_rest, c.started + (c.started > 0 ? sanitizer_threads : 0)) << *c.value;
        EXPECT_EQ(pool, c.pool == 0 ? cores : c.pool) << *c.value;
    }
}

}  // namespace
