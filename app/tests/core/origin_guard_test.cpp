/*
 * Checks which webview pages may reach the app's command handler, judged by webview label and page
 * URL together. Tables of label, URL and verdict are run straight against `OriginGuard`, one table
 * for each set of `AppOrigins`: the defaults, a served port and a development port. The
 * `GuardedCalls` fixture then wraps a small handler in `only_from_the_app` and sends it whole
 * calls, so that the answer, the log and the number of calls let through can be compared. Logging
 * is shared by the process, so the fixture points it at a string stream before each test and sets
 * it up anew afterwards.
 */
#include "velk_terminal/core/origin_guard.hpp"

#include <algorithm>
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "base/log.hpp"
#include "call_support.hpp"

namespace {

namespace guard = velk_terminal::ipc_guard;
namespace router = velk_terminal::router;
using velk_testing::make_call;

#ifdef NDEBUG
// The development server table takes expected values from this flag, so one table serves both
// kinds of build: with `NDEBUG` its two rows on port 5173 must be refused.
constexpr bool debug_build = false;
#else
constexpr bool debug_build = true;
#endif

// No test opens a socket on these ports. They are just numbers the guard compares with the one in
// the page URL.
constexpr std::uint16_t served_port = 4242;
constexpr std::uint16_t dev_port = 5173;

struct Case {
    std::string_view label;
    // `nullopt` is a caller with no known page, which is not the same as an empty URL. The first
    // table has both, and both are refused.
    std::optional<std::string_view> url;
    bool admitted;
};

void expect_table(const guard::OriginGuard& judge, std::span<const Case> cases) {
    for (const auto& c : cases) {
        // A missing URL has to stay `nullopt` here. Turning it into an empty string would test the
        // other case twice.
        const router::Caller caller{std::string(c.label),
                                    c.url ? std::optional<std::string>(*c.url) : std::nullopt};
        EXPECT_EQ(judge.admits(caller), c.admitted) << c.label << " " << c.url.value_or("(no URL)");
    }
}

TEST(OriginGuard, DesktopShellAdmitsOnlyItsOwnSchemeInTheAppWebviews) {
    // The rows vary one side at a time: the early ones keep an admitted label and change the URL,
    // the last five keep a good URL and change the label. Labels match exactly, so a capital
    // letter or a trailing space is enough to be refused.
    const Case cases[] = {
        {"main", "velk://localhost/index.html", true},
        {"layer", "velk://localhost/overlay?x=1#top", true},
        {"main", "velk://localhost:9/", true},  // the port of the custom scheme is not looked at
        {"main", "VELK://localhost/", true},    // schemes are case-insensitive: same origin
        {"main", "velk://LOCALHOST/", false},   // the custom scheme's host is kept as written
        {"main", "velk://localhost.evil/", false},
        {"main", "velk://evil/", false},
        {"main", "velk:/localhost/", false},
        {"main", "velk:localhost", false},
        {"main", "http://localhost/", false},
        {"main", "http://127.0.0.1:4242/", false},  // no served mode in this run
        {"main", "http://velk.localhost/", false},
        {"main", "file:///index.html", false},
        {"main", "file://localhost/index.html", false},
        {"main", "about:blank", false},
        {"main", "data:text/html,hi", false},
        {"main", "https://example.com/", false},
        {"main", "", false},
        {"main", "not a url", false},
        {"main", std::nullopt, false},
        {"web-1", "velk://localhost/", false},
        {"view_3", "velk://localhost/", false},
        {"Main", "velk://localhost/", false},
        {"main ", "velk://localhost/", false},
        {"", "velk://localhost/", false},
    };
    expect_table(guard::OriginGuard(guard::AppOrigins{}), cases);
}

TEST(OriginGuard, ServedModeAdmitsExactlyItsOwnLoopbackOrigin) {
    const Case cases[] = {
        {"main", "http://127.0.0.1:4242/", true},
        {"main", "http://127.0.0.1:4242/app/page?q=1#f", true},
        {"main", "HTTP://127.0.0.1:4242/", true},
        {"main", "http://0x7f.0.0.1:4242/", true},  // a browser reads it as 127.0.0.1
        {"layer", "http://127.0.0.1:4242/", true},
        {"main", "velk://localhost/", true},
        {"main", "http://127.0.0.1:4243/", false},
        {"main", "http://127.0.0.1/", false},
        {"main", "http://127.0.0.1:80/", false},
        {"main", "https://127.0.0.1:4242/", false},
        {"main", "ws://127.0.0.1:4242/", false},
        {"main", "http://localhost:4242/", false},
        {"main", "http://127.0.0.2:4242/", false},
        {"main", "http://[::1]:4242/", false},
        {"main", "http://127.0.0.1.evil.com:4242/", false},
        {"main", "http://evil.com:4242/", false},
        {"web-1", "http://127.0.0.1:4242/", false},
    };
    expect_table(guard::OriginGuard(guard::AppOrigins{.served_port = served_port}), cases);
}

TEST(OriginGuard, ADevelopmentServerCountsOnlyInDebugBuildsAndOnlyOnItsPort) {
    const Case cases[] = {
        {"main", "http://localhost:5173/", debug_build},
        {"main", "http://127.0.0.1:5173/", debug_build},
        {"main", "http://localhost:5174/", false},
        {"main", "http://localhost/", false},
        {"main", "https://localhost:5173/", false},
        {"web-1", "http://localhost:5173/", false},
    };
    expect_table(guard::OriginGuard(guard::AppOrigins{.dev_server_port = dev_port}), cases);
}

class GuardedCalls : public ::testing::Test {
protected:
    std::ostringstream log;
    int inner_calls = 0;
    router::CallHandler handler = guard::only_from_the_app(
        guard::OriginGuard(guard::AppOrigins{.served_port = served_port}), [this](router::Call& call) {
            // Counted before the name is checked, so an unknown command that gets past the guard
            // shows up in the count too.
            ++inner_calls;
            if (call.command != "ask") return false;
            std::move(call.responder).resolve("asked");
            return true;
        });

    void SetUp() override { base::log::init("info", std::make_shared<spdlog::sinks::ostream_sink_mt>(log)); }
    // The sink holds just a reference to `log`. This runs before the fixture's members are
    // destroyed, so that later log lines do not go to a dead stream.
    void TearDown() override { base::log::init_from_env(); }
};

TEST_F(GuardedCalls, ARefusedPageGetsTheRefusalAndOneWarningAndNothingRuns) {
    const std::pair<std::string, std::string> refused[] = {
        {"ask", "web-1"},
        {"no_such_command", "web-1"},  // the guard runs before the name is looked up
        {"plugin:dialog|open", "view_2"},  // the shell's own plug-in calls take the same guard
    };
    for (const auto& [command, label] : refused) {
        // Emptied for each round, since the newline count below must see the lines of one refusal
        // alone.
        log.str("");
        auto pending = make_call(command, {{"q", "x"}}, label);
        // A refusal counts as handled: the wrapper returns true and settles the call itself, with
        // the refusal text as the error.
        EXPECT_TRUE(handler(pending.call)) << command;
        EXPECT_EQ(pending.wait(), std::unexpected(std::string(guard::refusal_text)));
        const auto line = fmt::format("WARN velk_terminal::ipc_guard: [ipc] refused \"{}\" from webview \"{}\"\n",
                                      command, label);
        const std::string text = log.str();
        EXPECT_TRUE(text.ends_with(line)) << text;
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    }
    EXPECT_EQ(inner_calls, 0);
}

TEST_F(GuardedCalls, AnAdmittedPageReachesTheRouterAndItsAnswer) {
    auto known = make_call("ask", {}, "main", "http://127.0.0.1:4242/");
    EXPECT_TRUE(handler(known.call));
    EXPECT_EQ(known.wait(), router::Answer("asked"));

    // Command names are case-sensitive. `Ask` passes the guard but not the inner handler, which
    // returns false and leaves the responder open for someone else to answer.
    auto unknown = make_call("Ask", {}, "main", "http://127.0.0.1:4242/");
    EXPECT_FALSE(handler(unknown.call));
    EXPECT_FALSE(unknown.call.responder.settled());
    EXPECT_EQ(inner_calls, 2);
    EXPECT_EQ(log.str(), "");
}

TEST_F(GuardedCalls, TheWarningKeepsAHostileNameOnOneShortLine) {
    // The quote and the newline each become a four-character escape, so this name of 117
    // characters would grow to 123. Written raw, the newline would start a second line that looks
    // like a log entry of its own.
    auto pending = make_call("ask\"\n[ipc] forged" + std::string(100, 'x'), {}, "web-1");
    EXPECT_TRUE(handler(pending.call));
    const std::string text = log.str();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_NE(text.find(R"([ipc] refused "ask\x22\x0a[ipc] forged)"), std::string::npos) << text;
    EXPECT_LT(text.size(), 250u);
}

}  // namespace
