// The chat rows and message lines read from the account stand-in, with two
// accounts: B writes to A, and A reads, answers and keeps what it read.

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "velk_chat/chat_accounts.hpp"
#include "velk_chat/chat_rows.hpp"
#include "velk_terminal/commands/velk_chat/keep.hpp"
#include "velk_terminal/core/db.hpp"
#include "velk_terminal/velk_chat/account_link/kept.hpp"
#include "velk_terminal/velk_chat/chats/chats.hpp"
#include "velk_terminal/velk_chat/chats/messages.hpp"

namespace {

namespace chats = velk_terminal::velk_chat::chats::chats;
namespace messages = velk_terminal::velk_chat::chats::messages;
namespace kept = velk_terminal::velk_chat::account_link::kept;
namespace words = velk_terminal::velk_chat::chats::words;
namespace v0 = morva::proto::v0;
using Case = v0::Request::Kind::Case;
using velk_testing::ok;
using velk_testing::chat_rows::InLanguage;
using words::Language;

using Account = velk_testing::ChatAccounts::Account;
using Three = std::array<std::string, 3>;
// Each language's number is also its index into a Three, so the enum has to run english, chinese,
// japanese from 0, and the expected texts have to be in that order.
constexpr std::array languages = {Language::english, Language::chinese, Language::japanese};

v0::Response::Kind asked(const Account& account, v0::Request::Kind kind) {
    return velk_testing::got(account.client->request(kind));
}

// An answer of another kind is recorded as a failure, and the empty id returned keeps a null
// pointer from being read. ASSERT cannot be used here, since it returns no value and this function
// must return a string.
std::string open_direct(const Account& from, const Account& to) {
    v0::Request::Kind open;
    open.set_open_direct_chat().peer_account_id = to.id;
    const auto opened = asked(from, std::move(open));
    EXPECT_NE(opened.chat_opened(), nullptr) << v0::debug_string(opened);
    return opened.chat_opened() ? opened.chat_opened()->chat_id : std::string();
}

// Waits for the service's answer and returns the message's number in the chat, so calls made one
// after another are numbered in that order.
std::uint64_t say(const Account& from, const std::string& chat_id, v0::Body body) {
    return velk_testing::got(from.client->send(chat_id, std::move(body)).wait()).seq;
}

void name(const Account& account, std::string display_name) {
    v0::Request::Kind set;
    set.set_set_profile().display_name = std::move(display_name);
    asked(account, std::move(set));
}

// Only the other member is listed, not the owner. Making the group also leaves a first entry in
// the chat, the notice that the tests read.
std::string make_group(const Account& owner, const Account& member, std::string title) {
    v0::Request::Kind make;
    make.set_create_group(v0::CreateGroup{.title = std::move(title), .member_ids = {member.id}});
    const auto made = asked(owner, std::move(make));
    EXPECT_NE(made.chat_opened(), nullptr) << v0::debug_string(made);
    return made.chat_opened() ? made.chat_opened()->chat_id : std::string();
}

// Returns a reference into rows, so the vector must outlive it. A row of that kind must be there,
// since a failed EXPECT does not stop the function.
const chats::Row& row_of(const std::vector<chats::Row>& rows, std::string_view kind) {
    const auto found = std::ranges::find(rows, kind, &chats::Row::kind);
    EXPECT_NE(found, rows.end()) << kind;
    return *found;
}

// B sends A a text, a picture, a file and a place, then makes a group with A.
TEST(ChatService, RowsAndLinesOfWhatAnotherAccountSent) {
    velk_testing::ChatAccounts service(VELK_ACCOUNT_STANDIN);
    auto& a = service.sign_in("+447700900001");
    auto& b = service.sign_in("+447700900002");
    name(b, "Bea");
    const auto direct = open_direct(b, a);

    // Offset 3 and length 1 cover the A in the text, and the member id is the reader's, which is
    // what sets names_me on the line later.
    v0::Body hello;
    hello.kind.set_text(v0::Text{.text = "Hi A there", .mentions = {{.offset = 3, .length = 1, .member_id = a.id}}});
    say(b, direct, hello);
    // These bytes come back as base64 in the line's data URL: ff d8 ff gives /9j/ and e0 gives
    // 4A==.
    const std::vector<std::uint8_t> jpeg = {0xff, 0xd8, 0xff, 0xe0};
    // The service takes a message naming media only once its bytes are uploaded.
    const auto photo = velk_testing::got(b.client->upload(std::string(2048, 'p'), "image/jpeg"));
    v0::Body picture;
    picture.kind.set_media(v0::Media{.media_id = photo.media_id,
                                     .mime = "image/jpeg",
                                     .bytes = photo.bytes,
                                     .sha256 = photo.sha256,
                                     .width = 640,
                                     .height = 480,
                                     .thumbnail = jpeg});
    say(b, direct, picture);
    const auto plan = velk_testing::got(b.client->upload(std::string(77, 'f'), "application/pdf"));
    say(b, direct, plan.as_file("plan.pdf"));
    // Number 1 is the text sent first in this chat, so the line for the place must quote it.
    v0::Body place{.reply_to = 1};
    place.kind.set_location(v0::Location{.lat = 51.5, .lng = -0.1, .name = "Cafe"});
    say(b, direct, place);
    const auto group = make_group(b, a, "Trip");

    const struct {
        Three group_line, picture, file, place, created;
    } expected = {
        .group_line = {"Bea made the group “Trip” with You", "Bea 与 你 发起了群聊「Trip」",
                       "Bea が あなた とグループ「Trip」を作成しました"},
        .picture = {"[Photo]", "[图片]", "[写真]"},
        .file = {"[File] plan.pdf", "[文件] plan.pdf", "[ファイル] plan.pdf"},
        .place = {"[Location] Cafe", "[位置] Cafe", "[位置情報] Cafe"},
        .created = {"Bea made the group “Trip” with You", "Bea 与 你 发起了群聊「Trip」",
                    "Bea が あなた とグループ「Trip」を作成しました"},
    };
    // Declared before the database object so that it is destroyed after it.
    const auto temp = ok(base::PrivateTempDir::create());
    velk_terminal::db::AppDatabase app(temp.path() / "velk.db");
    ok(app.init());

    for (const auto language : languages) {
        // Named so that it lives to the end of the pass; a temporary would be gone before the
        // loads run.
        const InLanguage chosen(language);
        const auto i = static_cast<std::size_t>(language);
        const auto rows = ok(chats::load(*a.client, a.id, 0));
        ASSERT_EQ(rows.size(), 3u);  // the devices chat, if any, is not listed
        // Copies, because their times are set to 0 for the comparison while rows is kept with its
        // real times further down.
        auto group_row = row_of(rows, "group");
        auto direct_row = row_of(rows, "direct");
        auto self_row = row_of(rows, "self");
        EXPECT_GE(group_row.at_ms, direct_row.at_ms);
        group_row.at_ms = direct_row.at_ms = self_row.at_ms = 0;
        // The row shows the newest entry. The 1 here and the 4 in the direct row match the number
        // of entries in each chat.
        EXPECT_EQ(group_row,
                  (chats::Row{group, "group", "Trip", expected.group_line[i], 0, 1, false, 0, false, false, false}));
        EXPECT_EQ(direct_row,
                  (chats::Row{direct, "direct", "Bea", expected.place[i], 0, 4, false, 0, false, false, true}));
        EXPECT_EQ(self_row.name, "Notes to myself");
        EXPECT_EQ(self_row.line, words::say(language, words::Word::no_messages_yet));

        const auto lines = ok(messages::load(*a.client, a.id, direct, 1, 0, false));
        ASSERT_EQ(lines.size(), 4u);
        std::vector<std::string> texts;
        for (const auto& line : lines) {
            texts.push_back(line.text);
            EXPECT_EQ(line.from, "Bea");
            EXPECT_FALSE(line.mine || line.can_edit || line.can_delete);
            EXPECT_TRUE(line.can_react);
        }
        EXPECT_EQ(texts,
                  (std::vector<std::string>{"Hi A there", expected.picture[i], expected.file[i], expected.place[i]}));
        EXPECT_TRUE(lines[0].names_me);
        // The size is that of the uploaded bytes, 2048, not of the four-byte thumbnail. A picture
        // has no file name; a file has no thumbnail and measures 0 by 0.
        EXPECT_EQ(lines[1].attachment,
                  (messages::Attached{"picture", "", 2048, "data:image/jpeg;base64,/9j/4A==", 640, 480}));
        EXPECT_EQ(lines[2].attachment, (messages::Attached{"file", "plan.pdf", 77, "", 0, 0}));
        EXPECT_EQ(lines[3].quote, (messages::Quote{1, "Bea", "Hi A there"}));

        const auto notices = ok(messages::load(*a.client, a.id, group, 0, 0, false));
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_TRUE(notices[0].notice);
        EXPECT_EQ(notices[0].text, expected.created[i]);
        EXPECT_EQ(notices[0].from, "");

        // What is kept reads back as the JSON it was written as.
        const auto open = [&] { return app.open(); };
        // The same keys are written in every pass, so the reads below also show that a later keep
        // replaces the earlier one.
        velk_terminal::commands::velk_chat::keep(open, 1, a.id, "list", rows);
        velk_terminal::commands::velk_chat::keep(open, 1, a.id, kept::history_key(direct), lines);
        auto conn = ok(app.open());
        // The written form is dumped and parsed again so that both sides are plain json, where key
        // order plays no part.
        EXPECT_EQ(ok(kept::get(conn, a.id, "list")), nlohmann::json::parse(nlohmann::ordered_json(rows).dump()));
        EXPECT_EQ(ok(kept::get(conn, a.id, "history:" + direct)),
                  nlohmann::json::parse(nlohmann::ordered_json(lines).dump()));
    }
}

// from counts all frames, not only requests, so it must be a size of received() taken earlier. The
// kinds are copied out and do not depend on frames.
std::vector<v0::Request::Kind> requests_since(morva::standin::Server& server, std::size_t from) {
    std::vector<v0::Request::Kind> out;
    const auto frames = server.received();
    for (std::size_t i = from; i < frames.size(); ++i) {
        const auto* request = std::get_if<v0::Request>(&frames[i].body.value);
        if (request == nullptr) continue;
        // The clients' own catching up is not what a load asks.
        if (request->kind.which() == Case::get_updates) continue;
        out.push_back(request->kind);
    }
    return out;
}

std::vector<Case> kinds_of(const std::vector<v0::Request::Kind>& requests) {
    std::vector<Case> out;
    for (const auto& request : requests) out.push_back(request.which());
    return out;
}

TEST(ChatService, LoadsAskOneThingAfterAnotherAndOnlyWhatNamesNeed) {
    velk_testing::ChatAccounts service;
    auto& a = service.sign_in("+447700900001");
    auto& b = service.sign_in("+447700900002");
    name(b, "Bea");
    const auto group = make_group(b, a, "Trip");
    v0::Body text;
    text.kind.set_text().text = "hello";
    say(b, group, text);

    auto from = service.server()->received().size();
    auto rows = ok(chats::load(*a.client, a.id, 0));
    // The whole list is compared, so an extra request or another order fails too. get_group is
    // absent because the profiles already gave the speaker's name.
    EXPECT_EQ(kinds_of(requests_since(*service.server(), from)),
              (std::vector<Case>{Case::list_chats, Case::list_contacts, Case::get_profiles}));
    EXPECT_EQ(row_of(rows, "group").line, "Bea: hello");

    // Without profiles the group's last speaker is a stranger: its group is asked for.
    v0::Response refused;
    refused.kind.set_error(v0::Status{.code = v0::Status::Code::CODE_CONFLICT, .message = "no"});
    // The refusal serves one request only: the message load at the end asks for profiles again and
    // gets them.
    service.server()->arm(Case::get_profiles, {.answer = refused});
    from = service.server()->received().size();
    rows = ok(chats::load(*a.client, a.id, 0));
    const auto asked_for = requests_since(*service.server(), from);
    EXPECT_EQ(kinds_of(asked_for),
              (std::vector<Case>{Case::list_chats, Case::list_contacts, Case::get_profiles, Case::get_group}));
    EXPECT_EQ(asked_for.back().get_group()->chat_id, group);
    // Refused profiles do not fail the load; the speaker is shown as Someone instead.
    EXPECT_EQ(row_of(rows, "group").line, "Someone: hello");

    // A failed contact list fails the load with the client's text.
    service.server()->arm(Case::list_contacts, {.answer = refused});
    EXPECT_EQ(chats::load(*a.client, a.id, 0).error(),
              (base::Error{base::ErrorKind::already_exists, "CODE_CONFLICT: no",
                           static_cast<int>(v0::Status::Code::CODE_CONFLICT)}));

    from = service.server()->received().size();
    const auto lines = ok(messages::load(*a.client, a.id, group, 0, 0, false));
    EXPECT_EQ(kinds_of(requests_since(*service.server(), from)),
              (std::vector<Case>{Case::get_history, Case::list_contacts, Case::get_profiles}));
    EXPECT_EQ(lines.back().from, "Bea");
}

TEST(ChatService, SendTapAndEditPutTheRightBodiesOnTheWire) {
    velk_testing::ChatAccounts service;
    auto& a = service.sign_in("+447700900001");
    auto& b = service.sign_in("+447700900002");
    const auto direct = open_direct(b, a);
    v0::Body first;
    first.kind.set_text().text = "question";
    say(b, direct, first);

    const auto from = service.server()->received().size();
    // Offsets count in the text as typed, and trimming takes two blanks off the front. Bea at 5
    // moves to 3, the mark at 2 moves to 0, and the mark at 0 with length 1 lay wholly in the cut
    // blanks and is dropped. The mark with an empty id goes out as a mention whose last field is
    // true.
    const std::vector<messages::Named> marks = {{b.id, 5, 3}, {"", 2, 2}, {b.id, 0, 1}};
    const auto line = ok(messages::send(*a.client, direct, "  hi Bea ", marks, 1));
    EXPECT_EQ(line.text, "hi Bea");
    EXPECT_EQ(line.seq, 2u);
    EXPECT_TRUE(line.mine && line.can_edit && line.can_delete && line.can_react);
    // The line answers message 1, yet it is returned without a quote, unlike a reply read by load.
    EXPECT_FALSE(line.quote || line.notice || line.names_me);

    // Both calls go out on the wire, as the collected requests show; the repeated client id is
    // what makes the service give back the same number.
    const auto again = ok(messages::send(*a.client, direct, "retry", {}, 0, "fixed-id"));
    const auto same = ok(messages::send(*a.client, direct, "retry", {}, 0, "fixed-id"));
    EXPECT_EQ(again.seq, same.seq) << "one message, stored once";

    // The label is sent with its blanks, unlike typed text, and the pressed data travels beside it
    // in the body. A tap can be deleted but not edited.
    const auto pressed = ok(messages::tap(*a.client, direct, 1, " Yes ", "y"));
    EXPECT_EQ(pressed.text, " Yes ");
    EXPECT_TRUE(pressed.mine && pressed.can_delete && pressed.can_react);
    EXPECT_FALSE(pressed.can_edit);

    EXPECT_EQ(ok(messages::edit(*a.client, direct, line.seq, "  hello Bea \n")), "hello Bea");

    std::vector<v0::SendMessage> sent;
    std::vector<v0::EditMessage> edits;
    for (auto& request : requests_since(*service.server(), from)) {
        if (auto* send = request.send_message()) sent.push_back(*send);
        if (auto* edit = request.edit_message()) edits.push_back(*edit);
    }
    // The reply, the two retries and the tap make four. The tap is read from the back, so it does
    // not depend on the count before it.
    ASSERT_GE(sent.size(), 4u);
    ASSERT_TRUE(sent[0].body && sent[0].body->kind.text());
    EXPECT_EQ(sent[0].body->reply_to, 1u);
    EXPECT_EQ(sent[0].body->kind.text()->text, "hi Bea");
    EXPECT_EQ(sent[0].body->kind.text()->mentions, (std::vector<v0::Mention>{{3, 3, b.id, false}, {0, 2, "", true}}));
    EXPECT_EQ(sent[1].client_msg_id, "fixed-id");
    EXPECT_EQ(sent[2].client_msg_id, "fixed-id");
    const auto& tap = sent.back();
    EXPECT_NE(tap.client_msg_id, "fixed-id");
    EXPECT_EQ(tap.body->pressed, "y");
    EXPECT_EQ(tap.body->reply_to, 1u);
    EXPECT_EQ(tap.body->kind.text()->text, " Yes ");
    EXPECT_TRUE(tap.body->kind.text()->mentions.empty());
    ASSERT_EQ(edits.size(), 1u);
    EXPECT_EQ(edits[0].seq, line.seq);
    EXPECT_EQ(edits[0].body->kind.text()->text, "hello Bea");
    // An edit carries no mentions, even where the message it changes had some.
    EXPECT_TRUE(edits[0].body->kind.text()->mentions.empty());

    // Refusals never reach the wire.
    const auto refused = [](std::string text) { return base::Error{base::ErrorKind::invalid_input, std::move(text)}; };
    const auto before = service.server()->received().size();
    EXPECT_EQ(messages::send(*a.client, direct, " \n ", {}, 0).error(), refused("There is nothing to send."));
    EXPECT_EQ(messages::edit(*a.client, direct, 2, "").error(), refused("There is nothing to send."));
    // One thing is wrong in each: no data, message number 0, an empty label, a label of blanks
    // only.
    for (const auto& [seq, label, data] :
         {std::tuple{std::uint64_t{1}, "Yes", ""}, {0, "Yes", "y"}, {1, "", "y"}, {1, " \t", "y"}})
        EXPECT_EQ(messages::tap(*a.client, direct, seq, label, data).error(), refused("That is not a button."));
    EXPECT_TRUE(kinds_of(requests_since(*service.server(), before)).empty());
}

TEST(ChatService, TheHistoryPagerReadsBackToWhatIsWanted) {
    velk_testing::ChatAccounts service;
    auto& a = service.sign_in("+447700900001");
    auto& b = service.sign_in("+447700900002");
    const auto direct = open_direct(b, a);
    constexpr int written = 120;
    for (int i = 1; i <= written; ++i) {
        v0::Body body;
        body.kind.set_text().text = std::to_string(i);
        v0::Request::Kind send;
        // Each message needs its own client id; a repeated one would be stored once and leave the
        // chat shorter than 120.
        send.set_send_message(
            v0::SendMessage{.chat_id = direct, .client_msg_id = "m" + std::to_string(i), .body = std::move(body)});
        asked(b, std::move(send));
    }
    const struct {
        std::uint64_t since;
        std::size_t entries;
        std::size_t pages;
    } cases[] = {{0, 50, 1}, {71, 50, 1}, {70, 100, 2}, {1, 120, 3}, {200, 50, 1}};
    // Pages hold 50 entries, and reading goes back until a page reaches since. The newest page is
    // 120 to 71, so 71 takes one page and 70 a second, down to 21; whole pages are kept, hence 100
    // entries. 1 takes a third page with the last 20. With 0, or 200 past the end, only the newest
    // page is read.
    for (const auto& [since, entries, pages] : cases) {
        const auto from = service.server()->received().size();
        const auto read = ok(messages::entries(*a.client, direct, since));
        EXPECT_EQ(read.size(), entries) << since;
        EXPECT_EQ(read.front().seq, static_cast<std::uint64_t>(written)) << "newest page first";
        const auto asked_for = requests_since(*service.server(), from);
        EXPECT_EQ(asked_for.size(), pages) << since;
        // The first request has 0 and starts at the newest entry. Later ones name the oldest
        // number already read, which is itself left out: 120 - 50 + 1 = 71, then 21.
        for (std::size_t page = 0; page < asked_for.size(); ++page)
            EXPECT_EQ(asked_for[page].get_history()->before_seq, page == 0 ? 0u : written - 50 * page + 1) << since;
    }
}

}  // namespace
