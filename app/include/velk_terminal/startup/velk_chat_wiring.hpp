#pragma once
// The messaging account: the lander that answers what arrives over the link,
// the holder of the live link, the account's commands (sign-in, pairing,
// chats, messages, files, the devices chat, export and deletion), and crash
// reports, which are sent over it.

#include <atomic>
#include <memory>

#include "base/error.hpp"
#include "platform/desktop_shell.hpp"
#include "velk_terminal/core/app_state.hpp"
#include "velk_terminal/commands/velk_chat/holder.hpp"
#include "velk_terminal/core/router.hpp"
#include "velk_terminal/velk_chat/devices_chat/landing.hpp"

namespace velk_terminal::startup {

// What the chat link's lander reaches: the search service, the databases, the
// person's folders, the notification service and the main window's focus.
velk_chat::devices_chat::landing::Services landing_services(platform::shell::Shell& shell, const std::shared_ptr<AppState>& state,
                                              std::shared_ptr<std::atomic<bool>> focused);
// The account's live link: its events and answer pieces as window events,
// what arrives handed to the lander.
std::shared_ptr<commands::velk_chat::Holder> chat_holder(platform::shell::Shell& shell,
                                                         std::shared_ptr<const velk_chat::devices_chat::landing::Services> landing);

struct CommandContext;
// The chat account: sign-in, who is signed in, signing out, and the live link
// brought up once at start and again after each sign-in.
base::Result<void> chat_area(router::Router& routes, const CommandContext& c);
base::Result<void> crash_area(router::Router& routes, const CommandContext& c);

}  // namespace velk_terminal::startup
