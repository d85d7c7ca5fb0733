/*
 * Raises SIGINT and SIGTERM in the test process itself to check that the callback gets the
 * signal's number and that the default action is back afterwards.
 */
#include "velk_terminal/startup/quit_signals.hpp"

#include <signal.h>

#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "velk_testing/support.hpp"

namespace {

using velk_terminal::quit_signals::QuitSignals;
using velk_testing::ok;

// With a null new action sigaction only reports the current one, so asking changes nothing.
void (*handler_of(int number))(int) {
    struct sigaction now {};
    ::sigaction(number, nullptr, &now);
    return now.sa_handler;
}

TEST(QuitSignals, EachQuitSignalQuitsOnceAndTheDefaultsComeBackAfter) {
    for (const int number : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(number);
        // A promise takes one value, so a second call of the callback would throw; it is declared
        // outside the block to outlive the handlers.
        std::promise<int> quit;
        auto heard = quit.get_future();
        {
            auto signals = ok(QuitSignals::install([&quit](int got) { quit.set_value(got); }));
            EXPECT_FALSE(QuitSignals::install([](int) {}).has_value()) << "one set of handlers per process";
            ASSERT_EQ(::raise(number), 0);
            ASSERT_EQ(heard.wait_for(std::chrono::seconds(30)), std::future_status::ready);
            EXPECT_EQ(heard.get(), number);
            // A second signal during the quit is not caught: it ends the process.
            EXPECT_EQ(handler_of(number), SIG_DFL);
        }
        EXPECT_EQ(handler_of(SIGINT), SIG_DFL);
        EXPECT_EQ(handler_of(SIGTERM), SIG_DFL);
    }
}

}  // namespace
