#pragma once
// What the command areas are built from, and their installation into the
// router in one fixed order. Each area's registration lives with its wiring.

#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/runtime.hpp"
#include "platform/desktop_shell.hpp"
#include "velk_terminal/commands/fleet_sync.hpp"
#include "velk_terminal/commands/team/drive_mirror.hpp"
#include "velk_terminal/commands/velk_chat/holder.hpp"
#include "velk_terminal/core/identity.hpp"
#include "velk_terminal/mail/receive.hpp"
#include "velk_terminal/startup/platform_shell_host.hpp"
#include "velk_terminal/core/profile.hpp"
#include "velk_terminal/core/router.hpp"
#include "velk_terminal/startup/engine_wiring.hpp"
#include "velk_terminal/velk_chat/devices_chat/landing.hpp"

namespace velk_terminal::startup {

// All of it outlives the router.
struct CommandContext {
    const Core& core;
    platform::shell::Shell& shell;
    shell::PlatformShellHost& host;
    profile::Profiles& profiles;
    identity::SystemIdentity& identity;
    platform::SecretStore& secrets;
    base::TaskPool& runtime;
    // The chat account's live link, shared by the account commands and asking.
    std::shared_ptr<commands::velk_chat::Holder> chat;
    std::shared_ptr<mail::receive::Receiver> mail;
    std::shared_ptr<commands::team::DriveMirror> drives;
    // Shared by the fleet commands and the start-up's resume.
    std::shared_ptr<commands::fleet_sync::Starter> fleet;
    // No desktop window: web pages do not open.
    bool served = false;
    // What the lander works with; the devices-chat commands share its readers.
    std::shared_ptr<const velk_chat::devices_chat::landing::Services> landing{};

    // Sends an event to every application webview.
    auto emitter() const {
        return [&shell = shell](std::string_view event, const nlohmann::ordered_json& payload) {
            return shell.emit(event, payload);
        };
    }
};

// Every command area, installed in its fixed order; a refused one ends the process.
void register_commands(router::Router& routes, const CommandContext& context);

}  // namespace velk_terminal::startup
