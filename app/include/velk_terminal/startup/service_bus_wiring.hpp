#pragma once
// The internal service bus and the vault socket for the browser's native
// host, and the nudges their vault routes raise in the window.

#include <thread>

#include "base/channel.hpp"
#include "platform/desktop_shell.hpp"
#include "velk_terminal/startup/platform_shell_host.hpp"
#include "velk_terminal/service_bus/bus.hpp"

namespace velk_terminal::startup {

// Step-up and unlock requests of the vault routes, at most one per 20 s;
// entries changed every time. Ends when every sender is gone.
std::jthread start_nudge_thread(platform::shell::Shell& shell, shell::PlatformShellHost& host,
                                base::Receiver<service_bus::Nudge> nudges);

struct Session;
// The vault socket for the browser's native host, then the internal service bus.
void start_services(Session& s);

}  // namespace velk_terminal::startup
