#pragma once
// The desktop back-end (shell_gtk.hpp) opened at run time: a program that
// shows no window, as in served mode, never loads GTK, WebKitGTK and the
// libraries they bring. The library is taken from the running program's own
// folder (base/library.hpp).

#include <memory>
#include <optional>

#include "base/error.hpp"
#include "platform/assets.hpp"
#include "platform/shell.hpp"
#include "platform/shell_gtk.hpp"

namespace platform::shell {

inline constexpr std::string_view desktop_library = "libvelk_shell_gtk.so";

// Fails (unavailable) when the library is missing or does not load, and as
// GtkShell::start fails; web tabs trust `trust` when set.
base::Result<std::unique_ptr<Shell>> start_desktop_shell(AssetSet assets,
                                                         std::optional<GtkShell::TabTrust> trust = std::nullopt);

}  // namespace platform::shell
