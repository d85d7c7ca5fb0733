/*
 * Runs commands by name through a real router and blocks until each has answered. call() returns
 * the raw answer, while value() and error() also state which kind the test expects and record a
 * failure for the other.
 */
#pragma once
// A router with its runtime and a shell without a display, for tests that
// call commands by name as the page does.

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/runtime.hpp"
#include "call_support.hpp"
#include "fake_shell_host.hpp"
#include "velk_terminal/core/router.hpp"

namespace velk_testing {

// The router is built from the runtime and the shell, so it is declared last and destroyed first.
struct CommandHarness {
    FakeShellHost shell;
    base::Runtime runtime{2};
    velk_terminal::router::Router router{runtime, shell};

    velk_terminal::router::Answer call(std::string name, nlohmann::json args = nlohmann::json::object()) {
        auto pending = make_call(std::move(name), std::move(args));
        EXPECT_TRUE(router(pending.call));
        return pending.wait();
    }
    nlohmann::ordered_json value(std::string name, nlohmann::json args = nlohmann::json::object()) {
        // The name is copied, not moved, because the failure message still needs it.
        auto answer = call(name, std::move(args));
        EXPECT_TRUE(answer.has_value()) << name << ": " << (answer ? "" : answer.error());
        // A refused command yields null, so the test goes on after the recorded failure.
        return answer ? *answer : nlohmann::ordered_json();
    }
    std::string error(std::string name, nlohmann::json args = nlohmann::json::object()) {
        auto answer = call(name, std::move(args));
        EXPECT_FALSE(answer.has_value()) << name << " answered " << (answer ? answer->dump() : "");
        return answer ? std::string() : answer.error();
    }
};

}  // namespace velk_testing
