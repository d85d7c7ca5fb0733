/*
 * Lines of an own chat become a stored copy of thoughts, and searches run over that copy; these
 * tests fix the rules of both halves. The pure functions are called directly first: splitting into
 * terms, merging, matching and reading a copy back from JSON. The KeepingThoughts cases then run
 * thoughts_keep and thoughts_found through a router whose callbacks read the fixture's members, so
 * a test steers chat, clock and sign-in by changing a member between calls. Keeping comes before
 * finding, because a search reads the stored copy and not the chat. The last case sends its lines
 * through an account link.
 */
#include "velk_terminal/commands/thoughts.hpp"

#include <gtest/gtest.h>

#include "account_link.hpp"
#include "command_harness.hpp"
#include "home_rows.hpp"
#include "velk_terminal/velk_chat/account_link/kept.hpp"

namespace {

namespace thoughts = velk_terminal::commands::thoughts;
namespace today = velk_terminal::commands::today;
namespace v0 = morva::proto::v0;
using nlohmann::json;
using thoughts::Thought;
using today::Said;
using velk_testing::ok;

// Twenty characters in the shape of an access key id. A line holding it must stay out of both the
// merged copy and the search results.
const std::string aws_key = "AKIA" + std::string(16, 'Q');

TEST(ThoughtTerms, LowerCasedAndCutAtSeparators) {
    const struct {
        std::string text;
        std::vector<std::string> terms;
    } cases[] = {
        {"Boat, Sea", {"boat", "sea"}},
        {"  ,.!?;:\"'()  ，。！？、；：“”‘’（）", {}},
        {"ÉCOLE straße", {"école", "straße"}},
        {"İstanbul", {"i\u0307stanbul"}},
        {"买船。出海（明天）", {"买船", "出海", "明天"}},
        {"a\tb\nb", {"a", "b", "b"}},
        {"don't", {"don", "t"}},
    };
    for (const auto& c : cases) EXPECT_EQ(thoughts::terms(c.text), c.terms) << c.text;
}

TEST(ThoughtMerge, LinesReplaceAddAndTakeOut) {
    // The copy runs from the highest seq down, and seq 3 is in it twice. Lines are matched by seq:
    // 5 is replaced, 3 goes because its line is now a notice, 1 goes because its line is blank, 6
    // is not added because of the key, and 7 is added with its spaces untouched.
    const std::vector<Thought> current = {{5, 50, "five"}, {3, 30, "three"}, {3, 31, "three again"}, {1, 10, "one"}};
    const std::vector<Said> lines = {{.text = "five edited", .seq = 5, .at_ms = 55, .notice = false},
                                     {.text = "", .seq = 3, .at_ms = 0, .notice = true},
                                     {.text = " \t", .seq = 1, .at_ms = 0, .notice = false},
                                     {.text = "key " + aws_key, .seq = 6, .at_ms = 60, .notice = false},
                                     {.text = " seven ", .seq = 7, .at_ms = 70, .notice = false}};
    EXPECT_EQ(thoughts::merged(current, lines, false),
              (std::vector<Thought>{{7, 70, " seven "}, {5, 55, "five edited"}}));
    // Even with no lines to merge, a repeated seq shrinks to one entry, and the later one in the
    // list is kept.
    EXPECT_EQ(thoughts::merged(current, {}, false),
              (std::vector<Thought>{{5, 50, "five"}, {3, 31, "three again"}, {1, 10, "one"}}));
    // With true as the last argument the current copy is dropped and the result is built from the
    // given lines alone.
    EXPECT_EQ(thoughts::merged(current, {lines.back()}, true), (std::vector<Thought>{{7, 70, " seven "}}));
}

TEST(ThoughtSearch, EveryTermInAnyOrderHighestSeqFirst) {
    std::vector<Thought> kept;
    // These go in with the lowest seq first, so the order of the results must come from the search
    // itself. All 25 match, and the cap of 20 leaves 25 down to 6.
    for (std::uint64_t seq = 1; seq <= 25; ++seq) kept.push_back({seq, 100 + std::int64_t(seq), "Sea then BOAT " + std::to_string(seq)});
    kept.push_back({26, 1, "only the boat"});
    kept.push_back({27, 1, "boat sea " + aws_key});
    kept.push_back({28, 1, "   "});
    const auto rows = thoughts::thoughts_about(kept, "boat, sea");
    ASSERT_EQ(rows.size(), 20u);
    EXPECT_EQ(rows.front().open, "25");
    EXPECT_EQ(rows.back().open, "6");
    EXPECT_EQ(today::to_json({rows.front()}).dump(),
              R"([{"at_ms":125,"kind":"thought","title":"Sea then BOAT 25","line":"","open":"25","count":1,"what":null}])");
    // A query without terms finds nothing, although a plain "contains every term" test would let
    // all thoughts through.
    EXPECT_TRUE(thoughts::thoughts_about(kept, " ,;: ").empty());
    EXPECT_TRUE(thoughts::thoughts_about(kept, "AKIA").empty());
    // The terms are "oat" and "1". A 1 occurs in seq 1, 10 to 19 and 21, which makes 12.
    EXPECT_EQ(thoughts::thoughts_about(kept, "oat 1").size(), 12u);  // terms match inside words too
}

TEST(ThoughtCopy, OnlyTheWholeShapeIsACopy) {
    const struct {
        std::string name;
        std::string value;
        bool read;
    } cases[] = {
        {"good", R"({"thoughts":[{"seq":2,"at_ms":1,"text":"t"}],"whole_at_ms":5})", true},
        {"no thoughts key", R"({"whole_at_ms":5})", false},
        {"negative seq", R"({"thoughts":[{"seq":-2,"at_ms":1,"text":"t"}],"whole_at_ms":5})", false},
        {"text not a string", R"({"thoughts":[{"seq":2,"at_ms":1,"text":3}],"whole_at_ms":5})", false},
        {"an array", R"([1,2])", false},
        {"whole time a string", R"({"thoughts":[],"whole_at_ms":"5"})", false},
    };
    for (const auto& c : cases) EXPECT_EQ(thoughts::Held::from_json(json::parse(c.value)).has_value(), c.read) << c.name;
}

// thoughts_keep over a scripted own chat and a clock the test moves.
class KeepingThoughts : public ::testing::Test {
protected:
    KeepingThoughts() {
        // The callbacks capture this and read the members when a command runs, so changes made
        // after registration take effect.
        ok(thoughts::register_thought_commands(
            harness_.router,
            {.open_app_db = rows_.app_db(),
             .own = [this](const thoughts::Services::ReachBack& reach) -> std::expected<today::Channel, std::string> {
                 if (!signed_in_) return std::unexpected(std::string("This computer is not signed in."));
                 // The reach callback is told the account and answers with the lowest seq wanted,
                 // inclusive. It is recorded to show whether a keep was whole (1) or partial.
                 const auto back_to = reach("acct");
                 reached_.push_back(back_to);
                 today::Channel channel{.account = "acct", .said = {}, .has_own_chat = has_own_};
                 for (const auto& line : chat_)
                     if (line.seq >= back_to) channel.said.push_back(line);
                 return channel;
             },
             .account = [this]() -> std::expected<std::optional<std::string>, std::string> {
                 // Being signed out is an empty account here, not an error, which lets a search
                 // answer with no rows while keeping fails.
                 return signed_in_ ? std::optional<std::string>("acct") : std::nullopt;
             },
             .now_ms = [this] { return now_; }}));
    }
    std::size_t found(std::string_view query) { return harness_.value("thoughts_found", {{"query", query}}).size(); }

    velk_testing::HomeRows rows_;
    velk_testing::CommandHarness harness_;
    std::vector<Said> chat_ = {{.text = "buy a boat", .seq = 1, .at_ms = 10, .notice = false},
                               {.text = "sail to the sea", .seq = 2, .at_ms = 20, .notice = false}};
    std::vector<std::uint64_t> reached_;
    std::int64_t now_ = 1'000'000;
    bool signed_in_ = true;
    bool has_own_ = true;
};

TEST_F(KeepingThoughts, WholeOnceADayElseFromTheNewestOn) {
    EXPECT_EQ(harness_.value("thoughts_keep"), 2);
    // The newest kept seq is 2, so the next keep reaches back to 2 and does not see this edit.
    chat_[0].text = "buy a ship";  // changed below the newest kept seq
    chat_.push_back({.text = "boat insurance", .seq = 3, .at_ms = 30, .notice = false});
    now_ += 3'600'000;
    EXPECT_EQ(harness_.value("thoughts_keep"), 3);
    EXPECT_EQ(found("boat"), 2u);  // the change further back waits for a whole rebuild
    // One millisecond short of a day since the whole rebuild, so this keep is still partial and
    // reaches back to 3. The day counts from that rebuild, not from the latest keep.
    now_ += 86'400'000 - 3'600'000 - 1;
    harness_.value("thoughts_keep");
    now_ += 1;
    // A removed line leaves no trace in a partial read, so it takes the whole rebuild to drop it
    // from the copy.
    chat_.erase(chat_.begin() + 1);
    EXPECT_EQ(harness_.value("thoughts_keep"), 2);
    EXPECT_EQ(reached_, (std::vector<std::uint64_t>{1, 2, 3, 1}));
    EXPECT_EQ(found("boat"), 1u);
    EXPECT_EQ(found("sea"), 0u);
    const auto copy = ok(velk_terminal::velk_chat::account_link::kept::get(rows_.app, "acct", thoughts::held_key));
    EXPECT_EQ((*copy)["whole_at_ms"], now_);
}

TEST_F(KeepingThoughts, NoOwnChatKeepsNothingAndAMalformedCopyIsRebuilt) {
    has_own_ = false;
    EXPECT_EQ(harness_.value("thoughts_keep"), 0);
    EXPECT_FALSE(ok(velk_terminal::velk_chat::account_link::kept::get(rows_.app, "acct", thoughts::held_key)));
    EXPECT_EQ(found("boat"), 0u);
    has_own_ = true;
    // A stored value of the wrong shape counts as no copy: the keep succeeds and reads again from
    // seq 1.
    ok(velk_terminal::velk_chat::account_link::kept::put(rows_.app, "acct", thoughts::held_key, json::parse(R"({"thoughts":7})"), 1));
    EXPECT_EQ(harness_.value("thoughts_keep"), 2);
    EXPECT_EQ(reached_.back(), 1u);
}

TEST_F(KeepingThoughts, SignedOutKeepFailsAndFindingFindsNothing) {
    harness_.value("thoughts_keep");
    signed_in_ = false;
    EXPECT_EQ(harness_.error("thoughts_keep"), "This computer is not signed in.");
    // The copy from the first keep is still stored, but without an account there is none to look
    // in.
    EXPECT_EQ(found("boat"), 0u);
}

// A thought sent to the stand-in's own chat is kept and found.
class OwnChat : public ::testing::Test, protected velk_testing::TempFiles {
protected:
    velk_testing::CommandHarness harness_;
    // The temporary folder belongs to a base class, so it exists before this member is built from
    // its path.
    velk_testing::AccountLink account_{temp.path()};
};

TEST_F(OwnChat, AThoughtSentThereIsFound) {
    account_.sign_in(harness_);
    const auto link = ok(account_.held()());
    auto listed = link->client->chats();
    ASSERT_TRUE(listed);
    const auto chats = *listed;
    const auto own = std::ranges::find(chats, v0::ChatKind::CHAT_KIND_SELF, &v0::ChatSummary::kind);
    ASSERT_NE(own, chats.end());
    for (const auto* text : {"call the harbour master", "paint the hull"}) {
        v0::Request::Kind send;
        send.set_send_message(v0::SendMessage{.chat_id = own->chat_id, .client_msg_id = text, .body = v0::Body{}});
        send.send_message()->body->kind.set_text().text = text;
        ASSERT_TRUE(link->client->request(std::move(send)));
    }
    const auto app_db = [this] { return base::sqlite::Connection::open(temp.path() / "velk.db", {}); };
    // The account callback refers to the local link, so these commands may run only while this
    // test body does.
    ok(thoughts::register_thought_commands(
        harness_.router, {.open_app_db = app_db,
                          .own = thoughts::own_chat_of(account_.held()),
                          .account = [&]() -> std::expected<std::optional<std::string>, std::string> {
                              return std::optional<std::string>(link->principal_id);
                          },
                          .now_ms = [] { return std::int64_t{1'000'000}; }}));
    EXPECT_EQ(harness_.value("thoughts_keep"), 2);
    const auto rows = harness_.value("thoughts_found", {{"query", "Harbour"}});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["title"], "call the harbour master");
}

}  // namespace
