// Pairing another account as a device of this computer, through the router
// as the page calls it, over the live link to the account stand-in where a
// second account signed in on its own.

#include "velk_terminal/commands/velk_chat/pairing.hpp"

#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "account_link.hpp"
#include "command_harness.hpp"
#include "velk_chat/chat_accounts.hpp"
#include "velk_terminal/velk_chat/devices_chat/paired.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace chat = velk_terminal::commands::velk_chat;
namespace paired = velk_terminal::velk_chat::devices_chat::paired;
using nlohmann::ordered_json;
using velk_testing::ok;

// Joins the pairing commands to a live link whose server other accounts can also reach. Tests
// drive the commands through harness_, then confirm the result from two independent sides: the
// devices stored in velk.db and the chat list of the other account.
class Pairing : public ::testing::Test, protected velk_testing::TempFiles {
protected:
    Pairing() {
        // Both callbacks read the fixture at each call. Changing db_path_ therefore redirects
        // commands already registered, and the clock steps by 1000 per reading: 1000 first, then
        // 2000, so a time taken anew can be told from one carried over.
        ok(chat::register_pairing_commands(harness_.router,
                                           {.holder = link_.holder(),
                                            .open_db = [this] { return base::sqlite::Connection::open(db_path_, {}); },
                                            .now_ms = [this] { return now_ms_ += 1000; }}));
    }

    std::string url() { return "ws://127.0.0.1:" + std::to_string(link_.server().port()) + "/v0/ws"; }
    // Reads velk.db by its fixed name and not through db_path_, on a connection of its own, so it
    // sees what the commands committed.
    std::vector<paired::Device> kept() {
        auto db = ok(base::sqlite::Connection::open(temp.path() / "velk.db", {}));
        return ok(paired::list(db));
    }
    // Who the account talks with in a direct chat, by chat.
    static std::map<std::string, std::string> peers_of(const velk_testing::ChatAccounts::Account& account) {
        // Chats without a peer, which are not direct chats, are left out of the map.
        std::map<std::string, std::string> peers;
        for (const auto& summary : velk_testing::got(account.client->chats()))
            if (!summary.peer_id.empty()) peers[summary.chat_id] = summary.peer_id;
        return peers;
    }

    // link_ is declared before harness_ and so outlives it; the router's commands hold the link's
    // holder.
    velk_testing::AccountLink link_{temp.path()};
    velk_testing::CommandHarness harness_;
    std::filesystem::path db_path_ = temp.path() / "velk.db";
    std::int64_t now_ms_ = 0;
};

TEST_F(Pairing, PairsAnotherAccountThroughTheirDirectChatRenamesAndUnpairs) {
    link_.sign_in(harness_);
    // Running points this set of accounts at the link's own server, so that the second account
    // exists where the first will look for it.
    velk_testing::ChatAccounts others{velk_testing::ChatAccounts::Running{url()}};
    const auto& ann = others.sign_in("+447700900456");

    const ordered_json first = harness_.value("velk_device_pair", {{"accountId", ann.id}, {"name", "  Ann's phone\n"}});
    const std::string chat_id = first.value("chat_id", "");
    // chat_id is taken from the reply itself, so this comparison cannot vouch for it. The check
    // against the other account's chats below does that.
    EXPECT_EQ(first, (ordered_json{{"account_id", ann.id},
                                   {"chat_id", chat_id},
                                   {"name", "Ann's phone"},
                                   {"paired_at_ms", 1000},
                                   {"facts", nullptr},
                                   {"heard_at_ms", 0}}));
    const std::string own = ok(link_.holder()->held())->principal_id;
    // Comparing the whole map also shows that pairing led to one direct chat and no second one.
    EXPECT_EQ(peers_of(ann), (std::map<std::string, std::string>{{chat_id, own}}));

    const paired::Device renamed{.account_id = ann.id,
                                 .chat_id = chat_id,
                                 .name = "Studio",
                                 .paired_at_ms = 1000,
                                 .facts = std::nullopt,
                                 .heard_at_ms = 0};
    // Pairing an account again under another name renames it. The chat and the time stay:
    // paired_at_ms is still 1000, the clock's first reading, though the clock has the next one
    // ready at 2000.
    EXPECT_EQ(harness_.value("velk_device_pair", {{"accountId", ann.id}, {"name", "Studio"}}),
              paired::to_json(renamed));
    EXPECT_EQ(kept(), std::vector<paired::Device>{renamed});

    EXPECT_EQ(harness_.value("velk_device_unpair", {{"accountId", ann.id}}), nullptr);
    EXPECT_TRUE(kept().empty());
    EXPECT_EQ(harness_.value("velk_device_unpair", {{"accountId", ann.id}}), nullptr) << "also when not paired";
}

TEST_F(Pairing, RefusesWithASentenceAndKeepsNothing) {
    // These arguments are well formed, so the missing sign-in is the first thing to object to.
    EXPECT_EQ(harness_.error("velk_device_pair", {{"accountId", "acct-x"}, {"name", "Phone"}}),
              chat::not_signed_in_text);
    link_.sign_in(harness_);
    const std::string own = ok(link_.holder()->held())->principal_id;
    // The texts are matched as fragments because some errors wrap them in more words. The first
    // case pairs a blank name with an account that was not created here, and the complaint is
    // about the name.
    const struct Case {
        ordered_json args;
        std::string said;
    } cases[] = {
        {{{"accountId", "acct-x"}, {"name", " \t "}}, std::string(chat::unnamed_device_text)},
        {{{"accountId", own}, {"name", "Myself"}}, chat::own_account_text},
        {{{"accountId", "no-such-account"}, {"name", "Phone"}}, "no such account"},
        {{{"name", "Phone"}}, "accountId"},
    };
    for (const auto& c : cases) {
        const std::string said = harness_.error("velk_device_pair", c.args);
        EXPECT_NE(said.find(c.said), std::string::npos) << c.args.dump() << ": " << said;
    }
    // One check after the loop covers all the refusals, since a device kept by an earlier one
    // would still be listed.
    EXPECT_TRUE(kept().empty());
}

TEST_F(Pairing, AVelkDatabaseThatIsAFolderFailsBothCommands) {
    link_.sign_in(harness_);
    velk_testing::ChatAccounts others{velk_testing::ChatAccounts::Running{url()}};
    const auto& ann = others.sign_in("+447700900456");
    // Redirected after sign-in, so the link is up and the database is what fails.
    db_path_ = temp.path() / "folder.db";
    std::filesystem::create_directory(db_path_);
    EXPECT_FALSE(harness_.error("velk_device_pair", {{"accountId", ann.id}, {"name", "Phone"}}).empty());
    EXPECT_FALSE(harness_.error("velk_device_unpair", {{"accountId", ann.id}}).empty());
    // The failed opens must leave nothing behind in the folder.
    EXPECT_TRUE(std::filesystem::is_empty(db_path_));
}

}  // namespace
