#pragma once
// A stand-in desktop portal for tests: it owns org.freedesktop.portal.Desktop
// on a private bus and serves org.freedesktop.portal.GlobalShortcuts the way
// xdg-desktop-portal does: request and session objects named from the
// caller's unique name and its tokens, each outcome sent as the request's
// Response signal, and that signal sent before the method's own reply (a
// client that subscribes late misses it). How it answers BindShortcuts is
// chosen per test. Its GLib main loop runs on a thread that ends with it.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gio/gio.h>

#include "base/fs.hpp"
#include "velk_testing/bus_name_owner.hpp"
#include "velk_testing/reporting_child.hpp"
#include "velk_testing/support.hpp"

namespace velk_testing {

// A message bus of its own that starts no service on demand, so a portal
// installed on this machine never answers in a stand-in's place.
struct BareSessionBus {
    base::PrivateTempDir folder;
    base::process::Child daemon;
    std::string address;

    static std::optional<BareSessionBus> start() {
        auto folder = base::PrivateTempDir::create();
        if (!folder) return std::nullopt;
        const auto config = folder->path() / "bus.conf";
        const std::string text = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=)" + folder->path().string() + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
        if (!base::write_file_atomic(config, text)) return std::nullopt;
        auto started = start_reporting("/usr/bin/dbus-daemon", {"--config-file=" + config.string(), "--nofork",
                                                                "--nopidfile", "--print-address=1"});
        if (!started) return std::nullopt;
        return BareSessionBus{std::move(*folder), std::move(started->first), std::move(started->second)};
    }
};

class DesktopPortal {
public:
    enum class Manner {
        binds,              // binds what it is asked for
        refuses,            // answers BindShortcuts with response 1, as when the person declines
        binds_another,      // answers with a shortcut it was not asked for
        never_answers,      // takes BindShortcuts and sends no Response
        without_shortcuts,  // a portal whose desktop offers no GlobalShortcuts
    };

    struct Asked {
        std::string id;
        std::string preferred_trigger;
        bool operator==(const Asked&) const = default;
    };

    // Null when the bus could not be joined or the name owned.
    static std::unique_ptr<DesktopPortal> start(const std::string& bus_address, Manner manner) {
        auto portal = std::unique_ptr<DesktopPortal>(new DesktopPortal(manner));
        static const GDBusInterfaceVTable vtable{on_call, on_get, nullptr, {}};
        portal->bus_ = BusNameOwner::start(
            bus_address, {.bus_name = "org.freedesktop.portal.Desktop",
                          .object_path = object_path,
                          .introspection_xml = manner == Manner::without_shortcuts ? settings_xml : shortcuts_xml,
                          .vtable = &vtable,
                          .user_data = portal.get()});
        if (!portal->bus_) return nullptr;
        return portal;
    }
    DesktopPortal(const DesktopPortal&) = delete;
    DesktopPortal& operator=(const DesktopPortal&) = delete;

    // The shortcuts BindShortcuts was asked for, once it was.
    std::vector<Asked> wait_for_binding() const {
        std::unique_lock held(lock_);
        asked_changed_.wait_for(held, patience, [&] { return !asked_.empty(); });
        return asked_;
    }

    // Sends Activated or Deactivated for `id`, in the session the client
    // opened or in another one.
    bool emit(const char* signal, const std::string& id, bool in_the_session = true) const {
        std::string session;
        {
            std::lock_guard held(lock_);
            session = in_the_session ? session_ : std::string(object_path) + "/session/1_0/other";
        }
        if (session.empty()) return false;
        return g_dbus_connection_emit_signal(bus_->connection(), nullptr, object_path,
                                             "org.freedesktop.portal.GlobalShortcuts", signal,
                                             g_variant_new("(ost@a{sv})", session.c_str(), id.c_str(), guint64{1},
                                                           g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
                                             nullptr) != FALSE;
    }

private:
    static constexpr const char* object_path = "/org/freedesktop/portal/desktop";

    explicit DesktopPortal(Manner manner) : manner_(manner) {}

    static constexpr const char* shortcuts_xml = R"xml(<node>
  <interface name="org.freedesktop.portal.GlobalShortcuts">
    <method name="CreateSession">
      <arg type="a{sv}" direction="in"/><arg type="o" direction="out"/>
    </method>
    <method name="BindShortcuts">
      <arg type="o" direction="in"/><arg type="a(sa{sv})" direction="in"/><arg type="s" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="o" direction="out"/>
    </method>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)xml";
    // What a portal serves when its desktop has no shortcut back-end.
    static constexpr const char* settings_xml = R"xml(<node>
  <interface name="org.freedesktop.portal.Settings">
    <property name="version" type="u" access="read"/>
  </interface>
</node>)xml";

    static std::string caller_element(GDBusMethodInvocation* invocation) {
        std::string sender = g_dbus_method_invocation_get_sender(invocation);
        sender.erase(0, 1);
        std::ranges::replace(sender, '.', '_');
        return sender;
    }

    static std::string option(GVariant* options, const char* key) {
        const gchar* value = nullptr;
        return g_variant_lookup(options, key, "&s", &value) ? value : "";
    }

    // The reply names the request; its outcome comes as the Response signal.
    static void reply(GDBusMethodInvocation* invocation, const std::string& request) {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));
    }

    // The Response first, then the reply, as a busy portal may.
    void respond(GDBusMethodInvocation* invocation, const std::string& request, guint32 code,
                 GVariant* results) const {
        g_dbus_connection_emit_signal(bus_->connection(), g_dbus_method_invocation_get_sender(invocation),
                                      request.c_str(), "org.freedesktop.portal.Request", "Response",
                                      g_variant_new("(u@a{sv})", code, results), nullptr);
        reply(invocation, request);
    }

    static GVariant* no_results() { return g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0); }

    void create_session(GVariant* parameters, GDBusMethodInvocation* invocation) {
        GVariant* options = nullptr;
        g_variant_get(parameters, "(@a{sv})", &options);
        const std::string caller = caller_element(invocation);
        const std::string request =
            std::string(object_path) + "/request/" + caller + "/" + option(options, "handle_token");
        const std::string session =
            std::string(object_path) + "/session/" + caller + "/" + option(options, "session_handle_token");
        g_variant_unref(options);
        {
            std::lock_guard held(lock_);
            session_ = session;
        }
        GVariantBuilder results;
        g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&results, "{sv}", "session_handle", g_variant_new_string(session.c_str()));
        respond(invocation, request, 0, g_variant_builder_end(&results));
    }

    void bind_shortcuts(GVariant* parameters, GDBusMethodInvocation* invocation) {
        const gchar* session = nullptr;
        GVariant* shortcuts = nullptr;
        GVariant* options = nullptr;
        g_variant_get(parameters, "(&o@a(sa{sv})&s@a{sv})", &session, &shortcuts, nullptr, &options);
        const std::string request =
            std::string(object_path) + "/request/" + caller_element(invocation) + "/" + option(options, "handle_token");
        g_variant_unref(options);
        std::vector<Asked> asked;
        GVariantBuilder bound;
        g_variant_builder_init(&bound, G_VARIANT_TYPE("a(sa{sv})"));
        GVariantIter iter;
        g_variant_iter_init(&iter, shortcuts);
        const gchar* id = nullptr;
        GVariant* described = nullptr;
        while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &described)) {
            asked.push_back({id, option(described, "preferred_trigger")});
            g_variant_unref(described);
            g_variant_builder_add(&bound, "(s@a{sv})", manner_ == Manner::binds_another ? "something-else" : id,
                                  no_results());
        }
        g_variant_unref(shortcuts);
        {
            std::lock_guard held(lock_);
            if (session_ != session) asked.clear();
            asked_ = asked;
            asked_changed_.notify_all();
        }
        GVariantBuilder results;
        g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&results, "{sv}", "shortcuts", g_variant_builder_end(&bound));
        GVariant* answered = g_variant_ref_sink(g_variant_builder_end(&results));
        if (manner_ == Manner::never_answers) {
            reply(invocation, request);
        } else if (manner_ == Manner::refuses) {
            respond(invocation, request, 1, no_results());
        } else {
            respond(invocation, request, 0, answered);
        }
        g_variant_unref(answered);
    }

    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
        auto* portal = static_cast<DesktopPortal*>(self);
        if (std::string_view(method) == "CreateSession") return portal->create_session(parameters, invocation);
        if (std::string_view(method) == "BindShortcuts") return portal->bind_shortcuts(parameters, invocation);
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
    }

    static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
                            gpointer) {
        return g_variant_new_uint32(1);
    }

    const Manner manner_;
    mutable std::mutex lock_;
    mutable std::condition_variable asked_changed_;
    std::string session_;
    std::vector<Asked> asked_;
    std::unique_ptr<BusNameOwner> bus_;  // last: it stops the calls first
};

}  // namespace velk_testing
