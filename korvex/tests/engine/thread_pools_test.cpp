#include "korvex/engine/thread_pools.hpp"

#include <cstdlib>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/compute.hpp"
#include "korvex/ort_env.hpp"

namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* ort_applied = "[korvex] ORT global thread pool initialised: intra=3, inter=1";
constexpr const char* ort_too_late =
    "[korvex] ORT environment already initialised; global thread pool NOT applied. Ensure init_thread_pools() is "
    "called before any Session is created.";
constexpr const char* pool_built = "[korvex] global parallel pool initialised with 3 threads";
constexpr const char* pool_too_late = "[korvex] global parallel pool already initialised: the global pool already runs";

// Both pools are process-wide and made once, so each case runs in a fresh
// process; the child exits 0 when the state it checked held, and its log
// (stderr) is matched.
class ThreadPools : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

int exit_code(bool held) { return held ? 0 : 1; }

TEST_F(ThreadPools, WithoutACountNothingIsMadeOrLogged) {
    EXPECT_EXIT(
        {
            korvex::engine::init_thread_pools(std::nullopt);
            const bool untouched = !korvex::ort_env::has_global_thread_pools();
            // Both can still be sized, so neither was made.
            korvex::engine::init_thread_pools(3);
            std::exit(exit_code(untouched && korvex::ort_env::has_global_thread_pools() &&
                                base::compute::global().thread_count() == 3));
        },
        ::testing::ExitedWithCode(0), AllOf(HasSubstr(ort_applied), HasSubstr(pool_built), Not(HasSubstr("already"))));
}

TEST_F(ThreadPools, ACountSizesBothAndASecondCallWarnsAndGoesOn) {
    EXPECT_EXIT(
        {
            korvex::engine::init_thread_pools(3);
            korvex::engine::init_thread_pools(5);
            std::exit(exit_code(korvex::ort_env::has_global_thread_pools() &&
                                base::compute::global().thread_count() == 3));
        },
        ::testing::ExitedWithCode(0),
        AllOf(HasSubstr(ort_applied), HasSubstr(pool_built), HasSubstr(ort_too_late), HasSubstr(pool_too_late),
              Not(HasSubstr("intra=5")), Not(HasSubstr("with 5 threads"))));
}

TEST_F(ThreadPools, AnEnvironmentMadeForASessionFirstKeepsItsOwnThreads) {
    EXPECT_EXIT(
        {
            const bool made = korvex::ort_env::get().has_value();
            korvex::engine::init_thread_pools(3);
            std::exit(exit_code(made && !korvex::ort_env::has_global_thread_pools() &&
                                base::compute::global().thread_count() == 3));
        },
        ::testing::ExitedWithCode(0),
        AllOf(HasSubstr(ort_too_late), HasSubstr(pool_built), Not(HasSubstr(ort_applied))));
}

TEST_F(ThreadPools, AnUnusableCountIsLoggedAndChangesNothing) {
    EXPECT_EXIT(
        {
            korvex::engine::init_thread_pools(0);
            korvex::engine::init_thread_pools(base::compute::max_threads + 1);
            const bool untouched = !korvex::ort_env::has_global_thread_pools();
            korvex::engine::init_thread_pools(3);
            std::exit(exit_code(untouched && base::compute::global().thread_count() == 3));
        },
        ::testing::ExitedWithCode(0),
        AllOf(HasSubstr("[korvex] 0 is not a valid thread count (1 to 1024); thread pools left as they are"),
              HasSubstr("[korvex] 1025 is not a valid thread count"), HasSubstr(ort_applied), HasSubstr(pool_built)));
}

}  // namespace
