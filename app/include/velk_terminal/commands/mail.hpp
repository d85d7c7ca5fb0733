#pragma once
// The interface's mail commands: mail_servers (answered at once),
// mail_accounts, mail_add_account and mail_add_work_account. An account is
// tested (TLS, sign-in, EXAMINE INBOX) before anything is kept, then a
// receive pass starts without being waited for. The add commands fail with a
// Refused as JSON text {"kind", "text"}; mail_accounts with a plain text.
// mail_messages, mail_message and mail_send stay unbuilt for now.

#include <cstdint>
#include <functional>
#include <memory>

#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "velk_terminal/commands/team/work_access.hpp"
#include "velk_terminal/mail/receive.hpp"
#include "velk_terminal/router.hpp"

namespace velk_terminal::commands::mail {

inline constexpr const char* log_target = "velk_terminal::commands::mail";

struct Services {
    std::shared_ptr<velk_terminal::mail::receive::Receiver> receiver;  // its services are the commands' too
    std::function<std::int64_t()> now_ms;
};

base::Result<void> register_mail_commands(router::Router& router, Services services);

}  // namespace velk_terminal::commands::mail
