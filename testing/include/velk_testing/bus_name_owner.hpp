#pragma once
// One object that owns a well-known name on a private test bus (PrivateBus),
// served by a GLib main loop on a thread of its own: the shape every
// stand-in of a desktop service shares. The loop ends and the thread is
// joined when the owner is destroyed, so a stand-in that holds it as its
// last member stops calling back before its own members go.

#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gio/gio.h>

namespace velk_testing {

class BusNameOwner {
public:
    struct Object {
        const char* bus_name;
        const char* object_path;
        const char* introspection_xml;  // its first interface is served
        const GDBusInterfaceVTable* vtable;
        gpointer user_data;
    };

    // Null when the bus could not be joined, the object not registered or
    // the name not owned outright.
    static std::unique_ptr<BusNameOwner> start(const std::string& bus_address, Object object) {
        auto owner = std::unique_ptr<BusNameOwner>(new BusNameOwner);
        std::promise<bool> ready;
        auto started = ready.get_future();
        owner->thread_ = std::thread([&, raw = owner.get()] { raw->run(bus_address, object, ready); });
        if (!started.get()) return nullptr;
        return owner;
    }
    ~BusNameOwner() {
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
    BusNameOwner(const BusNameOwner&) = delete;
    BusNameOwner& operator=(const BusNameOwner&) = delete;

    // For signals; a GDBus connection may be used from any thread.
    GDBusConnection* connection() const { return connection_; }

private:
    BusNameOwner() = default;

    void run(const std::string& address, const Object& object, std::promise<bool>& ready) {
        context_ = g_main_context_new();
        g_main_context_push_thread_default(context_);
        bool joined = false;
        connection_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(object.introspection_xml, nullptr);
        if (connection_ && node &&
            g_dbus_connection_register_object(connection_, object.object_path, node->interfaces[0], object.vtable,
                                              object.user_data, nullptr, nullptr) != 0) {
            GVariant* owned = g_dbus_connection_call_sync(
                connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", object.bus_name, 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000,
                nullptr, nullptr);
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
        if (connection_) {
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
            g_object_unref(connection_);
        }
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }

    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* connection_ = nullptr;
    std::thread thread_;
};

}  // namespace velk_testing
