#include "velk_terminal/mail/accounts.hpp"

#include <algorithm>
#include <tuple>

#include <fmt/core.h>

#include "base/ascii.hpp"
#include "base/device_words.hpp"
#include "base/encoding.hpp"
#include "velk_text/chars.hpp"

namespace velk_terminal::mail::accounts {
namespace {

constexpr std::string_view create_table = R"(CREATE TABLE IF NOT EXISTS velk_mail_accounts (
    address TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    imap_host TEXT NOT NULL,
    imap_port INTEGER NOT NULL,
    smtp_host TEXT NOT NULL,
    smtp_port INTEGER NOT NULL,
    smtp_starttls INTEGER NOT NULL,
    added_at INTEGER NOT NULL
))";

// The work provider whose preset serves exactly these hosts, if any.
bool on_provider_servers(const Account& account, std::string_view provider) {
    const auto servers = providers::work_servers(provider);
    return servers && servers->imap_host == account.imap_host && servers->imap_port == account.imap_port &&
           servers->smtp_host == account.smtp_host && servers->smtp_port == account.smtp_port;
}

}  // namespace

std::string normalised(std::string_view address) { return base::ascii_lower(velk_text::trim_space(address)); }

bool usable_address(std::string_view address) {
    if (address.empty() || address == "." || address == ".." || address.front() == '.') return false;
    return std::ranges::none_of(address, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return c == '/' || c == '\\' || byte < 0x20 || byte == 0x7f;
    });
}

imap::Refused unusable_address(std::string_view address) {
    return {"other", fmt::format("{} cannot be a mail account's name on {}", base::debug_quoted(address),
                                 base::device_words::this_device)};
}

Account Account::make(std::string_view address, std::string_view name, const providers::Servers& servers) {
    return Account{.address = normalised(address),
                   .name = velk_text::trim_space(name),
                   .imap_host = servers.imap_host,
                   .imap_port = servers.imap_port,
                   .smtp_host = servers.smtp_host,
                   .smtp_port = servers.smtp_port,
                   .smtp_starttls = servers.smtp_starttls};
}

nlohmann::ordered_json Account::to_json() const {
    return {{"address", address},     {"name", name},         {"imap_host", imap_host},
            {"imap_port", imap_port}, {"smtp_host", smtp_host}, {"smtp_port", smtp_port},
            {"smtp_starttls", smtp_starttls}};
}

std::string secret_entry(std::string_view address) { return "mail-" + normalised(address); }

std::expected<void, std::string> keep(base::sqlite::Connection& connection, Store& store, const Account& account,
                                      std::string_view secret, std::int64_t added_at_ms) {
    if (auto made = connection.execute_batch(create_table); !made) return std::unexpected(made.error().message);
    if (auto put = store.put(secret_entry(account.address), secret); !put) return std::unexpected(put.error());
    auto written = connection.execute(
        "INSERT INTO velk_mail_accounts (address, name, imap_host, imap_port, smtp_host, smtp_port, smtp_starttls, "
        "added_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT(address) DO UPDATE SET name = ?2, "
        "imap_host = ?3, imap_port = ?4, smtp_host = ?5, smtp_port = ?6, smtp_starttls = ?7",
        account.address, account.name, account.imap_host, std::int64_t{account.imap_port}, account.smtp_host,
        std::int64_t{account.smtp_port}, std::int64_t{account.smtp_starttls ? 1 : 0}, added_at_ms);
    if (!written) return std::unexpected(written.error().message);
    return {};
}

std::expected<std::vector<Account>, std::string> list(base::sqlite::Connection& connection) {
    if (auto made = connection.execute_batch(create_table); !made) return std::unexpected(made.error().message);
    auto rows = connection.query_all<std::string, std::string, std::string, std::uint16_t, std::string, std::uint16_t,
                                     std::int64_t>(
        "SELECT address, name, imap_host, imap_port, smtp_host, smtp_port, smtp_starttls FROM velk_mail_accounts "
        "ORDER BY added_at, address");
    if (!rows) return std::unexpected(rows.error().message);
    std::vector<Account> accounts;
    accounts.reserve(rows->size());
    for (auto& [address, name, imap_host, imap_port, smtp_host, smtp_port, starttls] : *rows) {
        accounts.push_back(Account{.address = std::move(address),
                                   .name = std::move(name),
                                   .imap_host = std::move(imap_host),
                                   .imap_port = imap_port,
                                   .smtp_host = std::move(smtp_host),
                                   .smtp_port = smtp_port,
                                   .smtp_starttls = starttls != 0});
    }
    return accounts;
}

std::expected<std::optional<Account>, std::string> get(base::sqlite::Connection& connection, std::string_view address) {
    const std::string wanted = normalised(address);
    auto accounts = list(connection);
    if (!accounts) return std::unexpected(std::move(accounts.error()));
    const auto found = std::ranges::find(*accounts, wanted, &Account::address);
    if (found == accounts->end()) return std::optional<Account>{};
    return std::optional<Account>(std::move(*found));
}

imap::Outcome<SignIn> sign_in_of(const Account& account, Store& store, const WorkAccessFor& work) {
    auto secret = store.get(secret_entry(account.address));
    if (!secret) return std::unexpected(imap::Refused{"other", std::move(secret.error())});
    if (!*secret) return std::unexpected(imap::Refused{"refused", ""});
    if (**secret != work_marker) return SignIn{SignIn::By::password, std::move(**secret)};
    auto access = work();
    if (!access) return std::unexpected(imap::Refused{"refused", std::move(access.error())});
    // The person's work token leaves only for the work address on its own
    // provider's servers, never for hosts someone typed.
    if (normalised(access->address) != account.address || !on_provider_servers(account, access->provider))
        return std::unexpected(
            imap::Refused{"refused", "the work sign-in is for another address or other servers than this account's"});
    return SignIn{SignIn::By::token, std::move(access->token)};
}

}  // namespace velk_terminal::mail::accounts
