#pragma once
// The desktop shell as the application sees it: windows holding webviews laid
// out in logical units, page calls into the core, events out to pages, menus,
// dialogs and the run loop. Two back-ends implement it: GTK + WebKitGTK
// (shell_gtk) and the served mode over loopback HTTP + WebSocket (served); a
// recording double (shell_fake) serves the application's unit tests.
//
// Threads: the back-end owns one GUI thread, the one that calls run(). Handlers
// (calls, window events, menu items, run events) run on it. emit(), post(),
// quit() and Responder may be used from any thread; Window and Webview methods
// too (they hop to the GUI thread and wait when called from elsewhere).
//
// Only application webviews ("main", "layer") reach the call handler and
// receive events; in-app web tabs never do.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace platform::shell {

// Ordered: answers keep the key order their commands give them.
using Json = nlohmann::ordered_json;

// What a page call settles to: a JSON value or the error text the page's
// promise rejects with.
using Outcome = std::expected<Json, std::string>;

// Settles one page call exactly once. Copies share the call; settling twice is a
// programming error (an assertion in debug builds, logged and ignored in release).
// A call whose last responder goes away unsettled is rejected with
// "<command>: no answer", so no page promise waits forever.
class Responder {
public:
    using Deliver = std::function<void(Outcome)>;

    Responder(std::string command, Deliver deliver);

    // True when this call settled it; false when it was settled before.
    bool resolve(Json value) const { return settle(Outcome(std::move(value))); }
    bool reject(std::string error) const { return settle(std::unexpected(std::move(error))); }
    bool settle(Outcome outcome) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// One call from a page: `invoke(command, args)` in the page's bridge.
struct Call {
    std::string label;    // the calling webview's label
    std::string url;      // the webview's current URL, for the origin guard
    std::string command;
    Json args;            // an object; {} when the page gave none
    Responder respond;
};

using CallHandler = std::function<void(Call)>;

struct LogicalRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool operator==(const LogicalRect&) const = default;
};

struct LogicalPoint {
    double x = 0;
    double y = 0;
};

struct PhysicalPoint {
    double x = 0;
    double y = 0;
};

struct PhysicalSize {
    double width = 0;
    double height = 0;
};

struct Monitor {
    std::string name;
    LogicalRect bounds;  // logical units: physical geometry / scale factor
    double scale_factor = 1;
    bool primary = false;
};

class Window {
public:
    virtual ~Window();
    virtual std::string label() const = 0;
    virtual base::Result<double> scale_factor() const = 0;
    virtual base::Result<PhysicalPoint> outer_position() const = 0;
    virtual base::Result<PhysicalSize> inner_size() const = 0;
    virtual base::Result<bool> is_minimized() const = 0;
    virtual base::Result<bool> is_fullscreen() const = 0;
    virtual base::Result<void> show() = 0;
    virtual base::Result<void> set_focus() = 0;
    virtual base::Result<void> unminimize() = 0;
    virtual base::Result<void> close() = 0;  // through the close-requested path
};

// A child webview of a window. Dropping the last handle removes it.
class Webview {
public:
    virtual ~Webview();
    virtual std::string label() const = 0;
    virtual std::string url() const = 0;  // the current URL
    virtual base::Result<void> set_bounds(LogicalRect bounds) = 0;
    virtual base::Result<void> show() = 0;
    virtual base::Result<void> hide() = 0;
    virtual base::Result<void> set_focus() = 0;
};

struct WindowOptions {
    std::string label;
    std::string title;
    double width = 1120;   // inner size, logical
    double height = 760;
    std::optional<LogicalPoint> position{};  // outer frame; none = centred
    bool visible = true;
};

struct WebviewOptions {
    std::string label;
    std::string url;  // "velk://localhost/" for the interface
    LogicalRect bounds{};
    bool visible = true;
    std::string user_agent{};
    // Application webviews get the call bridge and events; web tabs do not.
    bool application = false;
    bool transparent = false;
};

enum class WindowEventKind { moved, resized, close_requested, destroyed, focused, unfocused };

struct WindowEvent {
    std::string label;
    WindowEventKind kind;
    bool prevent_close = false;  // a close_requested handler sets it to keep the window
};

enum class MenuRole { item, separator, quit, undo, redo, cut, copy, paste, select_all };

struct MenuItem {
    MenuRole role = MenuRole::item;
    std::string id;           // reported to the menu handler (role item)
    std::string text;
    std::string accelerator;  // "CmdOrCtrl+Shift+L"; CmdOrCtrl is Ctrl here
    bool operator==(const MenuItem&) const = default;
};

struct Submenu {
    std::string title;
    std::vector<MenuItem> items;
    bool operator==(const Submenu&) const = default;
};

struct Menu {
    std::vector<Submenu> submenus;
    bool operator==(const Menu&) const = default;
};

enum class DialogKind { open_file, open_files, save_file, pick_folder };

struct FileFilter {
    std::string name;
    std::vector<std::string> patterns;  // "*.pdf"
};

struct DialogOptions {
    DialogKind kind = DialogKind::open_file;
    std::string title;
    std::filesystem::path start_folder;
    std::string suggested_name;  // save_file
    std::vector<FileFilter> filters;
};

// The chosen paths; empty when the person cancelled.
using DialogDone = std::function<void(std::vector<std::filesystem::path>)>;

// The clipboard's text; nullopt when it holds none or the shell has no clipboard.
using ClipboardRead = std::function<void(std::optional<std::string>)>;

// One request of the "stream:" scheme (media addresses of the interface).
struct StreamRequest {
    std::string uri;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;  // e.g. Range
    std::string label;  // the requesting webview
};

struct StreamResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// Answers once, from any thread.
using StreamResponder = std::function<void(StreamResponse)>;
using StreamHandler = std::function<void(StreamRequest, StreamResponder)>;

enum class RunEvent { ready, exit };

class Shell {
public:
    virtual ~Shell();

    // Set before run(); the handlers run on the GUI thread.
    virtual void set_call_handler(CallHandler handler) = 0;
    virtual void set_window_event_handler(std::function<void(WindowEvent&)> handler) = 0;
    virtual void set_menu_handler(std::function<void(const std::string& item_id)> handler) = 0;
    // Serves "stream:" addresses to application webviews; the handler runs on
    // the GUI thread and should hand slow work elsewhere.
    virtual void set_stream_handler(StreamHandler handler) = 0;
    // Serves "asset:" addresses (local files the core admitted, asset_scope.hpp)
    // to application webviews. The served mode maps a per-run prefix that the
    // page learns once its key is accepted onto the same addresses.
    virtual void set_asset_handler(StreamHandler handler) = 0;

    // To the application webview `label`, or with no label to every application
    // webview. Fails (not_found) for a label that is no application webview.
    virtual base::Result<void> emit(std::string_view event, const Json& payload,
                                    std::optional<std::string_view> label = std::nullopt) = 0;

    // Runs `work` on the GUI thread soon.
    virtual void post(std::function<void()> work) = 0;

    virtual std::vector<Monitor> monitors() = 0;
    virtual base::Result<std::shared_ptr<Window>> create_window(const WindowOptions& options) = 0;
    virtual base::Result<std::shared_ptr<Webview>> create_webview(Window& parent, const WebviewOptions& options) = 0;
    virtual base::Result<void> set_menu(const Menu& menu) = 0;
    virtual void show_dialog(const DialogOptions& options, DialogDone done) = 0;

    // The desktop's clipboard, as text. Writing fails in a shell
    // without one (unavailable); `done` runs on the GUI thread.
    virtual base::Result<void> write_clipboard(std::string_view text) = 0;
    virtual void read_clipboard(ClipboardRead done) = 0;

    // Runs the event loop on this thread: Ready first, Exit last, then answers
    // the exit code given to quit().
    virtual int run(std::function<void(RunEvent)> on_run_event) = 0;
    virtual void quit(int exit_code = 0) = 0;
};

// The label every application webview carries; others are web tabs.
bool is_application_label(std::string_view label);

// The system the interface is told it runs on: "linux" or "macos". The
// interface words its device ("this computer") and key names by it.
std::string_view page_platform();

// The page with <meta name="velk-platform" content="<platform>"> first in its
// <head>, so the interface knows the platform before it draws a word. Both
// back-ends serve the page through it. A page without "<head>" comes back as it is.
std::string with_platform(std::string_view page, std::string_view platform = page_platform());

}  // namespace platform::shell
