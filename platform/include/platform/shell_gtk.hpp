#pragma once
// The desktop back-end: GTK 3 windows holding WebKitGTK 4.1 webviews, the
// velk:// scheme serving the embedded interface to application webviews, the
// "ipc" script-message bridge (window.webkit.messageHandlers.ipc.postMessage
// answers a promise) and events by script evaluation. Files dragged onto an
// application webview reach its page as "drag-enter", "drag-over",
// "drag-leave" and "drag-drop" events carrying their paths. Exit follows the
// close of the last window.
//
// Built as a library of its own (libvelk_shell_gtk.so) that the program opens
// only for a desktop window (platform/desktop_shell.hpp): GTK, WebKitGTK and
// the 170 libraries they bring cost every start that loads them. Its base and
// platform symbols are the loading program's own.

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/assets.hpp"
#include "platform/shell.hpp"

namespace platform::shell {

inline constexpr std::string_view app_scheme = "velk";
inline constexpr std::string_view app_origin = "velk://localhost";

// "CmdOrCtrl+Shift+L" -> "<Primary><Shift>l"; empty for an accelerator GTK
// cannot take.
std::string gtk_accelerator(std::string_view accelerator);

// The pages' languages (navigator.language, Accept-Language) from the
// locale's names, most wanted first, as GLib lists them: "zh_CN.UTF-8" ->
// "zh-CN", each once; "C" and "POSIX" name none. WebKit alone says en-US.
std::vector<std::string> page_languages(std::span<const std::string> locale_names);

class GtkShell final : public Shell {
public:
    // Fails (unavailable) without a display.
    static base::Result<std::unique_ptr<GtkShell>> start(AssetSet assets);
    ~GtkShell() override;

    // For tests: web tabs reach every host through an HTTP proxy on loopback
    // and trust this certificate (PEM) for these hosts. Before the first tab.
    struct TabTrust {
        std::string proxy;  // "http://127.0.0.1:PORT"
        std::string certificate;
        std::vector<std::string> hosts;
    };
    void trust_for_web_tabs(TabTrust trust);

    // Writes what the window shows, webviews and all, as PNG.
    base::Result<void> save_window_snapshot(const std::string& window_label, const std::filesystem::path& png);

    // Writes what the webview shows as PNG, then calls done on the GUI thread.
    void save_snapshot(const std::string& label, std::filesystem::path png,
                       std::function<void(base::Result<void>)> done);

    void set_call_handler(CallHandler handler) override;
    void set_window_event_handler(std::function<void(WindowEvent&)> handler) override;
    void set_menu_handler(std::function<void(const std::string&)> handler) override;
    void set_stream_handler(StreamHandler handler) override;
    void set_asset_handler(StreamHandler handler) override;
    base::Result<void> emit(std::string_view event, const Json& payload,
                            std::optional<std::string_view> label = std::nullopt) override;
    void post(std::function<void()> work) override;
    std::vector<Monitor> monitors() override;
    base::Result<std::shared_ptr<Window>> create_window(const WindowOptions& options) override;
    base::Result<std::shared_ptr<Webview>> create_webview(Window& parent, const WebviewOptions& options) override;
    base::Result<std::shared_ptr<WebTab>> create_web_tab(Window& parent, const WebTabOptions& options) override;
    base::Result<void> set_menu(const Menu& menu) override;
    void show_dialog(const DialogOptions& options, DialogDone done) override;
    base::Result<void> write_clipboard(std::string_view text) override;
    void read_clipboard(ClipboardRead done) override;
    int run(std::function<void(RunEvent)> on_run_event) override;
    void quit(int exit_code = 0) override;

    struct Impl;

private:
    explicit GtkShell(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

// The library's entry point, found by name: starts the shell on what `start`
// gives, trusting `trust` for web tabs when set, and leaves the outcome in it.
struct GtkShellStart {
    AssetSet assets;
    std::optional<GtkShell::TabTrust> trust;
    base::Result<std::unique_ptr<Shell>> started;
};
inline constexpr const char* gtk_shell_entry = "velk_start_gtk_shell";
extern "C" void velk_start_gtk_shell(GtkShellStart* start);

}  // namespace platform::shell
