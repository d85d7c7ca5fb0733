#pragma once
// The interface's mail commands: mail_servers (answered at once),
// mail_accounts, mail_add_account, mail_add_work_account, mail_messages,
// mail_message and mail_send. An account is tested (TLS, sign-in, EXAMINE
// INBOX) before anything is kept, then a receive pass starts without being
// waited for. mail_messages brings the table up to date from disk and pages
// it (at most 200 lines); mail_message reads a message inside the mail folder
// only. mail_send answers null once the server took the message; its local
// copy under Sent is then kept and listed, and the server's Sent folder gets
// its copy from a task that reports only to the log. The add and send
// commands fail with a Refused as JSON text {"kind", "text"}; the others with
// a plain text.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "base/sqlite.hpp"
#include "velk_terminal/commands/team/work_access.hpp"
#include "velk_terminal/mail/receive.hpp"
#include "velk_terminal/core/router.hpp"

namespace velk_terminal::commands::mail {

inline constexpr const char* log_target = "velk_terminal::commands::mail";

struct Services {
    std::shared_ptr<velk_terminal::mail::receive::Receiver> receiver;  // its services are the commands' too
    std::function<std::int64_t()> now_ms;
    base::TaskPool* tasks = nullptr;  // runs the server's Sent copy
};

base::Result<void> register_mail_commands(router::Router& router, Services services);

// What mail_add_work_account does, for a work sign-in that has just kept a
// drive access: the mailbox of the work address tested, then kept, and a
// receive pass started. Fails with the refusal's kind and text.
std::expected<void, std::string> add_work_mailbox(const Services& services);

}  // namespace velk_terminal::commands::mail
