// The people, member, bot and device rows read from the account stand-in
// program: an account with a contact, a group holding the contact, two
// strangers and a bot of the account's own, and three computers signed in.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/time.hpp"
#include "velk_chat/chat_accounts.hpp"
#include "velk_terminal/velk_chat/chats/bots.hpp"
#include "velk_terminal/velk_chat/chats/people.hpp"
#include "velk_terminal/velk_chat/devices_chat/devices.hpp"
#include "velk_testing/log_capture.hpp"

namespace {

// What a call answers for the service's refusal: its kind, its code, the client's words.
std::unexpected<base::Error> said(base::ErrorKind kind, morva::proto::v0::Status::Code code, std::string text) {
    return base::fail(kind, std::move(text), static_cast<int>(code));
}

namespace bots = velk_terminal::velk_chat::chats::bots;
namespace devices = velk_terminal::velk_chat::devices_chat::devices;
namespace people = velk_terminal::velk_chat::chats::people;
namespace v0 = morva::proto::v0;
using Account = velk_testing::ChatAccounts::Account;
using velk_testing::got;
using velk_testing::ok;

v0::Response::Kind asked(const Account& account, v0::Request::Kind kind) {
    return got(account.client->request(std::move(kind)));
}

void name(const Account& account, std::string display_name) {
    v0::Request::Kind set;
    set.set_set_profile().display_name = std::move(display_name);
    asked(account, std::move(set));
}

// GoogleTest's ASSERT macros need a void function, so a helper that returns a value can use only
// EXPECT here. When the answer is of another kind, the test is marked failed, the answer is
// printed and the caller goes on with an empty chat id.
std::string group_of(const Account& owner, const std::vector<std::string>& member_ids) {
    v0::Request::Kind make;
    make.set_create_group(v0::CreateGroup{.title = "Trip", .member_ids = member_ids});
    const auto made = asked(owner, std::move(make));
    EXPECT_NE(made.chat_opened(), nullptr) << v0::debug_string(made);
    return made.chat_opened() ? made.chat_opened()->chat_id : std::string();
}

// Falls back to an empty list when the answer is not a bot list, after recording the failure. A
// caller that expects no bots therefore still fails, through the expectation in here.
std::vector<v0::Bot> listed_bots(const Account& owner) {
    v0::Request::Kind list;
    list.set_list_bots();
    const auto answer = asked(owner, std::move(list));
    EXPECT_NE(answer.bot_list(), nullptr) << v0::debug_string(answer);
    return answer.bot_list() ? answer.bot_list()->bots : std::vector<v0::Bot>{};
}

// Every file under `folder` that holds `needle`.
std::vector<std::string> files_holding(const std::filesystem::path& folder, const std::string& needle) {
    std::vector<std::string> out;
    // The recursive walk also yields directories, which are skipped. A file whose read gives no
    // bytes is left out of the result, just like one without the needle.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        const auto bytes = base::read_file(entry.path(), std::size_t{1} << 30);
        if (bytes && bytes->find(needle) != std::string::npos) out.push_back(entry.path().string());
    }
    return out;
}

// One long scenario, because each part builds on the state before it: names and the remark are set
// before member rows are read, the bot exists before it is seated, and the search for the token
// comes last so that it covers the earlier steps.
TEST(ChatPeopleService, RowsOfAContactAGroupABotAndThreeComputers) {
    // Created ahead of the service, so the capture is already running when the bot's token is
    // issued. The token check near the end relies on that.
    const velk_testing::LogCapture log("trace");
    velk_testing::ChatAccounts service(VELK_ACCOUNT_STANDIN);
    auto& me = service.sign_in("+447700900401");
    auto& friend_ = service.sign_in("+447700900402");
    auto& stranger = service.sign_in("+447700900403");
    auto& nameless = service.sign_in("+447700900404");
    auto& outsider = service.sign_in("+447700900405");
    name(me, "Ann");
    name(friend_, "Fay");
    name(stranger, "cy");
    v0::Request::Kind add;
    // The remark belongs to this account's contacts alone. That is why the owner reads "Best"
    // below while the friend, who has added nobody, reads its own row as "Fay", the profile name.
    add.set_add_contact(v0::AddContact{.account_id = friend_.id, .remark = "Best"});
    asked(me, std::move(add));

    const auto issued = ok(bots::make(*me.client, " Helper ", "Answers questions"));
    EXPECT_EQ(issued.name, "Helper");
    ASSERT_FALSE(issued.bot_id.empty());
    ASSERT_TRUE(issued.token.starts_with("bot.")) << "a token of 64 hex digits";
    const auto chat_id = group_of(me, {nameless.id, friend_.id, stranger.id});
    v0::Request::Kind seat;
    seat.set_add_bot(v0::AddBot{.chat_id = chat_id, .bot_id = issued.bot_id});
    asked(me, std::move(seat));

    // The table of rights, as the owner and as a plain member see the group.
    const std::vector<people::Member> as_owner = {
        {me.id, "Ann", "owner", false, true, false, ""},
        {friend_.id, "Best", "member", false, false, true, "make-admin"},
        {stranger.id, "cy", "member", false, false, true, "make-admin"},
        {issued.bot_id, "Helper", "member", true, false, true, ""},
        {nameless.id, "Someone on Velk", "member", false, false, true, "make-admin"},
    };
    EXPECT_EQ(ok(people::members(*me.client, chat_id, me.id)), as_owner);
    // The same five members seen by one without rights: `me` moves to Fay and no change is
    // offered. After the owner, names are ordered without regard to case, so "cy" precedes
    // "Helper" although a raw byte comparison would put "H" before "c".
    const std::vector<people::Member> as_member = {
        {me.id, "Ann", "owner", false, false, false, ""},
        {stranger.id, "cy", "member", false, false, false, ""},
        {friend_.id, "Fay", "member", false, true, false, ""},
        {issued.bot_id, "Helper", "member", true, false, false, ""},
        {nameless.id, "Someone on Velk", "member", false, false, false, ""},
    };
    EXPECT_EQ(ok(people::members(*friend_.client, chat_id, friend_.id)), as_member);
    EXPECT_EQ(people::members(*outsider.client, chat_id, outsider.id),
              said(base::ErrorKind::not_found, morva::proto::v0::Status::Code::CODE_NOT_FOUND,
                   "CODE_NOT_FOUND: no such group"));

    EXPECT_EQ(people::listed(got(me.client->contacts())),
              (std::vector<people::Person>{{friend_.id, "Best", "", false}}));

    const auto now = base::unix_millis();
    const auto bot_rows = bots::rows(listed_bots(me), now);
    ASSERT_EQ(bot_rows.size(), 1u);
    // The test cannot know the bot's chat id beforehand, so the expected row borrows it from the
    // actual one. The check for a non-empty id that follows is what covers that field.
    EXPECT_EQ(bot_rows[0],
              (bots::BotRow{
                  issued.bot_id, "Helper", "Answers questions", bot_rows[0].chat_id, false, "Never run", false, {}}));
    EXPECT_FALSE(bot_rows[0].chat_id.empty());

    // Three computers of one account; the second says what it holds.
    auto& second = service.sign_in("+447700900401");
    auto& third = service.sign_in("+447700900401");
    v0::Request::Kind say;
    say.set_set_device_summary().summary = R"({"files":12})";
    asked(second, std::move(say));
    const auto id_of = [](const Account& account) { return got(account.client->welcome()).device_id; };
    const auto rows = ok(devices::load(*third.client, now));
    ASSERT_EQ(rows.size(), 3u);
    // The computer that asks comes first, then the others from the latest sign-in back to the
    // earliest.
    const std::vector<std::string> order = {id_of(third), id_of(second), id_of(me)};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        EXPECT_EQ(row.device_id, order[i]);
        EXPECT_EQ(row.current, i == 0);
        EXPECT_EQ(row.seen, i == 0 ? "This computer" : "Last seen today");
        EXPECT_EQ(std::tie(row.name, row.what, row.kind, row.platform, row.signed_in),
                  std::tie("desk", "Linux", "computer", "linux", "Signed in today"));
        EXPECT_GT(row.last_seen_at_ms, 0);
        EXPECT_EQ(row.last_seen_at_ms % 3'600'000, 0) << "sightings are kept to the hour";
        EXPECT_EQ(row.summary, i == 1 ? R"({"files":12})" : "");
    }

    // Removed: gone from the list and from the group.
    ASSERT_TRUE(bots::remove(*me.client, issued.bot_id));
    EXPECT_TRUE(listed_bots(me).empty());
    EXPECT_EQ(ok(people::members(*me.client, chat_id, me.id)).size(), 4u);
    EXPECT_EQ(bots::remove(*me.client, issued.bot_id),
              said(base::ErrorKind::not_found, morva::proto::v0::Status::Code::CODE_NOT_FOUND,
                   "CODE_NOT_FOUND: no such bot of yours"));

    // The token went to the owner in the answer to `make`. Neither the trace log nor a file in the
    // service's folder may contain it in readable form.
    EXPECT_FALSE(log.has(issued.token));
    EXPECT_EQ(files_holding(service.folder(), issued.token), std::vector<std::string>{});
}

TEST(ChatPeopleService, ABotSignsInWithItsTokenUntilPausedOrReKeyed) {
    velk_testing::ChatAccounts service(VELK_ACCOUNT_STANDIN);
    auto& me = service.sign_in("+447700900411");
    auto& other = service.sign_in("+447700900412");
    const auto issued = ok(bots::make(*me.client, "Helper", ""));

    auto bot = service.connect_bot(issued.token);
    EXPECT_EQ(got(bot->welcome()).principal_id, issued.bot_id);
    EXPECT_EQ(bots::rows(listed_bots(me), base::unix_millis())[0].status, "Online");
    // Another account neither sees nor touches it.
    EXPECT_TRUE(listed_bots(other).empty());
    v0::Request::Kind pause_other;
    pause_other.set_pause_bot(v0::PauseBot{.bot_id = issued.bot_id, .paused = true});
    const auto refused = other.client->request(std::move(pause_other));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "CODE_NOT_FOUND: no such bot of yours");

    v0::Request::Kind pause;
    pause.set_pause_bot(v0::PauseBot{.bot_id = issued.bot_id, .paused = true});
    asked(me, std::move(pause));
    // The token is still the right one here, and the pause alone makes the sign-in fail. The
    // refusal arrives when `welcome` is read. The first bot client is still in scope, yet the
    // status now reads "Paused" and not "Online".
    const auto paused = service.connect_bot(issued.token)->welcome();
    ASSERT_FALSE(paused);
    EXPECT_EQ(paused.error().display(), "CODE_FORBIDDEN: this bot's owner paused it");
    EXPECT_EQ(bots::rows(listed_bots(me), base::unix_millis())[0].status, "Paused");

    // The pause is lifted before the reset so that it cannot explain a later refusal: the old
    // token then fails because it was replaced, and the fresh one can sign in.
    v0::Request::Kind resume;
    resume.set_pause_bot(v0::PauseBot{.bot_id = issued.bot_id, .paused = false});
    asked(me, std::move(resume));
    v0::Request::Kind reset;
    reset.set_reset_bot_token(v0::ResetBotToken{.bot_id = issued.bot_id, .client_msg_id = "reset-1"});
    // Passed as a copy, not moved, because the identical request with the id "reset-1" goes out
    // again below.
    const auto again = asked(me, reset);
    ASSERT_NE(again.bot_created(), nullptr);
    const auto fresh = again.bot_created()->token;
    EXPECT_NE(fresh, issued.token);
    // Sent again, the same reset hands no token out a second time.
    EXPECT_EQ(asked(me, reset).bot_created()->token, "");
    const auto old = service.connect_bot(issued.token)->welcome();
    ASSERT_FALSE(old);
    EXPECT_EQ(old.error().display(), "CODE_UNAUTHENTICATED: this bot token is not known");
    EXPECT_EQ(got(service.connect_bot(fresh)->welcome()).principal_id, issued.bot_id);
}

}  // namespace
