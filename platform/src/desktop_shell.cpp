/*
 * Looks up the GTK shell's entry point in a library beside the program, calls it with a start
 * record, and returns whatever that call left in the record's `started` field.
 */
#include "platform/desktop_shell.hpp"

#include "base/library.hpp"

namespace platform::shell {

base::Result<std::unique_ptr<Shell>> start_desktop_shell(AssetSet assets, std::optional<GtkShell::TabTrust> trust) {
    const auto entry = base::entry_beside_program(desktop_library, gtk_shell_entry);
    if (!entry) return base::fail(base::ErrorKind::unavailable, "the desktop shell: " + entry.error().message);
    GtkShellStart start{.assets = assets, .trust = std::move(trust), .started = {}};
    reinterpret_cast<decltype(&velk_start_gtk_shell)> (*entry)(&start);
    return std::move(start.started);
}

}  // namespace platform::shell
