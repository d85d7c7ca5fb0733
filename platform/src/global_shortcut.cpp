/*
 * Calls a function when Alt+Space is pressed, whichever program has the focus, by one of two
 * routes. On X11 the key is grabbed on the root window and a thread reads the display's events.
 * Elsewhere a thread talks to the desktop portal over D-Bus: it opens a session, binds the
 * shortcut in it, then waits for Activated signals. Both routes hide behind Grab, which
 * GlobalShortcut owns; destroying it wakes the thread, joins it and then frees what it used. The
 * callbacks run on those threads, not on the caller's.
 */
#include "platform/global_shortcut.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

// GIO before Xlib, whose macros (None, Bool, Status) would rewrite its names.
#include <fmt/core.h>
#include <gio/gio.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/fs.hpp"

namespace platform {

namespace {

// Xlib reports a refused grab through the process-wide error handler.
std::mutex grab_errors_lock;
// Global because an Xlib error handler receives no user data; grab_alt_space clears and reads it
// while holding grab_errors_lock.
std::atomic<bool> grab_refused{false};

// Returning lets the program go on, where Xlib's default handler would end the process. Only
// BadAccess, the answer to a key someone else has grabbed, marks the grab as refused.
int note_grab_error(Display*, XErrorEvent* event) {
    if (event->error_code == BadAccess) grab_refused = true;
    return 0;
}

// A grab matches the exact modifier state, so Alt+Space with Caps Lock or Mod2, usually Num Lock,
// switched on needs a grab of its own.
constexpr std::array<unsigned, 4> lock_variants = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

}  // namespace

// Alt and nothing else that changes the combination (lock keys do not).
bool is_alt_space_state(unsigned state) {
    // Alt with Mod2 is 0x08 | 0x10 = 0x18; masked with 0xCD it leaves 0x08, which is Mod1Mask, so
    // it matches. Alt with Shift leaves 0x09 and does not.
    constexpr unsigned combining = ShiftMask | ControlMask | Mod1Mask | Mod4Mask | Mod5Mask;
    return (state & combining) == Mod1Mask;
}

// The virtual destructor is the whole interface: ending the shortcut means destroying the Grab,
// whichever route it took.
struct GlobalShortcut::Grab {
    virtual ~Grab() = default;
};

namespace {

// Once the thread runs, the display is used by that thread alone until the destructor has joined
// it.
struct X11Grab final : GlobalShortcut::Grab {
    Display* display = nullptr;
    KeyCode key = 0;
    std::function<void()> on_press;
    base::UniqueFd stop{::eventfd(0, EFD_CLOEXEC)};
    std::jthread thread;

    // The display is closed last, because serve uses it until the join. When the setup failed
    // early there is no thread, and closing the display is all that remains; this also releases
    // any grabs made on it.
    ~X11Grab() override {
        if (thread.joinable()) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const auto written = ::write(stop.get(), &one, sizeof one);
            thread.join();
        }
        if (display) XCloseDisplay(display);
    }

    bool is_alt_space(const XKeyEvent& event) const { return event.keycode == key && is_alt_space_state(event.state); }

    void serve() {
        std::array<pollfd, 2> waits{pollfd{ConnectionNumber(display), POLLIN, 0}, pollfd{stop.get(), POLLIN, 0}};
        for (;;) {
            // Xlib may already have read events from the socket into its own queue, where poll
            // cannot see them. The queue is therefore emptied before each wait, or a press could
            // sit unnoticed until the next traffic.
            while (XPending(display) > 0) {
                XEvent event;
                XNextEvent(display, &event);
                if (event.type == KeyPress && is_alt_space(event.xkey)) on_press();
            }
            if (::poll(waits.data(), waits.size(), -1) < 0 && errno != EINTR) return;
            // A write to the eventfd, made by the destructor, is what ends the thread in the
            // normal case.
            if (waits[1].revents != 0) return;
        }
    }
};

constexpr const char* portal_service = "org.freedesktop.portal.Desktop";
constexpr const char* portal_path = "/org/freedesktop/portal/desktop";
constexpr const char* shortcuts_interface = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* request_interface = "org.freedesktop.portal.Request";
constexpr const char* shortcut_id = "summon";
// A portal method answers at once with its request; the outcome comes later.
constexpr int call_limit_ms = 25'000;

struct GUnref {
    void operator()(GVariant* value) const { g_variant_unref(value); }
    void operator()(GError* error) const { g_error_free(error); }
};
using VariantPtr = std::unique_ptr<GVariant, GUnref>;
using ErrorPtr = std::unique_ptr<GError, GUnref>;

std::string error_text(const ErrorPtr& error) { return error ? error->message : "unknown error"; }

// A portal request's Response: 0 granted, 1 cancelled by the person, 2 otherwise ended.
struct Answer {
    guint32 code = 2;
    VariantPtr results;
};

// The Response is matched by the request object's path, which the portal
// builds from the caller's unique name and the token it was given.
std::string request_path(GDBusConnection* connection, const std::string& token) {
    // With the unique name ":1.42" and the token "velk_summon_1" the path ends in
    // "/request/1_42/velk_summon_1": the colon is dropped and dots become underscores, as a D-Bus
    // path element allows neither.
    std::string sender = g_dbus_connection_get_unique_name(connection);
    if (!sender.empty() && sender.front() == ':') sender.erase(0, 1);
    std::ranges::replace(sender, '.', '_');
    return std::string(portal_path) + "/request/" + sender + "/" + token;
}

bool lists_shortcut(GVariant* results, std::string_view id) {
    // The lookup gives null both when the key is missing and when its value has another type;
    // either way the shortcut counts as not listed.
    const VariantPtr shortcuts(g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})")));
    if (!shortcuts) return false;
    GVariantIter iter;
    g_variant_iter_init(&iter, shortcuts.get());
    // The "&s" format lends a pointer into the variant instead of a copy, so there is nothing to
    // free, and the comparison has to happen while `shortcuts` is alive.
    const gchar* listed = nullptr;
    bool found = false;
    while (g_variant_iter_loop(&iter, "(&s@a{sv})", &listed, nullptr)) found = found || id == listed;
    return found;
}

// The binding does its D-Bus work on its own thread. The destroying thread touches only
// `stopping`, the cancellable and the context's wakeup until it has joined, so the remaining
// fields need no lock.
struct PortalBinding final : GlobalShortcut::Grab {
    GlobalShortcut::OnPress on_press;
    GlobalShortcut::OnBound bound;
    PortalOptions options;
    // A private context: signals are dispatched only while this binding's thread iterates it,
    // independent of any main loop the program runs.
    GMainContext* context = g_main_context_new();
    GCancellable* cancellable = g_cancellable_new();
    GDBusConnection* connection = nullptr;
    std::vector<guint> subscriptions;
    std::atomic<bool> stopping{false};
    int requests = 0;
    std::string session;
    // Path of the request whose Response is being waited for; on_response ignores the others. Only
    // one request is under way at a time.
    std::string awaited_request;
    std::optional<Answer> answer;
    std::jthread thread;

    PortalBinding(GlobalShortcut::OnPress press, GlobalShortcut::OnBound outcome, PortalOptions chosen)
        : on_press(std::move(press)), bound(std::move(outcome)), options(std::move(chosen)) {}

    ~PortalBinding() override {
        // The flag is set first so that whatever gets interrupted sees it. The cancel then breaks
        // off a blocking D-Bus call, and the wakeup ends an iteration that is waiting for events.
        // The cancellable and the context are released only after the join, since the thread uses
        // both.
        stopping = true;
        g_cancellable_cancel(cancellable);
        g_main_context_wakeup(context);
        if (thread.joinable()) thread.join();
        g_object_unref(cancellable);
        g_main_context_unref(context);
    }

    guint answer_limit_ms() const {
        using Rep = std::chrono::milliseconds::rep;
        // GLib takes an unsigned int: a count of -5 becomes 0 rather than a huge wait, and
        // 5,000,000,000 becomes 4,294,967,295 instead of wrapping round.
        return static_cast<guint>(std::clamp<Rep>(options.answer_limit.count(), 0, G_MAXUINT));
    }

    // Body of the binding's thread. The context becomes the thread's default before connecting,
    // because GDBus delivers a subscription's signals to the context that was default when it was
    // made. `bound` is called at most once, and not at all if the shortcut was dropped during
    // setup; after a failed setup the thread cleans up and ends.
    void run() {
        g_main_context_push_thread_default(context);
        const auto outcome = bind();
        if (!stopping) bound(outcome);
        if (outcome) {
            while (!stopping) g_main_context_iteration(context, TRUE);
        }
        // Also reached after a setup that failed halfway. The close is given no cancellable, as
        // the binding's own has usually been cancelled by now and would make the call fail.
        if (connection) {
            for (const guint id : subscriptions) g_dbus_connection_signal_unsubscribe(connection, id);
            // The portal ends the session when its owner leaves the bus.
            g_dbus_connection_close_sync(connection, nullptr, nullptr);
            g_object_unref(connection);
        }
        g_main_context_pop_thread_default(context);
    }

    // The order matters: the session must exist before a shortcut can be bound in it, and
    // Activated is subscribed to before the binding so that a press right after it is not lost.
    // The first failure is the result.
    base::Result<void> bind() {
        if (auto connected = connect(); !connected) return connected;
        if (auto offered = check_offered(); !offered) return offered;
        if (auto created = create_session(); !created) return created;
        subscribe(shortcuts_interface, "Activated", portal_path, on_activated);
        return bind_shortcut();
    }

    base::Result<void> connect() {
        GError* error = nullptr;
        gchar* address = options.bus_address.empty()
                             ? g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, cancellable, &error)
                             : g_strdup(options.bus_address.c_str());
        if (address) {
            // A connection of its own, not the shared one g_bus_get would give, since run closes
            // it to end the portal session. The message bus flag gives it the unique name that
            // request_path needs.
            connection = g_dbus_connection_new_for_address_sync(
                address,
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, cancellable, &error);
            g_free(address);
        }
        // One error variable serves both calls because the second is made only when the first
        // succeeded. From here the pointer frees it.
        const ErrorPtr owned(error);
        if (!connection)
            return base::fail(base::ErrorKind::unavailable,
                              "no session bus to reach the desktop portal through: " + error_text(owned));
        // Subscribed for any path, before a request is made, so an early Response is not missed;
        // on_response picks out the right one.
        subscribe(request_interface, "Response", nullptr, on_response);
        return {};
    }

    // Reads the interface's version property as a probe. No portal on the bus gets its own
    // message; any other error, or a value that is not a uint32, leaves the version at 0 and
    // counts as not offered.
    base::Result<void> check_offered() const {
        GError* error = nullptr;
        const VariantPtr reply(g_dbus_connection_call_sync(
            connection, portal_service, portal_path, "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", shortcuts_interface, "version"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
            call_limit_ms, cancellable, &error));
        const ErrorPtr owned(error);
        if (!reply && g_error_matches(owned.get(), G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN))
            return base::fail(base::ErrorKind::unavailable, "no desktop portal answers on the session bus");
        guint32 version = 0;
        if (reply) {
            // The "v" format hands out a new reference to the boxed value, which VariantPtr then
            // releases.
            GVariant* inner = nullptr;
            g_variant_get(reply.get(), "(v)", &inner);
            const VariantPtr value(inner);
            if (g_variant_is_of_type(value.get(), G_VARIANT_TYPE_UINT32)) version = g_variant_get_uint32(value.get());
        }
        if (version == 0)
            return base::fail(base::ErrorKind::unavailable, "the desktop portal offers no global shortcuts");
        return {};
    }

    base::Result<void> create_session() {
        const std::string token = next_token();
        GVariantBuilder asked;
        g_variant_builder_init(&asked, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&asked, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
        g_variant_builder_add(&asked, "{sv}", "session_handle_token", g_variant_new_string(token.c_str()));
        // g_variant_new empties the builder it is given, and the D-Bus call takes over the
        // floating result, so neither is freed here.
        auto answered = request("CreateSession", g_variant_new("(a{sv})", &asked), token);
        if (!answered) return base::failed(answered);
        // Documented as a string; some portals send an object path.
        const VariantPtr handle(g_variant_lookup_value(answered->results.get(), "session_handle", nullptr));
        // g_variant_get_string reads both of these types; anything else would be a misuse of it,
        // hence the check.
        if (!handle || !(g_variant_is_of_type(handle.get(), G_VARIANT_TYPE_STRING) ||
                         g_variant_is_of_type(handle.get(), G_VARIANT_TYPE_OBJECT_PATH)))
            return base::fail(base::ErrorKind::unavailable, "the desktop portal opened no shortcut session");
        session = g_variant_get_string(handle.get(), nullptr);
        return {};
    }

    // Builds the arguments from the inside out: the description's dictionary goes into the
    // one-entry list of shortcuts, which goes into the call next to the session from
    // create_session. Each builder is used up by the step that takes it.
    base::Result<void> bind_shortcut() {
        const std::string token = next_token();
        GVariantBuilder described;
        g_variant_builder_init(&described, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&described, "{sv}", "description",
                              g_variant_new_string("Bring Velk forward and open the question box"));
        g_variant_builder_add(&described, "{sv}", "preferred_trigger", g_variant_new_string("ALT+space"));
        GVariantBuilder shortcuts;
        g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
        g_variant_builder_add(&shortcuts, "(sa{sv})", shortcut_id, &described);
        GVariantBuilder asked;
        g_variant_builder_init(&asked, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&asked, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
        auto answered = request(
            "BindShortcuts", g_variant_new("(oa(sa{sv})sa{sv})", session.c_str(), &shortcuts, "", &asked), token);
        if (!answered) return base::failed(answered);
        // A granted Response is not enough: the list it returns may leave the shortcut out, so our
        // id is looked for in it.
        if (!lists_shortcut(answered->results.get(), shortcut_id))
            return base::fail(base::ErrorKind::unavailable, "the desktop portal bound another shortcut than Alt+Space");
        return {};
    }

    // The counter keeps tokens apart within the connection: CreateSession gets velk_summon_1 and
    // BindShortcuts velk_summon_2, so their request paths differ.
    std::string next_token() { return fmt::format("velk_summon_{}", ++requests); }

    // Calls a portal method whose outcome comes later as its request's
    // Response, and waits for that no longer than the answer limit.
    base::Result<Answer> request(const char* method, GVariant* parameters, const std::string& token) {
        awaited_request = request_path(connection, token);
        // An answer left from the previous request would end the wait below at once with the wrong
        // result.
        answer.reset();
        GError* error = nullptr;
        const VariantPtr reply(g_dbus_connection_call_sync(connection, portal_service, portal_path,
                                                           shortcuts_interface, method, parameters,
                                                           G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE,
                                                           call_limit_ms, cancellable, &error));
        const ErrorPtr owned(error);
        if (!reply)
            return base::fail(base::ErrorKind::unavailable,
                              fmt::format("the desktop portal refused {}: {}", method, error_text(owned)));
        const gchar* handle = nullptr;
        g_variant_get(reply.get(), "(&o)", &handle);
        awaited_request = handle;  // portals older than handle_token choose the path themselves

        bool expired = false;
        // Attached to the binding's own context, the one iterated while waiting, so the timeout
        // can end a blocking iteration.
        GSource* limit = g_timeout_source_new(answer_limit_ms());
        g_source_set_callback(
            limit,
            [](gpointer flag) -> gboolean {
                *static_cast<bool*>(flag) = true;
                return G_SOURCE_REMOVE;
            },
            &expired, nullptr);
        g_source_attach(limit, context);
        while (!answer && !expired && !stopping) g_main_context_iteration(context, TRUE);
        // Needed even when the answer came first: the callback holds a pointer to `expired`, which
        // dies with this call.
        g_source_destroy(limit);
        g_source_unref(limit);

        // Checked in this order so that a drop is reported as cancelled even if time also ran out,
        // and an answer that arrived together with the expiry still counts.
        if (stopping) return base::fail(base::ErrorKind::cancelled, "the shortcut was dropped");
        if (!answer)
            return base::fail(base::ErrorKind::timeout,
                              fmt::format("the desktop portal did not answer {} in time", method));
        if (answer->code != 0)
            return base::fail(base::ErrorKind::unavailable,
                              fmt::format("the desktop portal refused {} (response {})", method, answer->code));
        return std::move(*answer);
    }

    // The bus holds a bare pointer to this binding, so run has to unsubscribe before the binding
    // is destroyed; the destructor's join guarantees that.
    void subscribe(const char* interface, const char* member, const char* path, GDBusSignalCallback callback) {
        subscriptions.push_back(g_dbus_connection_signal_subscribe(connection, portal_service, interface, member, path,
                                                                   nullptr, G_DBUS_SIGNAL_FLAGS_NONE, callback, this,
                                                                   nullptr));
    }

    static void on_response(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*,
                            GVariant* parameters, gpointer self) {
        auto* binding = static_cast<PortalBinding*>(self);
        // The type is checked before unpacking, as g_variant_get must not be given a value that
        // does not fit its format.
        if (binding->awaited_request != path || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
        Answer answer;
        GVariant* results = nullptr;
        g_variant_get(parameters, "(u@a{sv})", &answer.code, &results);
        answer.results.reset(results);
        binding->answer = std::move(answer);
    }

    // Activated once per press; Deactivated, the release, is not listened to.
    static void on_activated(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                             GVariant* parameters, gpointer self) {
        auto* binding = static_cast<PortalBinding*>(self);
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})"))) return;
        const gchar* session = nullptr;
        const gchar* id = nullptr;
        g_variant_get(parameters, "(&o&st@a{sv})", &session, &id, nullptr, nullptr);
        // The signal carries the session it belongs to; activations of another session or of
        // another id are ignored.
        if (binding->session == session && std::string_view(id) == shortcut_id) binding->on_press();
    }
};

}  // namespace

SessionKind this_session() {
    // A variable that is set but empty counts as absent.
    const auto set = [](const char* name) {
        const char* value = std::getenv(name);
        return value != nullptr && *value != '\0';
    };
    const char* type = std::getenv("XDG_SESSION_TYPE");
    return {.session_type = type ? type : "", .wayland_display = set("WAYLAND_DISPLAY"), .x_display = set("DISPLAY")};
}

// The declared session type wins over the display variables, since a Wayland session often has
// DISPLAY set for X programs too. With another type, say "tty", WAYLAND_DISPLAY decides; without
// it the X11 route is taken, and grab_alt_space reports a missing display.
ShortcutRoute shortcut_route(const SessionKind& session) {
    if (session.session_type == "wayland") return ShortcutRoute::desktop_portal;
    if (session.session_type == "x11") return ShortcutRoute::x11_grab;
    return session.wayland_display ? ShortcutRoute::desktop_portal : ShortcutRoute::x11_grab;
}

GlobalShortcut::GlobalShortcut(std::unique_ptr<Grab> grab) : grab_(std::move(grab)) {}
GlobalShortcut::GlobalShortcut(GlobalShortcut&&) noexcept = default;
GlobalShortcut& GlobalShortcut::operator=(GlobalShortcut&&) noexcept = default;
// Destroying the grab joins its thread, so a GlobalShortcut must not be destroyed or assigned over
// from inside its own callbacks. Assignment ends the shortcut held before.
GlobalShortcut::~GlobalShortcut() = default;

base::Result<GlobalShortcut> GlobalShortcut::grab_alt_space(OnPress on_press, const std::string& display) {
    if (display.empty() && !std::getenv("DISPLAY")) {
        return base::fail(base::ErrorKind::unavailable, "no X display to grab a shortcut on");
    }
    auto grab = std::make_unique<X11Grab>();
    grab->on_press = std::move(on_press);
    grab->display = XOpenDisplay(display.empty() ? nullptr : display.c_str());
    if (!grab->display) return base::fail(base::ErrorKind::unavailable, "the X display cannot be opened");
    grab->key = XKeysymToKeycode(grab->display, XK_space);
    // Held keys repeat as press/release pairs unless the server is told otherwise.
    XkbSetDetectableAutoRepeat(grab->display, True, nullptr);

    const Window root = DefaultRootWindow(grab->display);
    {
        std::scoped_lock lock(grab_errors_lock);
        grab_refused = false;
        // Brings in errors from earlier requests while the previous handler is still installed, so
        // that they are not taken for a refused grab.
        XSync(grab->display, False);
        auto* previous = XSetErrorHandler(note_grab_error);
        for (const unsigned variant : lock_variants) {
            XGrabKey(grab->display, grab->key, Mod1Mask | variant, root, False, GrabModeAsync, GrabModeAsync);
        }
        // XGrabKey returns without waiting for the server. This round trip makes a refusal arrive
        // before the handler is put back and the flag is read.
        XSync(grab->display, False);
        XSetErrorHandler(previous);
        // One refused variant fails the whole grab; returning destroys the X11Grab, whose closed
        // display gives up the variants that were granted.
        if (grab_refused) {
            return base::fail(base::ErrorKind::already_exists, "another program holds Alt+Space");
        }
    }
    // Started last, when the setup no longer needs the display. The raw pointer stays good because
    // moving the unique_ptr leaves the object where it is, and its destructor joins the thread.
    grab->thread = std::jthread([raw = grab.get()] { raw->serve(); });
    return GlobalShortcut(std::move(grab));
}

// Returns without waiting for the portal. Success or failure reaches `bound` on the binding's
// thread, possibly before this function has returned.
GlobalShortcut GlobalShortcut::bind_alt_space(OnPress on_press, OnBound bound, const PortalOptions& options) {
    auto binding = std::make_unique<PortalBinding>(std::move(on_press), std::move(bound), options);
    binding->thread = std::jthread([raw = binding.get()] { raw->run(); });
    return GlobalShortcut(std::move(binding));
}

}  // namespace platform
