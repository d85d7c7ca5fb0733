// The chat-list and message commands through the router, as the page calls
// them, with this machine signed in on the stand-in (in this process, its
// frames recorded) beside other accounts and a bot on a real connection.

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/uuid.hpp"
#include "command_harness.hpp"
#include "drusk/manager.hpp"
#include "morva/proto/ids.hpp"
#include "platform/secret_store.hpp"
#include "velk_chat/chat_accounts.hpp"
#include "velk_terminal/commands/velk_chat/chat_list.hpp"
#include "velk_terminal/commands/velk_chat/messages.hpp"
#include "velk_terminal/commands/velk_chat/people.hpp"
#include "velk_terminal/commands/velk_chat/settings.hpp"
#include "velk_terminal/commands/velk_chat/signin.hpp"
#include "velk_terminal/velk_chat/account_link/kept.hpp"
#include "velk_terminal/velk_chat/chats/chats.hpp"
#include "velk_terminal/velk_chat/chats/messages.hpp"
#include "velk_terminal/velk_chat/chats/thoughts.hpp"
#include "velk_testing/log_capture.hpp"

namespace velk_terminal::commands::velk_chat {
namespace {

namespace v0 = morva::proto::v0;
namespace chat = velk_terminal::velk_chat;
using namespace std::chrono_literals;
using json = nlohmann::json;
using Case = v0::Request::Kind::Case;
using Account = velk_testing::ChatAccounts::Account;
using drusk::manager::VaultManager;
using velk_testing::got;
using velk_testing::ok;

// One value serves init, unlock and reprove below; the vault accepts the later two because they
// repeat what init was given.
constexpr std::string_view password = "correct horse battery staple";

// Returns a view that borrows the text without copying it, so the text has to outlive the call
// that reads the bytes. The password constant does, having static storage.
drusk::crypto::ByteView bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Commands registered here share one router and one holder, so signing in through one group gives
// the link to the others. Tests act through harness_, then look at three places: the reply, the
// frames service_ recorded, and what was kept in velk.db. Other people act through their own
// clients, so their traffic does not pass through the commands under test.
class MessageCommands : public ::testing::Test, protected velk_testing::TempFiles {
protected:
    void SetUp() override {
        holder_ = Holder::create({.store = store_,
                                  .hosts = [this] { return std::vector<std::string>{service_.url()}; },
                                  .client = settings::client_info(),
                                  .emit = [](std::string_view, const nlohmann::ordered_json&) {}});
        // The commands get this wrapper and not a connection, so a test can flip db_broken_ after
        // registration and have the next open fail.
        const OpenAppDb db = [this] { return open_db(); };
        const NowMs now = [] { return settings::now_ms(); };
        ASSERT_TRUE(
            register_chat_list_commands(harness_.router, {.holder = holder_, .open_app_db = db, .now_ms = now}));
        // The presence check is looked up when a command runs, not now. While presence_ is unset
        // it answers a default expected, which counts as success; the approval test assigns a real
        // check long after registration.
        ASSERT_TRUE(register_message_commands(harness_.router,
                                              {.holder = holder_, .open_app_db = db, .now_ms = now, .presence = [this] {
                                                   return presence_ ? presence_() : std::expected<void, std::string>{};
                                               }}));
        ASSERT_TRUE(register_people_commands(harness_.router, {.holder = holder_, .open_db = db}));
        ASSERT_TRUE(register_signin_commands(
            harness_.router, {.holder = holder_,
                              .open_db = db,
                              .machine_name = [] { return std::string("desk"); },
                              .after_sign_in = [] {},
                              .timings = {.handshake_timeout = 5s, .answer_timeout = 5s, .ping_every = 25s}}));
    }
    // TearDown runs before the fixture's members are destroyed, so this happens while service_,
    // store_ and holder_ still exist.
    void TearDown() override { live::let_go(); }

    // Gives a new connection per call. The busy timeout lets it wait up to five seconds for a
    // lock, which matters because the commands and the outbox open the same file beside the test.
    base::Result<base::sqlite::Connection> open_db() {
        if (db_broken_) return base::fail(base::ErrorKind::database, "unable to open database file");
        return base::sqlite::Connection::open(temp.path() / "velk.db", {.busy_timeout = 5000ms});
    }
    std::string sign_in() {
        harness_.value("velk_signin_send", {{"phone", "+447700900701"}});
        return harness_.value("velk_signin_code", {{"code", velk_testing::ChatAccounts::code}})["account_id"];
    }
    std::shared_ptr<live::Held> link() { return ok(holder_->held()); }
    std::string direct_with(const Account& other) {
        return harness_.value("velk_chat_open_with", {{"accountId", other.id}});
    }
    // Sends with the other account's own client and returns the seq the service gave the message,
    // which tests compare with read marks and use to address reactions and deletions.
    static std::uint64_t say(const Account& who, const std::string& chat_id, const std::string& text) {
        return ok(chat::chats::messages::send(*who.client, chat_id, text, {}, 0)).seq;
    }
    // Take frames() before the act and pass it as from: with 12 frames recorded before, the scan
    // starts at index 12, the first new one. Frames that are not requests give a null pointer and
    // are skipped. The filter looks at the kind alone, not at the sender, so an action by another
    // account between the two steps can add to the result.
    std::vector<v0::Request::Kind> asked_since(std::size_t from, Case kind) {
        std::vector<v0::Request::Kind> out;
        const auto frames = service_.server()->received();
        for (std::size_t i = from; i < frames.size(); ++i)
            if (const auto* request = frames[i].body.request(); request != nullptr && request->kind.which() == kind)
                out.push_back(request->kind);
        return out;
    }
    std::size_t frames() { return service_.server()->received().size(); }
    // Three outcomes come back as nullopt: the database did not open, the read failed, or nothing
    // is stored under the key. Comparing the result with an expected value fails for all three
    // alike.
    std::optional<json> kept(const std::string& account, std::string_view key) {
        auto db = open_db();
        if (!db) return std::nullopt;
        auto value = chat::account_link::kept::get(*db, account, key);
        return value ? *value : std::nullopt;
    }
    // Runs velk_chat_list again on each call, so the flags come from a fresh answer and not from
    // the reply to the change. Fields other than the five copied here keep their defaults.
    chat::chats::chats::Row row_of(const std::string& chat_id) {
        const auto rows = harness_.value("velk_chat_list");
        for (const auto& row : rows)
            if (row["chat_id"] == chat_id) {
                chat::chats::chats::Row out;
                out.chat_id = chat_id;
                out.pinned = row["pinned"];
                out.muted = row["muted"];
                out.archived = row["archived"];
                out.unread = row["unread"];
                return out;
            }
        // ADD_FAILURE does not stop the test. The default row returned after it lets the caller go
        // on, so later mismatches may be only a consequence of this one.
        ADD_FAILURE() << "no row for " << chat_id;
        return {};
    }
    // Reads the chat from seq 1 through the signed-in account's client and not through
    // velk_chat_history, so a check on the service's state does not depend on that command and
    // sends no read mark by way of it.
    v0::Entry entry_at(const std::string& chat_id, std::uint64_t seq) {
        for (auto& entry : ok(chat::chats::messages::entries(*link()->client, chat_id, 1)))
            if (entry.seq == seq) return entry;
        ADD_FAILURE() << "no entry " << seq;
        return {};
    }

    // Members are built in this order and destroyed in reverse. The log comes first so that it
    // captures until the end, each store is built on the one declared before it, and harness_
    // comes last so that its router, whose commands hold callbacks into this fixture, goes first.
    velk_testing::LogCapture log_{"info"};
    velk_testing::ChatAccounts service_;
    platform::MemorySecretStore platform_store_;
    session::Keychain keychain_{platform_store_};
    session::ReadOnce store_{keychain_};
    // Atomic because the opener that reads it may be called from a thread other than the test's.
    std::atomic<bool> db_broken_{false};
    PresenceCheck presence_;
    std::shared_ptr<Holder> holder_;
    velk_testing::CommandHarness harness_;
};

// Several of these arguments would be refused on their own account, such as a blank text or the
// listing change "delete". Getting the sign-in text for them shows that the link is checked before
// the arguments' meaning.
TEST_F(MessageCommands, WithoutALinkEveryCommandAnswersTheLinksTextFirst) {
    const struct {
        const char* command;
        json args;
    } calls[] = {
        {"velk_chat_list", json::object()},
        {"velk_chat_listing", {{"chatId", "c"}, {"what", "delete"}, {"on", true}}},
        {"velk_chat_history", {{"chatId", "c"}}},
        {"velk_chat_send", {{"chatId", "c"}, {"text", "  "}}},
        {"velk_chat_typing", {{"chatId", "c"}}},
        {"velk_chat_tap", {{"chatId", "c"}, {"seq", 0}, {"label", " "}, {"data", ""}}},
        {"velk_chat_decide", {{"chatId", "c"}, {"approvalId", "a"}, {"approve", true}}},
        {"velk_chat_react", {{"chatId", "c"}, {"seq", 1}, {"emoji", "\u2764"}}},
        {"velk_chat_edit", {{"chatId", "c"}, {"seq", 1}, {"text", ""}}},
        {"velk_chat_delete", {{"chatId", "c"}, {"seq", 1}}},
    };
    for (const auto& [command, args] : calls) EXPECT_EQ(harness_.error(command, args), not_signed_in_text) << command;
    // A refused command must not open the database either, since a writable open is what would
    // create the file.
    EXPECT_FALSE(std::filesystem::exists(temp.path() / "velk.db"));
}

TEST_F(MessageCommands, AListingChangeSendsItsArmAlsoWhenOffAndTheListShowsIt) {
    sign_in();
    auto& bea = service_.sign_in("+447700900702");
    const auto chat_id = direct_with(bea);
    say(bea, chat_id, "hello");

    // Names are matched exactly: "pin" is accepted below while "Pin" is refused.
    EXPECT_EQ(harness_.error("velk_chat_listing", {{"chatId", chat_id}, {"what", "Pin"}, {"on", true}}),
              "\"Pin\" is not something a chat's listing can change.");
    EXPECT_EQ(harness_.error("velk_chat_listing", {{"chatId", chat_id}, {"what", "delete"}, {"on", true}}),
              "\"delete\" is not something a chat's listing can change.");

    using Arm = v0::SetChatState::Change::Case;
    // The four changes are switched on first and then off, so each off has something to undo.
    // Muting carries a time and not a flag: on is the largest 64-bit value, off is 0.
    const struct {
        const char* what;
        bool on;
        Arm arm;
        std::int64_t value;  // the arm's value, as an integer
    } changes[] = {
        {"pin", true, Arm::pinned, 1},        {"mute", true, Arm::muted_until_ms, INT64_MAX},
        {"archive", true, Arm::archived, 1},  {"unread", true, Arm::marked_unread, 1},
        {"pin", false, Arm::pinned, 0},       {"mute", false, Arm::muted_until_ms, 0},
        {"archive", false, Arm::archived, 0}, {"unread", false, Arm::marked_unread, 0},
    };
    for (const auto& change : changes) {
        const auto from = frames();
        EXPECT_EQ(harness_.value("velk_chat_listing", {{"chatId", chat_id}, {"what", change.what}, {"on", change.on}}),
                  nullptr);
        // One command must make exactly one request. The assertion also guards sent[0] on the
        // lines after it.
        const auto sent = asked_since(from, Case::set_chat_state);
        ASSERT_EQ(sent.size(), 1u) << change.what;
        const auto& set = *sent[0].set_chat_state();
        EXPECT_EQ(set.chat_id, chat_id);
        // A UUID in text form has 32 hex digits and 4 hyphens, 36 characters.
        EXPECT_EQ(set.client_msg_id.size(), 36u);
        // Comparing the arm and not just the value matters for off: false and 0 are also defaults,
        // so a request that left the arm out could look the same by value.
        ASSERT_EQ(set.change.which(), change.arm) << change.what << change.on;
        // An arm's getter gives null unless that arm is set, so the chain finds the one in use and
        // turns a bool into 0 or 1. For pin off, muted_until_ms() is null and pinned() points to
        // false, giving 0. The last branch dereferences without a test, relying on the assertion
        // above.
        const std::int64_t value = set.change.muted_until_ms() ? *set.change.muted_until_ms()
                                   : set.change.pinned()       ? *set.change.pinned()
                                   : set.change.archived()     ? *set.change.archived()
                                                               : *set.change.marked_unread();
        EXPECT_EQ(value, change.value) << change.what << change.on;
        const auto row = row_of(chat_id);
        if (change.arm == Arm::pinned) EXPECT_EQ(row.pinned, change.on);
        if (change.arm == Arm::muted_until_ms) EXPECT_EQ(row.muted, change.on);
        if (change.arm == Arm::archived) EXPECT_EQ(row.archived, change.on);
    }
    EXPECT_EQ(harness_.error("velk_chat_listing", {{"chatId", "no-such"}, {"what", "pin"}, {"on", true}}),
              "CODE_NOT_FOUND: no such chat");
}

TEST_F(MessageCommands, TheListIsKeptAndStillAnswersWhenVelkDbCannotBeOpened) {
    const auto me = sign_in();
    const auto rows = harness_.value("velk_chat_list");
    // Guards against a hollow pass: without a row in the answer, the comparisons below could match
    // two empty lists.
    ASSERT_TRUE(std::ranges::any_of(rows, [](const auto& row) { return row["kind"] == "self"; }));
    // The dump and parse turn the rows into the plain json type that kept() returns.
    EXPECT_EQ(kept(me, list_key), json::parse(rows.dump()));

    db_broken_ = true;
    // Keeping is a side effect of listing: when it fails, the caller still gets the same rows and
    // the failure shows only in the log. One call was made since the break, hence one warning
    // below.
    EXPECT_EQ(harness_.value("velk_chat_list"), rows);
    EXPECT_EQ(log_.count("[velk] list not kept: "), 1u);
}

TEST_F(MessageCommands, TheListSendsTheWaitingThoughtsIntoTheOwnChat) {
    sign_in();
    {
        // Written straight to the table after sign-in, so it is waiting when the list command
        // runs. The inner scope closes this connection before the command opens its own.
        auto db = ok(open_db());
        ok(chat::chats::thoughts::throw_thought(db, "waited", "", 1));
    }
    harness_.value("velk_chat_list");
    // The outbox runs on its own; each look is a count, not a clock.
    bool sent = false;
    // Up to 500 looks with 10 ms between them allow about five seconds of waiting, and the loop
    // ends at the first look that finds nothing waiting. A new connection is opened for each look.
    for (int look = 0; look < 500 && !sent; ++look) {
        auto db = ok(open_db());
        sent = ok(chat::chats::thoughts::waiting(db)).empty();
        if (!sent) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(sent);
}

TEST_F(MessageCommands, HistoryMarksReadOnlyWhileLookingAndWhenTheNewestIsAnothers) {
    const auto me = sign_in();
    auto& bea = service_.sign_in("+447700900703");
    const auto chat_id = direct_with(bea);

    auto from = frames();
    // An empty chat has no newest message, so there is nothing to mark even though looking is left
    // at its default.
    EXPECT_EQ(harness_.value("velk_chat_history", {{"chatId", chat_id}}), json::array());
    EXPECT_TRUE(asked_since(from, Case::mark_read).empty());

    say(bea, chat_id, "one");
    const auto newest = say(bea, chat_id, "two");
    from = frames();
    // Two unread messages from someone else are waiting, so looking set to false is the one reason
    // no mark goes out here.
    EXPECT_EQ(harness_.value("velk_chat_history", {{"chatId", chat_id}, {"looking", false}}).size(), 2u);
    EXPECT_TRUE(asked_since(from, Case::mark_read).empty());

    from = frames();
    // Leaving looking out counts as looking. One mark with the seq of "two" is expected, not one
    // for each of the two messages.
    const auto lines = harness_.value("velk_chat_history", {{"chatId", chat_id}});
    const auto marks = asked_since(from, Case::mark_read);
    ASSERT_EQ(marks.size(), 1u);
    EXPECT_EQ(marks[0].mark_read()->seq, newest);
    EXPECT_EQ(marks[0].mark_read()->chat_id, chat_id);
    EXPECT_EQ(kept(me, chat::account_link::kept::history_key(chat_id)), json::parse(lines.dump()));

    // Now the newest message is the account's own, so the same call sends no mark. The kept
    // history is still replaced, this time by the three lines.
    harness_.value("velk_chat_send", {{"chatId", chat_id}, {"text", "mine"}});
    from = frames();
    const auto latest = harness_.value("velk_chat_history", {{"chatId", chat_id}});
    EXPECT_TRUE(asked_since(from, Case::mark_read).empty());
    EXPECT_EQ(kept(me, chat::account_link::kept::history_key(chat_id)), json::parse(latest.dump()));

    // Reaching back is not kept.
    say(bea, chat_id, "three");
    // The four lines are "one", "two", "mine" and "three". since holds the seq of "two", yet the
    // older "one" is among them. The kept value compared next must still be the three lines from
    // before "three" was said.
    EXPECT_EQ(harness_.value("velk_chat_history", {{"chatId", chat_id}, {"since", newest}, {"looking", false}}).size(),
              4u);
    EXPECT_EQ(kept(me, chat::account_link::kept::history_key(chat_id)), json::parse(latest.dump()));
}

TEST_F(MessageCommands, SendReusesAGivenIdAndRefusesWhatCannotBeSent) {
    sign_in();
    auto& bea = service_.sign_in("+447700900704");
    const auto chat_id = direct_with(bea);
    // The id is fixed so that both sends carry it. Both reach the service as separate requests,
    // yet they share one seq, which is what lets a page retry after a lost answer without posting
    // twice.
    const json retry = {
        {"chatId", chat_id}, {"text", " again "}, {"clientMsgId", "0b7f0a5e-3c1d-4b8e-9f00-2a6d1c0e4f11"}};
    const auto from = frames();
    const auto first = harness_.value("velk_chat_send", retry);
    const auto second = harness_.value("velk_chat_send", retry);
    EXPECT_EQ(first["seq"], second["seq"]);
    EXPECT_EQ(first["text"], "again");
    const auto sends = asked_since(from, Case::send_message);
    ASSERT_EQ(sends.size(), 2u);
    for (const auto& send : sends) EXPECT_EQ(send.send_message()->client_msg_id, retry["clientMsgId"]);

    // Errors are compared by their beginning, because the one about mentions goes on with the
    // parser's own detail after the colon. The length case is one character over: 8193 against a
    // limit of 8192.
    const struct {
        json args;
        std::string error;
    } refused[] = {
        {{{"chatId", chat_id}, {"text", " \n "}}, "There is nothing to send."},
        {{{"chatId", chat_id}, {"text", std::string(8193, 'x')}}, "That is 8193 characters; a message holds 8192."},
        {{{"chatId", chat_id}, {"text", "hi"}, {"mentions", json::array({{{"accountId", bea.id}}})}},
         "invalid args `mentions` for command `velk_chat_send`: "},
    };
    for (const auto& [args, error] : refused) EXPECT_TRUE(harness_.error("velk_chat_send", args).starts_with(error));
    // Typing is a passing hint: even a chat that does not exist gives a plain null and no error.
    EXPECT_EQ(harness_.value("velk_chat_typing", {{"chatId", "no-such"}}), nullptr);
    EXPECT_EQ(harness_.error("velk_chat_tap", {{"chatId", chat_id}, {"seq", 1}, {"label", "Go"}, {"data", ""}}),
              "That is not a button.");
    // The answer is the text after trimming, so the page can show what was stored instead of what
    // was typed.
    EXPECT_EQ(harness_.value("velk_chat_edit", {{"chatId", chat_id}, {"seq", first["seq"]}, {"text", "  edited \t"}}),
              "edited");
}

TEST_F(MessageCommands, ReactionsAreTheOfferedBytesAndReplaceTheCallersOwn) {
    sign_in();
    auto& bea = service_.sign_in("+447700900705");
    const auto chat_id = direct_with(bea);
    const auto seq = say(bea, chat_id, "react to me");
    const json at = {{"chatId", chat_id}, {"seq", seq}};
    // Copies the chat and seq for each call, so one emoji does not carry over into the next
    // arguments.
    const auto with = [&](std::string emoji) {
        json args = at;
        args["emoji"] = std::move(emoji);
        return args;
    };
    // The comparison is on exact bytes: a heart without its variation selector, a doubled thumb, a
    // letter and a selector alone are each refused, though the first looks much like an offered
    // one.
    for (const char* refused : {"\u2764", "\U0001F44D\U0001F44D", "x", "\uFE0F"})
        EXPECT_EQ(harness_.error("velk_chat_react", with(refused)), not_a_reaction_text) << refused;
    // Taken after the refusals, so the count of six covers the accepted reactions alone.
    const auto from = frames();
    for (const char* offered : {"\U0001F44D", "\u2764\uFE0F", "\U0001F602", "\U0001F62E", "\U0001F622", "\U0001F64F"})
        EXPECT_EQ(harness_.value("velk_chat_react", with(offered)), nullptr) << offered;
    const auto reacted = asked_since(from, Case::react_message);
    ASSERT_EQ(reacted.size(), 6u);
    // The heart goes out with both code points intact: three bytes for U+2764 followed by three
    // for U+FE0F.
    EXPECT_EQ(reacted[1].react_message()->emoji, "\xE2\x9D\xA4\xEF\xB8\x8F");
    auto entry = entry_at(chat_id, seq);
    // Six reactions by one account leave one, the last sent, because each replaces the one before.
    ASSERT_EQ(entry.reactions.size(), 1u);
    EXPECT_EQ(entry.reactions[0].emoji, "\U0001F64F");

    EXPECT_EQ(harness_.value("velk_chat_react", with("")), nullptr);
    EXPECT_EQ(asked_since(from, Case::react_message).back().react_message()->emoji, "");
    EXPECT_TRUE(entry_at(chat_id, seq).reactions.empty());
}

TEST_F(MessageCommands, OnlyTheSenderDeletesAMessage) {
    sign_in();
    auto& bea = service_.sign_in("+447700900706");
    const auto chat_id = direct_with(bea);
    const auto theirs = say(bea, chat_id, "theirs");
    const std::uint64_t mine = harness_.value("velk_chat_send", {{"chatId", chat_id}, {"text", "mine"}})["seq"];
    // Someone else's message gets the same answer as one already deleted, as the last check shows,
    // so the text does not tell the two cases apart.
    EXPECT_EQ(harness_.error("velk_chat_delete", {{"chatId", chat_id}, {"seq", theirs}}),
              "CODE_NOT_FOUND: no such message of yours");
    EXPECT_EQ(harness_.value("velk_chat_delete", {{"chatId", chat_id}, {"seq", mine}}), nullptr);
    // Deleting keeps the entry and its seq in the chat and sets redacted, which is why entry_at
    // can still find it.
    EXPECT_TRUE(entry_at(chat_id, mine).redacted);
    EXPECT_FALSE(entry_at(chat_id, theirs).redacted);
    EXPECT_EQ(harness_.error("velk_chat_delete", {{"chatId", chat_id}, {"seq", mine}}),
              "CODE_NOT_FOUND: no such message of yours");
}

TEST_F(MessageCommands, ApprovingAPresenceCheckedApprovalNeedsTheVaultsFreshProof) {
    sign_in();
    const auto issued = harness_.value("velk_chat_make_bot", {{"name", "Helper"}, {"about", "asks"}});
    // The bot's events are held, as a bot's program holds them, so its connection stays.
    morva::client::Config config;
    config.hosts = {service_.url()};
    config.auth.set_bot().token = issued["token"];
    config.deadline = 5s;
    config.timings = {.handshake_timeout = 5s, .answer_timeout = 5s, .ping_every = 10s};
    // started owns the connection and bot below is only a reference into it, so started has to
    // live to the end of the test.
    auto started = got(morva::client::Client::start(std::move(config), {}));
    const auto& bot = started.client;
    ASSERT_TRUE(bot->welcome());
    const auto rows = harness_.value("velk_chat_list");
    const auto bot_row = std::ranges::find_if(rows, [](const auto& row) { return row["kind"] == "bot"; });
    ASSERT_NE(bot_row, rows.end());
    const std::string chat_id = (*bot_row)["chat_id"];

    // Posts an approval from the bot's side and returns the id the service gave it. A new
    // client_msg_id per call keeps two requests from being taken for a retry of one, so each call
    // yields its own approval.
    const auto ask_for = [&](bool presence) {
        v0::Request::Kind send;
        auto& message = send.set_send_message();
        message.chat_id = chat_id;
        message.client_msg_id = base::uuid_text(morva::proto::ids::new_id());
        message.body.emplace().kind.set_approval(
            v0::Approval{.summary = "Deploy", .action = "deploy", .requires_biometric = presence, .ttl_seconds = 60});
        const auto answer = got(bot->request(std::move(send)));
        const auto* sent = answer.sent();
        EXPECT_NE(sent, nullptr);
        EXPECT_FALSE(sent->approval_id.empty());
        EXPECT_GT(sent->expires_at_ms, 0);
        return sent ? sent->approval_id : std::string();
    };

    // The vault reads this variable as its clock, so the test moves time by adding to it. It is
    // declared before the manager because the clock callback refers to it. The small key
    // derivation costs keep init, unlock and reprove quick.
    std::atomic<std::int64_t> now{1'000'000};
    auto manager = ok(VaultManager::open_in_memory(
        {.clock = [&now] { return now.load(); }, .kdf = {.m_kib = 8, .t_cost = 1, .p_lanes = 1}}));
    auto vault = std::make_shared<SharedVault>(std::move(manager));
    // From here on velk_chat_decide consults the vault, with 300 as the longest age a proof may
    // have.
    presence_ = vault_presence(vault, [] { return std::uint64_t{300}; });
    // Runs work on the manager inside with(), then checks two things: that with() reached a vault
    // and that the work itself succeeded. Lock steps return an empty result by hand to fit this.
    const auto in_vault = [&](auto work) { ASSERT_TRUE(vault->with([&](VaultManager& m) { ok(work(m)); })); };

    const auto checked = ask_for(true);
    const json approve = {{"chatId", chat_id}, {"approvalId", checked}, {"approve", true}};
    // Kept through all the refusals below, so the later counts cover the whole run of attempts.
    const auto from = frames();
    // The vault passes through its states in order, each with its own refusal: not yet
    // initialised, then locked, then unlocked with a proof that is too old.
    EXPECT_EQ(harness_.error("velk_chat_decide", approve), no_vault_presence_text);
    in_vault([&](VaultManager& m) { return m.init(bytes_of(password)); });
    in_vault([&](VaultManager& m) {
        m.lock();
        return drusk::vault::VaultResult<void>{};
    });
    EXPECT_EQ(harness_.error("velk_chat_decide", approve),
              drusk::vault::VaultError(drusk::vault::VaultErrorKind::locked).text());
    in_vault([&](VaultManager& m) { return m.unlock(bytes_of(password)); });
    // Unlocking at 1,000,000 counted as a proof. At 1,000,301 it is 301 old, one past the 300
    // allowed, so the vault is open but the approval is still refused.
    now += 301;
    EXPECT_EQ(harness_.error("velk_chat_decide", approve), "step_up_required");
    // None of the three refusals reached the service: the proof is checked before the request is
    // sent.
    EXPECT_TRUE(asked_since(from, Case::decide_approval).empty());
    // A new proof is enough here; the vault was not locked in between and needs no second unlock.
    in_vault([&](VaultManager& m) { return m.reprove(bytes_of(password)); });
    EXPECT_EQ(harness_.value("velk_chat_decide", approve), nullptr);
    const auto decided = asked_since(from, Case::decide_approval);
    ASSERT_EQ(decided.size(), 1u);
    EXPECT_TRUE(decided[0].decide_approval()->approve);
    // The proof is still fresh, so this second attempt passes the local check and it is the
    // service that refuses it.
    EXPECT_EQ(harness_.error("velk_chat_decide", approve), "CODE_CONFLICT: that approval was decided already");

    // Denying, and an approval that asks nothing, need no proof.
    in_vault([&](VaultManager& m) {
        m.lock();
        return drusk::vault::VaultResult<void>{};
    });
    const auto denied = ask_for(true);
    EXPECT_EQ(harness_.value("velk_chat_decide", {{"chatId", chat_id}, {"approvalId", denied}, {"approve", false}}),
              nullptr);
    const auto plain = ask_for(false);
    EXPECT_EQ(harness_.value("velk_chat_decide", {{"chatId", chat_id}, {"approvalId", plain}, {"approve", true}}),
              nullptr);
    // One the chat does not hold goes to the service, which refuses it.
    EXPECT_EQ(harness_.error("velk_chat_decide", {{"chatId", chat_id}, {"approvalId", ""}, {"approve", true}}),
              "CODE_NOT_FOUND: no such approval");

    const auto lines = harness_.value("velk_chat_history", {{"chatId", chat_id}, {"botChat", true}});
    std::vector<std::string> states;
    // Lines that are not approvals carry null here and are skipped. The states come in the order
    // the approvals were asked for: checked, denied, plain.
    for (const auto& line : lines)
        if (!line["approval"].is_null()) states.push_back(line["approval"]["state"]);
    EXPECT_EQ(states, (std::vector<std::string>{"approved", "denied", "approved"}));
}

}  // namespace
}  // namespace velk_terminal::commands::velk_chat
