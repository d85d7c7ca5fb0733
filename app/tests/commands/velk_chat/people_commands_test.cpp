// The group, bot, contact and device commands through the router, as the
// page calls them, with this machine signed in on the stand-in (in this
// process, its frames recorded) beside other accounts.

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "command_harness.hpp"
#include "platform/secret_store.hpp"
#include "velk_chat/chat_accounts.hpp"
#include "velk_terminal/commands/velk_chat/people.hpp"
#include "velk_terminal/commands/velk_chat/settings.hpp"
#include "velk_terminal/commands/velk_chat/signin.hpp"
#include "velk_terminal/velk_chat/account_link/kept.hpp"
#include "velk_terminal/velk_chat/chats/people.hpp"
#include "velk_testing/log_capture.hpp"

namespace velk_terminal::commands::velk_chat {
namespace {

// What a call answers for the service's refusal: its kind, its code, the client's words.
std::unexpected<base::Error> said(base::ErrorKind kind, morva::proto::v0::Status::Code code, std::string text) {
    return base::fail(kind, std::move(text), static_cast<int>(code));
}

namespace v0 = morva::proto::v0;
using namespace std::chrono_literals;
using json = nlohmann::json;
using Case = v0::Request::Kind::Case;
using Code = v0::Status::Code;
using Account = velk_testing::ChatAccounts::Account;

// The number this machine signs in with. The device test signs the same number in a second time to
// get a second device, and the contact test looks it up to find itself.
constexpr const char* number = "+447700900601";

// Searches the raw bytes of each regular file below the folder, subfolders included, and answers
// paths rather than a yes or no, so a failed comparison prints where the text was found. A file
// that cannot be read is skipped, not reported.
std::vector<std::string> files_holding(const std::filesystem::path& folder, const std::string& needle) {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        const auto bytes = base::read_file(entry.path(), std::size_t{1} << 30);
        if (bytes && bytes->find(needle) != std::string::npos) out.push_back(entry.path().string());
    }
    return out;
}

// Runs the commands against an in-process service. A test takes frames() as a mark, calls a
// command, then reads asked_since(mark) to see which requests that one call sent. TempFiles is a
// base, so its folder exists before the members are built and outlives them.
class PeopleCommands : public ::testing::Test, protected velk_testing::TempFiles {
protected:
    void SetUp() override {
        // The holder has to exist before either registration, because both command sets are given
        // the same one: that is how a sign-in through the sign-in commands becomes the link the
        // people commands use.
        holder_ = Holder::create({.store = store_,
                                  .hosts = [this] { return std::vector<std::string>{service_.url()}; },
                                  .client = settings::client_info(),
                                  .emit = [](std::string_view, const nlohmann::ordered_json&) {}});
        ASSERT_TRUE(register_people_commands(
            harness_.router,
            {.holder = holder_, .open_db = open_db_, .forget_known_devices = [this] { ++forgotten_; }}));
        // The sign-in commands are registered too because sign_in() goes through them, not around
        // them.
        ASSERT_TRUE(register_signin_commands(
            harness_.router, {.holder = holder_,
                              .open_db = open_db_,
                              .machine_name = [] { return std::string("desk"); },
                              .after_sign_in = [] {},
                              .timings = {.handshake_timeout = 5s, .answer_timeout = 5s, .ping_every = 25s}}));
    }
    // Runs before any member is destroyed, so the service, the stores and the holder are all still
    // there when this is called.
    void TearDown() override { live::let_go(); }

    // This machine signs in through the commands; answers its account id.
    std::string sign_in() {
        // Two calls in this order: the first names the phone, the second answers with the fixed
        // code the service accepts.
        harness_.value("velk_signin_send", {{"phone", number}});
        return harness_.value("velk_signin_code", {{"code", velk_testing::ChatAccounts::code}})["account_id"];
    }
    // Only what arrived after the mark, so requests made by sign-in and by earlier steps do not
    // count.
    std::vector<v0::Request::Kind> asked_since(std::size_t from) { return service_.server()->requests_since(from); }
    // Drops the contents of the requests and keeps their kinds, for tests that care about which
    // requests were sent and in what order. An empty list means that nothing was asked.
    std::vector<Case> kinds_since(std::size_t from) {
        std::vector<Case> out;
        for (const auto& kind : asked_since(from)) out.push_back(kind.which());
        return out;
    }
    // The count of frames received so far serves as the mark for asked_since() and kinds_since();
    // take it just before the call under test.
    std::size_t frames() { return service_.server()->received().size(); }
    // Reads what the commands stored for the account, through a connection of its own. A database
    // that does not open, a read that fails and a key that was never written all give nullopt, so
    // comparing with an empty array also proves that the empty array was written.
    std::optional<json> kept(const std::string& account, std::string_view key) {
        auto db = open_db_();
        if (!db) return std::nullopt;
        auto value = velk_terminal::velk_chat::account_link::kept::get(*db, account, key);
        return value ? *value : std::nullopt;
    }
    // Sets the name over the account's own client, since the commands can speak only for the
    // account signed in on this machine.
    static void name(const Account& account, std::string display_name) {
        v0::Request::Kind set;
        set.set_set_profile().display_name = std::move(display_name);
        velk_testing::got(account.client->request(std::move(set)));
    }

    // Declared first, so it captures from before the service and the commands exist until after
    // they are gone, at trace level. The bot test relies on that when it looks for tokens in the
    // log.
    velk_testing::LogCapture log_{"trace"};
    velk_testing::ChatAccounts service_;
    // Each of these three is built from the one above it, so their order must stay: the secret
    // store, the keychain over it, then the store the holder is given.
    platform::MemorySecretStore platform_store_;
    session::Keychain keychain_{platform_store_};
    session::ReadOnce store_{keychain_};
    // Opens the database anew at each call and not before, which lets the first test check that
    // the file does not exist.
    OpenAppDb open_db_ = [this] { return base::sqlite::Connection::open(temp.path() / "velk.db", {}); };
    // Counts the calls of forget_known_devices. It is atomic so that the count holds even when the
    // callback runs on another thread than the test.
    std::atomic<int> forgotten_{0};
    std::shared_ptr<Holder> holder_;
    // Declared last and so destroyed first: the router and the commands in it go before the
    // holder, the stores and the service they were given.
    velk_testing::CommandHarness harness_;
};

// Some rows carry arguments that are refused with words of their own once signed in, such as a
// blank title or query. Getting the link's text for them too shows that the link is checked before
// the arguments.
TEST_F(PeopleCommands, WithoutALinkEveryCommandAnswersTheLinksTextAndKeepsNothing) {
    const struct {
        const char* command;
        json args;
    } calls[] = {
        {"velk_chat_make_group", {{"title", ""}, {"members", json::array()}}},
        {"velk_chat_members", {{"chatId", "g"}}},
        {"velk_chat_addable", {{"chatId", "g"}}},
        {"velk_chat_add_member", {{"chatId", "g"}, {"accountId", "a"}}},
        {"velk_chat_remove_member", {{"chatId", "g"}, {"accountId", "a"}}},
        {"velk_chat_set_admin", {{"chatId", "g"}, {"accountId", "a"}, {"admin", true}}},
        {"velk_chat_rename_group", {{"chatId", "g"}, {"title", ""}}},
        {"velk_chat_leave", {{"chatId", "g"}}},
        {"velk_chat_bots", json::object()},
        {"velk_chat_pause_bot", {{"botId", "b"}, {"paused", true}}},
        {"velk_chat_make_bot", {{"name", ""}, {"about", ""}}},
        {"velk_chat_reset_bot_token", {{"botId", "b"}, {"name", "n"}}},
        {"velk_chat_remove_bot", {{"botId", "b"}}},
        {"velk_chat_contacts", json::object()},
        {"velk_chat_find", {{"query", ""}}},
        {"velk_chat_add_contact", {{"accountId", "a"}}},
        {"velk_chat_open_with", {{"accountId", "a"}}},
        {"velk_chat_devices", json::object()},
        {"velk_chat_sign_out_device", {{"deviceId", "d"}}},
    };
    const auto from = frames();
    for (const auto& [command, args] : calls) EXPECT_EQ(harness_.error(command, args), not_signed_in_text) << command;
    // No request was sent, and the database was not even opened, since opening it would have made
    // the file.
    EXPECT_TRUE(asked_since(from).empty());
    EXPECT_FALSE(std::filesystem::exists(temp.path() / "velk.db"));
}

// One group is followed from start to end, and later steps lean on earlier ones: this account owns
// it, Bea becomes admin and removes Dee, the bot is removed, and only Bea and Cy are left when the
// owner leaves.
TEST_F(PeopleCommands, AGroupIsMadeRunAndLeft) {
    const auto me = sign_in();
    auto& bea = service_.sign_in("+447700900602");
    auto& cy = service_.sign_in("+447700900603");
    auto& dee = service_.sign_in("+447700900604");
    name(bea, "Bea");
    name(cy, "Cy");
    name(dee, "Dee");
    // The bot is made before the group because its id goes into the member list.
    const auto bot_id = harness_.value("velk_chat_make_bot", {{"name", "Helper"}, {"about", ""}})["bot_id"];

    // The title is checked before the people.
    EXPECT_EQ(harness_.error("velk_chat_make_group", {{"title", " "}, {"members", {""}}}), "Give the group a name.");
    // Two ids are given but both are empty. They are dropped first, which leaves nobody, so the
    // group is refused.
    EXPECT_EQ(harness_.error("velk_chat_make_group", {{"title", "Trip"}, {"members", {"", ""}}}),
              "Pick at least one person for the group.");
    // The mark is taken after the two refused calls, so the single request expected below belongs
    // to the call that succeeds.
    auto from = frames();
    // Five entries go in and three are sent: the empty id is dropped, Bea's second mention is
    // merged with the first, and the rest are sorted by id. The title loses the spaces at its
    // ends.
    const auto chat_id =
        harness_.value("velk_chat_make_group", {{"title", " Trip "}, {"members", {cy.id, bea.id, "", bea.id, bot_id}}});
    ASSERT_TRUE(chat_id.is_string());
    auto asked = asked_since(from);
    ASSERT_EQ(asked.size(), 1u);
    // The ids are made by the service, so the expected order has to be worked out here. The same
    // sorted order decides who inherits the group at the end.
    std::vector<std::string> sorted = {bea.id, cy.id, bot_id};
    std::ranges::sort(sorted);
    EXPECT_EQ(asked[0].create_group()->member_ids, sorted);
    EXPECT_EQ(asked[0].create_group()->title, "Trip");

    // Nobody here is a contact: every person's profile, the bot's name from the group.
    const auto rows = harness_.value("velk_chat_members", {{"chatId", chat_id}});
    // Comparing the dumped text checks the order of the rows and of the fields as well as the
    // values. This account has set no display name, so it shows as "Someone on Velk". The last
    // three values say that the row is this account, that it can be removed, and which role change
    // is offered: none for the owner or the bot.
    EXPECT_EQ(rows.dump(), nlohmann::ordered_json(std::vector<velk_terminal::velk_chat::chats::people::Member>{
                                                      {me, "Someone on Velk", "owner", false, true, false, ""},
                                                      {bea.id, "Bea", "member", false, false, true, "make-admin"},
                                                      {cy.id, "Cy", "member", false, false, true, "make-admin"},
                                                      {bot_id, "Helper", "member", true, false, true, ""}})
                               .dump());

    // Contacts: the ones in the group are not addable; adding sends one id.
    EXPECT_EQ(harness_.value("velk_chat_add_contact", {{"accountId", bea.id}}), nullptr);
    EXPECT_EQ(harness_.value("velk_chat_add_contact", {{"accountId", dee.id}}), nullptr);
    // Bea and Dee are both contacts, but Bea is already in the group, so one row is left.
    const auto addable = harness_.value("velk_chat_addable", {{"chatId", chat_id}});
    ASSERT_EQ(addable.size(), 1u);
    EXPECT_EQ(addable[0]["account_id"], dee.id);
    from = frames();
    EXPECT_EQ(harness_.value("velk_chat_add_member", {{"chatId", chat_id}, {"accountId", dee.id}}), nullptr);
    asked = asked_since(from);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].add_members()->member_ids, std::vector<std::string>{dee.id});
    // With Dee added, nobody is left to add, and the answer is an empty array, not null.
    EXPECT_EQ(harness_.value("velk_chat_addable", {{"chatId", chat_id}}), json::array());

    // Bea is a contact now and Dee too: only this account's own profile is asked for.
    from = frames();
    harness_.value("velk_chat_members", {{"chatId", chat_id}});
    asked = asked_since(from);
    // The third request is the one for profiles. Bea and Dee are named from the contacts and the
    // bot from the group, so the ids left to ask for are this account's and Cy's, who is not a
    // contact.
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked[2].get_profiles()->account_ids, (std::vector<std::string>{me, cy.id}));

    // An admin and back; the role sent for false is MEMBER.
    EXPECT_EQ(harness_.value("velk_chat_set_admin", {{"chatId", chat_id}, {"accountId", bea.id}, {"admin", true}}),
              nullptr);
    // The offered change follows the role: Bea's row said "make-admin" before and says
    // "remove-admin" now, and it is still the second row.
    const auto after = harness_.value("velk_chat_members", {{"chatId", chat_id}});
    EXPECT_EQ(after[1]["account_id"], bea.id);
    EXPECT_EQ(after[1]["role"], "admin");
    EXPECT_EQ(after[1]["admin_change"], "remove-admin");
    // Bea, an admin, may neither change roles nor remove the owner; a plain member she may remove.
    EXPECT_EQ(velk_terminal::velk_chat::chats::people::set_admin(*bea.client, chat_id.get<std::string>(), cy.id, true),
              said(base::ErrorKind::unavailable, morva::proto::v0::Status::Code::CODE_FORBIDDEN,
                   "CODE_FORBIDDEN: only the group's owner sets roles"));
    EXPECT_EQ(velk_terminal::velk_chat::chats::people::remove(*bea.client, chat_id.get<std::string>(), me),
              said(base::ErrorKind::unavailable, morva::proto::v0::Status::Code::CODE_FORBIDDEN,
                   "CODE_FORBIDDEN: the group's owner cannot be removed"));
    // Dee has to be gone from here on: the "no such member" refusal and the final count of two
    // members both depend on it.
    EXPECT_TRUE(velk_terminal::velk_chat::chats::people::remove(*bea.client, chat_id.get<std::string>(), dee.id));
    from = frames();
    EXPECT_EQ(harness_.value("velk_chat_set_admin", {{"chatId", chat_id}, {"accountId", bea.id}, {"admin", false}}),
              nullptr);
    asked = asked_since(from);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].set_role()->role, v0::GroupRole::GROUP_ROLE_MEMBER);

    // The command answers the title as it was sent, trimmed at the ends but with the space inside
    // kept. Asking through Cy's client then shows that the service holds the same title.
    EXPECT_EQ(harness_.value("velk_chat_rename_group", {{"chatId", chat_id}, {"title", "  Trip 2 "}}), "Trip 2");
    EXPECT_EQ(velk_testing::got(cy.client->get_group(chat_id)).title, "Trip 2");
    // This refusal is the service's own, so its code stands in front, unlike the plain sentences
    // for a blank title or an empty member list.
    EXPECT_EQ(harness_.error("velk_chat_remove_member", {{"chatId", chat_id}, {"accountId", me}}),
              "CODE_FORBIDDEN: the group's owner cannot be removed");
    EXPECT_EQ(harness_.error("velk_chat_remove_member", {{"chatId", chat_id}, {"accountId", dee.id}}),
              "CODE_NOT_FOUND: no such member");
    // Takes the bot out before the owner leaves, so the heir can only be Bea or Cy.
    EXPECT_EQ(harness_.value("velk_chat_remove_member", {{"chatId", chat_id}, {"accountId", bot_id}}), nullptr);

    // Leaving hands the group to its earliest member: the first of the ids it was made with.
    EXPECT_EQ(harness_.value("velk_chat_leave", {{"chatId", chat_id}}), nullptr);
    // Read through Cy's client, since this account is out of the group and is told at the end that
    // there is no such group.
    const auto group = velk_testing::got(cy.client->get_group(chat_id));
    // The members were sent sorted by id, so of the two still here the one with the smaller id
    // joined first. If Bea's id sorts before Cy's, Bea inherits, and otherwise Cy does.
    const std::string heir = std::min(bea.id, cy.id);
    // Stops the test here if the list is empty, because the next lines read its first element.
    ASSERT_FALSE(group.members.empty());
    EXPECT_EQ(group.members[0].account_id, heir);
    EXPECT_EQ(group.members[0].role, v0::GroupRole::GROUP_ROLE_OWNER);
    EXPECT_EQ(group.members.size(), 2u);
    EXPECT_EQ(harness_.error("velk_chat_members", {{"chatId", chat_id}}), "CODE_NOT_FOUND: no such group");
}

// A token appears in just two answers, that of making the bot and that of resetting its token. The
// test uses both tokens to connect, then looks for them in the log and on disk.
TEST_F(PeopleCommands, ABotIsMadePausedReKeyedAndRemovedAndItsTokenIsKeptNowhere) {
    const auto me = sign_in();
    EXPECT_EQ(harness_.value("velk_chat_bots"), json::array());
    // An empty list is stored as well: without a stored value kept() would answer nullopt, which
    // does not equal an empty array.
    EXPECT_EQ(kept(me, "bots"), json::array());
    // One character past each limit, 65 for a name and 201 for the about text.
    EXPECT_EQ(harness_.error("velk_chat_make_bot", {{"name", std::string(65, 'x')}, {"about", ""}}),
              "A bot's name is one line of up to 64 characters.");
    EXPECT_EQ(harness_.error("velk_chat_make_bot", {{"name", "ok"}, {"about", std::string(201, 'x')}}),
              "What a bot is about is up to 200 characters.");

    const auto issued = harness_.value("velk_chat_make_bot", {{"name", "Helper"}, {"about", "helps"}});
    const std::string bot_id = issued["bot_id"];
    const std::string token = issued["token"];
    // An empty text is found in every file, so the search at the end would mean nothing without a
    // real token.
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(issued["name"], "Helper");
    const auto listed = harness_.value("velk_chat_bots");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["status"], "Never run");
    // The answer keeps its fields in order while the stored value is plain json, so the answer is
    // written out and parsed again to compare the two as the same type.
    EXPECT_EQ(kept(me, "bots"), json::parse(listed.dump()));

    // Held in a variable so that the bot's client lives on while its status is read as "Online".
    auto bot = service_.connect_bot(token);
    ASSERT_TRUE(bot->welcome());
    EXPECT_EQ(harness_.value("velk_chat_bots")[0]["status"], "Online");
    EXPECT_EQ(harness_.value("velk_chat_pause_bot", {{"botId", bot_id}, {"paused", true}}), nullptr);
    // Pausing a bot that is already paused is no error and answers null again.
    EXPECT_EQ(harness_.value("velk_chat_pause_bot", {{"botId", bot_id}, {"paused", true}}), nullptr);
    // The token is still the right one here, so it is the pause alone that refuses the bot.
    const auto refused = service_.connect_bot(token)->welcome();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "CODE_FORBIDDEN: this bot's owner paused it");
    EXPECT_EQ(harness_.value("velk_chat_bots")[0]["status"], "Paused");
    // The pause has to end before the token is reset. A bot still paused would be refused with
    // either token, and the two connections below could not tell the old token from the new one.
    EXPECT_EQ(harness_.value("velk_chat_pause_bot", {{"botId", bot_id}, {"paused", false}}), nullptr);

    // The name in the answer is the one passed in the call: the bot was made as "Helper" and the
    // answer says "As shown".
    const auto reset = harness_.value("velk_chat_reset_bot_token", {{"botId", bot_id}, {"name", "As shown"}});
    EXPECT_EQ(reset["bot_id"], bot_id);
    EXPECT_EQ(reset["name"], "As shown");
    const std::string fresh = reset["token"];
    EXPECT_NE(fresh, token);
    // A reset ends the old token at once, and only the fresh one connects.
    EXPECT_FALSE(service_.connect_bot(token)->welcome());
    EXPECT_TRUE(service_.connect_bot(fresh)->welcome());

    EXPECT_EQ(harness_.value("velk_chat_remove_bot", {{"botId", bot_id}}), nullptr);
    EXPECT_EQ(harness_.error("velk_chat_remove_bot", {{"botId", bot_id}}), "CODE_NOT_FOUND: no such bot of yours");
    EXPECT_EQ(harness_.value("velk_chat_bots"), json::array());
    EXPECT_EQ(harness_.error("velk_chat_pause_bot", {{"botId", bot_id}, {"paused", true}}),
              "CODE_NOT_FOUND: no such bot of yours");
    // Both tokens are searched for, the replaced one included: in the log, in this machine's
    // folder, where velk.db lies, and in the service's own folder.
    for (const auto& secret : {token, fresh}) {
        EXPECT_FALSE(log_.has(secret));
        EXPECT_EQ(files_holding(temp.path(), secret), std::vector<std::string>{});
        EXPECT_EQ(files_holding(service_.folder(), secret), std::vector<std::string>{});
    }
}

TEST_F(PeopleCommands, ContactsAreFoundAddedListedAndOpened) {
    const auto me = sign_in();
    auto& bea = service_.sign_in("+447700900612");
    name(bea, "Bea");
    // A handle is set over Bea's own client, so that there is something for the searches starting
    // with @ to find.
    v0::Request::Kind handle;
    handle.set_set_handle().handle = "bea_1";
    velk_testing::got(bea.client->request(std::move(handle)));
    EXPECT_EQ(harness_.value("velk_chat_contacts"), json::array());
    EXPECT_EQ(kept(me, "contacts"), json::array());

    // Spaces and dashes are dropped, so " +44 7700-900 612 " becomes +447700900612, and both signs
    // go from "@@bea_1". "12ab" lacks the plus and gets the hint about country codes, while
    // "+12ab5678" has it and fails on its letters. An unknown number and an unknown handle get the
    // same words.
    const struct {
        const char* query;
        std::string answer;  // the found account's id, or the refusal
        bool found;
    } finds[] = {
        {" +44 7700-900 612 ", bea.id, true},
        {"@@bea_1", bea.id, true},
        {"+447700900699", "Nobody on Velk is found by that.", false},
        {"@nobody", "Nobody on Velk is found by that.", false},
        {"12ab", "Start the number with + and its country code, like +852.", false},
        {"+12ab5678", "That does not look like a mobile number.", false},
        {"  ", "Type a mobile number with its country code, or a Velk ID.", false},
        {number, me, true},
    };
    for (const auto& [query, answer, found] : finds) {
        if (!found) {
            EXPECT_EQ(harness_.error("velk_chat_find", {{"query", query}}), answer) << query;
            continue;
        }
        const auto row = harness_.value("velk_chat_find", {{"query", query}});
        EXPECT_EQ(row["account_id"], answer) << query;
        // True in the last row alone, where this account looks up its own number.
        EXPECT_EQ(row["me"], answer == me) << query;
    }
    auto from = frames();
    harness_.value("velk_chat_find", {{"query", "@bea_1"}});
    auto asked = asked_since(from);
    ASSERT_FALSE(asked.empty());
    // The request names either a handle or something else; the pointer is null unless a handle was
    // set. The @ is for the person typing and is not sent.
    ASSERT_NE(asked[0].find_account()->by.handle(), nullptr);
    EXPECT_EQ(*asked[0].find_account()->by.handle(), "bea_1");

    EXPECT_EQ(harness_.value("velk_chat_add_contact", {{"accountId", bea.id}}), nullptr);
    from = frames();
    // Adding Bea again still answers null. The contacts are read first, Bea is found among them,
    // and nothing more is sent.
    EXPECT_EQ(harness_.value("velk_chat_add_contact", {{"accountId", bea.id}}), nullptr);
    EXPECT_EQ(kinds_since(from), std::vector<Case>{Case::list_contacts}) << "no AddContact for a contact";
    EXPECT_EQ(harness_.error("velk_chat_add_contact", {{"accountId", "0123456789abcdef0123456789abcdef"}}),
              "CODE_NOT_FOUND: no such account");
    // The same search as before, now with contact set to true. Comparing the text also fixes the
    // order of the fields.
    const auto found = harness_.value("velk_chat_find", {{"query", "@bea_1"}});
    EXPECT_EQ(found.dump(),
              nlohmann::ordered_json(
                  {{"account_id", bea.id}, {"name", "Bea"}, {"handle", "bea_1"}, {"contact", true}, {"me", false}})
                  .dump());

    const auto contacts = harness_.value("velk_chat_contacts");
    EXPECT_EQ(contacts.dump(), nlohmann::ordered_json::array(
                                   {{{"account_id", bea.id}, {"name", "Bea"}, {"handle", "bea_1"}, {"starred", false}}})
                                   .dump());
    EXPECT_EQ(kept(me, "contacts"), json::parse(contacts.dump()));

    // Opening is repeatable: a second call gives the same chat, and so does opening it from Bea's
    // side with this account as the peer.
    const auto chat = harness_.value("velk_chat_open_with", {{"accountId", bea.id}});
    EXPECT_EQ(harness_.value("velk_chat_open_with", {{"accountId", bea.id}}), chat);
    v0::Request::Kind open;
    open.set_open_direct_chat().peer_account_id = me;
    EXPECT_EQ(velk_testing::got(bea.client->request(std::move(open))).chat_opened()->chat_id, chat);
    EXPECT_EQ(harness_.error("velk_chat_open_with", {{"accountId", "0123456789abcdef0123456789abcdef"}}),
              "CODE_NOT_FOUND: no such account");
}

// Two devices are on one account: this machine and a second sign-in of the same number. The second
// is refused a sign-out once, then signed out, then asked for again.
TEST_F(PeopleCommands, DevicesAreListedAndAnotherIsSignedOut) {
    const auto me = sign_in();
    service_.sign_in(number);
    const auto rows = harness_.value("velk_chat_devices");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["current"], true);
    EXPECT_EQ(rows[0]["seen"], "This computer");
    EXPECT_EQ(kept(me, "devices"), json::parse(rows.dump()));
    // The ids are taken from the rows by position, which holds because the current device was just
    // checked to come first.
    const std::string mine = rows[0]["device_id"];
    const std::string theirs = rows[1]["device_id"];

    auto from = frames();
    EXPECT_EQ(harness_.error("velk_chat_sign_out_device", {{"deviceId", mine}}),
              "That is this computer: sign it out from its own row.");
    // The command recognises its own device and refuses without asking the service.
    EXPECT_EQ(kinds_since(from), std::vector<Case>{});

    // The expected answer has three parts, with the service's reason in the middle: "too new: it
    // can in 2 days" loses the part up to the colon, gets a capital and a full stop, and reads "It
    // can in 2 days."
    const std::string first = "This computer signed in too recently to sign that device out.";
    const std::string last = " A device that was signed in before this one can do it now.";
    v0::Response too_new;
    too_new.kind.set_error(v0::Status{.code = Code::CODE_FORBIDDEN, .message = "too new: it can in 2 days"});
    // Makes the service refuse the next request of this kind. It counts for one request only, as
    // the same call succeeds further down.
    service_.server()->arm(Case::revoke_device, {.answer = too_new});
    EXPECT_EQ(harness_.error("velk_chat_sign_out_device", {{"deviceId", theirs}}), first + " It can in 2 days." + last);
    // The known devices are forgotten only after a sign-out that worked, so the refusal leaves the
    // count at 0 and the success below brings it to 1.
    EXPECT_EQ(forgotten_, 0);

    EXPECT_EQ(harness_.value("velk_chat_sign_out_device", {{"deviceId", theirs}}), nullptr);
    EXPECT_EQ(forgotten_, 1);
    EXPECT_EQ(harness_.error("velk_chat_sign_out_device", {{"deviceId", theirs}}),
              "That device is already signed out.");
    EXPECT_EQ(harness_.value("velk_chat_devices").size(), 1u);
}

}  // namespace
}  // namespace velk_terminal::commands::velk_chat
