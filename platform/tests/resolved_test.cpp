#include "platform/resolved.hpp"

#include <thread>

#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "velk_testing/desktop_servers.hpp"
#include "velk_testing/support.hpp"

namespace {

using platform::resolved::LinkDomain;

// GDBus needs this description to register the object. The type is an array of integer, string and
// boolean, the same order as the fields in LinkDomain{7, "vpn.corp.example", true}.
constexpr const char* manager_xml = R"xml(<node><interface name="org.freedesktop.resolve1.Manager">
  <property name="Domains" type="a(isb)" access="read"/></interface></node>)xml";

// systemd-resolved's Manager as far as Domains goes, served on a private bus
// from a thread of its own.
class FakeResolved {
public:
    // Waits for the serving thread to be ready, so that a query made right after construction does
    // not come before the name has been requested.
    explicit FakeResolved(const std::string& address) {
        thread_ = std::jthread([this, address] { serve(address); });
        velk_testing::eventually([this] { return ready_.load(); });
    }
    // Ends the loop so that serve() can return. The thread is joined afterwards, when the members
    // are destroyed.
    ~FakeResolved() {
        if (loop_ != nullptr) g_main_loop_quit(loop_);
    }

private:
    // Property getter called by GDBus. The built value is a floating reference that GDBus takes
    // over, so it is not released here.
    static GVariant* domains(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**, gpointer) {
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("a(isb)"));
        g_variant_builder_add(&builder, "(isb)", 0, "corp.example", FALSE);
        g_variant_builder_add(&builder, "(isb)", 7, "vpn.corp.example", TRUE);
        return g_variant_builder_end(&builder);
    }

    void serve(const std::string& address) {
        GMainContext* context = g_main_context_new();
        // GDBus delivers calls for an object to the thread-default context in force when it was
        // registered. Without this push they would go to the global context, whose loop nobody
        // runs here.
        g_main_context_push_thread_default(context);
        loop_ = g_main_loop_new(context, FALSE);
        // The message bus flag makes GDBus introduce itself to the bus daemon, which is required
        // before a name can be requested.
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(manager_xml, nullptr);
        static const GDBusInterfaceVTable vtable = {nullptr, &FakeResolved::domains, nullptr, {}};
        // Registered before the name is requested, so whoever finds the name on the bus also finds
        // the object behind it.
        g_dbus_connection_register_object(bus, "/org/freedesktop/resolve1", node->interfaces[0], &vtable, nullptr,
                                          nullptr, nullptr);
        GVariant* owned = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "RequestName",
                                                      g_variant_new("(su)", "org.freedesktop.resolve1", 0u), nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (owned != nullptr) g_variant_unref(owned);
        ready_ = true;
        g_main_loop_run(loop_);
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
        g_dbus_node_info_unref(node);
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    std::atomic<GMainLoop*> loop_ = nullptr;
    std::atomic<bool> ready_ = false;
    // Declared last and so destroyed first: the join happens while the loop pointer and the ready
    // flag that the thread uses still exist.
    std::jthread thread_;
};

TEST(Resolved, ReadsTheLinkDomainsOverTheBus) {
    auto bus = velk_testing::PrivateBus::start();
    ASSERT_TRUE(bus);
    EXPECT_EQ(platform::resolved::link_domains(bus->address), std::nullopt);  // nobody serves the name yet
    // Kept in a named variable because a temporary would stop serving before the next line asks.
    const FakeResolved resolved(bus->address);
    EXPECT_THAT(platform::resolved::link_domains(bus->address),
                ::testing::Optional(::testing::ElementsAre(LinkDomain{0, "corp.example", false},
                                                           LinkDomain{7, "vpn.corp.example", true})));
    EXPECT_EQ(platform::resolved::link_domains("unix:path=/nonexistent/velk-bus"), std::nullopt);
}

}  // namespace
