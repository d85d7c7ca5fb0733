#pragma once
// A recording freedesktop notification server for tests: it owns
// org.freedesktop.Notifications on a private bus (PrivateBus), answers
// Notify with a fresh id and keeps each summary and body it was sent, and
// names itself to GetServerInformation, which notify-send asks first. It
// runs a GLib main loop of its own on a thread that ends with the object.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gio/gio.h>

#include "velk_testing/bus_name_owner.hpp"

namespace velk_testing {

class NotificationServer {
public:
    struct Shown {
        std::string title;
        std::string body;
        bool operator==(const Shown&) const = default;
    };

    // Null when the bus could not be joined or the name owned. With
    // `capabilities` it answers GetCapabilities with them; without, it knows
    // no such method, as the oldest servers do.
    static std::unique_ptr<NotificationServer> start(
        const std::string& bus_address, std::optional<std::vector<std::string>> capabilities = std::nullopt) {
        auto server = std::unique_ptr<NotificationServer>(new NotificationServer);
        server->capabilities_ = std::move(capabilities);
        static const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
        server->bus_ = BusNameOwner::start(bus_address, {.bus_name = "org.freedesktop.Notifications",
                                                         .object_path = "/org/freedesktop/Notifications",
                                                         .introspection_xml = introspection,
                                                         .vtable = &vtable,
                                                         .user_data = server.get()});
        if (!server->bus_) return nullptr;
        return server;
    }
    NotificationServer(const NotificationServer&) = delete;
    NotificationServer& operator=(const NotificationServer&) = delete;

    std::vector<Shown> shown() const {
        std::lock_guard held(lock_);
        return shown_;
    }
    // Waits until `count` were shown, or a generous limit passed.
    std::vector<Shown> wait_for(std::size_t count) const {
        std::unique_lock held(lock_);
        arrived_.wait_for(held, std::chrono::seconds(20), [&] { return shown_.size() >= count; });
        return shown_;
    }

private:
    NotificationServer() = default;

    static constexpr const char* introspection = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities">
      <arg type="as" direction="out"/>
    </method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
  </interface>
</node>)";

    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
        auto* server = static_cast<NotificationServer*>(self);
        if (std::string_view(method) == "GetServerInformation") {
            g_dbus_method_invocation_return_value(invocation,
                                                  g_variant_new("(ssss)", "velk-testing", "velk", "1", "1.2"));
            return;
        }
        if (std::string_view(method) == "GetCapabilities" && server->capabilities_) {
            GVariantBuilder names;
            g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
            for (const std::string& name : *server->capabilities_) g_variant_builder_add(&names, "s", name.c_str());
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &names));
            return;
        }
        if (std::string_view(method) != "Notify") {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
            return;
        }
        const gchar* summary = nullptr;
        const gchar* body = nullptr;
        g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", nullptr, nullptr, nullptr, &summary, &body, nullptr, nullptr,
                      nullptr);
        guint32 id = 0;
        {
            std::lock_guard held(server->lock_);
            server->shown_.push_back({summary, body});
            id = static_cast<guint32>(server->shown_.size());
            server->arrived_.notify_all();
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    }

    mutable std::mutex lock_;
    mutable std::condition_variable arrived_;
    std::vector<Shown> shown_;
    std::optional<std::vector<std::string>> capabilities_;
    std::unique_ptr<BusNameOwner> bus_;  // last: it stops the calls first
};

}  // namespace velk_testing
