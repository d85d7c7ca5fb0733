/*
 * Opens URIs with the desktop's handler and shows items in a file manager. DesktopLauncher::open
 * runs xdg-open; reveal first asks the file manager over the session D-Bus and, if that fails,
 * opens the item's parent folder through xdg-open. Both report a process exit status, which
 * describe turns into text.
 */
#include "velk_terminal/core/file_launcher.hpp"

#include <chrono>

#include <fmt/core.h>
#include <gio/gio.h>

#include "base/log.hpp"

namespace velk_terminal::file_launcher {
namespace {

constexpr std::string_view log_target = "velk_terminal::commands::files";
constexpr std::chrono::seconds opener_time_limit{30};
constexpr int bus_timeout_ms = 5000;

bool unreserved(unsigned char c) {
    // The slash is let through as well, so that path separators survive in file_uri.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~' || c == '/';
}

base::Result<base::process::ExitStatus> run_opener(const std::string& uri) {
    auto output = base::process::run({.program = "/usr/bin/xdg-open", .args = {uri}, .time_limit = opener_time_limit});
    if (!output) return std::unexpected(output.error());
    return base::process::ExitStatus{.exit_code = output->exit_code, .term_signal = output->term_signal};
}

// The file manager's own reveal; an error when no file manager answers.
base::Result<void> show_items(const std::string& uri) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        const std::string text = error != nullptr ? error->message : "no session bus";
        g_clear_error(&error);
        return base::fail(base::ErrorKind::unavailable, text);
    }
    // The list ends with a null pointer because the ^as format reads a null-terminated string
    // array; the final s is the empty startup id.
    const char* uris[] = {uri.c_str(), nullptr};
    GVariant* reply =
        g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                    "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""),
                                    nullptr, G_DBUS_CALL_FLAGS_NONE, bus_timeout_ms, nullptr, &error);
    // The call is synchronous and has finished, so the bus reference can go before the reply is
    // examined.
    g_object_unref(bus);
    if (reply == nullptr) {
        const std::string text = error != nullptr ? error->message : "no answer";
        g_clear_error(&error);
        return base::fail(base::ErrorKind::unavailable, text);
    }
    g_variant_unref(reply);
    return {};
}

class DesktopLauncher final : public Launcher {
public:
    base::Result<base::process::ExitStatus> open(const std::string& uri) override { return run_opener(uri); }

    base::Result<base::process::ExitStatus> reveal(const std::filesystem::path& item) override {
        auto shown = show_items(file_uri(item));
        // No process ran in this case, so success is expressed as exit code 0.
        if (shown) return base::process::ExitStatus{.exit_code = 0};
        base::log::info(log_target, "no file manager shows items ({}); opening the folder instead",
                        shown.error().message);
        return run_opener(file_uri(item.parent_path()));
    }
};

}  // namespace

std::shared_ptr<Launcher> desktop_launcher() { return std::make_shared<DesktopLauncher>(); }

std::string file_uri(const std::filesystem::path& absolute) {
    std::string uri = "file://";
    for (const unsigned char c : absolute.native()) {
        if (unreserved(c))
            uri.push_back(static_cast<char>(c));
        else
            uri += fmt::format("%{:02X}", c);
    }
    return uri;
}

std::string describe(const base::process::ExitStatus& status) {
    // A negative exit code means that a signal ended the process, so the signal number is shown
    // instead.
    if (status.exit_code < 0) return fmt::format("signal: {}", status.term_signal);
    return fmt::format("exit status: {}", status.exit_code);
}

}  // namespace velk_terminal::file_launcher
