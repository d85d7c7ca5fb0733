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
// receive events; in-app web tabs (create_web_tab) never do.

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
    // To the top of its window's stacking order, above webviews made or shown
    // after it. With `glass`, a translucent pane at its bounds lies right
    // under it (the desktop has no blur behind a view); without, the pane is hidden.
    virtual base::Result<void> raise(bool glass) = 0;
};

// A page's wish to go somewhere: a navigation of the view, or a window of its
// own (a link with a new-window target, a script's window.open).
struct PageRequest {
    std::string url;
    bool user_gesture = false;  // the person clicked or typed; a page's own script did not
    bool new_window = false;
    std::optional<LogicalRect> window{};  // the size (and place) a new window asked for; none when unsized
};

struct PageAnswer {
    enum class Verdict { load, refuse, popup };
    Verdict verdict = Verdict::refuse;
    // A pop-up: a window of its own labelled so, titled so, loading the
    // request, its page still linked to the page that opened it.
    std::string popup_label{};
    std::string popup_title{};
};

// A script the view runs in every page: in a world of its own, or with an
// empty world in the page's own.
struct WorldScript {
    std::string world;
    std::string source;
    bool at_document_start = false;  // else at document end
    bool all_frames = false;         // else the top frame only
};

// window.webkit.messageHandlers.<name>.postMessage(message), seen only by
// scripts of `world` (never empty). A message reaches `on_message` only when
// it is an object whose "origin" is the view's own page origin: the world's
// scripts run in the top frame only, and page scripts (main world, other
// frames) cannot see the handler, so this is the last of three guards.
struct WorldHandler {
    std::string world;
    std::string name;
    std::function<void(const Json& message)> on_message;
};

// WebKit's compiled content rules, kept in `store` (a folder): loaded by id,
// compiled from `rules` when the store has none under it.
struct ContentFilter {
    std::filesystem::path store;
    std::string id;
    std::string rules;
};

// On the GUI thread.
struct WebTabEvents {
    // Every navigation of the view and every new window its pages ask for;
    // without it every navigation loads and no window opens.
    std::function<PageAnswer(const PageRequest&)> decide;
    std::function<void(const std::string& title)> title_changed;
    std::function<void(bool finished, const std::string& url)> load_changed;
    // The rules could not be loaded or compiled; the page loads without them.
    std::function<void(const std::string& error)> filter_failed;
};

// A web page view over part of the window: no calls, no application events,
// none of the shell's schemes, and a web context of its own whose data
// (cookies, storage, caches) persists in `data_folder`, apart from the
// interface's. Scripts, handlers and the filter are in place before the
// first address loads.
struct WebTabOptions {
    std::string label;
    std::string url;
    LogicalRect bounds{};
    bool visible = true;
    std::string user_agent{};
    std::filesystem::path data_folder;  // made 0700; the first tab's folder serves the run
    std::vector<WorldScript> scripts{};
    std::vector<WorldHandler> handlers{};
    std::optional<ContentFilter> filter{};
    WebTabEvents events{};
};

enum class HistoryMove { back, forward, stop, reload };

// What a script in a page settled to, as JSON; an error's text when it threw.
using ScriptDone = std::function<void(base::Result<Json>)>;

class WebTab : public Webview {
public:
    virtual base::Result<void> load(const std::string& url) = 0;
    virtual base::Result<void> go(HistoryMove move) = 0;
    // `world` empty: the page's own. `done` runs on the GUI thread.
    virtual void evaluate(std::string script, std::string world, ScriptDone done) = 0;
    // The body of an async function whose parameters are `arguments`' keys.
    virtual void call_async(std::string body, Json arguments, std::string world, ScriptDone done) = 0;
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
    // Run at document start in the top frame only.
    std::string init_script{};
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

    // The first header of that name, any case.
    std::optional<std::string> header(std::string_view name) const;
};

struct StreamResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first header of that name, any case.
    std::optional<std::string> header(std::string_view name) const;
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
    // Fails (unavailable) in a shell without a desktop window.
    virtual base::Result<std::shared_ptr<WebTab>> create_web_tab(Window& parent, const WebTabOptions& options) = 0;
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
