#pragma once
// The server's copy of a message sent from here: appended, seen, to the
// account's Sent folder, unless its provider files sent mail by itself.
// The folder is the first the server marks \Sent, else the first named (in
// any ASCII case) "Sent Messages", "Sent", "Sent Items", the modified UTF-7
// form of 已发送, then "INBOX.Sent", each sought through the whole list.

#include <optional>
#include <string>
#include <string_view>

#include "velk_terminal/mail/accounts.hpp"
#include "velk_terminal/mail/imap.hpp"

namespace velk_terminal::mail::sent {

// Gmail's, Outlook's and Office 365's SMTP hosts, trimmed, in any case.
bool server_keeps_sent(std::string_view smtp_host);

imap::Outcome<std::optional<std::string>> sent_folder(imap::Session& session);

// The folder the copy went to; nothing when the server has no Sent folder.
imap::Outcome<std::optional<std::string>> keep_on_server(imap::Session& session, std::string_view message);

// Signs in, appends, logs out; reports only to the log.
void copy_to_server(const accounts::Account& account, const accounts::SignIn& sign_in, std::string_view message,
                    const imap::Reach& reach);

}  // namespace velk_terminal::mail::sent
