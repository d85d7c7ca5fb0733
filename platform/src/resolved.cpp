/*
 * Asks systemd-resolved over the system bus for the DNS domains configured per network link. The
 * result is nullopt when no usable answer came, which differs from an empty list, where the
 * service answered that there are none. Each call opens its own connection and closes it again.
 */
#include "platform/resolved.hpp"

#include <memory>

#include <gio/gio.h>

#include "base/log.hpp"

namespace platform::resolved {

namespace {

constexpr std::string_view log_target = "platform::resolved";

struct Unref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct VariantUnref {
    void operator()(GVariant* value) const { g_variant_unref(value); }
};

// An empty result means that no address was found; the reason is dropped.
std::string address_of_system_bus() {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (address == nullptr) {
        g_clear_error(&error);
        return {};
    }
    std::string text(address);
    g_free(address);
    return text;
}

}  // namespace

// The wait limits only the property request, not the time taken to connect.
std::optional<std::vector<LinkDomain>> link_domains(const std::string& bus_address, std::chrono::milliseconds wait) {
    const std::string address = bus_address.empty() ? address_of_system_bus() : bus_address;
    if (address.empty()) return std::nullopt;
    GError* error = nullptr;
    // A private connection, which is why it can be closed below without affecting other users of
    // the bus.
    std::unique_ptr<GDBusConnection, Unref> bus(g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error));
    if (!bus) {
        base::log::debug(log_target, "no system bus: {}", error != nullptr ? error->message : "");
        g_clear_error(&error);
        return std::nullopt;
    }
    // NO_AUTO_START keeps the question from launching the service: if it is not running, the call
    // fails and the result is nullopt.
    std::unique_ptr<GVariant, VariantUnref> reply(g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.resolve1", "/org/freedesktop/resolve1", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.freedesktop.resolve1.Manager", "Domains"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<gint>(wait.count()), nullptr, &error));
    // Closed before the reply is checked, so both outcomes pass through here. The reply holds its
    // own data and stays readable.
    g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
    if (!reply) {
        base::log::debug(log_target, "systemd-resolved did not answer: {}", error != nullptr ? error->message : "");
        g_clear_error(&error);
        return std::nullopt;
    }
    GVariant* boxed = nullptr;
    // Properties.Get wraps its value in a variant. Unpacking it yields a new reference, which
    // value then owns.
    g_variant_get(reply.get(), "(v)", &boxed);
    std::unique_ptr<GVariant, VariantUnref> value(boxed);
    // The "(v)" check on the call says nothing about the type inside, and the loop's format string
    // would be invalid for any other.
    if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE("a(isb)"))) return std::nullopt;
    std::vector<LinkDomain> domains;
    GVariantIter iter;
    g_variant_iter_init(&iter, value.get());
    gint32 index = 0;
    const gchar* domain = nullptr;
    // GLib writes a gboolean, which is an int, through this pointer, so a bool would be too small.
    gboolean route_only = FALSE;
    // "&s" lends a pointer into value, so the loop has no string to free.
    while (g_variant_iter_next(&iter, "(i&sb)", &index, &domain, &route_only)) {
        domains.push_back(LinkDomain{.interface_index = index, .domain = domain, .route_only = route_only != FALSE});
    }
    return domains;
}

}  // namespace platform::resolved
