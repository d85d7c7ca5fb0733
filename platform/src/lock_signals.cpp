/*
 * Calls a handler with a reason when D-Bus announces that the machine is going to sleep, the login
 * session is to be locked or a screensaver has started. LockSignals::watch connects to the system
 * and session buses, subscribes within a private main context, and starts a thread that runs that
 * context's loop; on_signal filters each signal there and calls the handler. One answering bus is
 * enough. The Watcher owns connections, subscriptions and thread, and its destructor stops the
 * loop before it releases them.
 */
#include "platform/lock_signals.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <gio/gio.h>

#include "base/log.hpp"

namespace platform {

namespace {

constexpr std::string_view log_target = "platform::lock_signals";

// The views are not copied, so what they point to must outlive the subscription; the callers here
// pass string literals. The path is built at run time and therefore owned.
struct Subscription {
    std::string_view interface;
    std::string_view member;
    std::string path;  // empty: any
    std::string_view reason;
    bool needs_true;  // the signal carries (b) and only true counts
};

// An empty address means the standard bus, whose connection may be shared within the process;
// otherwise a new connection is opened. Either way the caller gets a reference to release, or null
// after a logged warning.
GDBusConnection* connect(const std::string& address, GBusType standard, std::string_view which) {
    GError* error = nullptr;
    GDBusConnection* connection = nullptr;
    if (address.empty()) {
        connection = g_bus_get_sync(standard, nullptr, &error);
    } else {
        connection = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
    }
    if (!connection) {
        base::log::warn(log_target, "the {} bus does not answer; its lock signals are not watched: {}", which,
                        error ? error->message : "unknown error");
        g_clear_error(&error);
    }
    return connection;
}

}  // namespace

std::string login_session_path(std::string_view session_id) {
    std::string path = "/org/freedesktop/login1/session/";
    for (std::size_t i = 0; i < session_id.size(); ++i) {
        const auto c = static_cast<unsigned char>(session_id[i]);
        // A digit is kept except in first place, and other characters become an underscore and two
        // hex digits: "c2" stays "c2", while "42" becomes "_342", as '4' is 0x34. Bus paths allow
        // only letters, digits and underscores.
        const bool plain = std::isalpha(c) || (std::isdigit(c) && i > 0);
        path += plain ? std::string(1, static_cast<char>(c)) : fmt::format("_{:02x}", c);
    }
    return path;
}

struct LockSignals::Watcher {
    // What a signal callback gets as its data. Each Route is allocated on its own so that its
    // address holds while the `routes` vector grows.
    struct Route {
        Watcher* watcher;
        Subscription subscription;
    };

    Handler handler;
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    std::vector<std::pair<GDBusConnection*, guint>> subscribed;
    std::vector<std::unique_ptr<Route>> routes;
    std::jthread thread;

    ~Watcher() {
        // There is no thread when watch found no bus; then only the loop and the context are
        // released.
        if (thread.joinable()) {
            // Through the loop itself: a quit before the loop runs would be lost.
            GSource* quit = g_idle_source_new();
            g_source_set_callback(
                quit,
                [](gpointer running) -> gboolean {
                    g_main_loop_quit(static_cast<GMainLoop*>(running));
                    return G_SOURCE_REMOVE;
                },
                loop, nullptr);
            g_source_attach(quit, context);
            g_source_unref(quit);
            thread.join();
        }
        for (auto& [connection, id] : subscribed) g_dbus_connection_signal_unsubscribe(connection, id);
        // A connection appears once per subscription, up to twice here, but holds only one
        // reference from connect, so each is released once.
        std::vector<GDBusConnection*> closed;
        for (auto& [connection, id] : subscribed) {
            if (std::ranges::find(closed, connection) == closed.end()) {
                closed.push_back(connection);
                g_object_unref(connection);
            }
        }
        g_main_loop_unref(loop);
        g_main_context_unref(context);
    }

    static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                          gpointer data) {
        const auto* route = static_cast<const Route*>(data);
        // These signals announce both edges: PrepareForSleep carries true before sleeping and
        // false after waking. Only the first is passed on, and a payload of another type is
        // ignored.
        if (route->subscription.needs_true) {
            gboolean value = FALSE;
            if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
            g_variant_get(parameters, "(b)", &value);
            if (!value) return;
        }
        // Runs on the watcher's thread, which the destructor joins, so the handler must not
        // destroy the LockSignals that called it.
        route->watcher->handler(route->subscription.reason);
    }

    void subscribe(GDBusConnection* connection, Subscription subscription) {
        auto route = std::make_unique<Route>(Route{this, std::move(subscription)});
        const auto& s = route->subscription;
        // A string_view need not end in a null character, which GDBus expects, so copies are made
        // for the call.
        const std::string interface(s.interface);
        const std::string member(s.member);
        const guint id = g_dbus_connection_signal_subscribe(
            connection, nullptr, interface.c_str(), member.c_str(), s.path.empty() ? nullptr : s.path.c_str(), nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, on_signal, route.get(), nullptr);
        subscribed.emplace_back(connection, id);
        routes.push_back(std::move(route));
    }
};

LockSignals::LockSignals(std::unique_ptr<Watcher> watcher) : watcher_(std::move(watcher)) {}
LockSignals::LockSignals(LockSignals&&) noexcept = default;
LockSignals& LockSignals::operator=(LockSignals&&) noexcept = default;
LockSignals::~LockSignals() = default;

base::Result<LockSignals> LockSignals::watch(const SignalBuses& buses, Handler handler) {
    auto watcher = std::make_unique<Watcher>();
    watcher->handler = std::move(handler);

    // Callbacks run in the context that was the thread's default when subscribing.
    g_main_context_push_thread_default(watcher->context);
    GDBusConnection* system = connect(buses.system_address, G_BUS_TYPE_SYSTEM, "system");
    GDBusConnection* session = connect(buses.session_address, G_BUS_TYPE_SESSION, "session");
    if (system) {
        // With a session id only that session's Lock signal is subscribed to; without one the path
        // stays empty and Lock from any session counts.
        const char* session_id = std::getenv("XDG_SESSION_ID");
        watcher->subscribe(system, {"org.freedesktop.login1.Manager", "PrepareForSleep", "/org/freedesktop/login1",
                                    "sleep", true});
        watcher->subscribe(system, {"org.freedesktop.login1.Session", "Lock",
                                    session_id && *session_id ? login_session_path(session_id) : "", "screen-lock",
                                    false});
    }
    if (session) {
        for (const std::string_view screensaver : {"org.freedesktop.ScreenSaver", "org.gnome.ScreenSaver"}) {
            watcher->subscribe(session, {screensaver, "ActiveChanged", "", "screensaver", true});
        }
    }
    // Popped before the check below so that the failing return leaves the caller's thread default
    // as it was.
    g_main_context_pop_thread_default(watcher->context);
    if (!system && !session) return base::fail(base::ErrorKind::unavailable, "no D-Bus bus answers");

    // Started after the last subscription, so the vectors are not changed while callbacks run. The
    // raw pointer survives moves of LockSignals, as only the unique_ptr moves.
    watcher->thread = std::jthread([raw = watcher.get()] {
        g_main_context_push_thread_default(raw->context);
        g_main_loop_run(raw->loop);
        g_main_context_pop_thread_default(raw->context);
    });
    return LockSignals(std::move(watcher));
}

}  // namespace platform
