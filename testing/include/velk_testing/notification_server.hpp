#pragma once
// A recording freedesktop notification server for tests: it owns
// org.freedesktop.Notifications on a private bus (PrivateBus), answers
// Notify with a fresh id and keeps each summary and body it was sent, and
// names itself to GetServerInformation, which notify-send asks first. It
// runs a GLib main loop of its own on a thread that ends with the object.

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gio/gio.h>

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
        std::promise<bool> ready;
        auto started = ready.get_future();
        server->thread_ = std::thread([&, raw = server.get()] { raw->run(bus_address, ready); });
        if (!started.get()) return nullptr;
        return server;
    }
    ~NotificationServer() {
        if (loop_)
            g_main_context_invoke(
                context_,
                [](gpointer loop) -> gboolean {
                    g_main_loop_quit(static_cast<GMainLoop*>(loop));
                    return G_SOURCE_REMOVE;
                },
                loop_);
        if (thread_.joinable()) thread_.join();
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

    void run(const std::string& address, std::promise<bool>& ready) {
        context_ = g_main_context_new();
        g_main_context_push_thread_default(context_);
        bool joined = false;
        GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection, nullptr);
        static const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
        if (connection && node &&
            g_dbus_connection_register_object(connection, "/org/freedesktop/Notifications", node->interfaces[0],
                                              &vtable, this, nullptr, nullptr) != 0) {
            GVariant* owned = g_dbus_connection_call_sync(
                connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.freedesktop.Notifications", 4u), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            if (owned) {
                guint32 reply = 0;
                g_variant_get(owned, "(u)", &reply);
                joined = reply == 1;  // the primary owner
                g_variant_unref(owned);
            }
        }
        if (joined) loop_ = g_main_loop_new(context_, false);
        ready.set_value(joined);
        if (loop_) g_main_loop_run(loop_);
        if (loop_) g_main_loop_unref(loop_);
        if (node) g_dbus_node_info_unref(node);
        if (connection) {
            g_dbus_connection_close_sync(connection, nullptr, nullptr);
            g_object_unref(connection);
        }
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }

    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::thread thread_;
    mutable std::mutex lock_;
    mutable std::condition_variable arrived_;
    std::vector<Shown> shown_;
    std::optional<std::vector<std::string>> capabilities_;
};

}  // namespace velk_testing
