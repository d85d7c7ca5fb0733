/*
 * Checks how protocol values become the rows of a chat list, and how a listing change is named. A
 * table from account id to name is built from contacts and profiles; previews, row titles and the
 * prefix of a row's line draw on such a table. The tests call plain functions with entries made by
 * small helpers and compare the results, with no server or clock: the current time is passed in as
 * a number. Rows are checked in English and Chinese, previews and names in Japanese too.
 */
#include "velk_terminal/velk_chat/chats/chats.hpp"

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "velk_chat/chat_rows.hpp"

namespace {

namespace chats = velk_terminal::velk_chat::chats::chats;
namespace words = velk_terminal::velk_chat::chats::words;
namespace v0 = morva::proto::v0;
using chats::Row;
using velk_testing::chat_rows::body_of;
using velk_testing::chat_rows::entry;
using velk_testing::chat_rows::InLanguage;
using velk_testing::chat_rows::text;
using velk_testing::chat_rows::with;
using words::Language;

using Three = std::array<std::string_view, 3>;
// The numeric value of a Language picks the text in a Three, so the texts of a case stand in the
// order English, Chinese, Japanese.
constexpr std::array languages = {Language::english, Language::chinese, Language::japanese};

// The last three entries are edges: a known id with an empty name, a name with a direction mark
// inside, and a name made of invisible marks alone. "Deleted account" is stored in English and put
// into the chosen language when shown.
const chats::Names names = {{"bo", "Bo"},
                            {"cy", "Cy"},
                            {"gone", "Deleted account"},
                            {"blank", ""},
                            {"rlo", "Ann\u202Eeoj"},
                            {"hidden", "\u200B\u2066"}};

TEST(ChatRows, PreviewOfEveryKindInThreeLanguages) {
    // The text stays in the entry beside the flag, so this case shows that the flag wins over the
    // body.
    auto redacted = text(1, "bo", "secret");
    redacted.redacted = true;
    // A body that is present but has no kind set differs from an entry without a body; both give
    // an empty preview.
    v0::Body no_kind;
    const struct {
        std::string_view what;
        v0::Entry entry;
        // In the notice case zed is missing from names and becomes Someone, while "me" becomes
        // You. For a place the name is preferred to the address, and the coordinates, with five
        // decimals, show when both are empty.
        Three texts;
    } cases[] = {
        {"redacted", redacted, {"This message was deleted", "此消息已撤回", "このメッセージは削除されました"}},
        {"no body", entry(1, "bo"), {"", "", ""}},
        {"no kind", with(entry(1, "bo"), no_kind), {"", "", ""}},
        {"text", text(1, "bo", " one\n two\t\u3000three "), {"one two three", "one two three", "one two three"}},
        {"notice",
         with(entry(1, ""),
              body_of(v0::Notice{
                  .kind = v0::NoticeKind::NOTICE_KIND_ADDED, .actor_id = "me", .subject_ids = {"bo", "zed"}})),
         {"You added Bo and Someone", "你 邀请了 Bo 与 某人", "あなた が Bo と だれか を追加しました"}},
        {"media", with(entry(1, "bo"), body_of(v0::Media{.mime = "video/mp4"})), {"[Photo]", "[图片]", "[写真]"}},
        {"file",
         with(entry(1, "bo"), body_of(v0::File{.name = " a\n  b.pdf "})),
         {"[File] a b.pdf", "[文件] a b.pdf", "[ファイル] a b.pdf"}},
        {"file named to read backwards",
         with(entry(1, "bo"), body_of(v0::File{.name = "invoice\u202Efdp.exe\u2028"})),
         {"[File] invoicefdp.exe", "[文件] invoicefdp.exe", "[ファイル] invoicefdp.exe"}},
        {"notice naming hidden marks",
         with(entry(1, ""),
              body_of(
                  v0::Notice{.kind = v0::NoticeKind::NOTICE_KIND_ADDED, .actor_id = "rlo", .subject_ids = {"hidden"}})),
         {"Anneoj added Someone", "Anneoj 邀请了 某人", "Anneoj が だれか を追加しました"}},
        {"approval",
         with(entry(1, "bo"), body_of(v0::Approval{.summary = "Pay\n5"})),
         {"[Approval] Pay 5", "[授权申请] Pay 5", "[承認依頼] Pay 5"}},
        {"approved",
         with(entry(1, "bo"), body_of(v0::ApprovalDecision{.approved = true})),
         {"Approved", "已授权", "承認済み"}},
        {"denied",
         with(entry(1, "bo"), body_of(v0::ApprovalDecision{.approved = false})),
         {"Denied", "已拒绝", "拒否"}},
        {"named place",
         with(entry(1, "bo"), body_of(v0::Location{.lat = 1, .lng = 2, .name = "Home", .address = "X"})),
         {"[Location] Home", "[位置] Home", "[位置情報] Home"}},
        {"addressed place",
         with(entry(1, "bo"), body_of(v0::Location{.address = "1 Road"})),
         {"[Location] 1 Road", "[位置] 1 Road", "[位置情報] 1 Road"}},
        {"bare place",
         with(entry(1, "bo"), body_of(v0::Location{.lat = 1.5, .lng = 2})),
         {"[Location] 1.50000, 2.00000", "[位置] 1.50000, 2.00000", "[位置情報] 1.50000, 2.00000"}},
    };
    for (const auto language : languages) {
        const InLanguage chosen(language);
        for (const auto& [what, made, texts] : cases)
            EXPECT_EQ(chats::preview(made, "me", names), texts[static_cast<std::size_t>(language)])
                << what << " in " << static_cast<int>(language);
    }
}

TEST(ChatRows, NamesComeFromContactsOverProfiles) {
    // Three names compete for bo: the remark Boss wins over the contact's display name Bob and
    // over Robert from the profile.
    const std::vector<v0::Contact> contacts = {
        {.account_id = "bo", .display_name = "Bob", .remark = "Boss"},
        {.account_id = "cy", .display_name = "Cy"},
        {.account_id = "dee", .display_name = "", .remark = ""},  // nameless: the profile stays
    };
    // The deleted flag replaces the name Ex. The empty name of nil is still entered in the table,
    // which keeps a known account without a name apart from an id the table lacks.
    const std::vector<v0::Profile> profiles = {
        {.account_id = "bo", .display_name = "Robert"},
        {.account_id = "dee", .display_name = "Dee"},
        {.account_id = "ex", .display_name = "Ex", .deleted = true},
        {.account_id = "nil", .display_name = ""},
    };
    const auto table = chats::names(contacts, profiles);
    EXPECT_EQ(table,
              (chats::Names{{"bo", "Boss"}, {"cy", "Cy"}, {"dee", "Dee"}, {"ex", "Deleted account"}, {"nil", ""}}));

    const struct {
        std::string_view id;
        Three texts;
    } cases[] = {
        {"bo", {"Boss", "Boss", "Boss"}},
        {"ex", {"Deleted account", "已注销账号", "削除されたアカウント"}},
        {"nil", {"Someone", "某人", "だれか"}},
        {"nobody", {"Someone", "某人", "だれか"}},
    };
    for (const auto language : languages) {
        const InLanguage chosen(language);
        for (const auto& [id, texts] : cases)
            EXPECT_EQ(chats::named(table, id), texts[static_cast<std::size_t>(language)]) << id;
    }

    // A bot without a name, bot2, and a member who is a person, bo, both stay out of the table.
    const v0::Group group{.members = {
                              {.account_id = "bot1", .kind = v0::SenderKind::SENDER_KIND_BOT, .name = "Helper"},
                              {.account_id = "bot2", .kind = v0::SenderKind::SENDER_KIND_BOT, .name = ""},
                              {.account_id = "bo", .kind = v0::SenderKind::SENDER_KIND_PERSON, .name = "Bo"},
                          }};
    EXPECT_EQ(chats::bot_names(group), (chats::Names{{"bot1", "Helper"}}));
}

TEST(ChatRows, PeopleAndGroupsWithAStranger) {
    // Ids come from the peer of a direct chat, the sender of a group's last message, and a
    // notice's actor and subjects. The account's own id and empty ids are dropped and the rest
    // sorted without duplicates: yan sends in two chats but comes out once.
    std::vector<v0::ChatSummary> chats_listed = {
        {.chat_id = "d", .kind = v0::ChatKind::CHAT_KIND_DIRECT, .peer_id = "zed", .last = text(1, "me", "hi")},
        {.chat_id = "g1", .kind = v0::ChatKind::CHAT_KIND_GROUP, .last = text(1, "yan", "x")},
        {.chat_id = "g2", .kind = v0::ChatKind::CHAT_KIND_GROUP, .last = text(1, "bo", "x")},
        {.chat_id = "g3", .kind = v0::ChatKind::CHAT_KIND_GROUP, .last = text(1, "me", "x")},
        {.chat_id = "g4", .kind = v0::ChatKind::CHAT_KIND_GROUP, .last = text(1, "blank", "x")},
        {.chat_id = "g5", .kind = v0::ChatKind::CHAT_KIND_GROUP},
        {.chat_id = "b", .kind = v0::ChatKind::CHAT_KIND_BOT, .last = text(1, "yan", "x")},
        {.chat_id = "g6",
         .kind = v0::ChatKind::CHAT_KIND_GROUP,
         .last = with(entry(1, ""), body_of(v0::Notice{.actor_id = "amy", .subject_ids = {"me", "zed", ""}}))},
    };
    // In the second list g1 qualifies because yan is not in names. Chat b has the same sender but
    // is not a group, g3 ends with the account's own message, and g5 has no last message.
    EXPECT_EQ(chats::people(chats_listed, "me"), (std::vector<std::string>{"amy", "blank", "bo", "yan", "zed"}));
    // An entry with an empty name counts as named; a notice's producer is empty.
    EXPECT_EQ(chats::groups_with_a_stranger(chats_listed, "me", names), (std::vector<std::string>{"g1"}));
}

v0::ChatSummary chat(std::string id, v0::ChatKind kind, std::string title = {}) {
    return v0::ChatSummary{.chat_id = std::move(id), .kind = kind, .title = std::move(title)};
}

TEST(ChatRows, AllRowsFlagsLeftOutChatsAndOrder) {
    constexpr std::int64_t now = 10'000;
    using K = v0::ChatKind;
    std::vector<v0::ChatSummary> listed;
    // Fifteen chats go into sixteen slots. A seventeenth could make the vector grow and leave
    // direct, stranger and the other references dangling.
    listed.reserve(16);  // the references below stay valid
    auto add = [&](v0::ChatSummary summary) -> v0::ChatSummary& { return listed.emplace_back(std::move(summary)); };

    auto& direct = add(chat("c1", K::CHAT_KIND_DIRECT));
    direct.peer_id = "bo", direct.last = text(5, "bo", "hi", 1000), direct.last_seq = 5, direct.read_seq = 2;
    auto& stranger = add(chat("c2", K::CHAT_KIND_DIRECT));
    // Entries up to the clearing point do not count as unread, though the read mark is lower: 4 -
    // 2 = 2, not 4 - 1 = 3. With no last message, the row's time is created_at_ms.
    stranger.peer_id = "zed", stranger.created_at_ms = 500, stranger.last_seq = 4, stranger.read_seq = 1;
    stranger.state = v0::ChatState{.cleared_seq = 2};
    auto& untitled = add(chat("c3", K::CHAT_KIND_GROUP));
    // The mention at 3 is no newer than the read mark 3, so the row is not flagged; c13, with a
    // mention at 7 and a read mark of 6, is.
    untitled.last = text(3, "cy", "yo", 2000), untitled.last_seq = 3, untitled.read_seq = 3, untitled.mentioned_seq = 3;
    auto& own_last = add(chat("c4", K::CHAT_KIND_GROUP, "Team"));
    // Eight entries lie past the read mark, yet the row expects 1 unread: the newest entry is the
    // account's own, and the chat carries the unread mark.
    own_last.last = text(9, "me", "done", 1500), own_last.last_seq = 9, own_last.read_seq = 1;
    own_last.state = v0::ChatState{.marked_unread = true};
    auto& self = add(chat("c5", K::CHAT_KIND_SELF, "ignored"));
    self.last = text(2, "me", "note", 3000), self.last_seq = 2, self.read_seq = 2;
    auto& bot = add(chat("c6", K::CHAT_KIND_BOT, "Helper"));
    bot.last = with(entry(4, "", 700), body_of(v0::Notice{.kind = v0::NoticeKind::NOTICE_KIND_REMOVED}));
    bot.state = v0::ChatState{.pinned_at_ms = 50};
    auto& unknown_kind = add(chat("c7", static_cast<K>(99)));
    unknown_kind.created_at_ms = 10;
    // Absent from the expected rows although it has entries: a chat of the devices kind is not
    // listed.
    add(chat("c8", K::CHAT_KIND_DEVICES)).last_seq = 7;
    auto& cleared = add(chat("c9", K::CHAT_KIND_GROUP, "Gone"));
    // Both numbers are 4, so nothing lies beyond the clearing point and the chat is left out.
    cleared.last_seq = 4, cleared.state = v0::ChatState{.cleared_seq = 4};
    auto& back_out = add(chat("c10", K::CHAT_KIND_GROUP, "Back"));
    back_out.created_at_ms = 400, back_out.last_seq = 6, back_out.read_seq = 6;
    // Archived at 5 with a last entry at 6: the newer message takes the chat out of the archive
    // although the stored flag is still true.
    back_out.state = v0::ChatState{.archived_seq = 5, .archived = true};
    auto& muted = add(chat("c11", K::CHAT_KIND_GROUP, "Muted"));
    muted.created_at_ms = 300, muted.last_seq = 6, muted.read_seq = 6;
    // The same numbers as c10, but the mute still runs at now, so the newer message does not bring
    // the chat back.
    muted.state = v0::ChatState{.muted_until_ms = now + 1, .archived_seq = 5, .archived = true};
    auto& kept_in = add(chat("c12", K::CHAT_KIND_GROUP, "Kept"));
    kept_in.created_at_ms = 200, kept_in.last_seq = 5, kept_in.read_seq = 5;
    // A mute that ends exactly at now no longer holds. The chat stays archived for another reason
    // than c11: its last entry, 5, is not past the archiving point.
    kept_in.state = v0::ChatState{.muted_until_ms = now, .archived_seq = 5, .archived = true};
    auto& named_me = add(chat("c13", K::CHAT_KIND_GROUP, "M"));
    named_me.last = text(7, "gone", "x", 100), named_me.last_seq = 7, named_me.read_seq = 6, named_me.mentioned_seq = 7;
    auto& pinned_later = add(chat("c14", K::CHAT_KIND_GROUP, "P"));
    pinned_later.created_at_ms = 1, pinned_later.state = v0::ChatState{.pinned_at_ms = 80};
    auto& same_pin = add(chat("c15", K::CHAT_KIND_BOT, "Q"));
    // c6 and c15 share the pin time 50 and the message time 700. The tie goes to c15 although it
    // was added later; compared as text, "c15" sorts before "c6".
    same_pin.last = text(1, "bot", "ok", 700), same_pin.last_seq = 1, same_pin.read_seq = 1;
    same_pin.state = v0::ChatState{.pinned_at_ms = 50};

    // chat_id, kind, name, line, at_ms, unread, pinned, pinned_at_ms, muted, archived, mentioned
    const std::vector<Row> expected = {
        {"c14", "group", "P", "No messages yet", 1, 0, true, 80, false, false, false},
        {"c15", "bot", "Q", "ok", 700, 0, true, 50, false, false, false},
        {"c6", "bot", "Helper", "You removed this bot", 700, 0, true, 50, false, false, false},
        {"c5", "self", "Notes to myself", "You: note", 3000, 0, false, 0, false, false, false},
        {"c3", "group", "Chat", "Cy: yo", 2000, 0, false, 0, false, false, false},
        {"c4", "group", "Team", "You: done", 1500, 1, false, 0, false, false, false},
        {"c1", "direct", "Bo", "hi", 1000, 3, false, 0, false, false, false},
        {"c2", "direct", "Someone on Velk", "No messages yet", 500, 2, false, 0, false, false, false},
        {"c10", "group", "Back", "No messages yet", 400, 0, false, 0, false, false, false},
        {"c11", "group", "Muted", "No messages yet", 300, 0, false, 0, true, true, false},
        {"c12", "group", "Kept", "No messages yet", 200, 0, false, 0, false, true, false},
        {"c13", "group", "M", "Deleted account: x", 100, 1, false, 0, false, false, true},
        {"c7", "other", "Chat", "No messages yet", 10, 0, false, 0, false, false, false},
    };
    // Pinned rows lead, the latest pin first, so c14 with time 1 stands above c5 with time 3000.
    // The others run from newest to oldest, and archived rows keep their place by time.
    EXPECT_EQ(chats::all_rows(listed, "me", names, now), expected);

    // One message after the clearing point lists the cleared chat again.
    listed[8].last_seq = 5;
    const auto again = chats::all_rows(listed, "me", names, now);
    EXPECT_TRUE(std::ranges::any_of(again, [](const Row& row) { return row.chat_id == "c9"; }));

    const InLanguage chinese(Language::chinese);
    // The chats are copied in a mixed order, so the result shows that the order comes from
    // sorting, not from the input.
    const std::vector<v0::ChatSummary> some = {untitled, own_last, self, stranger, bot, named_me};
    const auto rows = chats::all_rows(some, "me", names, now);
    std::vector<std::pair<std::string, std::string>> shown;
    for (const auto& row : rows) shown.emplace_back(row.name, row.line);
    EXPECT_EQ(shown, (std::vector<std::pair<std::string, std::string>>{
                         {"Helper", "You removed this bot"},
                         {"Notes to myself", "你：note"},
                         {"群聊", "Cy：yo"},
                         {"Team", "你：done"},
                         {"Velk 用户", "暂无消息"},
                         {"M", "已注销账号：x"},
                     }));
}

TEST(ChatRows, NoStateAndExtremeTimesAreRowsToo) {
    using K = v0::ChatKind;
    auto far = chat("x", K::CHAT_KIND_DIRECT);
    far.peer_id = "bo", far.last = text(1, "bo", "hi", INT64_MIN), far.last_seq = 1;
    // These times are the largest value while the message time and now are the smallest. A signed
    // difference between them would overflow, so times have to be compared directly.
    far.state = v0::ChatState{.pinned_at_ms = INT64_MAX, .muted_until_ms = INT64_MAX, .archived = true};
    auto past = chat("y", K::CHAT_KIND_GROUP, "Y");
    past.last_seq = 2, past.read_seq = 9;  // read beyond the last: nothing unread, not a wrap
    const auto rows = chats::all_rows({past, far}, "me", names, INT64_MIN);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], (Row{"x", "direct", "Bo", "hi", INT64_MIN, 1, true, INT64_MAX, true, true, false}));
    EXPECT_EQ(rows[1].unread, 0u);
}

TEST(ChatRows, RowJsonHasElevenKeysInOrder) {
    // An ordered_json keeps keys in insertion order, where the ordinary json type sorts them by
    // name, so comparing the dump fixes the order as well as the values.
    const nlohmann::ordered_json written = Row{"c", "group", "N", "L", -5, 2, true, 7, false, true, false};
    EXPECT_EQ(written.dump(), R"({"chat_id":"c","kind":"group","name":"N","line":"L","at_ms":-5,"unread":2,)"
                              R"("pinned":true,"pinned_at_ms":7,"muted":false,"archived":true,"mentioned":false})");
    EXPECT_EQ(chats::self_title.size(), 15u);
}

TEST(ChatRows, ListingChanges) {
    using Case = v0::SetChatState::Change::Case;
    // Muting is sent as an end time, not a flag: on becomes the largest time and off becomes 0.
    // The other words show here as 1 or 0.
    const struct {
        std::string_view what;
        bool on;
        Case arm;
        std::int64_t value;
    } cases[] = {
        {"pin", true, Case::pinned, 1},
        {"pin", false, Case::pinned, 0},
        {"mute", true, Case::muted_until_ms, INT64_MAX},
        {"mute", false, Case::muted_until_ms, 0},
        {"archive", true, Case::archived, 1},
        {"unread", false, Case::marked_unread, 0},
    };
    for (const auto& [what, on, arm, value] : cases) {
        const auto change = chats::change_of(what, on);
        ASSERT_TRUE(change) << what;
        EXPECT_EQ(change->which(), arm) << what;
        // Brings whichever type the variant holds to one number. An empty change gives -1, so it
        // cannot pass for one that was set to 0.
        const std::int64_t held = std::visit(
            [](const auto& v) -> std::int64_t {
                if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::monostate>)
                    return -1;
                else
                    return static_cast<std::int64_t>(v);
            },
            change->value);
        EXPECT_EQ(held, value) << what;
    }
    for (const std::string_view word : {"Pin", "pinned", "delete", ""})
        EXPECT_EQ(chats::change_of(word, true).error(),
                  (base::Error{base::ErrorKind::invalid_input,
                               "\"" + std::string(word) + "\" is not something a chat's listing can change."}));
}

TEST(ChatRows, OneLineFoldsEveryWhiteSpaceRun) {
    const struct {
        std::string_view text, line;
    } cases[] = {
        {"", ""}, {" \n\t ", ""}, {"a", "a"}, {"  a \r\n b\u00a0\u2003c  ", "a b c"}, {"a\u200bb", "a\u200bb"},
    };
    for (const auto& [text_in, line] : cases) EXPECT_EQ(chats::one_line(text_in), line) << text_in;
}

}  // namespace
