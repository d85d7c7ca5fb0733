/*
 * Checks what the bots code shows and sends: the status line, the rows and their JSON, the
 * cleaning of typed texts, and the calls that make and remove a bot. The first tests call plain
 * functions with a given time, so no clock is involved. Those in the service namespace sign in to
 * a test server, arm its answer for a kind of request, and compare both the returned value and the
 * requests received. The number of frames received before a call marks where its requests begin.
 */
#include "velk_terminal/velk_chat/chats/bots.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "velk_chat/chat_accounts.hpp"
#include "velk_testing/log_capture.hpp"

namespace {

// What a call answers for the service's refusal: its kind, its code, the client's words.
std::unexpected<base::Error> said(base::ErrorKind kind, morva::proto::v0::Status::Code code, std::string text) {
    return base::fail(kind, std::move(text), static_cast<int>(code));
}

// What the chat's own check answers for a refused input.
std::unexpected<base::Error> refused(std::string text) {
    return base::fail(base::ErrorKind::invalid_input, std::move(text));
}

namespace bots = velk_terminal::velk_chat::chats::bots;
namespace v0 = morva::proto::v0;

constexpr auto int64_max = std::numeric_limits<std::int64_t>::max();
constexpr auto int64_min = std::numeric_limits<std::int64_t>::min();

// Counts pieces, not bytes: 64 times é is 64 characters in 128 bytes, which tells a limit on
// characters from one on bytes.
std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(ChatBots, StatusAtEveryBoundary) {
    constexpr std::int64_t now = 1'800'000'000'000;
    // Paused wins over online, and an offline bot with 0 as its last time has never run. Other
    // cases stand in pairs around a step: 59'999 ms is still just now, 60'000 a minute ago. Units
    // are rounded down, so 3'599'999 ms is 59 minutes. For the extreme pair the difference is held
    // at 9223372036854775807, which divided by 86'400'000 ms a day gives 106751991167.
    const struct {
        bool online;
        std::int64_t last_seen;
        bool paused;
        std::int64_t now;
        const char* want;
    } cases[] = {
        {true, now, true, now, "Paused"},
        {true, 0, false, now, "Online"},
        {false, 0, false, 0, "Never run"},
        {false, now + 5'000, false, now, "Last seen just now"},
        {false, now - 59'999, false, now, "Last seen just now"},
        {false, now - 60'000, false, now, "Last seen a minute ago"},
        {false, now - 119'999, false, now, "Last seen a minute ago"},
        {false, now - 120'000, false, now, "Last seen 2 minutes ago"},
        {false, now - 3'599'999, false, now, "Last seen 59 minutes ago"},
        {false, now - 3'600'000, false, now, "Last seen an hour ago"},
        {false, now - 7'200'000, false, now, "Last seen 2 hours ago"},
        {false, now - 86'399'999, false, now, "Last seen 23 hours ago"},
        {false, now - 86'400'000, false, now, "Last seen yesterday"},
        {false, now - 172'799'999, false, now, "Last seen yesterday"},
        {false, now - 172'800'000, false, now, "Last seen 2 days ago"},
        // The difference is held at the int64 ends rather than wrapping.
        {false, int64_min, false, int64_max, "Last seen 106751991167 days ago"},
        {false, int64_max, false, int64_min, "Last seen just now"},
        {false, 1, false, int64_min, "Last seen just now"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(bots::status(c.online, c.last_seen, c.paused, c.now), c.want) << c.last_seen << " at " << c.now;
}

TEST(ChatBots, RowsAndTheirOrder) {
    constexpr std::int64_t now = 1'800'000'000'000;
    const std::vector<v0::Bot> listed = {
        {.bot_id = "b2", .name = "helper", .about = "", .last_seen_at_ms = 0},
        {.bot_id = "b1", .name = "Helper", .about = "Helps", .last_seen_at_ms = now - 60'000},
        {.bot_id = "b3",
         .name = "Zed",
         .chat_id = "c3",
         .commands = {{.command = "start", .about = "Starts"}, {.command = "x", .about = ""}},
         .online = true},
        {.bot_id = "b4", .name = "Able", .online = true, .paused = true},
    };
    const auto rows = bots::rows(listed, now);
    ASSERT_EQ(rows.size(), 4u);
    // A command without an about text keeps its dash, as x does here.
    EXPECT_EQ(rows[0], (bots::BotRow{"b3", "Zed", "", "c3", true, "Online", false, {"/start — Starts", "/x — "}}));
    // Able comes after Zed although its name sorts first: a paused bot is reported as not online
    // even when the service says it is, and online rows lead.
    EXPECT_EQ(rows[1], (bots::BotRow{"b4", "Able", "", "", false, "Paused", true, {}}));
    EXPECT_EQ(rows[2].bot_id, "b1");
    EXPECT_EQ(rows[2].status, "Last seen a minute ago");
    EXPECT_EQ(rows[3].bot_id, "b2");
    EXPECT_EQ(rows[3].status, "Never run");
}

TEST(ChatBots, JsonKeepsKeyOrderAndAnEmptyCommandList) {
    EXPECT_EQ(nlohmann::ordered_json(bots::BotRow{"b", "n", "a", "c", false, "Never run", false, {}}).dump(),
              R"({"bot_id":"b","name":"n","about":"a","chat_id":"c","online":false,"status":"Never run",)"
              R"("paused":false,"commands":[]})");
    // The token is written in clear, so the dump of an Issued must stay out of the log.
    EXPECT_EQ(nlohmann::ordered_json(bots::Issued{"b", "n", "t"}).dump(), R"({"bot_id":"b","name":"n","token":"t"})");
}

TEST(ChatBots, CheckedNameAndAbout) {
    const std::string bad_name = "A bot's name is one line of up to 64 characters.";
    // Trimming comes first, so blanks alone count as no name and get their own message. Inside the
    // name, line separators and control characters are refused, while the no-break space U+00A0
    // may stay. The DEL text is written as two literals because \x7fb would be read as one hex
    // escape.
    const struct {
        std::string typed;
        base::Result<std::string> want;
    } names[] = {
        {"  Helper ", "Helper"},
        {"Two words", "Two words"},
        {"   ", refused("Give the bot a name.")},
        {"", refused("Give the bot a name.")},
        {"a\tb", refused(bad_name)},
        {"a\nb", refused(bad_name)},
        {"a\u2028b", refused(bad_name)},
        {"a\u2029b", refused(bad_name)},
        {"a\x7f"
         "b",
         refused(bad_name)},
        {"a\u0085b", refused(bad_name)},
        {"a\u00a0b", "a\u00a0b"},
        {repeat("é", 64), repeat("é", 64)},
        {repeat("é", 65), refused(bad_name)},
    };
    for (const auto& [typed, want] : names) EXPECT_EQ(bots::checked_name(typed), want) << typed;

    const std::string bad_about = "What a bot is about is up to 200 characters.";
    // Unlike a name, this text may be empty and may hold line breaks. Length is counted after
    // trimming: 200 times 语 between two spaces is 202 characters typed, and passes.
    const struct {
        std::string typed;
        base::Result<std::string> want;
    } abouts[] = {
        {"", ""},
        {" two\nlines ", "two\nlines"},
        {repeat("x", 200), repeat("x", 200)},
        {" " + repeat("语", 200) + " ", repeat("语", 200)},
        {repeat("x", 201), refused(bad_about)},
    };
    for (const auto& [typed, want] : abouts) EXPECT_EQ(bots::checked_about(typed), want) << typed;
}

namespace service {

using Case = v0::Request::Kind::Case;

// bot is optional so that an answer can carry a token and no bot, which make has to accept.
v0::Response created(std::optional<v0::Bot> bot, std::string token) {
    v0::Response answer;
    answer.kind.set_bot_created({.bot = std::move(bot), .token = std::move(token)});
    return answer;
}

TEST(ChatBots, MakeChecksThenAsksWithTheCleanedTexts) {
    // Made before the sign-in and at trace level, so detailed log lines are searched for the
    // tokens too.
    const velk_testing::LogCapture log("trace");
    velk_testing::ChatAccounts accounts;
    auto& owner = accounts.sign_in("+447700900201");
    auto& server = *accounts.server();

    // Both bad: only the name's error, and nothing is sent.
    auto from = server.received().size();
    EXPECT_EQ(bots::make(*owner.client, "a\tb", repeat("x", 201)),
              refused("A bot's name is one line of up to 64 characters."));
    EXPECT_EQ(bots::make(*owner.client, "ok", repeat("x", 201)),
              refused("What a bot is about is up to 200 characters."));
    EXPECT_TRUE(server.requests_since(from).empty());

    server.arm(Case::create_bot,
               {.answer = created(v0::Bot{.bot_id = "b1", .name = "Helper", .about = "x"}, "tok-9f3e1c")});
    from = server.received().size();
    // The id and name returned are those of the answer, while the request carries the trimmed
    // texts.
    EXPECT_EQ(bots::make(*owner.client, "  Helper ", " helps \n"), (bots::Issued{"b1", "Helper", "tok-9f3e1c"}));
    const auto asked = server.requests_since(from);
    ASSERT_EQ(asked.size(), 1u);
    // ask points into asked, which must stay unchanged until the second request's id is compared
    // with it.
    const auto* ask = asked[0].create_bot();
    ASSERT_NE(ask, nullptr);
    EXPECT_EQ(ask->name, "Helper");
    EXPECT_EQ(ask->about, "helps");
    EXPECT_EQ(ask->client_msg_id.size(), 36u);

    // Each making carries its own message id.
    server.arm(Case::create_bot, {.answer = created(std::nullopt, "tok-2")});
    from = server.received().size();
    // An answer without a bot leaves id and name empty but still hands over the token.
    EXPECT_EQ(bots::make(*owner.client, "Helper", ""), (bots::Issued{"", "", "tok-2"}));
    const auto again = server.requests_since(from);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_NE(again[0].create_bot()->client_msg_id, ask->client_msg_id);
    // The issued token reaches the caller only, never the log.
    EXPECT_FALSE(log.has("tok-9f3e1c"));
    EXPECT_FALSE(log.has("tok-2"));
}

TEST(ChatBots, MakeAndRemoveFailuresAreTheClientsTexts) {
    velk_testing::ChatAccounts accounts;
    auto& owner = accounts.sign_in("+447700900202");
    auto& server = *accounts.server();
    v0::Response other;
    other.kind.set_ok();
    server.arm(Case::create_bot, {.answer = other});
    // Ok is an answer make cannot use, so it becomes a protocol error; for remove the same Ok is
    // success.
    const auto wrong = bots::make(*owner.client, "Helper", "");
    ASSERT_FALSE(wrong);
    EXPECT_TRUE(wrong.error().message.starts_with("protocol: expected BotCreated, got Ok")) << wrong.error().message;

    // From here the name refused means this response and hides the helper function, so the
    // expected error is built with said.
    v0::Response refused;
    refused.kind.set_error(v0::Status{.code = v0::Status::Code::CODE_NOT_FOUND, .message = "no such bot"});
    server.arm(Case::revoke_bot, {.answer = refused});
    EXPECT_EQ(bots::remove(*owner.client, "b9"),
              said(base::ErrorKind::not_found, morva::proto::v0::Status::Code::CODE_NOT_FOUND,
                   "CODE_NOT_FOUND: no such bot"));

    server.arm(Case::revoke_bot, {.answer = other});
    // Taken after the refused call, so that call's revoke_bot request is not counted.
    const auto from = server.received().size();
    EXPECT_TRUE(bots::remove(*owner.client, "b1"));
    const auto asked = server.requests_since(from);
    ASSERT_EQ(asked.size(), 1u);
    ASSERT_NE(asked[0].revoke_bot(), nullptr);
    EXPECT_EQ(asked[0].revoke_bot()->bot_id, "b1");
    EXPECT_FALSE(asked[0].revoke_bot()->client_msg_id.empty());
}

}  // namespace service

}  // namespace
