#include "velk_terminal/commands/mail.hpp"

#include <fmt/core.h>

#include "base/log.hpp"
#include "velk_text/chars.hpp"
#include "velk_terminal/mail/accounts.hpp"
#include "velk_terminal/mail/imap.hpp"
#include "velk_terminal/mail/providers.hpp"

namespace velk_terminal::commands::mail {
namespace {

namespace vm = velk_terminal::mail;
using nlohmann::ordered_json;
using router::Answer;
using router::Args;
using vm::accounts::Account;
using vm::imap::Refused;

Answer refusal(const Refused& refused) { return std::unexpected(refused.to_json().dump()); }

// The servers the person typed: four keys, ports that fit 16 bits.
std::expected<vm::providers::Servers, std::string> typed_servers(const nlohmann::json& servers) {
    const auto invalid = [](std::string_view why) {
        return std::unexpected(fmt::format("invalid args `servers` for command `mail_add_account`: {}", why));
    };
    if (!servers.is_object()) return invalid("not an object");
    for (const char* key : {"imap_host", "smtp_host"}) {
        if (!servers.contains(key) || !servers[key].is_string()) return invalid(fmt::format("{} must be a string", key));
    }
    for (const char* key : {"imap_port", "smtp_port"}) {
        if (!servers.contains(key) || !servers[key].is_number_unsigned() || servers[key].get<std::uint64_t>() > 65535)
            return invalid(fmt::format("{} must be a port number", key));
    }
    const auto smtp_port = servers["smtp_port"].get<std::uint16_t>();
    return vm::providers::Servers{.imap_host = velk_text::trim_space(servers["imap_host"].get<std::string>()),
                                  .imap_port = servers["imap_port"].get<std::uint16_t>(),
                                  .smtp_host = velk_text::trim_space(servers["smtp_host"].get<std::string>()),
                                  .smtp_port = smtp_port,
                                  .smtp_starttls = smtp_port == 587,
                                  .code_hint = std::nullopt};
}

class Commands {
public:
    explicit Commands(Services services) : s_(std::move(services)) {}

    Answer mail_servers(const Args& args) const {
        router::ArgReader read(args);
        const auto address = read.required<std::string>("address");
        if (read.failed()) return read.error();
        const auto servers = vm::providers::for_address(address);
        return servers ? servers->to_json() : ordered_json(nullptr);
    }

    Answer mail_accounts(const Args&) const {
        auto connection = mail().open_db();
        if (!connection) return router::answer_error(connection.error());
        auto listed = vm::accounts::list(*connection);
        if (!listed) return std::unexpected(std::move(listed.error()));
        ordered_json out = ordered_json::array();
        for (const Account& account : *listed) out.push_back(account.to_json());
        return out;
    }

    Answer mail_add_account(const Args& args) const {
        router::ArgReader read(args);
        const auto address = read.required<std::string>("address");
        const auto password = read.required<std::string>("password");
        const auto name = read.required<std::string>("name");
        const auto typed = read.optional<nlohmann::json>("servers");
        if (read.failed()) return read.error();
        // The marker stands for a work sign-in; kept as a password it would
        // hand the work token to whatever servers were typed.
        if (password == vm::accounts::work_marker)
            return refusal({"refused", "this password cannot be kept for a mail account"});
        std::optional<vm::providers::Servers> servers;
        if (typed) {
            auto given = typed_servers(*typed);
            if (!given) return std::unexpected(std::move(given.error()));
            servers = std::move(*given);
        } else {
            servers = vm::providers::for_address(address);
        }
        if (!servers) return refusal({"servers", ""});
        const Account account = Account::make(address, name, *servers);
        auto reached = test_and_keep(account, {vm::accounts::SignIn::By::password, password}, password);
        if (!reached) return refusal(reached.error());
        base::log::info(log_target, "[mail] {} added: {} messages in its inbox", account.address, reached->inbox);
        s_.receiver->start_pass();
        return reached->to_json();
    }

    Answer mail_add_work_account(const Args&) const {
        auto access = mail().work();
        if (!access) return refusal({"refused", std::move(access.error())});
        const auto servers = vm::providers::work_servers(access->provider);
        if (!servers) return refusal({"servers", ""});
        const Account account = Account::make(access->address, "", *servers);
        auto reached = test_and_keep(account, {vm::accounts::SignIn::By::token, access->token},
                                     vm::accounts::work_marker);
        if (!reached) return refusal(reached.error());
        base::log::info(log_target, "[mail] {} added by the work account: {} messages in its inbox", account.address,
                        reached->inbox);
        s_.receiver->start_pass();
        return reached->to_json();
    }

private:
    const vm::receive::Services& mail() const { return s_.receiver->services(); }

    // Nothing is kept unless the server lets the account in and has an INBOX.
    vm::imap::Outcome<vm::imap::Reached> test_and_keep(const Account& account, const vm::accounts::SignIn& sign_in,
                                                       std::string_view secret) const {
        if (!vm::accounts::usable_address(account.address))
            return std::unexpected(vm::accounts::unusable_address(account.address));
        auto session = vm::receive::open(account, sign_in, mail().reach);
        if (!session) return std::unexpected(std::move(session.error()));
        auto reached = vm::imap::check_over(*session);
        if (!reached) return reached;
        auto connection = mail().open_db();
        if (!connection) return std::unexpected(Refused{"other", connection.error().message});
        if (auto kept = vm::accounts::keep(*connection, *mail().store, account, secret, s_.now_ms()); !kept)
            return std::unexpected(Refused{"other", std::move(kept.error())});
        return reached;
    }

    Services s_;
};

}  // namespace

base::Result<void> register_mail_commands(router::Router& router, Services services) {
    if (!services.receiver || !services.now_ms || !services.receiver->services().store)
        return base::fail(base::ErrorKind::invalid_input, "the mail commands need the receiver, a store and a clock");
    using Body = Answer (Commands::*)(const Args&) const;
    static constexpr std::pair<std::string_view, Body> bindings[] = {
        {"mail_servers", &Commands::mail_servers},
        {"mail_accounts", &Commands::mail_accounts},
        {"mail_add_account", &Commands::mail_add_account},
        {"mail_add_work_account", &Commands::mail_add_work_account},
    };
    return router::handle_all(router, std::make_shared<Commands>(std::move(services)), bindings);
}

}  // namespace velk_terminal::commands::mail
