#include "velk_terminal/commands/account_delete.hpp"

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account_link.hpp"
#include "command_harness.hpp"
#include "morva/client/client.hpp"
#include "morva/v0/account.morva.hpp"
#include "morva/v0/request.morva.hpp"
#include "morva/v0/response.morva.hpp"
#include "velk_terminal/commands/velk_chat/account.hpp"
#include "velk_terminal/commands/velk_chat/settings.hpp"
#include "velk_terminal/velk_chat/account_link/live.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace account_delete = velk_terminal::commands::account_delete;
namespace chat = velk_terminal::commands::velk_chat;
namespace session = velk_terminal::velk_chat::account_link::session;
namespace live = velk_terminal::velk_chat::account_link::live;
namespace v0 = morva::proto::v0;
using Case = v0::Request::Kind::Case;
using Code = v0::Status::Code;
using velk_testing::ok;

TEST(AccountDeleteConfirmation, TheNumberAsTheServiceComparesIt) {
    const struct {
        const char* typed;
        const char* sent;
    } cases[] = {
        {"+44 7700 900-123", "+447700900123"},
        {"447700900123", "+447700900123"},
        {"+447700900123", "+447700900123"},
        {" \t+44\n7700\r900123 ", "+447700900123"},
        {"\u00a0+44\u20037700\u3000900123", "+447700900123"},  // no-break, em and ideographic spaces
        {"(020) 7946-0018", "+(020)79460018"},
        {"+ 44", "+44"},
        {"--", "+"},
        {"", "+"},
        {"   ", "+"},
        {"+1 (555) 010.99", "+1(555)010.99"},
    };
    for (const auto& c : cases) EXPECT_EQ(account_delete::confirmation_of(c.typed), c.sent) << c.typed;
}

// The session's store, but nothing can be written or taken out of it.
class LockedStore final : public session::SecretStore {
public:
    explicit LockedStore(session::SecretStore& wrapped) : wrapped_(wrapped) {}
    std::expected<std::optional<std::string>, std::string> get(std::string_view account) override {
        return wrapped_.get(account);
    }
    std::expected<void, std::string> put(std::string_view, std::string_view) override {
        return std::unexpected(std::string("the keychain is locked"));
    }
    std::expected<void, std::string> remove(std::string_view) override {
        return std::unexpected(std::string("the keychain is locked"));
    }

private:
    session::SecretStore& wrapped_;
};

struct Emitted {
    std::string event;
    nlohmann::ordered_json payload;
    bool operator==(const Emitted&) const = default;
};

// The tests' account signed in on the stand-in; velk_account_delete goes
// through a holder of its own over the same session, whose events are kept.
class AccountDeleteCommand : public ::testing::Test {
protected:
    void SetUp() override { link_.sign_in(harness_); }

    void install(session::SecretStore& store) {
        const std::string url = "ws://127.0.0.1:" + std::to_string(link_.server().port()) + "/v0/ws";
        holder_ = chat::Holder::create({.store = store,
                                        .hosts = [url]() -> std::expected<std::vector<std::string>, std::string> {
                                            return std::vector<std::string>{url};
                                        },
                                        .client = chat::settings::client_info(),
                                        .emit =
                                            [this](std::string_view event, const nlohmann::ordered_json& payload) {
                                                std::lock_guard lock(lock_);
                                                emitted_.push_back({std::string(event), payload});
                                            }});
        ASSERT_TRUE(account_delete::register_account_delete_commands(harness_.router, {.holder = holder_}));
        ASSERT_TRUE(chat::register_account_commands(harness_.router, {.holder = holder_, .open_db = [this] {
                                                                          return base::sqlite::Connection::open(
                                                                              temp_.temp.path() / "app.db", {});
                                                                      }}));
    }
    std::vector<Emitted> emitted() {
        std::lock_guard lock(lock_);
        return emitted_;
    }
    nlohmann::json deletion(const std::string& number, const std::string& password = "") {
        return {{"number", number}, {"password", password}, {"key", "key-1"}};
    }
    std::vector<v0::DeleteAccount> deletions_received() {
        std::vector<v0::DeleteAccount> asks;
        for (const auto& frame : link_.server().received())
            if (const auto* request = frame.body.request(); request && request->kind.delete_account())
                asks.push_back(*request->kind.delete_account());
        return asks;
    }
    // Whether the stand-in still lets the session `token` in.
    bool session_accepted(const std::string& token) {
        morva::client::Config config;
        config.hosts = {"ws://127.0.0.1:" + std::to_string(link_.server().port()) + "/v0/ws"};
        config.auth.set_session().token = token;
        config.deadline = std::chrono::seconds(10);
        auto started = morva::client::Client::start(std::move(config), {});
        if (!started) return false;
        return started->client->welcome().has_value();
    }
    std::string token() { return ok(session::load(link_.store()))->session_token; }

    velk_testing::TempFiles temp_;
    velk_testing::AccountLink link_{temp_.temp.path()};
    velk_testing::CommandHarness harness_;
    std::shared_ptr<chat::Holder> holder_;
    std::mutex lock_;
    std::vector<Emitted> emitted_;
};

TEST_F(AccountDeleteCommand, AWrongNumberOrPasswordIsTheServicesWordAndTheRetryGoesThrough) {
    install(link_.store());
    v0::Request::Kind two_step;
    two_step.set_set_two_step(v0::SetTwoStep{.password = "open sesame"});
    ASSERT_TRUE(ok(link_.held()())->client->request(std::move(two_step)));
    const auto kept = token();

    EXPECT_EQ(harness_.error("velk_account_delete", deletion("+44 7700 900 999", "open sesame")),
              "the number typed is not this account's");
    EXPECT_EQ(harness_.error("velk_account_delete", deletion("+44 7700 900-123", "wrong")),
              "the password is not right");
    EXPECT_FALSE(harness_.value("velk_chat_account").is_null()) << "still signed in";
    EXPECT_TRUE(emitted().empty());
    EXPECT_TRUE(session_accepted(kept));

    // The same key once more, with what the person meant to type.
    EXPECT_TRUE(harness_.value("velk_account_delete", deletion("44 7700 900-123", "open sesame")).is_null());
    EXPECT_EQ(emitted(), (std::vector<Emitted>{{"velk-chat-signed-out", "deleted"}}));
    EXPECT_TRUE(harness_.value("velk_chat_account").is_null());
    EXPECT_FALSE(session_accepted(kept));
    const auto asks = deletions_received();
    ASSERT_EQ(asks.size(), 3u);
    for (const auto& ask : asks) EXPECT_EQ(ask.client_msg_id, "key-1");
    EXPECT_EQ(asks.back().confirmation, "+447700900123");
    EXPECT_EQ(asks.back().password, "open sesame");
}

TEST_F(AccountDeleteCommand, ASessionEndedBeforeTheAnswerIsNotReportedAsDeleted) {
    install(link_.store());
    v0::Response ended;
    ended.kind.set_error(v0::Status{.code = Code::CODE_UNAUTHENTICATED, .message = "the session has ended"});
    link_.server().arm(Case::delete_account, {.answer = std::move(ended)});

    EXPECT_EQ(harness_.error("velk_account_delete", deletion("+447700900123")),
              "This computer was signed out before the service confirmed the deletion; sign in again to see whether "
              "the account is still there.");
    EXPECT_EQ(emitted(), (std::vector<Emitted>{{"velk-chat-signed-out", chat::signed_out_text}}));
    EXPECT_TRUE(harness_.value("velk_chat_account").is_null());
    std::lock_guard slot(live::held_slot().lock);
    EXPECT_EQ(live::held_slot().held, nullptr);
}

TEST_F(AccountDeleteCommand, ASessionThatCannotBeForgottenKeepsTheLinkAndTellsNothing) {
    LockedStore locked(link_.store());
    install(locked);
    EXPECT_EQ(harness_.error("velk_account_delete", deletion("+447700900123")), "the keychain is locked");
    EXPECT_TRUE(emitted().empty());
    EXPECT_FALSE(harness_.value("velk_chat_account").is_null()) << "the session stays kept";
}

TEST_F(AccountDeleteCommand, MissingArgumentsSendNothing) {
    install(link_.store());
    const nlohmann::json partial[] = {
        {{"password", ""}, {"key", "k"}},
        {{"number", "+447700900123"}, {"key", "k"}},
        {{"number", "+447700900123"}, {"password", ""}},
        {{"number", 447700900123}, {"password", ""}, {"key", "k"}},
    };
    for (const auto& args : partial) EXPECT_FALSE(harness_.error("velk_account_delete", args).empty()) << args;
    EXPECT_TRUE(deletions_received().empty());
    EXPECT_TRUE(emitted().empty());
}

}  // namespace
