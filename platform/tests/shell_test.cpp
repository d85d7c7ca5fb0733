/*
 * Checks three small parts of the shell without opening a window. A responder hands one outcome to
 * its callback, whether it is settled by a call or dropped unanswered, and its copies count as the
 * same question. The fake shell accepts or refuses an event by the label it is sent to and keeps
 * the accepted ones. The last test compares whole pages before and after the platform mark is
 * written in.
 */
#include "platform/shell.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/shell_fake.hpp"

namespace {

using platform::shell::Outcome;
using platform::shell::Responder;

TEST(Responder, SettlesOnceAndRejectsWhenDroppedUnsettled) {
    std::vector<Outcome> delivered;
    {
        const Responder responder("echo", [&](Outcome outcome) { delivered.push_back(std::move(outcome)); });
        // Both objects share one settled state, so resolving the copy leaves nothing for either
        // destructor to reject.
        const Responder copy = responder;
        EXPECT_TRUE(copy.resolve(1));
    }
    // The temporary dies at the end of this statement, so its rejection is already delivered when
    // the size is checked.
    Responder("forgotten", [&](Outcome outcome) { delivered.push_back(std::move(outcome)); });
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[0], Outcome(1));
    EXPECT_EQ(delivered[1], Outcome(std::unexpected("forgotten: no answer")));
}

TEST(Responder, SecondSettleIsCaught) {
    int deliveries = 0;
    const Responder responder("echo", [&](Outcome) { ++deliveries; });
    EXPECT_TRUE(responder.reject("first"));
    // Debug builds stop here; release builds ignore the second answer.
    EXPECT_DEBUG_DEATH(EXPECT_FALSE(responder.resolve(2)), "settled twice");
    // Holds in both builds: a death test runs its statement in a child process, whose count never
    // reaches this one.
    EXPECT_EQ(deliveries, 1);
}

TEST(FakeShell, EmitsOnlyToApplicationWebviews) {
    platform::shell::FakeShell shell;
    EXPECT_TRUE(shell.emit("a", nullptr, "main"));
    EXPECT_TRUE(shell.emit("b", nullptr, "layer"));
    EXPECT_TRUE(shell.emit("c", nullptr));
    EXPECT_FALSE(shell.emit("d", nullptr, "view_1"));
    // Three of the four calls are kept; the refused one leaves no trace.
    EXPECT_EQ(shell.emitted().size(), 3u);
}

TEST(PagePlatform, TheMarkGoesFirstInTheHeadOnly) {
    const std::string mark = R"(<meta name="velk-platform" content="linux">)";
    const std::vector<std::pair<std::string, std::string>> cases{
        {"<!doctype html><html><head><meta charset=\"UTF-8\"></head></html>",
         "<!doctype html><html><head>" + mark + "<meta charset=\"UTF-8\"></head></html>"},
        {"<head></head><p>&lt;head&gt;</p><head>", "<head>" + mark + "</head><p>&lt;head&gt;</p><head>"},
        {"<!doctype html><p>no head</p>", "<!doctype html><p>no head</p>"},
        {"<HEAD></HEAD>", "<HEAD></HEAD>"},
        {"", ""},
    };
    // The match is on lowercase text, at its first place: a second head tag stays bare, and a page
    // without a match comes back unchanged.
    for (const auto& [page, marked] : cases) EXPECT_EQ(platform::shell::with_platform(page, "linux"), marked) << page;
    EXPECT_EQ(platform::shell::with_platform("<head>", "macos"),
              R"(<head><meta name="velk-platform" content="macos">)");
}

}  // namespace
