// Pairing through the real application: velk-terminal served on a home of
// its own, signed in on the account stand-in where a second account exists,
// pairs that account as a device, renames it and unpairs it.

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "base/sqlite.hpp"
#include "served_app.hpp"
#include "velk_chat/chat_accounts.hpp"

namespace {

using nlohmann::ordered_json;
using velk_testing::ok;
using velk_testing::served::call;

ordered_json value_of(const ordered_json& reply) {
    EXPECT_EQ(reply["ok"], true) << reply.dump();
    return reply["value"];
}

TEST(PairingServed, PairsRenamesAndUnpairsAnotherAccount) {
    velk_testing::ChatAccounts accounts;
    const auto& ann = accounts.sign_in("+447700900456");
    const std::string hosts = "ws://127.0.0.1:" + std::to_string(accounts.server()->port()) + "/v0/ws";
    velk_testing::served::Home home;
    velk_testing::served::ServedApp app(home, {"VELK_MORVA_HOSTS=" + hosts});
    ASSERT_TRUE(app.sign_in());
    int id = 0;
    value_of(call(app.page, ++id, "velk_signin_send", {{"phone", "+447700900123"}}));
    value_of(call(app.page, ++id, "velk_signin_code", {{"code", velk_testing::ChatAccounts::code}}));

    const std::string own = value_of(call(app.page, ++id, "velk_chat_account")).value("account_id", "");
    ASSERT_FALSE(own.empty());

    const ordered_json paired =
        value_of(call(app.page, ++id, "velk_device_pair", {{"accountId", ann.id}, {"name", "Ann's phone"}}));
    const std::string chat_id = paired.value("chat_id", "");
    // The direct chat of the two accounts, as the other side lists it.
    std::map<std::string, std::string> anns_peers;
    for (const auto& chat : velk_testing::got(ann.client->chats()))
        if (!chat.peer_id.empty()) anns_peers[chat.chat_id] = chat.peer_id;
    EXPECT_EQ(anns_peers, (std::map<std::string, std::string>{{chat_id, own}}));
    EXPECT_EQ(paired["name"], "Ann's phone");

    const ordered_json renamed =
        value_of(call(app.page, ++id, "velk_device_pair", {{"accountId", ann.id}, {"name", "Studio"}}));
    EXPECT_EQ(renamed["chat_id"], chat_id);
    EXPECT_EQ(renamed["name"], "Studio");
    EXPECT_EQ(renamed["paired_at_ms"], paired["paired_at_ms"]);
    auto velk_db =
        ok(base::sqlite::Connection::open(home.data() / "velk.db", {.busy_timeout = std::chrono::seconds(5)}));
    EXPECT_EQ(ok(velk_db.query_row<std::string>("SELECT name FROM velk_devices WHERE account_id = ?1", ann.id)),
              "Studio");

    EXPECT_EQ(value_of(call(app.page, ++id, "velk_device_unpair", {{"accountId", ann.id}})), nullptr);
    EXPECT_EQ(ok(velk_db.query_row<std::int64_t>("SELECT COUNT(*) FROM velk_devices")), 0);
}

}  // namespace
