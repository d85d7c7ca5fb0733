/*
 * Answers two router commands: one reports the signed-in account, the other signs it out here and,
 * where it can, on the server. Sign-out depends on its order: the kept lists are dropped while the
 * store can still name the account, the session is loaded before it is forgotten, and that loaded
 * copy is what the server is told with. The signed-out event goes out last, once the local session
 * is gone.
 */
#include "velk_terminal/commands/velk_chat/account.hpp"

#include "velk_terminal/velk_chat/account_link/kept.hpp"

namespace velk_terminal::commands::velk_chat {
namespace {

using router::Answer;
using router::Args;

// What an account's lists kept here; they go with the account.
void forget_kept_lists(const AccountServices& services) {
    // The lists are found by the account id read here, so sign_out calls this before
    // session::forget. Each failure ends it quietly, and sign-out goes on.
    auto account = session::account(services.holder->services().store);
    if (!account || !*account) return;
    auto db = services.open_db();
    if (!db) return;
    (void)velk_terminal::velk_chat::account_link::kept::forget(*db, (*account)->account_id);
}

class Commands {
public:
    explicit Commands(AccountServices services) : services_(std::move(services)) {}

    Answer account(const Args&) {
        auto account = session::account(services_.holder->services().store);
        if (!account) return std::unexpected(std::move(account.error()));
        if (!*account) return nullptr;
        return (*account)->to_json();
    }

    Answer sign_out(const Args&) {
        const Services& chat = services_.holder->services();
        forget_kept_lists(services_);
        auto hosts = chat.hosts();
        if (!hosts) return std::unexpected(std::move(hosts.error()));
        // A load that fails counts as no session: the local forget still runs, but the live link
        // is not let go and the server is not told.
        auto kept = session::load(chat.store);
        const std::optional<session::Session> loaded = kept ? std::move(*kept) : std::nullopt;
        auto forgotten = session::forget(chat.store);
        if (!forgotten) return std::unexpected(std::move(forgotten.error()));
        SignedOut result{.was_signed_in = *forgotten};
        if (loaded) {
            live::let_go();
            result.told_server = tell_server(chat, *hosts, *loaded);
        }
        chat.emit(signed_out_event, nlohmann::ordered_json(""));
        return result.to_json();
    }

private:
    AccountServices services_;
};

}  // namespace

nlohmann::ordered_json SignedOut::to_json() const {
    return {{"was_signed_in", was_signed_in}, {"told_server", told_server}};
}

// True when the server revoked this device or refused the session itself, since a refused session
// leaves nothing to revoke. A client that cannot start, or another kind of error, gives false.
bool tell_server(const Services& services, const std::vector<std::string>& hosts, const session::Session& session) {
    auto config = live::config(hosts, services.client, session.session_token, false, services.trust);
    config.deadline = sign_out_deadline;
    auto started = morva::client::Client::start(std::move(config), {});
    if (!started) return false;
    // The device id to revoke is known only from the server's welcome, so this wait has to come
    // first.
    auto welcome = started->client->welcome();
    if (!welcome) return live::refused_session(welcome.error());
    auto revoked = started->client->revoke_device(welcome->device_id);
    return revoked || live::refused_session(revoked.error());
}

base::Result<void> register_account_commands(router::Router& router, AccountServices services) {
    auto commands = std::make_shared<Commands>(std::move(services));
    static constexpr std::pair<std::string_view, Answer (Commands::*)(const Args&)> bindings[] = {
        {"velk_chat_account", &Commands::account},
        {"velk_chat_sign_out", &Commands::sign_out},
    };
    return router::handle_all(router, commands, bindings);
}

}  // namespace velk_terminal::commands::velk_chat
