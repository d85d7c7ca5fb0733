#pragma once
// The person's mail accounts: settings in velk.db's velk_mail_accounts
// (created here, before every read and write), the secret in the "velk-chat"
// secret store under "mail-{address}". A work account keeps the work marker
// there in place of a password; its token is asked for anew at each sign-in
// and goes only to the work address on its provider's own servers.
//
// An address is trimmed and its ASCII letters lowered; it names the
// account's folder on disk, so one that is not a single safe path component
// is refused before anything connects or is written.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/sqlite.hpp"
#include "velk_terminal/mail/imap.hpp"
#include "velk_terminal/mail/providers.hpp"
#include "velk_terminal/velk_chat/account_link/session.hpp"

namespace velk_terminal::mail::accounts {

inline constexpr std::string_view work_marker = "velk-work-account";

struct Account {
    std::string address;
    std::string name;
    std::string imap_host;
    std::uint16_t imap_port = 993;
    std::string smtp_host;
    std::uint16_t smtp_port = 465;
    bool smtp_starttls = false;

    // The address normalised, the name trimmed, the servers copied (not the code hint).
    static Account make(std::string_view address, std::string_view name, const providers::Servers& servers);

    // Keys in field order.
    nlohmann::ordered_json to_json() const;
    friend bool operator==(const Account&, const Account&) = default;
};

// Unicode white space trimmed, A-Z lowered; nothing else.
std::string normalised(std::string_view address);

// One path component that stays put: not empty, ".", ".." or starting with
// a dot; no slash, backslash, NUL or control character.
bool usable_address(std::string_view address);

// "{address} cannot be a mail account's name on this computer" as {"other", ...}.
imap::Refused unusable_address(std::string_view address);

std::string secret_entry(std::string_view address);

using Store = velk_chat::account_link::session::SecretStore;

// The secret first (a failure leaves the row alone), then the row; adding the
// address again replaces its settings and keeps the first added_at.
std::expected<void, std::string> keep(base::sqlite::Connection& connection, Store& store, const Account& account,
                                      std::string_view secret, std::int64_t added_at_ms);

// Ordered by added_at, then address; a row that does not fit fails the whole list.
std::expected<std::vector<Account>, std::string> list(base::sqlite::Connection& connection);

std::expected<std::optional<Account>, std::string> get(base::sqlite::Connection& connection, std::string_view address);

struct SignIn {
    enum class By { password, token } by = By::password;
    std::string secret;  // the password or the access token; never logged
};

// The work sign-in mail asks for, made by the team's kept work access.
struct WorkAccess {
    std::string provider;  // "google", "microsoft" or "feishu"
    std::string address;   // the work mail address
    std::string token;     // a current OAuth access token; never logged
};

// A current work access, or a status word.
using WorkAccessFor = std::function<std::expected<WorkAccess, std::string>()>;

// How the account signs in: {"other", store error}, {"refused", ""} without
// a kept secret, {"refused", text} when the work access cannot be had or
// does not belong to this account's address and its provider's servers.
imap::Outcome<SignIn> sign_in_of(const Account& account, Store& store, const WorkAccessFor& work);

}  // namespace velk_terminal::mail::accounts
