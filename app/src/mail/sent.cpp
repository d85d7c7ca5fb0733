#include "velk_terminal/mail/sent.hpp"

#include <algorithm>
#include <array>

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "velk_terminal/mail/receive.hpp"

namespace velk_terminal::mail::sent {
namespace {

constexpr std::array<std::string_view, 3> keeping_hosts = {"smtp.gmail.com", "smtp-mail.outlook.com",
                                                           "smtp.office365.com"};
constexpr std::array<std::string_view, 5> sent_names = {"Sent Messages", "Sent", "Sent Items", "&XfJT0ZAB-",
                                                        "INBOX.Sent"};

bool same_ascii(std::string_view a, std::string_view b) { return base::ascii_lower(a) == base::ascii_lower(b); }

}  // namespace

bool server_keeps_sent(std::string_view smtp_host) {
    const std::string host = base::ascii_lower(base::trim_ascii(smtp_host));
    return std::ranges::find(keeping_hosts, host) != keeping_hosts.end();
}

imap::Outcome<std::optional<std::string>> sent_folder(imap::Session& session) {
    auto listed = session.list();
    if (!listed) return std::unexpected(imap::refusal(listed.error()));
    for (const auto& folder : *listed) {
        if (std::ranges::any_of(folder.attributes, [](const std::string& a) { return same_ascii(a, "\\Sent"); }))
            return folder.name;
    }
    for (const auto name : sent_names) {
        for (const auto& folder : *listed)
            if (same_ascii(folder.name, name)) return folder.name;
    }
    return std::nullopt;
}

imap::Outcome<std::optional<std::string>> keep_on_server(imap::Session& session, std::string_view message) {
    auto folder = sent_folder(session);
    if (!folder || !*folder) return folder;
    if (auto appended = session.append(**folder, "(\\Seen)", message); !appended)
        return std::unexpected(imap::refusal(appended.error()));
    return folder;
}

void copy_to_server(const accounts::Account& account, const accounts::SignIn& sign_in, std::string_view message,
                    const imap::Reach& reach) {
    auto session = receive::open(account, sign_in, reach);
    if (!session) {
        base::log::warn(receive::log_target, "[mail] {}: the sent copy is not on the server: {} {}", account.address,
                        session.error().kind, session.error().text);
        return;
    }
    const auto kept = keep_on_server(*session, message);
    (void)session->logout();
    if (!kept)
        base::log::warn(receive::log_target, "[mail] {}: the sent copy is not on the server: {} {}", account.address,
                        kept.error().kind, kept.error().text);
    else if (*kept)
        base::log::info(receive::log_target, "[mail] {}: the sent copy is in {}", account.address, **kept);
    else
        base::log::info(receive::log_target, "[mail] {}: no Sent folder on the server; the copy is kept in Velk",
                        account.address);
}

}  // namespace velk_terminal::mail::sent
