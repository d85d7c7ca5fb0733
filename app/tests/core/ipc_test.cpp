/*
 * Runs a page's calls through the served shell, the origin guard and the router, and compares the
 * replies as JSON. The shell's loop has its own thread, which leaves the test thread free to act
 * as the page: it connects, authenticates with the shell's key and then sends calls one at a time.
 */
#include "velk_terminal/core/ipc.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "fake_shell_host.hpp"
#include "platform/interface_assets.hpp"
#include "platform/served.hpp"
#include "velk_terminal/core/origin_guard.hpp"
#include "velk_testing/served_page.hpp"
#include "velk_testing/support.hpp"

namespace {

using nlohmann::ordered_json;
using velk_testing::ok;

// The served mode, the origin guard and the router as the application joins
// them, driven over the documented wire format.
class ServedCalls : public ::testing::Test {
protected:
    // The shell starts first because the guard needs its port. The call handler is set before the
    // loop runs, so no call can arrive without one.
    void SetUp() override {
        served_ = ok(platform::shell::ServedShell::start({.assets = platform::interface_assets()}));
        ok(routes_.handle("get_app_menu_language", [](const velk_terminal::router::Args&) -> velk_terminal::router::Answer {
            return ordered_json("en");
        }));
        const velk_terminal::ipc_guard::OriginGuard guard({.served_port = served_->port()});
        served_->set_call_handler(velk_terminal::ipc::route_calls(
            velk_terminal::ipc_guard::only_from_the_app(guard, routes_.as_handler())));
        loop_ = std::jthread([this] { served_->run([](platform::shell::RunEvent) {}); });
    }
    void TearDown() override {
        // The loop has to be told to end before the join, which would otherwise wait forever.
        served_->quit(0);
        loop_.join();
    }

    std::unique_ptr<platform::shell::ServedShell> served_;
    velk_testing::FakeShellHost shell_;
    base::Runtime runtime_{2};
    velk_terminal::router::Router routes_{runtime_, shell_};
    std::jthread loop_;
};

TEST_F(ServedCalls, APageCallsThroughTheGuardAndTheRouter) {
    velk_testing::Page page;
    ASSERT_FALSE(page.connect(served_->port(), served_->origin(), "127.0.0.1:" + std::to_string(served_->port())));
    page.send({{"type", "auth"}, {"key", served_->key()}});
    const ordered_json accepted = page.next();
    ASSERT_EQ(accepted["type"], "auth");
    ASSERT_EQ(accepted["ok"], true);

    struct Case {
        std::string command;
        ordered_json reply;
    };
    // Ids count up from 1 in table order, so a new case needs the next number. A command that is
    // known but not built gets a different error from an unknown one.
    const std::vector<Case> cases = {
        {"get_app_menu_language", {{"type", "reply"}, {"id", 1}, {"ok", true}, {"value", "en"}}},
        {"vault_audit", {{"type", "reply"}, {"id", 2}, {"ok", false},
                          {"error", velk_terminal::router::not_built_text("vault_audit")}}},
        {"no_such_command", {{"type", "reply"}, {"id", 3}, {"ok", false}, {"error", "Command no_such_command not found"}}},
    };
    int id = 0;
    for (const auto& c : cases) {
        page.send({{"type", "call"}, {"id", ++id}, {"cmd", c.command}, {"args", ordered_json::object()}});
        EXPECT_EQ(page.next(), c.reply) << c.command;
    }
}

}  // namespace
