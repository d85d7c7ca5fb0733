/*
 * Shows a desktop notification by calling the notification server on the session bus. Each notify
 * call gets a connection, asks the server for its capabilities, escapes the body if the server
 * reads markup, and then sends the text. The calls are synchronous, so the caller blocks through
 * both round trips, each limited by call_timeout_ms.
 */
#include "platform/notifications.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gio/gio.h>

namespace platform::notifications {

namespace {

constexpr const char* service = "org.freedesktop.Notifications";
constexpr const char* object_path = "/org/freedesktop/Notifications";
constexpr int call_timeout_ms = 5000;

// One deleter for both GLib types: the overload is picked by the pointer's type. unique_ptr skips
// it for null.
struct Unref {
    void operator()(GDBusConnection* connection) const { g_object_unref(connection); }
    void operator()(GVariant* value) const { g_variant_unref(value); }
};
using ConnectionPtr = std::unique_ptr<GDBusConnection, Unref>;
using VariantPtr = std::unique_ptr<GVariant, Unref>;

struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, ErrorFree>;

// An empty address means the session bus connection that GLib shares within the process; any other
// address opens a private one. Either way the caller owns one reference, and the deleter drops
// just that.
base::Result<ConnectionPtr> connect(const std::string& address) {
    GError* error = nullptr;
    GDBusConnection* connection =
        address.empty() ? g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error)
                        : g_dbus_connection_new_for_address_sync(
                              address.c_str(),
                              static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                              nullptr, nullptr, &error);
    // Adopts the error before the first return, so it is freed on every path; on success it holds
    // null.
    const GErrorPtr owned(error);
    if (!connection)
        return base::fail(base::ErrorKind::unavailable,
                          std::string("no session bus for notifications: ") + (owned ? owned->message : "unknown"));
    return ConnectionPtr(connection);
}

// The capabilities the server declares; none when it does not answer, which
// is then read as the plainest server.
std::vector<std::string> capabilities_of(GDBusConnection* connection) {
    // GLib checks the reply against "(as)", so an answer of another type also comes back as null
    // and counts as no capabilities.
    const VariantPtr reply(g_dbus_connection_call_sync(connection, service, object_path, service, "GetCapabilities",
                                                       nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE,
                                                       call_timeout_ms, nullptr, nullptr));
    std::vector<std::string> capabilities;
    if (!reply) return capabilities;
    GVariantIter* names = nullptr;
    g_variant_get(reply.get(), "(as)", &names);
    // "&s" lends a pointer into the reply instead of allocating, so nothing is freed here, but
    // each name must be copied before the reply goes away.
    for (const gchar* name = nullptr; g_variant_iter_next(names, "&s", &name);) capabilities.emplace_back(name);
    g_variant_iter_free(names);
    return capabilities;
}

// A server that reads the body as markup is sent the text escaped, so that
// no sender's "<a href=...>", "<img src=...>" or lone "&" is taken for markup.
std::string body_for(std::string_view body, const std::vector<std::string>& capabilities) {
    // A server without markup would show the entities literally, so it gets the text unchanged.
    if (std::ranges::find(capabilities, "body-markup") == capabilities.end()) return std::string(body);
    std::string escaped;
    escaped.reserve(body.size());
    // Going byte by byte is enough for UTF-8, whose multi-byte sequences never contain these ASCII
    // values. "a<b & c" becomes "a&lt;b &amp; c".
    for (const char c : body) {
        switch (c) {
            case '&': escaped += "&amp;"; break;
            case '<': escaped += "&lt;"; break;
            case '>': escaped += "&gt;"; break;
            default: escaped += c;
        }
    }
    return escaped;
}

}  // namespace

Notifier::~Notifier() = default;

base::Result<void> DesktopNotifier::notify(std::string_view title, std::string_view body) {
    auto connection = connect(bus_address_);
    if (!connection) return base::failed(connection);
    // The summary is plain text to every server; only the body may be markup.
    const std::string summary(title);
    const std::string text = body_for(body, capabilities_of(connection->get()));
    // In the call below, replaces_id 0 asks for a new notification and an expire_timeout of -1
    // leaves the duration to the server. The "@" entries in the format take ready-made values,
    // here an empty action list and empty hints.
    GError* error = nullptr;
    // Notify(app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout)
    const VariantPtr reply(g_dbus_connection_call_sync(
        connection->get(), service, object_path, service, "Notify",
        g_variant_new("(susss@as@a{sv}i)", "Velk", 0u, "", summary.c_str(), text.c_str(),
                      g_variant_new_strv(nullptr, 0), g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0), -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, call_timeout_ms, nullptr, &error));
    const GErrorPtr owned(error);
    // The id in the reply is dropped, so a notification cannot be replaced or closed later.
    if (!reply)
        return base::fail(base::ErrorKind::unavailable,
                          std::string("the notification was not shown: ") + (owned ? owned->message : "unknown"));
    return {};
}

}  // namespace platform::notifications
