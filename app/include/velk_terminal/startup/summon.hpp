#pragma once
// Alt+Space from anywhere brings the application forward and tells the
// interface to open its question box ("velk-summon" to "main").

#include <functional>
#include <memory>
#include <optional>

#include "platform/global_shortcut.hpp"
#include "platform/shell.hpp"

namespace velk_terminal::summon {

using MainWindow = std::function<std::shared_ptr<platform::shell::Window>()>;

// Un-minimises, shows and focuses the main window (each failure ignored), then
// tells the interface. Not a toggle: pressing again summons again.
void summon(platform::shell::Shell& shell, const MainWindow& main_window);

// Takes Alt+Space (an X11 grab, or on Wayland the desktop portal's binding,
// which answers later); presses summon on the shell's GUI thread. The
// outcome is one log line: when the combination is taken, refused or not
// offered, the warning names why and the application goes on without it.
// `display` names an X display to grab on whatever the session.
std::optional<platform::GlobalShortcut> register_shortcut(platform::shell::Shell& shell, MainWindow main_window,
                                                          const std::string& display = {});

}  // namespace velk_terminal::summon
