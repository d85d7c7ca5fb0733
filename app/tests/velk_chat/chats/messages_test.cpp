/*
 * Checks how raw chat entries turn into the lines a message view shows, and checks the helpers
 * around that step. Most tests build `v0::Entry` values with the row builders, pass them to
 * `messages::lines` with the account id, a name table, a flag for a bot's chat and a clock value,
 * then look up results by seq. The rest call the smaller functions directly: reaction chips,
 * attachments, mention offsets, the text check, the paging rule, speakers, the read mark and the
 * JSON forms. The clock is passed in as an argument, so results tied to expiry and the edit window
 * don't depend on when the tests run. Expected words are English except where a test holds an
 * `InLanguage` object.
 */
#include "velk_terminal/velk_chat/chats/messages.hpp"

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/record.hpp"
#include "velk_chat/chat_rows.hpp"

namespace {

namespace messages = velk_terminal::velk_chat::chats::messages;
namespace words = velk_terminal::velk_chat::chats::words;
namespace v0 = morva::proto::v0;
using messages::Line;
using velk_testing::chat_rows::body_of;
using velk_testing::chat_rows::entry;
using velk_testing::chat_rows::from_bot;
using velk_testing::chat_rows::InLanguage;
using velk_testing::chat_rows::text;
using velk_testing::chat_rows::with;
using words::Language;

using Three = std::array<std::string_view, 3>;
// The quote test uses each enumerator's numeric value as a column in its expected strings, so
// those columns must stay in the order English, Chinese, Japanese.
constexpr std::array languages = {Language::english, Language::chinese, Language::japanese};
const velk_terminal::velk_chat::chats::chats::Names names = {{"bo", "Bo"}, {"bot", "Helper"}};
constexpr std::int64_t now = 1'000'000'000;

// The seq must be present, because the result of `find` is dereferenced with no check for the end.
// With duplicate seqs the first one is returned. The reference points into the vector passed in,
// so when that vector is a temporary, whatever is needed must be copied out within the same
// expression.
const Line& at(const std::vector<Line>& lines, std::uint64_t seq) { return *std::ranges::find(lines, seq, &Line::seq); }

// The entry needs a body already, since `reply_to` lives inside it; a bare `entry(...)` can't be
// passed here.
v0::Entry replying(v0::Entry made, std::uint64_t reply_to) {
    made.body->reply_to = reply_to;
    return made;
}

// Runs one reply against several kinds of answered message in each language, then covers the
// entries that carry a `reply_to` and still get no quote.
TEST(MessageLines, QuotesNameTheAnsweredMessage) {
    // These sit on either side of the 80-character limit for a quoted line. Eighty characters are
    // kept whole, while 81 become 79 plus an ellipsis, which is 80 again.
    const std::string eighty(80, 'a');
    const std::string eighty_one(81, 'a');
    // This is 78 letters, a space and "bb", 81 characters in all. The cut after 79 would end on
    // the space, so the space is dropped and the ellipsis follows the 78th letter directly.
    const std::string space_at_79 = std::string(78, 'a') + " bb";
    // The text stays in the entry after redaction, so this case proves that the quote shows the
    // deleted wording in place of "was here".
    auto gone = text(4, "bo", "was here");
    gone.redacted = true;
    const std::vector<v0::Entry> answered = {text(1, "bo", eighty), text(2, "bo", eighty_one),
                                             text(3, "me", "mine"), gone,
                                             entry(5, "bo"),        text(6, "bo", space_at_79)};
    // Row 5 answers an entry with no body and falls back to a generic phrase, still with its
    // sender. Row 99 answers a seq that isn't in the list, so there is no sender to name, yet a
    // quote is made and keeps the seq.
    const struct {
        std::uint64_t reply_to;
        std::string who;
        std::array<std::string, 3> line;
    } cases[] = {
        {1, "Bo", {eighty, eighty, eighty}},
        {2, "Bo", {std::string(79, 'a') + "…", std::string(79, 'a') + "…", std::string(79, 'a') + "…"}},
        {6, "Bo", {std::string(78, 'a') + "…", std::string(78, 'a') + "…", std::string(78, 'a') + "…"}},
        {3, "", {"mine", "mine", "mine"}},  // who: "You" in the language, checked below
        {4, "Bo", {"a deleted message", "一条已撤回的消息", "削除されたメッセージ"}},
        {5, "Bo", {"a message", "一条消息", "メッセージ"}},
        {99, "", {"an earlier message", "一条较早的消息", "以前のメッセージ"}},
    };
    for (const auto language : languages) {
        const InLanguage chosen(language);
        // The enumerator value picks the expected column, which ties this table to the order of
        // `Language`.
        const auto i = static_cast<std::size_t>(language);
        for (const auto& [reply_to, who, line] : cases) {
            auto all = answered;
            all.push_back(replying(text(100, "bo", "answer"), reply_to));
            // `lines` returns a temporary here. Copying `quote` by value keeps it valid after that
            // vector is destroyed at the end of the statement.
            const auto quote = at(messages::lines(all, "me", names, false, now), 100).quote;
            ASSERT_TRUE(quote) << reply_to;
            EXPECT_EQ(quote->seq, reply_to);
            // The account's own messages are quoted under the word for "you", which changes with
            // the language, so row 3 looks it up at run time and leaves its `who` column empty.
            EXPECT_EQ(quote->who, reply_to == 3 ? std::string(words::say(language, words::Word::you)) : who);
            EXPECT_EQ(quote->line, line[i]) << reply_to << " in " << i;
        }
    }

    // A press, a redacted answer or no reply_to makes no quote.
    auto pressed = replying(text(7, "me", "Yes"), 1);
    pressed.body->pressed = "y";
    auto redacted = replying(text(8, "bo", "x"), 1);
    redacted.redacted = true;
    const auto lines =
        messages::lines({text(1, "bo", "q"), pressed, redacted, text(9, "bo", "z")}, "me", names, false, now);
    for (const auto& line : lines) EXPECT_FALSE(line.quote) << line.seq;
}

// A card's state comes from the request's expiry and from later decision entries with the same
// approval id. Each id below isolates one rule.
TEST(MessageLines, ApprovalCardsCountOnlyTheAccountsOwnDecisions) {
    const auto request = [](std::uint64_t seq, std::string id, std::int64_t expires) {
        // Only the request with seq 1 asks for biometrics, which lets the full card comparison
        // further down see that flag set.
        return from_bot(with(entry(seq, "bot"), body_of(v0::Approval{.approval_id = std::move(id),
                                                                     .summary = "Pay 5",
                                                                     .expires_at_ms = expires,
                                                                     .requires_biometric = seq == 1})));
    };
    const auto decision = [](std::uint64_t seq, std::string by, std::string id, bool approved) {
        return with(entry(seq, std::move(by)),
                    body_of(v0::ApprovalDecision{.approval_id = std::move(id), .approved = approved}));
    };
    // This decision names approval "b" but comes from a bot, so it must leave the card pending, as
    // must the one from "bo".
    auto bot_decision = from_bot(decision(11, "bot", "b", true));
    auto withdrawn = decision(12, "me", "c", true);
    withdrawn.redacted = true;
    // For "a", the approval at seq 10 is overridden by the denial at seq 13. For "c", the only
    // decision is redacted and no longer counts. "b" and "c" expire at `now + 1` and are still
    // pending, while "d" expires exactly at `now` and is already expired, so the expiry moment
    // itself is too late. An expiry of 0 also reads as expired. "f" is sent by a person, so it
    // gets no card.
    const std::vector<v0::Entry> entries = {
        request(1, "a", now + 1),
        decision(10, "me", "a", true),
        decision(13, "me", "a", false),
        request(2, "b", now + 1),
        bot_decision,
        decision(14, "bo", "b", true),
        request(3, "c", now + 1),
        withdrawn,
        request(4, "d", now),
        request(5, "e", 0),
        with(entry(6, "bo"), body_of(v0::Approval{.approval_id = "f"})),
    };
    const auto lines = messages::lines(entries, "me", names, true, now);
    const struct {
        std::uint64_t seq;
        std::string state;
    } cases[] = {{1, "denied"}, {2, "pending"}, {3, "pending"}, {4, "expired"}, {5, "expired"}};
    for (const auto& [seq, state] : cases) {
        const auto& line = at(lines, seq);
        ASSERT_TRUE(line.approval) << seq;
        EXPECT_EQ(line.approval->state, state) << seq;
        // The card line shows the bare summary: the English "[Approval] " marker is taken off when
        // a card is made. The person's entry below has no card and keeps the marker, followed by
        // its empty summary.
        EXPECT_EQ(line.text, "Pay 5") << seq;
        EXPECT_FALSE(line.can_react || line.can_edit || line.can_delete) << seq;
    }
    EXPECT_EQ(at(lines, 1).approval, (messages::Card{"a", "denied", now + 1, true}));
    EXPECT_FALSE(at(lines, 6).approval) << "a person's approval is no card";
    EXPECT_EQ(at(lines, 6).text, "[Approval] ");

    // Another language's marker is not the English one, so it stays.
    const InLanguage chinese(Language::chinese);
    EXPECT_EQ(messages::lines({request(1, "a", 0)}, "me", names, false, now)[0].text, "[授权申请] Pay 5");
}

// Presses are separate reply entries with `pressed` set, and the buttoned line shows the label of
// the account's own latest press.
TEST(MessageLines, TheLatestPressUnderAButtonedLineWins) {
    auto buttons = from_bot(text(1, "bot", "Pick"));
    buttons.body->buttons = {{"Yes", "y"}, {"No", "n"}};
    auto person_buttons = text(2, "bo", "no buttons for people");
    person_buttons.body->buttons = {{"X", "x"}};
    const auto press = [](std::uint64_t seq, std::string by, std::uint64_t under, std::string label) {
        auto made = replying(text(seq, std::move(by), std::move(label)), under);
        // The value matches neither button's data, so the expected "No" can only come from the
        // text of the press entry.
        made.body->pressed = "data";
        return made;
    };
    // The press with seq 7 is listed before the one with seq 5, so "latest" has to mean the higher
    // seq and not the later position. Seq 9 is higher still but belongs to "bo", so it is ignored.
    const std::vector<v0::Entry> entries = {
        press(7, "me", 1, "No"), buttons, person_buttons, press(5, "me", 1, "Yes"), press(9, "bo", 1, "Bo's"),
        press(6, "me", 2, "X")};
    const auto lines = messages::lines(entries, "me", names, true, now);
    EXPECT_EQ(at(lines, 1).buttons, (std::vector<messages::Tappable>{{"Yes", "y"}, {"No", "n"}}));
    EXPECT_EQ(at(lines, 1).tapped, "No");
    // Buttons on a person's message are dropped, and a press under such a message leaves no tapped
    // label either.
    EXPECT_TRUE(at(lines, 2).buttons.empty());
    EXPECT_EQ(at(lines, 2).tapped, "");
}

// Editing needs an own text inside the window. Deleting needs an own message but has no time limit
// for media, files or places within these cases, and reacting also works on other people's
// messages.
TEST(MessageLines, RightsFollowTheSenderTheKindAndTheWindow) {
    constexpr auto window = messages::edit_window_ms;
    auto redacted = text(1, "me", "x", now);
    redacted.redacted = true;
    // The window includes its last millisecond: an age of exactly 48 h may be edited, one more may
    // not. A time ahead of the clock counts as fresh. The rows with `INT64_MIN` and `INT64_MAX`
    // matter because a plain `now - at` would overflow a signed 64-bit integer there, so the age
    // has to be compared without that subtraction. A bot's text under the account's id is treated
    // as someone else's. An absent body and a body of no kind both give no rights.
    const struct {
        std::string_view what;
        v0::Entry entry;
        std::int64_t now_ms;
        bool can_edit, can_delete, can_react;
    } cases[] = {
        {"own text at 48 h", text(1, "me", "x", now - window), now, true, true, true},
        {"own text at 48 h + 1 ms", text(1, "me", "x", now - window - 1), now, false, false, true},
        {"own text from the future", text(1, "me", "x", now + 5), now, true, true, true},
        {"own text at the oldest time", text(1, "me", "x", INT64_MIN), INT64_MAX, false, false, true},
        {"own text now at the oldest time", text(1, "me", "x", 1), INT64_MIN, true, true, true},
        {"own picture", with(entry(1, "me", now), body_of(v0::Media{})), now, false, true, true},
        {"own file", with(entry(1, "me", now), body_of(v0::File{.name = "a"})), now, false, true, true},
        {"own place", with(entry(1, "me", now), body_of(v0::Location{})), now, false, true, true},
        {"own approval decision", with(entry(1, "me", now), body_of(v0::ApprovalDecision{})), now, false, false, false},
        {"their picture", with(entry(1, "bo", now), body_of(v0::Media{})), now, false, false, true},
        {"bot text under my id", from_bot(text(1, "me", "x", now)), now, false, false, true},
        {"own text deleted", redacted, now, false, false, false},
        {"own entry with no body", entry(1, "me", now), now, false, false, false},
        {"own entry of no kind", with(entry(1, "me", now), v0::Body{}), now, false, false, false},
    };
    for (const auto& [what, made, now_ms, can_edit, can_delete, can_react] : cases) {
        // Each case holds one entry, so the line is at index 0, and it is copied because the
        // vector is a temporary.
        const auto line = messages::lines({made}, "me", names, false, now_ms)[0];
        EXPECT_EQ(line.can_edit, can_edit) << what;
        EXPECT_EQ(line.can_delete, can_delete) << what;
        EXPECT_EQ(line.can_react, can_react) << what;
    }
}

// Covers the sender label, the line text and the flags for own, mentioned, notice and edited
// lines.
TEST(MessageLines, WhoSaysWhatAndWhoIsNamed) {
    const auto mentioning = [](std::uint64_t seq, std::string by, v0::Mention mention) {
        auto made = text(seq, std::move(by), "hi you");
        // `kind.text()` is dereferenced directly, which is valid because `text(...)` builds a body
        // of the text kind.
        made.body->kind.text()->mentions = {std::move(mention)};
        return made;
    };
    auto deleted = mentioning(5, "bo", {.member_id = "me"});
    deleted.redacted = true;
    auto edited = text(6, "bo", "fixed");
    edited.edited_at_ms = 3;
    // Reactions and an edit time are set on purpose before redaction, so the test can show that a
    // deleted line displays neither.
    auto reacted_then_deleted = text(7, "bo", "x");
    reacted_then_deleted.reactions = {{"me", "👍"}};
    reacted_then_deleted.redacted = true;
    reacted_then_deleted.edited_at_ms = 3;
    const auto notice =
        with(entry(8, "bo"),
             body_of(v0::Notice{.kind = v0::NoticeKind::NOTICE_KIND_ADDED, .actor_id = "bo", .subject_ids = {"me"}}));
    // The same notice is sent by the account itself, to show that a notice is never marked as own,
    // whoever produced it.
    auto own_notice = notice;
    own_notice.seq = 9, own_notice.producer_account_id = "me";
    // Seqs 1 and 2 name the account directly and through `all`. Mentioning oneself (3), mentioning
    // another member (4) and a deleted mention (5) must not set `names_me`.
    const std::vector<v0::Entry> entries = {mentioning(1, "bo", {.member_id = "me"}),
                                            mentioning(2, "bo", {.all = true}),
                                            mentioning(3, "me", {.member_id = "me"}),
                                            mentioning(4, "bo", {.member_id = "cy"}),
                                            deleted,
                                            edited,
                                            reacted_then_deleted,
                                            notice,
                                            own_notice};
    const auto lines = messages::lines(entries, "me", names, false, now);
    // Own lines and notices have an empty `from`. A notice carries its names inside the text, and
    // being its subject doesn't set `names_me`. "cy" isn't in the name table, which doesn't matter
    // here because only the text typed by the sender is shown.
    const struct {
        std::uint64_t seq;
        bool mine, names_me, notice, edited;
        std::string from, text;
    } cases[] = {
        {1, false, true, false, false, "Bo", "hi you"},
        {2, false, true, false, false, "Bo", "hi you"},
        {3, true, false, false, false, "", "hi you"},
        {4, false, false, false, false, "Bo", "hi you"},
        {5, false, false, false, false, "Bo", "This message was deleted"},
        {6, false, false, false, true, "Bo", "fixed"},
        {7, false, false, false, false, "Bo", "This message was deleted"},
        {8, false, false, true, false, "", "Bo added You"},
        {9, false, false, true, false, "", "Bo added You"},
    };
    for (const auto& c : cases) {
        const auto& line = at(lines, c.seq);
        EXPECT_EQ(line.mine, c.mine) << c.seq;
        EXPECT_EQ(line.names_me, c.names_me) << c.seq;
        EXPECT_EQ(line.notice, c.notice) << c.seq;
        EXPECT_EQ(line.edited, c.edited) << c.seq;
        EXPECT_EQ(line.from, c.from) << c.seq;
        EXPECT_EQ(line.text, c.text) << c.seq;
    }
    EXPECT_TRUE(at(lines, 7).reactions.empty());

    // In a bot's chat notices read the same in every language.
    for (const auto language : languages) {
        const InLanguage chosen(language);
        auto removed = notice;
        removed.body->kind.notice()->kind = v0::NoticeKind::NOTICE_KIND_REMOVED;
        // Both notices have seq 8, so indexes 0 and 1 rely on equal seqs keeping their input
        // order. The actor is "bo" in both, yet the wording names no actor from the entry.
        const auto bot_lines = messages::lines({removed, notice}, "me", names, true, now);
        EXPECT_EQ(bot_lines[0].text, "You removed this bot");
        EXPECT_EQ(bot_lines[1].text, "This bot changed");
    }
}

// Lines are sorted by seq, and the sort must be stable. An entry whose body has no known kind
// still gets a line, so its buttons and reactions aren't lost.
TEST(MessageLines, EqualSeqsKeepTheirOrderAndUnknownBodiesStillShow) {
    auto odd = text(2, "bot", "?");
    odd.body->kind = {};
    odd.body->buttons = {{"Go", "g"}};
    // Buttons are shown for bot senders only, so without this the size check on `lines[1].buttons`
    // would find none.
    odd.producer_kind = v0::SenderKind::SENDER_KIND_BOT;
    odd.reactions = {{"bo", "👍"}};
    const auto lines = messages::lines({text(3, "bo", "first"), text(3, "bo", "second"), odd, text(1, "bo", "x")}, "me",
                                       names, false, now);
    std::vector<std::string> order;
    // Joining seq and text checks the order and the content together; the entry of unknown kind
    // has empty text, hence the plain "2".
    for (const auto& line : lines) order.push_back(std::to_string(line.seq) + line.text);
    EXPECT_EQ(order, (std::vector<std::string>{"1x", "2", "3first", "3second"}));
    EXPECT_EQ(lines[1].buttons.size(), 1u);
    EXPECT_EQ(lines[1].reactions, (std::vector<messages::Chip>{{"👍", 1, false}}));
    EXPECT_FALSE(lines[1].can_react || lines[1].attachment || lines[1].approval);
}

// Reactions are grouped by emoji in order of first appearance, and a chip is marked as own if the
// account is among those who reacted.
TEST(MessageLines, ChipsCountEachEmojiInFirstSeenOrder) {
    auto made = text(1, "bo", "x");
    // "amy" gives the same emoji twice and both are counted: amy, me and amy make 3. Repeated
    // reactions from one account are not merged.
    made.reactions = {{"amy", "👍"}, {"bo", "❤️"}, {"me", "👍"}, {"amy", "👍"}};
    EXPECT_EQ(messages::chips(made, "me"), (std::vector<messages::Chip>{{"👍", 3, true}, {"❤️", 1, false}}));
    made.reactions = {};
    EXPECT_TRUE(messages::chips(made, "me").empty());
}

// `attached` reads an entry that came from the chat, while `sent_file` builds a line for a file
// the account has just sent. Both must describe the same kind of attachment in the same way.
TEST(MessageLines, PicturesAndFiles) {
    // Three bytes fill exactly four base64 characters, so the expected data URL ends without
    // padding.
    const std::vector<std::uint8_t> jpeg = {0xff, 0xd8, 0xff};
    auto deleted_picture = with(entry(1, "bo"), body_of(v0::Media{.bytes = 9}));
    deleted_picture.redacted = true;
    // In the file name, the newline and tab collapse into one space and the outer spaces go, but
    // the single space before ".pdf" stays. A picture with no thumbnail bytes gets an empty string
    // and not a data URL with nothing in it. A redacted picture has no attachment although its
    // body is still there.
    const struct {
        std::string_view what;
        v0::Entry entry;
        std::optional<messages::Attached> attached;
    } cases[] = {
        {"picture", with(entry(1, "bo"), body_of(v0::Media{.bytes = 9, .width = 4, .height = 3, .thumbnail = jpeg})),
         messages::Attached{"picture", "", 9, "data:image/jpeg;base64,/9j/", 4, 3}},
        {"picture without preview", with(entry(1, "bo"), body_of(v0::Media{.bytes = 9, .width = 4, .height = 3})),
         messages::Attached{"picture", "", 9, "", 4, 3}},
        {"file", with(entry(1, "bo"), body_of(v0::File{.name = " my\n\tplan .pdf ", .bytes = 7})),
         messages::Attached{"file", "my plan .pdf", 7, "", 0, 0}},
        {"deleted", deleted_picture, std::nullopt},
        {"text", text(1, "bo", "x"), std::nullopt},
        {"no body", entry(1, "bo"), std::nullopt},
    };
    for (const auto& [what, made, attached] : cases) EXPECT_EQ(messages::attached(made), attached) << what;

    // The optional thumbnail decides the kind: an empty vector still means a picture, while
    // `nullopt` means a file. That is why the file row ends with size 0 by 0 although 4 and 3 were
    // passed in. The last two values, 5 and 6, become the line's seq and time.
    const struct {
        std::string_view what;
        messages::SentFile file;
        std::string text;
        messages::Attached attached;
    } sent[] = {
        {"picture", {"p.jpg", jpeg, 4, 3, 9, 5, 6}, "[Photo]", {"picture", "", 9, "data:image/jpeg;base64,/9j/", 4, 3}},
        {"picture without preview",
         {"p.jpg", std::vector<std::uint8_t>{}, 4, 3, 9, 5, 6},
         "[Photo]",
         {"picture", "", 9, "", 4, 3}},
        {"file", {"a.txt", std::nullopt, 4, 3, 9, 5, 6}, "[File] a.txt", {"file", "a.txt", 9, "", 0, 0}},
    };
    const InLanguage japanese(Language::japanese);  // these two texts are English everywhere
    for (const auto& [what, file, line_text, attached] : sent) {
        const auto line = messages::sent_file(file);
        EXPECT_EQ(line.text, line_text) << what;
        EXPECT_EQ(line.attachment, attached) << what;
        // A sent file is an own line that can be deleted and reacted to but not edited, the same
        // rights an own picture or file gets from `lines`.
        EXPECT_EQ(std::tie(line.seq, line.at_ms, line.mine, line.can_delete, line.can_react, line.can_edit),
                  std::make_tuple(std::uint64_t{5}, std::int64_t{6}, true, true, true, false))
            << what;
    }
}

// Offsets arrive relative to the typed text, but the message is sent trimmed, so each mention has
// to move left by the number of leading spaces removed.
TEST(MessageLines, MentionsMoveOntoTheTrimmedText) {
    using Mention = v0::Mention;
    const std::string typed = "  hi Ann ";  // trimmed: "hi Ann", 6 characters
    // Two leading spaces go, so "Ann" moves from 5 to 3 and ends at 3 + 3 = 6, the full trimmed
    // length. With length 4 it would end at 7 and is dropped, not shortened. Offset 1 lies in the
    // removed spaces and is dropped too, as is an empty range. An empty account id stands for
    // everyone and sets the `all` flag.
    const struct {
        std::string_view what;
        messages::Named named;
        std::optional<Mention> mention;
    } cases[] = {
        {"Ann", {"ann", 5, 3}, Mention{3, 3, "ann", false}},
        {"everyone", {"", 2, 2}, Mention{0, 2, "", true}},
        {"empty", {"ann", 5, 0}, std::nullopt},
        {"on the leading spaces", {"ann", 1, 3}, std::nullopt},
        {"into the trailing space", {"ann", 5, 4}, std::nullopt},
        {"far out", {"ann", UINT32_MAX, UINT32_MAX}, std::nullopt},
    };
    for (const auto& [what, named, mention] : cases) {
        const auto made = messages::mentions_of(typed, std::span(&named, 1));
        if (mention)
            EXPECT_EQ(made, std::vector<Mention>{*mention}) << what;
        else
            EXPECT_TRUE(made.empty()) << what;
    }
    // Characters, not bytes: "é" is one.
    const messages::Named after_accent{"ann", 3, 3};
    EXPECT_EQ(messages::mentions_of(" é Ann", std::span(&after_accent, 1)),
              (std::vector<Mention>{{2, 3, "ann", false}}));
}

// The text is trimmed first and counted afterwards, so outer whitespace neither counts toward the
// limit nor makes a message by itself.
TEST(MessageLines, TheTextCheckCountsCharacters) {
    const auto refused = [](const char* text) { return base::fail(base::ErrorKind::invalid_input, text); };
    const std::string longest(8192, 'a');
    std::string wide;
    // This makes 8192 characters but 16384 bytes in UTF-8, so a check on `size()` would wrongly
    // refuse it.
    for (int i = 0; i < 8192; ++i) wide += "é";
    // U+3000, the ideographic space, is trimmed like ASCII whitespace. The refusal for a text that
    // is too long states the real count, 8193 here.
    const struct {
        std::string text;
        base::Result<std::string> result;
    } cases[] = {
        {"  ", refused("There is nothing to send.")},
        {"", refused("There is nothing to send.")},
        {"\n\u3000", refused("There is nothing to send.")},
        {" hi \n", "hi"},
        {longest, longest},
        {" " + wide + " ", wide},
        {longest + "a", refused("That is 8193 characters; a message holds 8192.")},
    };
    for (const auto& [text_in, result] : cases) EXPECT_EQ(messages::checked(text_in), result) << text_in.size();
}

// Paging back stops as soon as one of several conditions holds, so each row changes one input from
// a case that goes on.
TEST(MessageLines, ThePagerStopRule) {
    // Starting from smallest 51, wanted 10, a page of 50 and 1 page read, which goes on, these
    // stop it: a wanted seq of 0, a page of only 49, a 20th page, or a smallest seq equal to the
    // wanted one. Nothing loaded also stops it. Smallest 11 is one short of wanted 10, so paging
    // continues.
    const struct {
        bool any;
        std::uint64_t smallest, wanted;
        std::size_t last_page;
        int pages;
        bool reaches;
    } cases[] = {
        {true, 51, 0, 50, 1, true},   {true, 51, 10, 50, 1, false}, {true, 51, 10, 50, 19, false},
        {true, 51, 10, 50, 20, true}, {true, 51, 10, 49, 1, true},  {true, 10, 10, 50, 1, true},
        {false, 0, 10, 0, 1, true},   {true, 11, 10, 50, 2, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(messages::reaches(c.any, c.smallest, c.wanted, c.last_page, c.pages), c.reaches)
            << c.smallest << " " << c.wanted << " " << c.last_page << " " << c.pages;
}

TEST(MessageLines, SpeakersAndTheReadMark) {
    // Seq 3 has no sender and adds no one. The notice adds its actor and its subjects, "me" is
    // left out, and ids met twice, such as "zed" and "amy", appear once in a sorted list.
    const std::vector<v0::Entry> entries = {
        text(1, "zed", "x"), text(2, "me", "x"), text(3, "", "x"),
        with(entry(4, ""), body_of(v0::Notice{.actor_id = "amy", .subject_ids = {"me", "bo", "zed"}})),
        text(5, "amy", "x")};
    EXPECT_EQ(messages::speakers(entries, "me"), (std::vector<std::string>{"amy", "bo", "zed"}));

    Line theirs, mine;
    theirs.seq = 4;
    mine.seq = 5;
    mine.mine = true;
    EXPECT_EQ(messages::read_up_to(std::vector<Line>{}), std::nullopt);
    // The last line decides the mark, even though its seq 4 is lower than the 5 before it. When
    // the last line is the account's own, or there are no lines, there is nothing to mark as read.
    EXPECT_EQ(messages::read_up_to(std::vector<Line>{mine, theirs}), 4u);
    EXPECT_EQ(messages::read_up_to(std::vector<Line>{theirs, mine}), std::nullopt);
}

// `ordered_json` keeps insertion order, so comparing the dumped string fixes the key order as well
// as the names. Unset optional parts must be written as `null` and empty lists as `[]`, so a
// reader finds every key on each line.
TEST(MessageLines, LineJsonWritesEveryKeyInOrder) {
    Line line;
    line.seq = 3;
    line.text = "t";
    EXPECT_EQ(nlohmann::ordered_json(line).dump(),
              R"({"seq":3,"mine":false,"from":"","text":"t","at_ms":0,"notice":false,"edited":false,"buttons":[],)"
              R"("tapped":"","approval":null,"attachment":null,"quote":null,"can_edit":false,"can_delete":false,)"
              R"("reactions":[],"can_react":false,"names_me":false})");
    line.buttons = {{"Go", "g"}};
    line.approval = messages::Card{"a", "pending", 5, true};
    line.attachment = messages::Attached{"file", "f", 2, "", 0, 0};
    line.quote = messages::Quote{1, "Bo", "hi"};
    line.reactions = {{"👍", 2, true}};
    const auto written = nlohmann::ordered_json(line);
    EXPECT_EQ(written["buttons"].dump(), R"([{"label":"Go","data":"g"}])");
    EXPECT_EQ(written["approval"].dump(),
              R"({"approval_id":"a","state":"pending","expires_at_ms":5,"needs_biometric":true})");
    EXPECT_EQ(written["attachment"].dump(),
              R"({"kind":"file","name":"f","bytes":2,"thumbnail":"","width":0,"height":0})");
    EXPECT_EQ(written["quote"].dump(), R"({"seq":1,"who":"Bo","line":"hi"})");
    EXPECT_EQ(written["reactions"].dump(), R"([{"emoji":"👍","count":2,"mine":true}])");
}

// Unknown keys, any key order and an empty `account_id` are accepted, the last because it stands
// for everyone. Missing fields, repeated fields and wrong types are refused.
TEST(MessageLines, NamedIsReadStrictly) {
    // An empty expected error means that the read must fail but the wording isn't fixed. The row
    // with -1 has to fail and not wrap round to a large unsigned offset.
    const struct {
        std::string_view json;
        std::expected<messages::Named, std::string> named;
    } cases[] = {
        {R"({"account_id":"a","offset":1,"length":2,"extra":true})", messages::Named{"a", 1, 2}},
        {R"({"length":2,"offset":1,"account_id":""})", messages::Named{"", 1, 2}},
        {R"({"account_id":"a","offset":1})", std::unexpected("missing field `length`")},
        {R"({"offset":1,"length":2})", std::unexpected("missing field `account_id`")},
        {R"({"account_id":"a","offset":1,"offset":2,"length":2})", std::unexpected("duplicate field `offset`")},
        {R"({"account_id":"a","offset":-1,"length":2})", std::unexpected("")},
        {R"({"account_id":7,"offset":1,"length":2})", std::unexpected("")},
    };
    for (const auto& [json, named] : cases) {
        const auto parsed = base::record::parse(json);
        ASSERT_TRUE(parsed) << json;
        // Repeated keys are reported beside the parsed value and handed to `read_named`
        // separately, which is how it can refuse the second `offset`.
        const auto repeated = base::record::repeated_at(parsed->repeats, {});
        const auto read = messages::read_named(parsed->value, repeated);
        if (named) {
            EXPECT_EQ(read, named) << json;
        } else {
            // This has to stop the test on an unexpected success, because `read.error()` below may
            // only be used after a failure.
            ASSERT_FALSE(read) << json;
            if (!named.error().empty()) EXPECT_EQ(read.error(), named.error()) << json;
        }
    }
}

}  // namespace
