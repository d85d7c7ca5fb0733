#pragma once
// The account stand-in on 127.0.0.1 with this process's live-link holder for
// it, signed in through the real sign-in commands: for tests of what goes
// over the account link. The stand-in's database and velk.db live in the
// folder given; the link is let go when the fixture goes.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/uuid.hpp"
#include "command_harness.hpp"
#include "morva/standin/server.hpp"
#include "morva/v0/request.morva.hpp"
#include "platform/secret_store.hpp"
#include "velk_terminal/commands/team/finish.hpp"
#include "velk_terminal/commands/team/in_force.hpp"
#include "velk_terminal/commands/velk_chat/holder.hpp"
#include "velk_terminal/commands/velk_chat/settings.hpp"
#include "velk_terminal/commands/velk_chat/signin.hpp"
#include "velk_terminal/velk_chat/account_link/live.hpp"
#include "velk_testing/support.hpp"

namespace velk_testing {

class AccountLink {
public:
    using Holder = velk_terminal::commands::velk_chat::Holder;
    static constexpr const char* code = "424242";

    explicit AccountLink(std::filesystem::path folder, std::string model_server = "http://127.0.0.1:11434",
                         velk_terminal::velk_chat::account_link::live::PieceSink piece = {}, bool team_admin = false,
                         std::vector<std::string> team_admins = {},
                         decltype(velk_terminal::commands::velk_chat::Services::lander) lander = {})
        : folder_(std::move(folder)) {
        server_ = ok(morva::standin::Server::start({.database = folder_ / "standin.db",
                                                    .port = 0,
                                                    .service = {.fixed_code = code,
                                                                .model_server = std::move(model_server),
                                                                .team_admin = team_admin,
                                                                .team_admins = std::move(team_admins)},
                                                    .record_frames = true}));
        const std::string url = "ws://127.0.0.1:" + std::to_string(server_->port()) + "/v0/ws";
        holder_ = Holder::create({.store = store_,
                                  .hosts = [url]() -> std::expected<std::vector<std::string>, std::string> {
                                      return std::vector<std::string>{url};
                                  },
                                  .client = velk_terminal::commands::velk_chat::settings::client_info(),
                                  .emit = [](std::string_view, const nlohmann::ordered_json&) {},
                                  .piece = std::move(piece),
                                  .lander = std::move(lander)});
    }
    ~AccountLink() { velk_terminal::velk_chat::account_link::live::let_go(); }
    AccountLink(const AccountLink&) = delete;
    AccountLink& operator=(const AccountLink&) = delete;

    // Signs in by number and code through the sign-in commands, installed on `harness`.
    void sign_in(CommandHarness& harness, const std::string& phone = "+447700900123") {
        const auto open_db = [this] { return base::sqlite::Connection::open(folder_ / "velk.db", {}); };
        ASSERT_TRUE(velk_terminal::commands::velk_chat::register_signin_commands(
            harness.router, {.holder = holder_, .open_db = open_db, .machine_name = [] { return std::string("desk"); },
                             .after_sign_in = [] {}}));
        harness.value("velk_signin_send", {{"phone", phone}});
        harness.value("velk_signin_code", {{"code", code}});
    }

    // Another number's account in place of the one signed in, its kept session forgotten first.
    void sign_in_as(const std::string& phone) {
        ASSERT_TRUE(velk_terminal::velk_chat::account_link::session::forget(store_));
        velk_terminal::velk_chat::account_link::live::let_go();
        if (!switching_) {
            switching_ = std::make_unique<CommandHarness>();
            sign_in(*switching_, phone);
            return;
        }
        switching_->value("velk_signin_send", {{"phone", phone}});
        switching_->value("velk_signin_code", {{"code", code}});
    }

    // Links `email` to the signed-in account by a mailed code, through the work sign-in's own link.
    std::expected<velk_terminal::commands::team::WorkLinked, std::string> link_work_email(const std::string& email) {
        auto link = holder_->held();
        if (!link) return std::unexpected(link.error());
        morva::proto::v0::Request::Kind ask;
        ask.set_request_work_code().email = email;
        if (auto sent = (*link)->client->request(std::move(ask)); !sent) return std::unexpected(sent.error().display());
        const velk_terminal::commands::team::Proof proof{
            velk_terminal::commands::team::MailedProof{.email = email, .code = code, .flow_id = base::uuid_v4()}};
        return velk_terminal::commands::team::link(**link, proof, store_);
    }

    velk_terminal::commands::team::HeldLink held() const {
        return [holder = holder_] { return holder->held(); };
    }
    morva::standin::Server& server() { return *server_; }
    // The service goes away under the live link.
    void server_stop() { server_.reset(); }
    const std::shared_ptr<Holder>& holder() const { return holder_; }
    velk_terminal::velk_chat::account_link::session::SecretStore& store() { return store_; }

private:
    std::filesystem::path folder_;
    platform::MemorySecretStore platform_store_;
    velk_terminal::velk_chat::account_link::session::Keychain keychain_{platform_store_};
    velk_terminal::velk_chat::account_link::session::ReadOnce store_{keychain_};
    std::unique_ptr<morva::standin::Server> server_;
    std::shared_ptr<Holder> holder_;
    std::unique_ptr<CommandHarness> switching_;  // the sign-in commands of sign_in_as
};

}  // namespace velk_testing
