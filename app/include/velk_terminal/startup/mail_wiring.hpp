#pragma once
// Mail: the receiver with its own reader process, its loop, and the mail commands.

#include <memory>
#include <thread>

#include "base/error.hpp"
#include "velk_terminal/core/app_state.hpp"
#include "velk_terminal/commands/mail.hpp"
#include "velk_terminal/mail/receive.hpp"
#include "velk_terminal/core/router.hpp"

namespace velk_terminal::startup {

// Received mail is read by its own reader process, as the engine reads files.
std::shared_ptr<mail::receive::Receiver> mail_receiver();
// Mail received now and then, its folder catalogued as a data source.
std::jthread start_mail_loop(std::shared_ptr<mail::receive::Receiver> mail, std::shared_ptr<AppState> state);

struct CommandContext;
commands::mail::Services mail_services(const CommandContext& c);
base::Result<void> mail_area(router::Router& routes, const CommandContext& c);

}  // namespace velk_terminal::startup
