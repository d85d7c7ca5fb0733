/*
 * Runs the desktop shell on GTK and WebKitGTK: windows hold a layout, and webviews and web tabs
 * are placed and stacked in it. The handles share one Impl, which keeps the handlers, the label
 * maps and the two WebKit contexts. Work from other threads reaches GTK through post_to_gui, or
 * through Impl::on_gui when the caller needs an answer. A page's call comes in by receive_call and
 * is answered through reply_to, while events go out by Impl::emit as scripts. Scheme handlers and
 * the bridge find out who is asking by looking the view up in the label map, so a view is entered
 * there before its first load.
 */
#include "platform/shell_gtk.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstring>
#include <chrono>
#include <future>
#include <map>
#include <mutex>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "platform/file_drop.hpp"

namespace platform::shell {
namespace {

constexpr std::string_view log_target = "platform::shell_gtk";
// The longest a caller on another thread waits in on_gui before it gets a timeout error.
constexpr auto gui_wait = std::chrono::seconds(5);

// Owners of GLib, GTK and WebKit references: each is released on scope exit.
template <auto release>
struct Release {
    // unique_ptr does not call its deleter for a null pointer, so the release functions used here
    // need not accept null.
    template <class T>
    void operator()(T* object) const noexcept {
        release(object);
    }
};
// These owners adopt the reference they are given and add none. They suit results that the library
// hands over; an object that is only lent goes through new_ref first, or its owner's reference
// would be dropped.
template <class T>
using GObjectPtr = std::unique_ptr<T, Release<g_object_unref>>;
using GErrorPtr = std::unique_ptr<GError, Release<g_error_free>>;
using GCharPtr = std::unique_ptr<char, Release<g_free>>;
using GBytesPtr = std::unique_ptr<GBytes, Release<g_bytes_unref>>;
using GListPtr = std::unique_ptr<GList, Release<g_list_free>>;
using SurfacePtr = std::unique_ptr<cairo_surface_t, Release<cairo_surface_destroy>>;
using ReplyPtr = std::unique_ptr<WebKitScriptMessageReply, Release<webkit_script_message_reply_unref>>;

// Frees the list's cells and the strings they hold. GListPtr frees the cells alone, because the
// widgets that a container lists still belong to the container.
struct FreeNames {
    void operator()(GSList* names) const noexcept { g_slist_free_full(names, g_free); }
};
using GNameListPtr = std::unique_ptr<GSList, FreeNames>;

// A reference of our own to an object we were lent.
template <class T>
GObjectPtr<T> new_ref(T* object) {
    return GObjectPtr<T>(g_object_ref(object));
}

// JSON for script text: ASCII only, so no line separator can end a statement.
std::string script_json(const Json& json) { return json.dump(-1, ' ', true, Json::error_handler_t::replace); }

gboolean run_closure(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    // Removing the source after one run makes each posted closure a one-shot; GLib then calls
    // drop_closure on it.
    return G_SOURCE_REMOVE;
}

// The temporary owner deletes the function object at the end of the statement, and its captures
// with it. GLib calls this when the source is removed, so run_closure must not delete the closure
// itself.
void drop_closure(gpointer data) { std::unique_ptr<std::function<void()>>(static_cast<std::function<void()>*>(data)); }

// Thread-safe: the GLib main context takes sources from any thread.
void post_to_gui(std::function<void()> work) {
    // Default priority stands above GTK's redraw and idle priorities, so posted work does not wait
    // for those to run dry. Closures posted with the same priority run in the order they were
    // posted.
    g_idle_add_full(G_PRIORITY_DEFAULT, run_closure, std::make_unique<std::function<void()>>(std::move(work)).release(),
                    drop_closure);
}

// A widget that was never labelled gives an empty string, so callers need no null test.
std::string label_of(GtkWidget* widget) {
    const auto* label = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), "velk-label"));
    return label ? label : "";
}

// The widget owns a copy of the text, freed with the widget or when a new label replaces it. The
// label is still readable while the widget is being destroyed, which on_destroy relies on.
void set_label(GtkWidget* widget, const std::string& label) {
    g_object_set_data_full(G_OBJECT(widget), "velk-label", g_strdup(label.c_str()), g_free);
}

// GUI closures with nothing to report return a placeholder true; this drops it and keeps the
// error, a timeout of on_gui included.
base::Result<void> as_void(const base::Result<bool>& done) {
    if (!done) return std::unexpected(done.error());
    return {};
}

// "text/html; charset=utf-8" becomes "text/html". Without a semicolon find gives npos and the
// whole type is kept.
std::string_view base_type(std::string_view content_type) { return content_type.substr(0, content_type.find(';')); }

}  // namespace

// Takes one part per turn, up to the next plus sign. "CmdOrCtrl+Shift+L" gives "CmdOrCtrl" and
// "Shift", each followed by a plus and so read as modifiers, then "L" with nothing after it, which
// becomes the key "l". An unknown modifier or key makes the whole result empty instead of yielding
// a shortcut other than the one asked for.
std::string gtk_accelerator(std::string_view accelerator) {
    std::string modifiers;
    std::string key;
    while (!accelerator.empty()) {
        // The search starts at the second character, so a plus sign at the front of the rest is
        // taken as a part and not as an empty one. "Ctrl++" thus ends with the part "+", which is
        // then refused as a key.
        const auto plus = accelerator.find('+', 1);
        const std::string_view part = accelerator.substr(0, plus);
        accelerator = plus == std::string_view::npos ? std::string_view() : accelerator.substr(plus + 1);
        // A part that had a plus after it is a modifier even when nothing follows. "Ctrl+"
        // therefore adds <Primary> and leaves the loop without a key.
        if (!accelerator.empty() || plus != std::string_view::npos) {
            if (part == "CmdOrCtrl" || part == "CommandOrControl" || part == "Ctrl" || part == "Control")
                modifiers += "<Primary>";
            else if (part == "Shift")
                modifiers += "<Shift>";
            else if (part == "Alt" || part == "Option")
                modifiers += "<Alt>";
            else
                return {};
            continue;
        }
        // GTK's accelerator syntax knows punctuation by key name, so the two supported marks are
        // spelled out.
        if (part == ",")
            key = "comma";
        else if (part == ".")
            key = "period";
        else if (part.size() == 1 && std::isalnum(static_cast<unsigned char>(part[0])))
            key = std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(part[0]))));
        else if (part.size() >= 2 && part[0] == 'F' && std::isdigit(static_cast<unsigned char>(part[1])))
            key = std::string(part);
        else
            return {};
    }
    // Modifiers without a key are no shortcut. A function key was only checked for an F and one
    // digit, so build_item still tests whether GTK could parse the result.
    return key.empty() ? std::string() : modifiers + key;
}

// For a Chinese locale GLib lists "zh_CN.UTF-8", "zh_CN", "zh.UTF-8", "zh" and "C". Cutting the
// codeset makes pairs of them equal, and the result is "zh-CN", "zh". The order of first
// appearance is kept, since it carries the preference.
std::vector<std::string> page_languages(std::span<const std::string> locale_names) {
    std::vector<std::string> tags;
    for (const std::string& name : locale_names) {
        // The cut at a dot or an at sign removes the codeset and the modifier: "de_DE@euro"
        // becomes "de_DE". A name with neither is kept whole.
        std::string tag = name.substr(0, name.find_first_of(".@"));
        if (tag.empty() || tag == "C" || tag == "POSIX") continue;
        std::ranges::replace(tag, '_', '-');
        // A linear search keeps the wanted order, which a sorted set would lose; the list is only
        // a few names long.
        if (std::ranges::find(tags, tag) == tags.end()) tags.push_back(std::move(tag));
    }
    return tags;
}

namespace {

// Pages speak the person's language, as the interface does.
void prefer_locale_languages(WebKitWebContext* context) {
    // The names are copied out of GLib's null-terminated list so that page_languages can take them
    // as a span.
    std::vector<std::string> names;
    for (const gchar* const* name = g_get_language_names(); *name; ++name) names.emplace_back(*name);
    const std::vector<std::string> tags = page_languages(names);
    // With only "C" or "POSIX" in the locale there is nothing to prefer, and WebKit keeps its own
    // default.
    if (tags.empty()) return;
    // The pointers borrow the text of tags, so tags must be complete before this loop and outlive
    // the call below. WebKit expects a null pointer at the end of the list.
    std::vector<const gchar*> list;
    for (const std::string& tag : tags) list.push_back(tag.c_str());
    list.push_back(nullptr);
    webkit_web_context_set_preferred_languages(context, list.data());
}

}  // namespace

// The state that the shell and its handles share. Each handle holds it by shared_ptr, so it lives
// until the last of them goes. GTK signals and scheme handlers get it as a raw pointer, while
// posted work holds a weak or shared pointer, since the shell may be gone when that work runs.
struct GtkShell::Impl : std::enable_shared_from_this<GtkShell::Impl> {
    explicit Impl(AssetSet asset_set) : assets(asset_set) {}

    // Runs f on the GUI thread and waits for its answer.
    template <class T>
    base::Result<T> on_gui(std::function<base::Result<T>()> f) {
        // Outside run() no loop would serve the queue, so f runs in place on the calling thread.
        // On the GUI thread it must run in place too: waiting there would block the very loop that
        // has to run the closure.
        if (!running || g_main_context_is_owner(g_main_context_default())) return f();
        // The promise is shared because std::function needs a closure that can be copied, and
        // because the closure may run after the caller has stopped waiting. It then still has a
        // promise to fill.
        auto promise = std::make_shared<std::promise<base::Result<T>>>();
        auto future = promise->get_future();
        post_to_gui([promise, f = std::move(f)] { promise->set_value(f()); });
        // Giving up does not take the work back: the closure stays queued and may still take
        // effect later, so a timeout does not mean that nothing happened.
        if (future.wait_for(gui_wait) != std::future_status::ready)
            return base::fail(base::ErrorKind::timeout, "the GUI thread did not answer");
        return future.get();
    }

    // Looks the map up backwards, from view to label. Pop-up windows are never entered and a
    // dropped handle takes its entry out, so both give nullopt, and the callers then refuse the
    // request or stay silent.
    std::optional<std::string> view_label(WebKitWebView* view) const {
        const std::lock_guard lock(mutex);
        for (const auto& [label, known] : views) {
            if (known == view) return label;
        }
        return std::nullopt;
    }

    void attach_menu();
    base::Result<void> emit(std::string_view event, const Json& payload, std::optional<std::string_view> label);

    // Web tabs: a context of their own, made with the first tab.
    WebKitWebContext* tab_context(const std::filesystem::path& data_folder);

    AssetServer assets;
    // Every view made by create_webview uses this context, and the velk, stream and asset schemes
    // are registered on it alone. Web tabs use the one below, where those schemes do not exist.
    GObjectPtr<WebKitWebContext> context;
    // Empty until the first web tab; tab_context fills it once.
    GObjectPtr<WebKitWebContext> tabs;
    std::optional<TabTrust> tab_trust;
    // The handlers are plain fields outside the mutex: the setters write them on the calling
    // thread and the signal handlers read them on the GUI thread. An empty handler is allowed, and
    // each use tests for it.
    CallHandler call_handler;
    std::function<void(WindowEvent&)> window_handler;
    std::function<void(const std::string&)> menu_handler;
    StreamHandler stream_handler;
    StreamHandler asset_handler;
    // Guards views and application, which emit() reads on its caller's thread. The other fields
    // are not under it.
    mutable std::mutex mutex;
    // The pointers are borrowed. A handle erases its entry before it has the view destroyed, so a
    // view found here on the GUI thread is still alive.
    std::map<std::string, WebKitWebView*> views;  // every live webview, by label
    // An entry stays after its view has gone, which is why emit() asks views as well. A new view
    // under the same label overwrites it.
    std::map<std::string, bool> application;      // label -> application webview
    std::vector<GtkWidget*> windows;              // GUI thread only
    // The window labelled "main", borrowed, and null again once that window is destroyed. It
    // carries the menu, receives the edit commands and is the parent of dialogs.
    GtkWidget* main_window = nullptr;
    GtkWidget* menu_bar = nullptr;
    GObjectPtr<GtkAccelGroup> accelerators;
    // Kept so that a menu set before the main window exists can still be attached when that window
    // is made.
    std::optional<Menu> menu;
    // True only while run() is in its loop. It decides whether on_gui posts or calls directly, and
    // whether gtk_main_quit may be called; it is atomic because on_gui reads it from any thread.
    std::atomic<bool> running{false};
    // Stays 0 unless quit() sets it, so a loop that ends with its last window returns 0.
    int exit_code = 0;
};

namespace {

using Impl = GtkShell::Impl;

void refuse_request(WebKitURISchemeRequest* request, GIOErrorEnum code, const char* text) {
    const GErrorPtr error(g_error_new_literal(G_IO_ERROR, code, text));
    webkit_uri_scheme_request_finish_error(request, error.get());
}

// The bytes are copied, so the result may outlive the text it was made from, as a stream that
// WebKit reads later must.
GBytesPtr copied_bytes(std::string_view data) { return GBytesPtr(g_bytes_new(data.data(), data.size())); }

bool is_app_origin(std::string_view uri) {
    const std::string prefix = std::string(app_origin) + "/";
    return uri == app_origin || uri.starts_with(prefix);
}

// velk://localhost/... for application webviews only; web tabs get nothing.
void serve_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto& impl = *static_cast<Impl*>(data);
    const auto label = impl.view_label(webkit_uri_scheme_request_get_web_view(request));
    // Three things must hold before the asset server is asked: the view is still registered, its
    // label counts as an application label, and the address lies under the application's origin.
    if (!label || !is_application_label(*label) || !is_app_origin(webkit_uri_scheme_request_get_uri(request)))
        return refuse_request(request, G_IO_ERROR_PERMISSION_DENIED, "not available here");
    const char* path = webkit_uri_scheme_request_get_path(request);
    const auto file = impl.assets.serve(path ? path : "/");
    if (!file) return refuse_request(request, G_IO_ERROR_NOT_FOUND, "damaged interface file");

    // The cache keeps the plain bytes for the whole run, so the stream borrows
    // them; the page is told its platform, so it is a copy of its own.
    const GBytesPtr bytes = file->is_page ? copied_bytes(with_platform(*file->body))
                                          : GBytesPtr(g_bytes_new_static(file->body->data(), file->body->size()));
    // The stream takes its own reference to the bytes, so ours may go at the end of this function
    // while WebKit is still reading.
    const GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
    const GObjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes.get()))));
    // The response's type is given without parameters, while the header below carries the full
    // value with its charset.
    webkit_uri_scheme_response_set_content_type(response.get(), std::string(base_type(file->content_type)).c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", std::string(file->content_type).c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    if (file->is_page)
        soup_message_headers_append(headers, "Content-Security-Policy", impl.assets.content_security_policy().c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Copies the address, method, headers and label out of the request, so a handler may keep them and
// work on another thread without touching WebKit objects.
StreamRequest stream_request(WebKitURISchemeRequest* request, std::string label) {
    StreamRequest out{webkit_uri_scheme_request_get_uri(request),
                      webkit_uri_scheme_request_get_http_method(request),
                      {},
                      std::move(label)};
    // A request without headers gives a null pointer here and leaves the list empty. A header sent
    // twice gives two entries, in the order sent.
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
        soup_message_headers_foreach(
            headers,
            +[](const char* name, const char* value, gpointer data) {
                static_cast<StreamRequest*>(data)->headers.emplace_back(name, value);
            },
            &out);
    }
    return out;
}

// Must run on the GUI thread, where serve_by posts it. The body is copied into the stream because
// the answer dies with the posted closure, before WebKit need have read it all.
void finish_stream(WebKitURISchemeRequest* request, const StreamResponse& answer) {
    const GBytesPtr bytes = copied_bytes(answer.body);
    const GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
    const GObjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(answer.body.size())));
    // The null reason phrase leaves that text unset; only the number is given.
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(answer.status), nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : answer.headers) {
        soup_message_headers_append(headers, name.c_str(), value.c_str());
        // WebKit takes the type from the response object as well as from the headers, so it is set
        // in both places. Header names are compared without regard to case, and an answer without
        // this header leaves the type unset.
        if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0)
            webkit_uri_scheme_response_set_content_type(response.get(), value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// stream: and asset: addresses, for application webviews only; the handler
// is called on the GUI thread and may answer from any thread.
void serve_by(WebKitURISchemeRequest* request, Impl& impl, const StreamHandler& handler) {
    // The label is resolved before the handler is called, so the handler learns which webview
    // asked, and a view that is not the application's does not reach it.
    const auto label = impl.view_label(webkit_uri_scheme_request_get_web_view(request));
    if (!label || !is_application_label(*label))
        return refuse_request(request, G_IO_ERROR_PERMISSION_DENIED, "not available here");
    if (!handler) return refuse_request(request, G_IO_ERROR_NOT_SUPPORTED, "no handler for this scheme");
    // Our reference is dropped on the GUI thread only: WebKit objects are not thread-safe.
    WebKitURISchemeRequest* held = new_ref(request).release();
    // Each copy of the answer function shares this flag. The first answer wins, from whatever
    // thread; a later one returns early, because the posted work has taken over the one reference
    // held on the request and cannot do so twice.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    handler(stream_request(request, *label), [held, answered](StreamResponse answer) {
        if (answered->exchange(true)) return;
        // The request travels as a raw pointer because a closure in std::function must be
        // copyable, which an owning pointer is not. Ownership is taken up again as the first step
        // of the posted work.
        post_to_gui([held, answer = std::move(answer)] {
            const GObjectPtr<WebKitURISchemeRequest> owned(held);
            finish_stream(owned.get(), answer);
        });
    });
}

void serve_stream(WebKitURISchemeRequest* request, gpointer data) {
    auto& impl = *static_cast<Impl*>(data);
    serve_by(request, impl, impl.stream_handler);
}

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
    auto& impl = *static_cast<Impl*>(data);
    serve_by(request, impl, impl.asset_handler);
}

// Replies are made on the GUI thread, whichever thread settled the call; our
// references travel there and are dropped there, as WebKit objects are not thread-safe.
Responder::Deliver reply_to(JSCContext* context, WebKitScriptMessageReply* reply) {
    // Both references are taken now, since the call may settle long after the signal handler has
    // returned and WebKit's own references are gone. The returned function is meant to run once:
    // each run takes over both references and releases them.
    JSCContext* held_context = new_ref(context).release();
    WebKitScriptMessageReply* held_reply = webkit_script_message_reply_ref(reply);
    return [held_context, held_reply](Outcome outcome) {
        post_to_gui([held_context, held_reply, outcome = std::move(outcome)] {
            const GObjectPtr<JSCContext> owned_context(held_context);
            const ReplyPtr owned_reply(held_reply);
            // A value resolves the page's promise and an error rejects it with its text. The value
            // is turned to JSON here and made a script value in the context that the call came
            // from.
            if (outcome) {
                const GObjectPtr<JSCValue> value(
                    jsc_value_new_from_json(owned_context.get(), script_json(*outcome).c_str()));
                webkit_script_message_reply_return_value(owned_reply.get(), value.get());
            } else {
                webkit_script_message_reply_return_error_message(owned_reply.get(), outcome.error().c_str());
            }
        });
    };
}

// Checks a page's message, then passes it to the call handler with a Responder that answers later.
// Each path returns TRUE, which tells WebKit that the reply is taken care of here, either made at
// once or kept by reply_to.
gboolean receive_call(WebKitUserContentManager* manager, JSCValue* message, WebKitScriptMessageReply* reply,
                      gpointer data) {
    auto& impl = *static_cast<Impl*>(data);
    // The signal names only the content manager, so create_webview stores the view on it.
    auto* view = static_cast<WebKitWebView*>(g_object_get_data(G_OBJECT(manager), "velk-view"));
    const auto label = impl.view_label(view);
    // A value that JSON cannot express gives null here. The text is then empty, parsing fails, and
    // the null Json fails the shape test below like any other malformed message.
    const GCharPtr text(jsc_value_to_json(message, 0));
    auto parsed = base::parse_ordered_json(text ? text.get() : "");
    const Json call = parsed ? std::move(*parsed) : Json();

    // Arguments may be missing, null or an object; an array or a plain value is refused. The test
    // for "cmd" comes before its use, so the lookup does not depend on a key that is absent.
    const bool well_formed = call.is_object() && call.contains("cmd") && call["cmd"].is_string() &&
                             (!call.contains("args") || call["args"].is_object() || call["args"].is_null());
    if (!label || !is_application_label(*label) || !well_formed) {
        webkit_script_message_reply_return_error_message(reply, "a call needs a command name and object arguments");
        return TRUE;
    }
    // The label says which webview is calling, and this says what it is showing now. Both must be
    // the application's, as a webview keeps its label whatever page is in it.
    const char* uri = webkit_web_view_get_uri(view);
    if (!uri || !is_app_origin(uri)) {
        webkit_script_message_reply_return_error_message(reply, "calls come only from the application's own pages");
        return TRUE;
    }
    const std::string command = call["cmd"];
    // From here on the call is answered through the responder alone, even for a missing handler,
    // so that the reply goes out in one way only.
    Responder responder(command, reply_to(jsc_value_get_context(message), reply));
    if (!impl.call_handler) {
        responder.reject("no command handler");
        return TRUE;
    }
    // Missing and null arguments both become an empty object: {"cmd":"open","args":null} arrives
    // with args {}. The handler therefore need not test for null.
    impl.call_handler(Call{*label, uri, command,
                           call.contains("args") && call["args"].is_object() ? call["args"] : Json::object(),
                           std::move(responder)});
    return TRUE;
}

// Frames the interface may embed (the policy's frame sources) and blank frames.
bool is_embeddable(std::string_view uri) {
    // The web entries end in a slash after the host, so a longer host name that merely begins the
    // same way does not match.
    static constexpr std::array<std::string_view, 5> allowed{
        "https://player.bilibili.com/", "https://live.bilibili.com/", "https://www.youtube-nocookie.com/",
        "about:blank", "about:srcdoc"};
    return std::ranges::any_of(allowed, [uri](std::string_view prefix) { return uri.starts_with(prefix); });
}

// Application webviews show only the interface: navigations elsewhere are
// refused before they start. WebKit does not say here whether a navigation is
// the main frame's, so the policy's embeddable frames stay allowed.
gboolean keep_on_app_origin(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    // FALSE leaves a decision to WebKit. Response decisions take that way, since the address was
    // already judged when the navigation began.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // A request for a new window is refused even when its address is the interface's own; only
    // navigations inside the view can pass.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri && (is_app_origin(uri) || is_embeddable(uri)))
        return FALSE;
    base::log::warn(log_target, "an application webview was kept from leaving the interface");
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// Files dragged onto an application webview reach the page as the events
// "drag-enter" {paths, position}, "drag-over" {position}, "drag-leave" and
// "drag-drop" {paths, position}, never as WebKit's navigation to file://.
// A drag is asked for its URI list as it enters; one that names no local file
// is left to WebKit (text or a link dropped into a field), as are drags that
// start in a webview.
struct FileDrag {
    // asking lasts from the first motion until the URI list is in. refused means that the list
    // named no usable file or that the source offered only a move. hovering means that the page
    // has been told of the drag.
    enum class Phase { asking, refused, hovering };

    FileDrag() = default;
    FileDrag(const FileDrag&) = delete;
    FileDrag& operator=(const FileDrag&) = delete;
    ~FileDrag() { forget(); }

    // The old state goes first, as paths or a pending leave of an earlier drag must not carry
    // over. The new generation keeps a leave posted for the earlier drag from ending this one.
    void watch(GdkDragContext* drag) {
        forget();
        context = new_ref(drag);
        ++generation;
        phase = Phase::asking;
    }
    // Makes the state idle. phase, action and position keep their old values, which mean something
    // only while context is set.
    void forget() {
        context.reset();
        leaving = false;
        paths.clear();
    }
    // Says whether a signal belongs to the drag being followed; when idle it is false for any
    // drag.
    bool watches(GdkDragContext* drag) const { return drag == context.get(); }

    GObjectPtr<GdkDragContext> context;  // the drag being watched, none when idle
    unsigned generation = 0;             // tells a later drag from this one
    Phase phase = Phase::asking;
    // Set by on_drag_leave until its posted check has run. A drop in between clears it through
    // forget().
    bool leaving = false;
    // Chosen once when the list arrives, then repeated to the source on each motion.
    GdkDragAction action{};
    std::vector<std::string> paths;
    // The last pointer position, in the view's coordinates. It is also kept while asking, so that
    // "drag-enter" can carry the place the pointer has reached by then.
    Json position;
};

// Requires that watch_file_drops has run for this view, as the stored pointer is followed without
// a test. The returned copy keeps the state alive for the whole of a handler.
std::shared_ptr<FileDrag> file_drag_of(GtkWidget* view) {
    return *static_cast<std::shared_ptr<FileDrag>*>(g_object_get_data(G_OBJECT(view), "velk-file-drag"));
}

GdkAtom uri_list_target() { return gdk_atom_intern_static_string("text/uri-list"); }

// A dragged web link offers the same target, so a match means only that asking is worthwhile.
// Whether there are local files is settled once the list has come.
bool offers_files(GdkDragContext* context) {
    for (GList* target = gdk_drag_context_list_targets(context); target; target = target->next) {
        if (GDK_POINTER_TO_ATOM(target->data) == uri_list_target()) return true;
    }
    return false;
}

// A drag from another program has no source widget here, so null means a foreign drag, which is
// accepted.
bool starts_in_a_webview(GdkDragContext* context) {
    GtkWidget* source = gtk_drag_get_source_widget(context);
    return source != nullptr && WEBKIT_IS_WEB_VIEW(source);
}

// Never a move: the source would delete the person's file once it is dropped.
GdkDragAction drop_action(GdkDragContext* context) {
    // Copy is preferred to link. A source that offers only a move gets the empty action, and the
    // drag is refused.
    const GdkDragAction offered = gdk_drag_context_get_actions(context);
    if (offered & GDK_ACTION_COPY) return GDK_ACTION_COPY;
    if (offered & GDK_ACTION_LINK) return GDK_ACTION_LINK;
    return GdkDragAction{};
}

Json drag_position(gint x, gint y) { return Json{{"x", x}, {"y", y}}; }

// A view whose label is already forgotten is not told. The result is ignored because the page may
// go at any time and the drag does not depend on it.
void tell_page(Impl& impl, GtkWidget* view, std::string_view event, const Json& payload) {
    if (const auto label = impl.view_label(WEBKIT_WEB_VIEW(view))) (void)impl.emit(event, payload, *label);
}

// The first motion of a file drag starts the watch and asks for the list, and the following ones
// report "drag-over" once the list was accepted. TRUE claims the drag and keeps the signal from
// WebKit; FALSE lets WebKit handle it as its own.
gboolean on_drag_motion(GtkWidget* view, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
    const auto drag = file_drag_of(view);
    if (!drag->watches(context)) {
        if (!offers_files(context) || starts_in_a_webview(context)) return FALSE;
        drag->watch(context);
        drag->position = drag_position(x, y);
        // The list comes later, through "drag-data-received". Until then the phase is asking, and
        // motions only update the position.
        gtk_drag_get_data(view, context, uri_list_target(), time);
        return TRUE;
    }
    drag->position = drag_position(x, y);
    switch (drag->phase) {
        case FileDrag::Phase::asking: return TRUE;  // answered once the list is in
        case FileDrag::Phase::refused: return FALSE;
        case FileDrag::Phase::hovering: break;
    }
    // Having claimed the motion, this handler must tell the source its status each time, as
    // WebKit's handler no longer does.
    gdk_drag_status(context, drag->action, time);
    tell_page(*static_cast<Impl*>(data), view, "drag-over", {{"position", drag->position}});
    return TRUE;
}

// Ends the asking phase, either as refused or as hovering with "drag-enter" sent. A list that
// names only web links gives no paths and is refused, after which on_drag_motion leaves the drag
// to WebKit.
void on_drag_data_received(GtkWidget* view, GdkDragContext* context, gint, gint, GtkSelectionData* selection, guint,
                           guint time, gpointer data) {
    const auto drag = file_drag_of(view);
    // Only the answer to our own question is consumed. Data that WebKit asked for, in a refused
    // drag or one never watched, passes on to it.
    if (!drag->watches(context) || drag->phase != FileDrag::Phase::asking) return;
    // WebKit did not ask for this data, so its class handler must not see it.
    g_signal_stop_emission_by_name(view, "drag-data-received");
    const gint length = gtk_selection_data_get_length(selection);
    // The length is negative when the source failed to deliver and zero for an empty list. Both
    // leave paths empty and end in a refusal.
    if (length > 0) {
        const auto* bytes = reinterpret_cast<const char*>(gtk_selection_data_get_data(selection));
        drag->paths = dropped_paths(std::string_view(bytes, static_cast<std::size_t>(length)));
    }
    drag->action = drop_action(context);
    if (drag->paths.empty() || drag->action == GdkDragAction{}) {
        drag->phase = FileDrag::Phase::refused;
        gdk_drag_status(context, GdkDragAction{}, time);
        return;
    }
    drag->phase = FileDrag::Phase::hovering;
    gdk_drag_status(context, drag->action, time);
    tell_page(*static_cast<Impl*>(data), view, "drag-enter", {{"paths", drag->paths}, {"position", drag->position}});
}

// GTK sends drag-leave before every drop too, so the page hears of the leave
// only when no drop follows in the same turn of the loop.
void on_drag_leave(GtkWidget* view, GdkDragContext* context, guint, gpointer data) {
    const auto drag = file_drag_of(view);
    if (!drag->watches(context)) return;
    // WebKit followed a refused drag, so its leave and drop are WebKit's; of ours it knows nothing.
    if (drag->phase == FileDrag::Phase::refused) return drag->forget();
    // WebKit has not followed this drag, so it is kept from the leave of it as well.
    g_signal_stop_emission_by_name(view, "drag-leave");
    drag->leaving = true;
    auto& impl = *static_cast<Impl*>(data);
    // The closure holds weak pointers because the shell or the view may be gone when it runs. The
    // label is looked up now, while the view is known to be there.
    post_to_gui([weak_impl = impl.weak_from_this(), weak_drag = std::weak_ptr(drag), generation = drag->generation,
                 label = impl.view_label(WEBKIT_WEB_VIEW(view))] {
        const auto live_impl = weak_impl.lock();
        const auto left = weak_drag.lock();
        // A drop in the same turn has cleared context and leaving, so nothing more happens. If
        // another drag has begun since, its generation differs: the leave posted in generation 3
        // does not end a drag of generation 4.
        if (!live_impl || !left || !left->context || !left->leaving || left->generation != generation) return;
        // A drag that leaves while the list is still out was not announced with "drag-enter", so
        // no "drag-leave" is sent for it either.
        const bool page_knows = left->phase == FileDrag::Phase::hovering;
        left->forget();
        if (page_knows && label) (void)live_impl->emit("drag-leave", nullptr, *label);
    });
}

gboolean on_drag_drop(GtkWidget* view, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
    const auto drag = file_drag_of(view);
    // FALSE hands a refused or unknown drag to WebKit, which has been following it and can drop
    // its text or link into a field.
    if (!drag->watches(context) || drag->phase == FileDrag::Phase::refused) return FALSE;
    // Kept from WebKit even while the list is still out: WebKit would open a dropped file as a page.
    const bool dropped = drag->phase == FileDrag::Phase::hovering;
    // Success is reported only for a drop whose files are known. The third argument, FALSE, tells
    // the source not to delete its data.
    gtk_drag_finish(context, dropped, FALSE, time);
    if (dropped) {
        tell_page(*static_cast<Impl*>(data), view, "drag-drop",
                  {{"paths", drag->paths}, {"position", drag_position(x, y)}});
    }
    // This also cancels the leave that GTK sent just before the drop, as its posted check then
    // finds no context.
    drag->forget();
    return TRUE;
}

void watch_file_drops(GtkWidget* view, Impl& impl) {
    // GObject data is an untyped pointer, so the shared_ptr itself lives on the heap and is
    // deleted with the view. It is stored before the signals are connected, because the handlers
    // follow it without a test.
    g_object_set_data_full(G_OBJECT(view), "velk-file-drag",
                           new std::shared_ptr<FileDrag>(std::make_shared<FileDrag>()),
                           [](gpointer p) { delete static_cast<std::shared_ptr<FileDrag>*>(p); });
    // Connected handlers run before WebKit's own class handlers of these signals.
    g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), &impl);
    g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received), &impl);
    g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), &impl);
    g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), &impl);
}

// The event goes by reference, so a handler can write its answer into it, as on_delete needs.
void fire(Impl& impl, WindowEvent& event) {
    if (impl.window_handler) impl.window_handler(event);
}

// TRUE stops GTK from destroying the window, and FALSE lets it go on, which leads to on_destroy.
gboolean on_delete(GtkWidget* window, GdkEvent*, gpointer data) {
    WindowEvent event{label_of(window), WindowEventKind::close_requested};
    fire(*static_cast<Impl*>(data), event);
    return event.prevent_close ? TRUE : FALSE;
}

// GTK repeats this signal without a change and joins moves with resizes, so the geometry is
// compared with the last one seen. A window that goes from 10,10 800x600 to 10,10 900x600 sends
// resized alone.
gboolean on_configure(GtkWidget* window, GdkEventConfigure* configure, gpointer data) {
    const std::array<int, 4> now{configure->x, configure->y, configure->width, configure->height};
    auto* last = static_cast<std::array<int, 4>*>(g_object_get_data(G_OBJECT(window), "velk-geometry"));
    if (!last) {
        // The array starts as zeros, so the first signal is compared with 0,0 0x0: a window placed
        // at the origin reports its size but no move. The window owns the array and frees it at
        // its end.
        last = std::make_unique<std::array<int, 4>>().release();
        g_object_set_data_full(G_OBJECT(window), "velk-geometry", last, [](gpointer p) {
            std::unique_ptr<std::array<int, 4>>(static_cast<std::array<int, 4>*>(p));
        });
    }
    auto& impl = *static_cast<Impl*>(data);
    if (now[0] != (*last)[0] || now[1] != (*last)[1]) {
        WindowEvent event{label_of(window), WindowEventKind::moved};
        fire(impl, event);
    }
    if (now[2] != (*last)[2] || now[3] != (*last)[3]) {
        WindowEvent event{label_of(window), WindowEventKind::resized};
        fire(impl, event);
    }
    *last = now;
    // FALSE lets GTK do its own handling of the new size, without which the contents would not be
    // laid out again.
    return FALSE;
}

// Serves both focus signals; the event itself says which of the two it is.
gboolean on_focus(GtkWidget* window, GdkEventFocus* focus, gpointer data) {
    WindowEvent event{label_of(window), focus->in ? WindowEventKind::focused : WindowEventKind::unfocused};
    fire(*static_cast<Impl*>(data), event);
    return FALSE;
}

// Takes the window out of the shared state before the handler hears of it. The menu bar is a child
// of the main window and goes with it, so its pointer is cleared too.
void on_destroy(GtkWidget* window, gpointer data) {
    auto& impl = *static_cast<Impl*>(data);
    std::erase(impl.windows, window);
    if (window == impl.main_window) {
        impl.main_window = nullptr;
        impl.menu_bar = nullptr;
    }
    WindowEvent event{label_of(window), WindowEventKind::destroyed};
    fire(impl, event);
    // The loop ends with its last window. When the shell's destructor destroys windows the loop is
    // no longer running, and gtk_main_quit must not be called then.
    if (impl.windows.empty() && impl.running) gtk_main_quit();
}

GtkWidget* layout_of(GtkWidget* window) {
    return static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(window), "velk-layout"));
}

// Dropping this handle does not close the window: it gives up a reference, while GTK keeps a
// toplevel until it is destroyed. The handles of webviews and web tabs differ, as they destroy
// their view.
class GtkWindowHandle final : public Window {
public:
    GtkWindowHandle(std::shared_ptr<Impl> impl, GtkWidget* window, std::string label)
        : impl_(std::move(impl)), window_(new_ref(window)), label_(std::move(label)) {}
    ~GtkWindowHandle() override {
        // Our reference goes on the GUI thread, which may hold the last one.
        post_to_gui([held = window_.release()] { const GObjectPtr<GtkWidget> window(held); });
    }

    GtkWidget* widget() const { return window_.get(); }
    std::string label() const override { return label_; }

    base::Result<double> scale_factor() const override {
        return gui<double>([this]() -> base::Result<double> { return gtk_widget_get_scale_factor(window_.get()); });
    }
    base::Result<PhysicalPoint> outer_position() const override {
        return gui<PhysicalPoint>([this]() -> base::Result<PhysicalPoint> {
            int x = 0, y = 0;
            // GTK reports logical units; multiplying by the scale gives physical pixels, so x =
            // 100 at scale 2 is 200.
            gtk_window_get_position(GTK_WINDOW(window_.get()), &x, &y);
            const double scale = gtk_widget_get_scale_factor(window_.get());
            return PhysicalPoint{x * scale, y * scale};
        });
    }
    base::Result<PhysicalSize> inner_size() const override {
        return gui<PhysicalSize>([this]() -> base::Result<PhysicalSize> {
            int width = 0, height = 0;
            // The size covers the menu bar too. A window of 800 by 630 with a menu bar 30 high
            // gives 800 by 600, and at scale 2 the result is 1600 by 1200.
            gtk_window_get_size(GTK_WINDOW(window_.get()), &width, &height);
            // The content area: the menu bar above the webviews is not theirs.
            height -= menu_bar_height();
            const double scale = gtk_widget_get_scale_factor(window_.get());
            return PhysicalSize{width * scale, height * scale};
        });
    }
    // Heights of what the window's box holds besides the webviews' layout.
    int menu_bar_height() const {
        auto* box = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(window_.get()), "velk-box"));
        // A window without the stored box has nothing above its webviews.
        if (!box) return 0;
        int height = 0;
        // Only the list is ours to free; the widgets in it belong to the box. Hidden ones are
        // skipped below, as they take up no room.
        const GListPtr children(gtk_container_get_children(GTK_CONTAINER(box)));
        for (GList* child = children.get(); child != nullptr; child = child->next) {
            auto* widget = static_cast<GtkWidget*>(child->data);
            if (widget != layout_of(window_.get()) && gtk_widget_get_visible(widget))
                height += gtk_widget_get_allocated_height(widget);
        }
        return height;
    }
    base::Result<bool> is_minimized() const override { return has_state(GDK_WINDOW_STATE_ICONIFIED); }
    base::Result<bool> is_fullscreen() const override { return has_state(GDK_WINDOW_STATE_FULLSCREEN); }
    base::Result<void> show() override {
        return act([](GtkWidget* w) { gtk_widget_show(w); });
    }
    base::Result<void> set_focus() override {
        return act([](GtkWidget* w) { gtk_window_present(GTK_WINDOW(w)); });
    }
    base::Result<void> unminimize() override {
        return act([](GtkWidget* w) { gtk_window_deiconify(GTK_WINDOW(w)); });
    }
    // Takes the same way as the window's close button, through on_delete, so the event handler may
    // still keep the window open. Success means that the close was asked for, not that the window
    // is gone.
    base::Result<void> close() override {
        return act([](GtkWidget* w) { gtk_window_close(GTK_WINDOW(w)); });
    }

private:
    template <class T>
    base::Result<T> gui(std::function<base::Result<T>()> f) const {
        return impl_->on_gui<T>(std::move(f));
    }

    base::Result<bool> has_state(GdkWindowState state) const {
        return gui<bool>([this, state]() -> base::Result<bool> {
            // A window that was not yet realized has no GDK window, and counts as neither
            // minimized nor fullscreen.
            GdkWindow* window = gtk_widget_get_window(window_.get());
            return window != nullptr && (gdk_window_get_state(window) & state) != 0;
        });
    }

    // Takes a plain function pointer, so the actions above can use only the widget they are
    // handed, which is read on the GUI thread.
    base::Result<void> act(void (*action)(GtkWidget*)) {
        return as_void(gui<bool>([this, action]() -> base::Result<bool> {
            action(window_.get());
            return true;
        }));
    }

    std::shared_ptr<Impl> impl_;
    GObjectPtr<GtkWidget> window_;
    std::string label_;
};

// The pane that lies under a raised webview asking for glass: a widget with
// a window of its own, as the webviews have, so it stacks among them;
// painted a translucent light grey.
GtkWidget* glass_of(GtkWidget* layout) {
    // Each layout has one glass, made at the first raise and found again through this key. The
    // layout owns it as a child, so the stored pointer is borrowed.
    if (auto* glass = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(layout), "velk-glass"))) return glass;
    GtkWidget* glass = gtk_event_box_new();
    gtk_event_box_set_visible_window(GTK_EVENT_BOX(glass), TRUE);
    // The theme must not paint a background of its own, or the translucent colour would lie on
    // that instead of on the views below.
    gtk_widget_set_app_paintable(glass, TRUE);
    g_signal_connect(glass, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer) -> gboolean {
                         // The last number is the opacity: at 0.78 a little over a fifth of what
                         // lies beneath shows through.
                         cairo_set_source_rgba(cr, 0.93, 0.94, 0.96, 0.78);
                         cairo_paint(cr);
                         return TRUE;
                     }),
                     nullptr);
    // The place does not matter yet, as raise_in_layout moves and sizes the glass before showing
    // it.
    gtk_layout_put(GTK_LAYOUT(layout), glass, 0, 0);
    g_object_set_data(G_OBJECT(layout), "velk-glass", glass);
    return glass;
}

// Webviews draw in windows of their own, so their stacking is their windows'.
void raise_window_of(GtkWidget* widget) {
    // A widget has no window to raise before it is realized, and it can be realized only under a
    // parent that already is. If the parent is not, nothing is raised.
    if (!gtk_widget_get_realized(widget) && gtk_widget_get_realized(gtk_widget_get_parent(widget)))
        gtk_widget_realize(widget);
    if (GdkWindow* window = gtk_widget_get_window(widget)) gdk_window_raise(window);
}

// The glass is raised first and the view after it, so the view ends on top with the glass directly
// beneath. In the other order the glass would cover the view it is meant for.
void raise_in_layout(GtkWidget* layout, GtkWidget* view, bool with_glass) {
    GtkWidget* glass = glass_of(layout);
    // The layout's one glass may still lie under a view raised before, so a raise without glass
    // hides it.
    if (!with_glass) {
        gtk_widget_hide(glass);
        return raise_window_of(view);
    }
    int x = 0, y = 0, width = 0, height = 0;
    gtk_container_child_get(GTK_CONTAINER(layout), view, "x", &x, "y", &y, nullptr);
    // The requested size is the one that set_bounds gave, which is known even before GTK has laid
    // the view out.
    gtk_widget_get_size_request(view, &width, &height);
    gtk_layout_move(GTK_LAYOUT(layout), glass, x, y);
    gtk_widget_set_size_request(glass, width, height);
    gtk_widget_show(glass);
    raise_window_of(glass);
    raise_window_of(view);
}

// What the interface's webviews and the web tabs share: a WebKit view placed
// in the window's layout under a label, moved and stacked on the GUI thread.
template <class Interface>
class GtkPlacedView : public Interface {
public:
    std::string label() const override { return label_; }
    std::string url() const override {
        // A view that has no address yet gives an empty string, and so does a GUI thread that did
        // not answer in time, as the interface leaves no room for an error.
        return impl_
            ->template on_gui<std::string>([this]() -> base::Result<std::string> {
                const char* uri = webkit_web_view_get_uri(view_.get());
                return std::string(uri ? uri : "");
            })
            .value_or("");
    }
    // The bounds are logical and so are GTK's units, so no scale is applied. Fractions are cut
    // off: x = 10.9 is placed at 10.
    base::Result<void> set_bounds(LogicalRect bounds) override {
        return act([this, bounds] {
            gtk_layout_move(GTK_LAYOUT(layout_), widget(), static_cast<int>(bounds.x), static_cast<int>(bounds.y));
            gtk_widget_set_size_request(widget(), static_cast<int>(bounds.width), static_cast<int>(bounds.height));
        });
    }
    base::Result<void> show() override {
        return act([this] { gtk_widget_show(widget()); });
    }
    base::Result<void> hide() override {
        return act([this] { gtk_widget_hide(widget()); });
    }
    base::Result<void> set_focus() override {
        return act([this] { gtk_widget_grab_focus(widget()); });
    }
    base::Result<void> raise(bool glass) override {
        return act([this, glass] { raise_in_layout(layout_, widget(), glass); });
    }

protected:
    GtkPlacedView(std::shared_ptr<Impl> impl, WebKitWebView* view, GtkWidget* layout, std::string label)
        : impl_(std::move(impl)), view_(new_ref(view)), layout_(layout), label_(std::move(label)) {}

    // The label names this view no longer; the owner then destroys the view on the GUI thread.
    void forget_label() {
        // The label may already belong to a newer view, so the entry goes only if it still points
        // at this one. When "a" has been given to a second view, dropping the first handle leaves
        // the second one reachable. This must run while view_ is still set.
        const std::lock_guard lock(impl_->mutex);
        if (const auto found = impl_->views.find(label_); found != impl_->views.end() && found->second == view_.get())
            impl_->views.erase(found);
    }
    GtkWidget* widget() const { return GTK_WIDGET(view_.get()); }
    // Runs the action through on_gui, so a setter called from another thread returns once the
    // change is made, or with a timeout.
    base::Result<void> act(std::function<void()> action) {
        return as_void(impl_->template on_gui<bool>([action = std::move(action)]() -> base::Result<bool> {
            action();
            return true;
        }));
    }

    std::shared_ptr<Impl> impl_;
    GObjectPtr<WebKitWebView> view_;
    // Borrowed: the layout belongs to the parent window.
    GtkWidget* layout_;
    std::string label_;
};

class GtkWebviewHandle final : public GtkPlacedView<Webview> {
public:
    GtkWebviewHandle(std::shared_ptr<Impl> impl, WebKitWebView* view, GtkWidget* layout, std::string label)
        : GtkPlacedView(std::move(impl), view, layout, std::move(label)) {}

    // The label goes first, so that emit() and the scheme handlers stop finding the view. The
    // destruction is posted even from the GUI thread, so a handle dropped inside a signal of this
    // view does not destroy it in the middle of that signal.
    ~GtkWebviewHandle() override {
        forget_label();
        post_to_gui([held = view_.release()] {
            const GObjectPtr<WebKitWebView> view(held);
            // Takes the view out of its layout, which drops the layout's reference; ours goes
            // right after.
            gtk_widget_destroy(GTK_WIDGET(view.get()));
        });
    }
};

// What a web tab's signal handlers need; it lives as long as the view.
struct TabState;

// Tells the signal handler which tab and which of its handlers a message is for. It is signal
// data, so its address must not change: each one has its own allocation and the vector moves only
// the pointers.
struct WorldMessage {
    TabState* tab;
    std::size_t handler;
};

struct TabState {
    // Shared, because a pop-up waiting for its size and a first load waiting for its filter use
    // the events too, and may outlive the tab.
    std::shared_ptr<WebTabEvents> events;
    // Filled once when the tab is made and not resized after that, as WorldMessage refers to its
    // entries by index.
    std::vector<WorldHandler> handlers;
    std::vector<std::unique_ptr<WorldMessage>> messages;
    // Borrowed; the handle holds the reference.
    WebKitWebView* view = nullptr;
};

// The origin of a page address, as a page's location.origin writes it.
std::string origin_of(const char* uri) {
    if (!uri) return {};
    const std::string_view text(uri);
    const auto scheme_end = text.find("://");
    if (scheme_end == std::string_view::npos) return {};
    const auto path = text.find_first_of("/?#", scheme_end + 3);
    return std::string(text.substr(0, path));
}

// Passes a script's message on only if the origin written in it is that of the page the tab now
// shows. A message from a frame of another origin, or one that arrives after the tab has moved to
// another site, is dropped with a warning.
void receive_world_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    const auto& message = *static_cast<WorldMessage*>(data);
    const WorldHandler& handler = message.tab->handlers[message.handler];
    const GCharPtr text(jsc_value_to_json(webkit_javascript_result_get_js_value(result), 0));
    auto parsed = base::parse_ordered_json(text ? text.get() : "");
    const std::string origin = origin_of(webkit_web_view_get_uri(message.tab->view));
    // The order of the tests matters: the key must be known to exist before it is looked up, and
    // to be a string before it is read. An empty page origin matches nothing, even a message that
    // carries an empty one.
    if (!parsed || !parsed->is_object() || !parsed->contains("origin") || !(*parsed)["origin"].is_string() ||
        origin.empty() || (*parsed)["origin"].get<std::string>() != origin) {
        base::log::warn(log_target, "a message to {} that did not come from the page's own origin was dropped",
                        handler.name);
        return;
    }
    if (handler.on_message) handler.on_message(*parsed);
}

PageAnswer ask(const WebTabEvents& events, PageRequest request) {
    // Without a decide function each page loads. A new window needs the verdict popup, so for
    // those the same answer means that none is opened.
    if (!events.decide) return {.verdict = PageAnswer::Verdict::load};
    return events.decide(request);
}

// The view is not used, which lets hold_pending pass null for it. The events are borrowed from the
// TabState, and the tab's destructor disconnects this handler before they go.
gboolean decide_for_tab(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
    // A new window is decided once "create" and "ready-to-show" tell its size.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    const auto& events = *static_cast<const WebTabEvents*>(data);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const PageAnswer answer =
        ask(events, {.url = uri ? uri : "", .user_gesture = webkit_navigation_action_is_user_gesture(action) != FALSE});
    // Any verdict but load stops the navigation, popup included, since only adopt_or_drop opens
    // windows.
    if (answer.verdict == PageAnswer::Verdict::load) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// A window a page asked for, waiting for its size before it is a pop-up or
// nothing; until then it goes nowhere.
struct PendingWindow {
    std::shared_ptr<WebTabEvents> events;  // the opener's
    std::string url;
    bool user_gesture = false;
    // Changes once, from false to true, in adopt_or_drop. Before that the view's navigations are
    // refused; after it they are put to the opener's decide function like the tab's own.
    bool adopted = false;
};

gboolean hold_pending(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
    auto& pending = *static_cast<PendingWindow*>(data);
    // Until the window is adopted, only navigations are held back, and other kinds of decision are
    // left to WebKit.
    if (pending.adopted || type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
        return pending.adopted ? decide_for_tab(nullptr, decision, type, pending.events.get()) : FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// Runs once WebKit knows the size the page asked for, and asks the opener's events what to do.
// With popup as the answer the view gets a window of its own; with any other it is destroyed and
// nothing was shown.
void adopt_or_drop(WebKitWebView* popup, gpointer data) {
    auto& pending = *static_cast<PendingWindow*>(data);
    GdkRectangle geometry{};
    webkit_window_properties_get_geometry(webkit_web_view_get_window_properties(popup), &geometry);
    PageRequest request{.url = pending.url, .user_gesture = pending.user_gesture, .new_window = true};
    // WebKit reports a window the page gave no size as the smallest one it
    // allows, 100 by 100 at the origin; any other size was asked for.
    const bool sized = geometry.width > 0 && geometry.height > 0 &&
                       !(geometry.x == 0 && geometry.y == 0 && geometry.width == 100 && geometry.height == 100);
    if (sized)
        request.window = LogicalRect{double(geometry.x), double(geometry.y), double(geometry.width),
                                     double(geometry.height)};
    // A page that gave a size is still only asking: the size is passed along, and the verdict
    // alone decides.
    const PageAnswer answer = ask(*pending.events, request);
    if (answer.verdict != PageAnswer::Verdict::popup) {
        // Dropped once WebKit is done telling it to show.
        post_to_gui([popup] {
            const GObjectPtr<WebKitWebView> owned(popup);
            gtk_widget_destroy(GTK_WIDGET(owned.get()));
        });
        return;
    }
    // Set before the load at the end of this function, which hold_pending would otherwise refuse.
    pending.adopted = true;
    // This window is not entered in impl.windows, so it does not keep the loop running after the
    // last of the shell's own windows. Its view is not in the label map either, so it receives no
    // application events.
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    set_label(window, answer.popup_label);
    gtk_window_set_title(GTK_WINDOW(window), answer.popup_title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), geometry.width, geometry.height);
    // A geometry at the origin counts as no position, and the window manager then chooses the
    // place.
    if (geometry.x > 0 || geometry.y > 0) gtk_window_move(GTK_WINDOW(window), geometry.x, geometry.y);
    // An empty title is passed over, so the title from the answer stays until the page has one.
    g_signal_connect(popup, "notify::title", G_CALLBACK(+[](WebKitWebView* view, GParamSpec*, gpointer top) {
                         if (const char* title = webkit_web_view_get_title(view); title && *title)
                             gtk_window_set_title(GTK_WINDOW(top), title);
                     }),
                     window);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(popup));
    // Gives up the reference taken in create_pending. This must come after the window has added
    // the view, or the view would be freed here.
    g_object_unref(popup);  // the window holds it now
    gtk_widget_show_all(window);
    // The page's own load of the address may have been held back before the window was known.
    const char* now = webkit_web_view_get_uri(popup);
    if (!now || !*now || std::string_view(now) == "about:blank") webkit_web_view_load_uri(popup, pending.url.c_str());
}

// Gives WebKit a view for the window that a page wants, but shows nothing yet. The view waits with
// its PendingWindow until "ready-to-show" runs adopt_or_drop.
GtkWidget* create_pending(WebKitWebView* opener, WebKitNavigationAction* action, gpointer data) {
    auto pending = std::make_unique<PendingWindow>();
    // The signal data is the address of the tab's shared_ptr and not of the events, so that the
    // pending window can take a share of its own.
    pending->events = *static_cast<std::shared_ptr<WebTabEvents>*>(data);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    pending->url = uri ? uri : "";
    pending->user_gesture = webkit_navigation_action_is_user_gesture(action) != FALSE;
    // Related, so the opener keeps its link to the window; with a content manager
    // of its own, so a pop-up gets neither the tab's scripts, handlers nor rules.
    const GObjectPtr<WebKitUserContentManager> bare(webkit_user_content_manager_new());
    auto* popup = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", opener, "user-content-manager", bare.get(), nullptr));
    // A new widget has a floating reference, which this turns into one that we hold.
    g_object_ref_sink(popup);  // ours until a window takes it or it is dropped
    PendingWindow* held = pending.get();
    // The view owns the PendingWindow, so the pointer given to the signals below is valid for as
    // long as they can fire.
    g_object_set_data_full(G_OBJECT(popup), "velk-pending", pending.release(),
                           [](gpointer p) { delete static_cast<PendingWindow*>(p); });
    // No "create" handler is connected here, so a pop-up cannot open further windows.
    g_signal_connect(popup, "decide-policy", G_CALLBACK(hold_pending), held);
    g_signal_connect(popup, "ready-to-show", G_CALLBACK(adopt_or_drop), held);
    return GTK_WIDGET(popup);
}

void on_tab_title(WebKitWebView* view, GParamSpec*, gpointer data) {
    const auto& events = *static_cast<const WebTabEvents*>(data);
    const char* title = webkit_web_view_get_title(view);
    // A page without a title is reported as an empty string.
    if (events.title_changed) events.title_changed(title ? title : "");
}

void on_tab_load(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    const auto& events = *static_cast<const WebTabEvents*>(data);
    // Redirects and commits are not reported: a listener hears of the start of a load, with false,
    // and of its end, with true.
    if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
    const char* uri = webkit_web_view_get_uri(view);
    if (events.load_changed) events.load_changed(event == WEBKIT_LOAD_FINISHED, uri ? uri : "");
}

// Loads or compiles the filter, adds it, then loads the first address: the
// first page already loads under the rules, or without them when they fail.
struct FirstLoad {
    // A reference of its own keeps the view alive through the store's work, even if the tab is
    // dropped in the meantime.
    GObjectPtr<WebKitWebView> view;
    GObjectPtr<WebKitUserContentFilterStore> store;
    std::shared_ptr<WebTabEvents> events;
    ContentFilter filter;
    std::string url;

    void go() const { webkit_web_view_load_uri(view.get(), url.c_str()); }
    // Takes over the compiled filter: the content manager keeps a reference of its own and ours is
    // dropped. The page is loaded last, so that its first requests already meet the rules.
    void add(WebKitUserContentFilter* compiled) const {
        webkit_user_content_manager_add_filter(webkit_web_view_get_user_content_manager(view.get()), compiled);
        webkit_user_content_filter_unref(compiled);
        go();
    }
    // A filter that cannot be had does not keep the tab empty: the failure is reported, then the
    // page loads without it.
    void failed(const std::string& error) const {
        if (events->filter_failed) events->filter_failed(error);
        go();
    }
};

// Compiles the rules and saves the result under the filter's id, where load_with_filter finds it
// the next time.
void compile_filter(std::unique_ptr<FirstLoad> job) {
    const GBytesPtr rules = copied_bytes(job->filter.rules);
    // The callback is a plain function that gets its state as a raw pointer, so ownership passes
    // through the call and is taken up again as the callback's first step.
    FirstLoad* held = job.release();  // the answer's from here on
    webkit_user_content_filter_store_save(
        held->store.get(), held->filter.id.c_str(), rules.get(), nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            const std::unique_ptr<FirstLoad> owned(static_cast<FirstLoad*>(data));
            GError* raw = nullptr;
            WebKitUserContentFilter* compiled =
                webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(source), result, &raw);
            // Adopts the error, if any, so that it is freed on either way out.
            const GErrorPtr error(raw);
            if (compiled) return owned->add(compiled);
            owned->failed(error ? error->message : "the content-filter store gave no answer");
        },
        held);
}

// Tries three steps in turn: make the store's folder, load the filter compiled earlier under this
// id, and compile it if none is found. A stored filter is used without comparing its rules, so
// changed rules need a new id to take effect.
void load_with_filter(std::unique_ptr<FirstLoad> job) {
    // A file where the store's folder goes, or any folder we cannot make, fails here.
    if (auto made = base::ensure_private_dir(job->filter.store); !made) return job->failed(made.error().message);
    job->store.reset(webkit_user_content_filter_store_new(job->filter.store.c_str()));
    FirstLoad* held = job.release();  // the answer's from here on
    webkit_user_content_filter_store_load(
        held->store.get(), held->filter.id.c_str(), nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<FirstLoad> owned(static_cast<FirstLoad*>(data));
            GError* raw = nullptr;
            WebKitUserContentFilter* compiled =
                webkit_user_content_filter_store_load_finish(WEBKIT_USER_CONTENT_FILTER_STORE(source), result, &raw);
            const GErrorPtr error(raw);
            if (compiled) return owned->add(compiled);
            // Any failure to load leads here and its message is not reported; if compiling fails
            // as well, that error is the one that counts.
            compile_filter(std::move(owned));  // not compiled under this id yet
        },
        held);
}

// An empty world name puts the script into the page's own world; a named one keeps its variables
// apart from the page's. The null lists set no limit on the addresses. The result carries one
// reference for the caller.
WebKitUserScript* user_script(const WorldScript& script) {
    const auto frames = script.all_frames ? WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES : WEBKIT_USER_CONTENT_INJECT_TOP_FRAME;
    const auto when = script.at_document_start ? WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START
                                               : WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END;
    if (script.world.empty()) return webkit_user_script_new(script.source.c_str(), frames, when, nullptr, nullptr);
    return webkit_user_script_new_for_world(script.source.c_str(), frames, when, script.world.c_str(), nullptr,
                                            nullptr);
}

class GtkWebTab final : public GtkPlacedView<WebTab> {
public:
    GtkWebTab(std::shared_ptr<Impl> impl, WebKitWebView* view, GtkWidget* layout, std::string label,
              std::unique_ptr<TabState> state)
        : GtkPlacedView(std::move(impl), view, layout, std::move(label)), state_(std::move(state)) {}

    ~GtkWebTab() override {
        forget_label();
        // The handlers' state goes with the view, on the GUI thread, once no signal can reach it.
        post_to_gui([held = view_.release(), state = state_.release()] {
            const GObjectPtr<WebKitWebView> view(held);
            const std::unique_ptr<TabState> owned(state);
            WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view.get());
            // The signals were connected with three kinds of data: each WorldMessage, the events
            // object, and the address of the shared pointer to it. All three must be disconnected
            // before the view is destroyed, as destruction may still emit signals while the state
            // is on its way out.
            for (const auto& message : owned->messages) g_signal_handlers_disconnect_by_data(manager, message.get());
            g_signal_handlers_disconnect_by_data(view.get(), owned->events.get());
            g_signal_handlers_disconnect_by_data(view.get(), &owned->events);
            gtk_widget_destroy(GTK_WIDGET(view.get()));
        });
    }

    base::Result<void> load(const std::string& url) override {
        return act([this, url] { webkit_web_view_load_uri(view_.get(), url.c_str()); });
    }
    base::Result<void> go(HistoryMove move) override {
        return act([this, move] {
            switch (move) {
                case HistoryMove::back: webkit_web_view_go_back(view_.get()); break;
                case HistoryMove::forward: webkit_web_view_go_forward(view_.get()); break;
                case HistoryMove::stop: webkit_web_view_stop_loading(view_.get()); break;
                case HistoryMove::reload: webkit_web_view_reload(view_.get()); break;
            }
        });
    }
    // The closure takes its own reference to the view, so the tab may be dropped before it runs.
    // The reference travels as a raw pointer because std::function needs a copyable closure.
    void evaluate(std::string script, std::string world, ScriptDone done) override {
        post_to_gui([held = new_ref(view_.get()).release(), script = std::move(script), world = std::move(world),
                     done = std::move(done)]() mutable {
            const GObjectPtr<WebKitWebView> view(held);
            // The length -1 means that the script ends at its null byte, and a null world means
            // the page's own. The callback frees the heap copy of done after calling it.
            webkit_web_view_evaluate_javascript(view.get(), script.c_str(), -1, world.empty() ? nullptr : world.c_str(),
                                                nullptr, nullptr, finish_script,
                                                std::make_unique<ScriptDone>(std::move(done)).release());
        });
    }
    // Runs body as an asynchronous function whose named parameters are the keys of arguments. The
    // closure is mutable because arguments_of wipes the strings in its copy while it reads them.
    void call_async(std::string body, Json arguments, std::string world, ScriptDone done) override {
        post_to_gui([held = new_ref(view_.get()).release(), body = std::move(body), arguments = std::move(arguments),
                     world = std::move(world), done = std::move(done)]() mutable {
            const GObjectPtr<WebKitWebView> view(held);
            GVariant* parameters = arguments_of(arguments);  // floating: the call takes it
            webkit_web_view_call_async_javascript_function(
                view.get(), body.c_str(), -1, parameters, world.empty() ? nullptr : world.c_str(), nullptr, nullptr,
                +[](GObject* source, GAsyncResult* result, gpointer data) {
                    // Takes ownership of the callback on entry, so it is freed after its one call
                    // whether the script succeeded or failed.
                    const std::unique_ptr<ScriptDone> owned(static_cast<ScriptDone*>(data));
                    GError* raw = nullptr;
                    const GObjectPtr<JSCValue> value(webkit_web_view_call_async_javascript_function_finish(
                        WEBKIT_WEB_VIEW(source), result, &raw));
                    (*owned)(script_value(value.get(), raw));
                },
                std::make_unique<ScriptDone>(std::move(done)).release());
        });
    }

private:
    // A string argument may be a password: the variant gets a copy it wipes
    // before freeing, and the caller's text is wiped once copied.
    static GVariant* wiped_string(std::string& text) {
        // Keeps the size next to the bytes, as the function that frees them gets one pointer and
        // must know how much to wipe.
        struct Owned {
            char* bytes;
            std::size_t size;
        };
        auto* owned = g_new(Owned, 1);
        // A null byte inside the text ends the variant's string: "ab", a null byte and "c" have a
        // length of 2 here and are stored in 3 bytes. The whole text is wiped below, beyond that
        // null byte too.
        owned->size = std::strlen(text.c_str()) + 1;  // as far as the variant's string reaches
        owned->bytes = static_cast<char*>(g_malloc(owned->size));
        std::memcpy(owned->bytes, text.c_str(), owned->size);
        explicit_bzero(text.data(), text.size());
        // The variant uses these bytes without copying them, so there is one copy to wipe. The
        // function below runs when the variant's last reference goes.
        return g_variant_new_from_data(
            G_VARIANT_TYPE_STRING, owned->bytes, owned->size, TRUE,
            +[](gpointer data) {
                auto* held = static_cast<Owned*>(data);
                explicit_bzero(held->bytes, held->size);
                g_free(held->bytes);
                g_free(held);
            },
            owned);
    }

    // Strings, numbers, booleans and nulls pass as parameters; anything else as its JSON text.
    static GVariant* arguments_of(Json& arguments) {
        // Builds the dictionary of named parameters that WebKit expects. An array such as [1,2]
        // arrives in the script as the text "[1,2]", and an integer becomes a double, which is
        // exact up to 2^53.
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
        for (auto& [key, value] : arguments.items()) {
            GVariant* item = nullptr;
            // The string is taken by reference so that wiped_string can clear the original and not
            // a copy of it.
            if (value.is_string()) item = wiped_string(value.get_ref<std::string&>());
            else if (value.is_boolean()) item = g_variant_new_boolean(value.get<bool>());
            else if (value.is_number()) item = g_variant_new_double(value.get<double>());
            else item = g_variant_new_string(value.dump().c_str());
            // The builder takes over the floating item, so there is nothing to release here. The
            // key is copied.
            g_variant_builder_add(&builder, "{sv}", key.c_str(), item);
        }
        return g_variant_builder_end(&builder);
    }

    // Takes ownership of raw. No value means that the script failed, and the error's text is
    // passed on. Undefined, and a result that JSON cannot express, both become null, so a script
    // that returns nothing still succeeds.
    static base::Result<Json> script_value(JSCValue* value, GError* raw) {
        const GErrorPtr error(raw);
        if (!value) return base::fail(base::ErrorKind::invalid_input, error ? error->message : "the script failed");
        if (jsc_value_is_undefined(value)) return Json(nullptr);
        const GCharPtr text(jsc_value_to_json(value, 0));
        auto parsed = base::parse_ordered_json(text ? text.get() : "null");
        if (!parsed) return Json(nullptr);
        return std::move(*parsed);
    }

    static void finish_script(GObject* source, GAsyncResult* result, gpointer data) {
        const std::unique_ptr<ScriptDone> owned(static_cast<ScriptDone*>(data));
        GError* raw = nullptr;
        const GObjectPtr<JSCValue> value(webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &raw));
        (*owned)(script_value(value.get(), raw));
    }

    std::unique_ptr<TabState> state_;
};

// The signal data of one menu item, freed with its connection when the item is destroyed.
struct MenuAction {
    Impl* impl;
    MenuRole role;
    std::string id;
};

// The commands act on the webview that has the focus in the main window. With the focus elsewhere,
// or no main window, nothing happens.
void run_edit_command(Impl& impl, const char* command) {
    if (!impl.main_window) return;
    GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(impl.main_window));
    if (focus && WEBKIT_IS_WEB_VIEW(focus)) webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(focus), command);
}

void on_menu_item(GtkMenuItem*, gpointer data) {
    const auto& action = *static_cast<MenuAction*>(data);
    Impl& impl = *action.impl;
    switch (action.role) {
        case MenuRole::item:
            if (impl.menu_handler) impl.menu_handler(action.id);
            break;
        case MenuRole::quit:
            // Closes the main window instead of stopping the loop, so that the close_requested
            // handler has its say first.
            if (impl.main_window) gtk_window_close(GTK_WINDOW(impl.main_window));
            break;
        case MenuRole::undo: run_edit_command(impl, WEBKIT_EDITING_COMMAND_UNDO); break;
        case MenuRole::redo: run_edit_command(impl, WEBKIT_EDITING_COMMAND_REDO); break;
        case MenuRole::cut: run_edit_command(impl, WEBKIT_EDITING_COMMAND_CUT); break;
        case MenuRole::copy: run_edit_command(impl, WEBKIT_EDITING_COMMAND_COPY); break;
        case MenuRole::paste: run_edit_command(impl, WEBKIT_EDITING_COMMAND_PASTE); break;
        case MenuRole::select_all: run_edit_command(impl, WEBKIT_EDITING_COMMAND_SELECT_ALL); break;
        case MenuRole::separator: break;
    }
}

// The platform's own text and shortcut of a predefined item.
std::pair<std::string, std::string> role_defaults(MenuRole role) {
    switch (role) {
        case MenuRole::quit: return {"Quit", "<Primary>q"};
        case MenuRole::undo: return {"Undo", "<Primary>z"};
        case MenuRole::redo: return {"Redo", "<Primary><Shift>z"};
        case MenuRole::cut: return {"Cut", "<Primary>x"};
        case MenuRole::copy: return {"Copy", "<Primary>c"};
        case MenuRole::paste: return {"Paste", "<Primary>v"};
        case MenuRole::select_all: return {"Select All", "<Primary>a"};
        default: return {};
    }
}

// An item's own text replaces the default of its role, but its own accelerator counts only for a
// plain item; the other roles keep their fixed shortcut.
GtkWidget* build_item(Impl& impl, const MenuItem& item) {
    if (item.role == MenuRole::separator) return gtk_separator_menu_item_new();
    const auto [default_text, default_accelerator] = role_defaults(item.role);
    const std::string text = item.text.empty() ? default_text : item.text;
    const std::string accelerator =
        item.role == MenuRole::item ? gtk_accelerator(item.accelerator) : default_accelerator;
    GtkWidget* widget = gtk_menu_item_new_with_label(text.c_str());
    if (!accelerator.empty()) {
        guint key = 0;
        GdkModifierType modifiers{};
        gtk_accelerator_parse(accelerator.c_str(), &key, &modifiers);
        // A key of 0 means that GTK could not parse the shortcut. The item is then shown without
        // one and still works by click.
        if (key != 0)
            gtk_widget_add_accelerator(widget, "activate", impl.accelerators.get(), key, modifiers, GTK_ACCEL_VISIBLE);
    }
    // The connection owns the MenuAction and deletes it through the last function when the item
    // goes, as it does when a new menu replaces this one.
    g_signal_connect_data(
        widget, "activate", G_CALLBACK(on_menu_item),
        std::make_unique<MenuAction>(MenuAction{&impl, item.role, item.id}).release(),
        [](gpointer p, GClosure*) { std::unique_ptr<MenuAction>(static_cast<MenuAction*>(p)); }, GConnectFlags{});
    return widget;
}

}  // namespace

// Does nothing until there are both a main window and a menu. set_menu and create_window each call
// it, so the two may come in either order.
void GtkShell::Impl::attach_menu() {
    if (!main_window || !menu) return;
    // The old bar goes first, and its items take their shortcuts out of the accelerator group with
    // them. Otherwise both bars would stand in the box.
    if (menu_bar) gtk_widget_destroy(menu_bar);
    menu_bar = gtk_menu_bar_new();
    for (const Submenu& submenu : menu->submenus) {
        GtkWidget* top = gtk_menu_item_new_with_label(submenu.title.c_str());
        GtkWidget* items = gtk_menu_new();
        for (const MenuItem& item : submenu.items)
            gtk_menu_shell_append(GTK_MENU_SHELL(items), build_item(*this, item));
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), items);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu_bar), top);
    }
    auto* box = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(main_window), "velk-box"));
    // Packed from the start, while the layout is packed from the end, so the bar stands above the
    // webviews even though it is added later.
    gtk_box_pack_start(GTK_BOX(box), menu_bar, FALSE, FALSE, 0);
    gtk_widget_show_all(menu_bar);
}

// Picks the receivers on the calling thread and runs the script on the GUI thread. With an
// application webview "main" and a web tab "t1", an event without a label goes to "main" alone.
// Success means that the event was queued, not that a page has seen it.
base::Result<void> GtkShell::Impl::emit(std::string_view event, const Json& payload,
                                        std::optional<std::string_view> label) {
    std::vector<std::string> targets;
    {
        const std::lock_guard lock(mutex);
        for (const auto& [name, is_application] : application) {
            if (is_application && views.contains(name) && (!label || *label == name)) targets.push_back(name);
        }
    }
    // A named receiver that does not exist is an error, while an event for everyone with nobody
    // listening is a success.
    if (label && targets.empty())
        return base::fail(base::ErrorKind::not_found, "no application webview " + std::string(*label));
    // The guard in front makes the script do nothing in a page that has not set up its dispatcher
    // yet. Both the name and the payload are written as JSON, so that no text in them can end the
    // call early.
    const std::string script =
        "window.__velk&&window.__velk.dispatch(" + script_json(Json(event)) + "," + script_json(payload) + ");";
    // Holds the shell weakly: an event that is still queued when the shell goes is dropped.
    post_to_gui([weak = weak_from_this(), targets, script] {
        const auto impl = weak.lock();
        if (!impl) return;
        for (const std::string& target : targets) {
            // The view is looked up again because its handle may have gone since the event was
            // queued. The lock also keeps the entry in place while the script is handed over.
            const std::lock_guard lock(impl->mutex);
            const auto view = impl->views.find(target);
            if (view == impl->views.end()) continue;
            // A page that is not the interface never sees application events.
            const char* uri = webkit_web_view_get_uri(view->second);
            if (uri && is_app_origin(uri))
                webkit_web_view_evaluate_javascript(view->second, script.c_str(), -1, nullptr, nullptr, nullptr,
                                                    nullptr, nullptr);
        }
    });
    return {};
}

// Sets up GTK, the application's context and its three schemes. The schemes are registered before
// any webview can exist, so the first page loaded already finds them.
base::Result<std::unique_ptr<GtkShell>> GtkShell::start(AssetSet assets) {
    // This form of the call returns FALSE when there is no display, where gtk_init would end the
    // program.
    if (!gtk_init_check(nullptr, nullptr))
        return base::fail(base::ErrorKind::unavailable, "no display for the desktop shell");
    auto impl = std::make_shared<Impl>(assets);
    impl->context.reset(webkit_web_context_new());
    prefer_locale_languages(impl->context.get());
    // The handlers get the Impl as a raw pointer with no release function, since it is the Impl
    // that owns the context they belong to.
    webkit_web_context_register_uri_scheme(impl->context.get(), std::string(app_scheme).c_str(), serve_scheme,
                                           impl.get(), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->context.get());
    // Registered as secure, the scheme is not treated as mixed content next to secure pages;
    // registered for CORS, it can be the target of requests from another origin. The other two
    // schemes need both as well, because the interface's pages reach them across origins.
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(app_scheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(app_scheme).c_str());
    webkit_web_context_register_uri_scheme(impl->context.get(), "stream", serve_stream, impl.get(), nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(security, "stream");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "stream");
    webkit_web_context_register_uri_scheme(impl->context.get(), "asset", serve_asset, impl.get(), nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(security, "asset");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "asset");
    // Made here because build_item adds shortcuts to it, and a menu may be attached as soon as the
    // main window exists.
    impl->accelerators.reset(gtk_accel_group_new());
    // The constructor is private, which rules out make_unique.
    return std::unique_ptr<GtkShell>(new GtkShell(std::move(impl)));
}

GtkShell::GtkShell(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Must run on the GUI thread, after run() has returned or without it. The windows go first, and
// then the queue is drained, so that the releases posted by handles still find a loop to run them.
GtkShell::~GtkShell() {
    // Walks over a copy, because on_destroy takes each window out of the list while the loop is
    // going on.
    for (GtkWidget* window : std::vector(impl_->windows)) gtk_widget_destroy(window);
    // Let queued unrefs and destroys run.
    while (g_main_context_iteration(nullptr, FALSE)) {}
    impl_->accelerators.reset();
}

void GtkShell::set_call_handler(CallHandler handler) { impl_->call_handler = std::move(handler); }
void GtkShell::set_window_event_handler(std::function<void(WindowEvent&)> handler) {
    impl_->window_handler = std::move(handler);
}
void GtkShell::set_menu_handler(std::function<void(const std::string&)> handler) {
    impl_->menu_handler = std::move(handler);
}
void GtkShell::set_stream_handler(StreamHandler handler) { impl_->stream_handler = std::move(handler); }
void GtkShell::set_asset_handler(StreamHandler handler) { impl_->asset_handler = std::move(handler); }

base::Result<void> GtkShell::emit(std::string_view event, const Json& payload, std::optional<std::string_view> label) {
    return impl_->emit(event, payload, label);
}

void GtkShell::post(std::function<void()> work) { post_to_gui(std::move(work)); }

std::vector<Monitor> GtkShell::monitors() {
    // Without a display, or when the GUI thread does not answer in time, the list is empty.
    return impl_
        ->on_gui<std::vector<Monitor>>([]() -> base::Result<std::vector<Monitor>> {
            std::vector<Monitor> monitors;
            GdkDisplay* display = gdk_display_get_default();
            for (int i = 0; display && i < gdk_display_get_n_monitors(display); ++i) {
                GdkMonitor* monitor = gdk_display_get_monitor(display, i);
                GdkRectangle area{};
                gdk_monitor_get_geometry(monitor, &area);
                const char* model = gdk_monitor_get_model(monitor);
                // GDK may know no model name, which then becomes an empty string.
                monitors.push_back({model ? model : "",
                                    {double(area.x), double(area.y), double(area.width), double(area.height)},
                                    double(gdk_monitor_get_scale_factor(monitor)),
                                    gdk_monitor_is_primary(monitor) != FALSE});
            }
            // Without a primary monitor the first one counts as primary.
            if (!monitors.empty() && std::ranges::none_of(monitors, &Monitor::primary)) monitors.front().primary = true;
            return monitors;
        })
        .value_or(std::vector<Monitor>{});
}

// Builds a window with a vertical box that holds the layout and, for the main window, the menu
// bar. The options are copied into the closure, as on_gui may run it on another thread.
base::Result<std::shared_ptr<Window>> GtkShell::create_window(const WindowOptions& options) {
    return impl_->on_gui<std::shared_ptr<Window>>([this, options]() -> base::Result<std::shared_ptr<Window>> {
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        // Set before any signal is connected, since the event handlers read the label from the
        // widget.
        set_label(window, options.label);
        gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(options.width),
                                    static_cast<int>(options.height));
        if (options.position)
            gtk_window_move(GTK_WINDOW(window), static_cast<int>(options.position->x),
                            static_cast<int>(options.position->y));
        else
            gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        // A layout, not a fixed container: its children do not set the window's minimum size,
        // so the window can shrink and its webviews follow it.
        GtkWidget* layout = gtk_layout_new(nullptr, nullptr);
        gtk_box_pack_end(GTK_BOX(box), layout, TRUE, TRUE, 0);
        gtk_container_add(GTK_CONTAINER(window), box);
        // on_gui closures, handles and attach_menu find the box and the layout through these keys.
        // The pointers are borrowed; both widgets live as long as the window.
        g_object_set_data(G_OBJECT(window), "velk-box", box);
        g_object_set_data(G_OBJECT(window), "velk-layout", layout);
        // Connected before the window is shown, so that the first size and focus are reported as
        // well.
        g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), impl_.get());
        g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), impl_.get());
        g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus), impl_.get());
        g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus), impl_.get());
        g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), impl_.get());
        impl_->windows.push_back(window);
        // Only the window with this label gets the menu and the shortcuts. The menu is attached
        // before the height is measured below, so that it is counted.
        if (options.label == "main") {
            impl_->main_window = window;
            gtk_window_add_accel_group(GTK_WINDOW(window), impl_->accelerators.get());
            impl_->attach_menu();
        }
        gtk_widget_show(box);
        gtk_widget_show(layout);
        // The size asked for is the webviews' area: the menu bar comes on top.
        int above = 0;
        const GListPtr children(gtk_container_get_children(GTK_CONTAINER(box)));
        for (GList* child = children.get(); child != nullptr; child = child->next) {
            auto* widget = static_cast<GtkWidget*>(child->data);
            if (widget == layout || !gtk_widget_get_visible(widget)) continue;
            int minimum = 0, natural = 0;
            // Nothing has been laid out yet, so the natural height is asked for instead of the
            // allocated one.
            gtk_widget_get_preferred_height(widget, &minimum, &natural);
            above += natural;
        }
        // Replaces the size set above: 800 by 600 with a menu bar of 28 becomes 800 by 628.
        // inner_size later takes the bar off again and gives 600 at scale 1.
        gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(options.width),
                                    static_cast<int>(options.height) + above);
        if (options.visible) gtk_widget_show(window);
        return std::make_shared<GtkWindowHandle>(impl_, window, options.label);
    });
}

base::Result<std::shared_ptr<Webview>> GtkShell::create_webview(Window& parent, const WebviewOptions& options) {
    // A window of another Shell implementation has no layout to place the view in, so it is
    // refused.
    auto* owner = dynamic_cast<GtkWindowHandle*>(&parent);
    if (!owner) return base::fail(base::ErrorKind::invalid_input, "the parent is not a window of this shell");
    return impl_->on_gui<std::shared_ptr<Webview>>([this, owner, options]() -> base::Result<std::shared_ptr<Webview>> {
        // The view holds the manager from here on; ours goes at the end of this block.
        const GObjectPtr<WebKitUserContentManager> manager(webkit_user_content_manager_new());
        auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->context.get(),
                                                  "user-content-manager", manager.get(), nullptr));
        // Only application webviews get the call bridge, the guard on navigation and the file
        // drops. Any other webview is a plain view without a way to call in.
        if (options.application) {
            // receive_call reads this to learn which view a message came from, as the signal names
            // only the manager.
            g_object_set_data(G_OBJECT(manager.get()), "velk-view", view);
            webkit_user_content_manager_register_script_message_handler_with_reply(manager.get(), "ipc", nullptr);
            g_signal_connect(manager.get(), "script-message-with-reply-received::ipc", G_CALLBACK(receive_call),
                             impl_.get());
            g_signal_connect(view, "decide-policy", G_CALLBACK(keep_on_app_origin), nullptr);
            watch_file_drops(GTK_WIDGET(view), *impl_);
        }
        if (!options.user_agent.empty())
            webkit_settings_set_user_agent(webkit_web_view_get_settings(view), options.user_agent.c_str());
        // Without a world the script runs in the page's own, and at the start of the document,
        // ahead of the page's scripts.
        if (!options.init_script.empty())
            webkit_user_content_manager_add_script(
                manager.get(), user_script({.world = {}, .source = options.init_script, .at_document_start = true}));
        if (options.transparent) {
            const GdkRGBA clear{0, 0, 0, 0};
            webkit_web_view_set_background_color(view, &clear);
        }
        GtkWidget* layout = layout_of(owner->widget());
        gtk_layout_put(GTK_LAYOUT(layout), GTK_WIDGET(view), static_cast<int>(options.bounds.x),
                       static_cast<int>(options.bounds.y));
        gtk_widget_set_size_request(GTK_WIDGET(view), static_cast<int>(options.bounds.width),
                                    static_cast<int>(options.bounds.height));
        {
            // Entered before the first load, because serve_scheme looks the view up by label and
            // would refuse a page whose view it does not know. A label already in use now points
            // to the new view.
            const std::lock_guard lock(impl_->mutex);
            impl_->views[options.label] = view;
            impl_->application[options.label] = options.application;
        }
        if (options.visible) gtk_widget_show(GTK_WIDGET(view));
        webkit_web_view_load_uri(view, options.url.c_str());
        return std::make_shared<GtkWebviewHandle>(impl_, view, layout, options.label);
    });
}

// The context is made once, so the data folder of the first tab and the trust set by then hold for
// every later tab; a different folder passed later has no effect.
WebKitWebContext* GtkShell::Impl::tab_context(const std::filesystem::path& data_folder) {
    if (tabs) return tabs.get();
    // A folder that cannot be made is only logged, and the tabs are still opened.
    if (auto made = base::ensure_private_dir(data_folder); !made)
        base::log::warn(log_target, "the web tabs' data folder could not be made: {}", made.error().message);
    // The properties come as name and value pairs with a null at the end. The temporary paths live
    // until the call has returned.
    const GObjectPtr<WebKitWebsiteDataManager> data(webkit_website_data_manager_new(
        "base-data-directory", (data_folder / "data").c_str(), "base-cache-directory", (data_folder / "cache").c_str(),
        nullptr));
    if (tab_trust) {
        WebKitNetworkProxySettings* proxy = webkit_network_proxy_settings_new(tab_trust->proxy.c_str(), nullptr);
        // The data manager keeps what it needs of the settings, so they are freed right after.
        webkit_website_data_manager_set_network_proxy_settings(data.get(), WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
        webkit_network_proxy_settings_free(proxy);
    }
    tabs.reset(webkit_web_context_new_with_website_data_manager(data.get()));
    prefer_locale_languages(tabs.get());
    if (tab_trust) {
        GError* raw = nullptr;
        // A certificate that cannot be read gives null, and then no host is allowed below. The
        // error is freed and not reported.
        const GObjectPtr<GTlsCertificate> certificate(
            g_tls_certificate_new_from_pem(tab_trust->certificate.c_str(), -1, &raw));
        const GErrorPtr error(raw);
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        for (const std::string& host : tab_trust->hosts) {
            if (certificate)
                webkit_web_context_allow_tls_certificate_for_host(tabs.get(), certificate.get(), host.c_str());
        }
        G_GNUC_END_IGNORE_DEPRECATIONS
    }
    return tabs.get();
}

void GtkShell::trust_for_web_tabs(TabTrust trust) { impl_->tab_trust = std::move(trust); }

// Makes a view in the tabs' own context with its scripts, message handlers and events, and loads
// the address once the filter is in place. The page gets no call bridge, and its label is entered
// as not belonging to the application.
base::Result<std::shared_ptr<WebTab>> GtkShell::create_web_tab(Window& parent, const WebTabOptions& options) {
    auto* owner = dynamic_cast<GtkWindowHandle*>(&parent);
    if (!owner) return base::fail(base::ErrorKind::invalid_input, "the parent is not a window of this shell");
    return impl_->on_gui<std::shared_ptr<WebTab>>([this, owner, options]() -> base::Result<std::shared_ptr<WebTab>> {
        const GObjectPtr<WebKitUserContentManager> manager(webkit_user_content_manager_new());
        for (const WorldScript& script : options.scripts) {
            WebKitUserScript* made = user_script(script);
            webkit_user_content_manager_add_script(manager.get(), made);
            // The manager holds its own reference to the script, so ours is given up.
            webkit_user_script_unref(made);
        }
        auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context",
                                                  impl_->tab_context(options.data_folder), "user-content-manager",
                                                  manager.get(), nullptr));
        auto state = std::make_unique<TabState>();
        // The events are copied into the tab's state, since the signals use them long after
        // options is gone.
        state->events = std::make_shared<WebTabEvents>(options.events);
        state->handlers = options.handlers;
        state->view = view;
        for (std::size_t i = 0; i < state->handlers.size(); ++i) {
            const WorldHandler& handler = state->handlers[i];
            // An empty world would open the handler to the page's own scripts, so it is refused.
            // Registering fails when the name is already taken in that world. Either way the
            // half-made view is destroyed and no tab results.
            if (handler.world.empty() ||
                !webkit_user_content_manager_register_script_message_handler_in_world(
                    manager.get(), handler.name.c_str(), handler.world.c_str())) {
                gtk_widget_destroy(GTK_WIDGET(view));
                return base::fail(base::ErrorKind::invalid_input, "a page handler needs a world and a name of its own");
            }
            auto message = std::make_unique<WorldMessage>(WorldMessage{state.get(), i});
            // The part after the colons limits the connection to messages sent to this name, so
            // each handler hears only its own.
            g_signal_connect(manager.get(), ("script-message-received::" + handler.name).c_str(),
                             G_CALLBACK(receive_world_message), message.get());
            state->messages.push_back(std::move(message));
        }
        WebKitSettings* settings = webkit_web_view_get_settings(view);
        if (!options.user_agent.empty()) webkit_settings_set_user_agent(settings, options.user_agent.c_str());
        // Three signals get the events object itself, while "create" gets the address of the
        // shared pointer. The tab's destructor disconnects by the same two addresses, so a new
        // signal must use one of them or be disconnected there too.
        WebTabEvents* events = state->events.get();
        g_signal_connect(view, "decide-policy", G_CALLBACK(decide_for_tab), events);
        g_signal_connect(view, "create", G_CALLBACK(create_pending), &state->events);
        g_signal_connect(view, "notify::title", G_CALLBACK(on_tab_title), events);
        g_signal_connect(view, "load-changed", G_CALLBACK(on_tab_load), events);

        GtkWidget* layout = layout_of(owner->widget());
        gtk_layout_put(GTK_LAYOUT(layout), GTK_WIDGET(view), static_cast<int>(options.bounds.x),
                       static_cast<int>(options.bounds.y));
        gtk_widget_set_size_request(GTK_WIDGET(view), static_cast<int>(options.bounds.width),
                                    static_cast<int>(options.bounds.height));
        {
            const std::lock_guard lock(impl_->mutex);
            impl_->views[options.label] = view;
            // Marks the tab as outside the application, so that emit() passes it over.
            impl_->application[options.label] = false;
        }
        if (options.visible) gtk_widget_show(GTK_WIDGET(view));
        // Holds its own references to the view and the events, as the filter may be ready only
        // after this function has returned.
        auto first = std::make_unique<FirstLoad>(
            FirstLoad{new_ref(view), nullptr, state->events, options.filter.value_or(ContentFilter{}), options.url});
        if (options.filter) load_with_filter(std::move(first));
        else first->go();
        // Moving the unique_ptr leaves the TabState where it is, so the pointers given to the
        // signals above remain valid.
        return std::make_shared<GtkWebTab>(impl_, view, layout, options.label, std::move(state));
    });
}

// Reads the pixels of the window's own GDK window, from its corner over its full size, and writes
// them in one blocking step on the GUI thread.
base::Result<void> GtkShell::save_window_snapshot(const std::string& window_label, const std::filesystem::path& png) {
    return as_void(impl_->on_gui<bool>([this, window_label, png]() -> base::Result<bool> {
        const auto window = std::ranges::find(impl_->windows, window_label, label_of);
        if (window == impl_->windows.end()) return base::fail(base::ErrorKind::not_found, "no window " + window_label);
        GdkWindow* drawn = gtk_widget_get_window(*window);
        // A window that was never realized has no GDK window and so nothing to read.
        if (!drawn) return base::fail(base::ErrorKind::unavailable, "the window is not shown");
        const GObjectPtr<GdkPixbuf> pixels(gdk_pixbuf_get_from_window(drawn, 0, 0, gdk_window_get_width(drawn),
                                                                      gdk_window_get_height(drawn)));
        GError* raw = nullptr;
        // The null after the error argument ends the list of save options. Without pixels the save
        // is not tried, the error stays null, and the fixed text is used.
        if (!pixels || !gdk_pixbuf_save(pixels.get(), png.c_str(), "png", &raw, nullptr)) {
            const GErrorPtr error(raw);
            return base::fail(base::ErrorKind::io, error ? error->message : "no picture of the window");
        }
        return true;
    }));
}

base::Result<void> GtkShell::set_menu(const Menu& menu) {
    return as_void(impl_->on_gui<bool>([this, menu]() -> base::Result<bool> {
        impl_->menu = menu;
        impl_->attach_menu();
        return true;
    }));
}

// Returns at once; done is called on the GUI thread when the person has answered. The closure
// holds the Impl so that the main window can still be looked up when it runs.
void GtkShell::show_dialog(const DialogOptions& options, DialogDone done) {
    post_to_gui([impl = impl_, options, done = std::move(done)] {
        // Indexed by the number of options.kind, so the entries must stay in the order of the
        // enum. The first two kinds both open files and differ only in whether several may be
        // chosen.
        static constexpr std::array actions{GTK_FILE_CHOOSER_ACTION_OPEN, GTK_FILE_CHOOSER_ACTION_OPEN,
                                            GTK_FILE_CHOOSER_ACTION_SAVE, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER};
        GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
            options.title.c_str(), impl->main_window ? GTK_WINDOW(impl->main_window) : nullptr,
            actions[static_cast<std::size_t>(options.kind)], nullptr, nullptr);
        GtkFileChooser* file_chooser = GTK_FILE_CHOOSER(chooser);
        gtk_file_chooser_set_select_multiple(file_chooser, options.kind == DialogKind::open_files);
        gtk_file_chooser_set_do_overwrite_confirmation(file_chooser, TRUE);
        if (!options.start_folder.empty())
            gtk_file_chooser_set_current_folder(file_chooser, options.start_folder.c_str());
        // GTK takes a suggested name only in a chooser that saves, so the kind is tested as well.
        if (options.kind == DialogKind::save_file && !options.suggested_name.empty())
            gtk_file_chooser_set_current_name(file_chooser, options.suggested_name.c_str());
        for (const FileFilter& filter : options.filters) {
            // The new filter has a floating reference, which the chooser takes over.
            GtkFileFilter* gtk_filter = gtk_file_filter_new();
            gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
            for (const std::string& pattern : filter.patterns) gtk_file_filter_add_pattern(gtk_filter, pattern.c_str());
            gtk_file_chooser_add_filter(file_chooser, gtk_filter);
        }
        auto pending = std::make_unique<DialogDone>(done);
        g_signal_connect_data(
            chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                // The chooser was ours since it was made; it goes once answered.
                const GObjectPtr<GtkNativeDialog> owned(dialog);
                // Stays empty unless the dialog was accepted, so done is called on cancel too and
                // sees an empty list.
                std::vector<std::filesystem::path> chosen;
                if (response == GTK_RESPONSE_ACCEPT) {
                    const GNameListPtr names(gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog)));
                    for (GSList* name = names.get(); name; name = name->next)
                        chosen.emplace_back(static_cast<char*>(name->data));
                }
                (*static_cast<DialogDone*>(data))(std::move(chosen));
            }),
            pending.release(), [](gpointer p, GClosure*) { std::unique_ptr<DialogDone>(static_cast<DialogDone*>(p)); },
            GConnectFlags{});
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    });
}

base::Result<void> GtkShell::write_clipboard(std::string_view text) {
    // The text is copied because the caller's view may end before the closure runs. Success means
    // that the write was queued.
    post_to_gui([text = std::string(text)] {
        gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.data(), static_cast<gint>(text.size()));
    });
    return {};
}

// The owner of the clipboard may be another program, so the text is requested and comes back in a
// callback instead of being waited for. A clipboard without text answers with nullopt, which
// differs from an empty text.
void GtkShell::read_clipboard(ClipboardRead done) {
    post_to_gui([done = std::move(done)] {
        auto pending = std::make_unique<ClipboardRead>(std::move(done));
        gtk_clipboard_request_text(
            gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
            +[](GtkClipboard*, const gchar* text, gpointer data) {
                const std::unique_ptr<ClipboardRead> answer(static_cast<ClipboardRead*>(data));
                (*answer)(text ? std::optional<std::string>(text) : std::nullopt);
            },
            pending.release());
    });
}

// The view is looked up on the GUI thread, where views are also destroyed, so the pointer found
// stays good until the snapshot has been asked for. The lock is released before done or WebKit is
// called, so done may use the shell itself.
void GtkShell::save_snapshot(const std::string& label, std::filesystem::path png,
                             std::function<void(base::Result<void>)> done) {
    post_to_gui([impl = impl_, label, png = std::move(png), done = std::move(done)] {
        WebKitWebView* view = nullptr;
        {
            const std::lock_guard lock(impl->mutex);
            if (const auto found = impl->views.find(label); found != impl->views.end()) view = found->second;
        }
        if (!view) return done(base::fail(base::ErrorKind::not_found, "no webview " + label));
        // Carries the path and the callback through WebKit's asynchronous call, and is freed once
        // the answer is handled.
        struct Job {
            std::filesystem::path png;
            std::function<void(base::Result<void>)> done;
        };
        webkit_web_view_get_snapshot(
            view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
            +[](GObject* source, GAsyncResult* result, gpointer data) {
                const std::unique_ptr<Job> job(static_cast<Job*>(data));
                GError* raw_error = nullptr;
                const SurfacePtr surface(
                    webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &raw_error));
                const GErrorPtr error(raw_error);
                if (!surface)
                    return job->done(base::fail(base::ErrorKind::unavailable, error ? error->message : "no snapshot"));
                // The file is written on the GUI thread, and done hears of a failure with cairo's
                // own text for it.
                const cairo_status_t status = cairo_surface_write_to_png(surface.get(), job->png.c_str());
                if (status != CAIRO_STATUS_SUCCESS)
                    return job->done(base::fail(base::ErrorKind::io, cairo_status_to_string(status)));
                job->done({});
            },
            std::make_unique<Job>(Job{png, done}).release());
    });
}

// Runs the loop until quit() or the close of the last window, and returns the exit code. The
// thread that calls it is the GUI thread.
int GtkShell::run(std::function<void(RunEvent)> on_run_event) {
    impl_->running = true;
    // Posted and not called, so that ready is delivered from inside the running loop and its
    // handler may use quit(). The reference holds because run() is still on the stack.
    post_to_gui([&on_run_event] { on_run_event(RunEvent::ready); });
    gtk_main();
    // Cleared before the exit event, so that what its handler asks of the shell runs in place and
    // does not wait for a loop that has ended.
    impl_->running = false;
    on_run_event(RunEvent::exit);
    return impl_->exit_code;
}

// May be called from any thread. The code is stored on the GUI thread before the loop is told to
// stop, so run() reads it afterwards without a lock.
void GtkShell::quit(int exit_code) {
    post_to_gui([weak = impl_->weak_from_this(), exit_code] {
        const auto impl = weak.lock();
        // gtk_main_quit needs a running loop, so a request handled outside one is dropped and its
        // code is not stored. One posted before run() is handled when the loop begins to turn.
        if (!impl || !impl->running) return;
        impl->exit_code = exit_code;
        gtk_main_quit();
    });
}

// Reports through start->started in both cases, as a C entry point found by name cannot return the
// Result itself.
void velk_start_gtk_shell(GtkShellStart* start) {
    auto shell = GtkShell::start(start->assets);
    if (!shell) {
        start->started = std::unexpected(std::move(shell.error()));
        return;
    }
    // Set before the shell is handed over, so no tab can have been made yet; tab_context reads the
    // trust only once.
    if (start->trust) (*shell)->trust_for_web_tabs(std::move(*start->trust));
    start->started = std::move(*shell);
}

}  // namespace platform::shell
