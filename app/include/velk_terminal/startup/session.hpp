#pragma once
// What the shell's handlers reach while it runs, and what its setup step
// starts and keeps until the process ends.

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.hpp"
#include "platform/desktop_shell.hpp"
#include "velk_terminal/activity/sending.hpp"
#include "velk_terminal/commands/fleet_sync.hpp"
#include "velk_terminal/commands/team/drive_mirror.hpp"
#include "velk_terminal/commands/velk_chat/holder.hpp"
#include "velk_terminal/mail/receive.hpp"
#include "velk_terminal/core/network.hpp"
#include "velk_terminal/core/placement.hpp"
#include "velk_terminal/startup/platform_shell_host.hpp"
#include "velk_terminal/service_bus/bus.hpp"
#include "velk_terminal/service_bus/socket.hpp"
#include "velk_terminal/startup/engine_wiring.hpp"
#include "velk_terminal/startup/summon.hpp"
#include "velk_terminal/startup/vault_lock_signals.hpp"

namespace velk_terminal::startup {

// What the setup step starts and the process keeps until the shell ends.
struct Running {
    std::optional<utils::window::PlacementKeeper> keeper;
    std::jthread late_show;
    std::shared_ptr<platform::shell::Webview> main_webview;
    std::jthread nudges;
    std::optional<service_bus::ServiceBus> bus;
    std::optional<service_bus::socket::VaultSocket> socket;
    std::optional<platform::LockSignals> lock_signals;
    std::jthread idle_lock;
    std::optional<platform::GlobalShortcut> summon;
    std::vector<std::jthread> bridges;
    std::jthread close_path;
    std::jthread mail_loop;
    std::jthread drive_loop;
    std::optional<activity::sending::Loop> activity_loop;
    network::Network peer_network;
    std::jthread fleet_resume;
};

// It lives in run()'s frame until the process ends.
struct Session {
    platform::shell::Shell& shell;
    shell::PlatformShellHost& host;
    Core& core;
    bool served = false;
    std::optional<std::string> address;  // only when served
    std::filesystem::path placement;
    service_bus::BusState bus_state;
    std::optional<base::Receiver<service_bus::Nudge>> nudges;
    std::shared_ptr<mail::receive::Receiver> mail;
    std::shared_ptr<commands::team::DriveMirror> drives;
    std::shared_ptr<commands::velk_chat::Holder> chat;
    std::shared_ptr<commands::fleet_sync::Starter> fleet;
    std::shared_ptr<std::atomic<bool>> main_focused;  // the served page has no window: never focused
    std::atomic<bool> closing{false};
    Running running{};
};

}  // namespace velk_terminal::startup
