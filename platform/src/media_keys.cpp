/*
 * Presents the program to the desktop as an MPRIS media player on the session bus, so that media
 * keys reach a callback and the desktop can show a title and status. Player::start spawns one
 * thread that connects, registers the objects, takes the bus name and then runs a GLib loop, while
 * the caller waits to learn whether the setup worked. From then on the D-Bus handlers, the
 * callback and changes to the shown state run on that thread. Player::show posts its change there,
 * and destroying the Impl stops the loop before anything is freed.
 */
#include "platform/media_keys.hpp"

#include <gio/gio.h>

#include <future>
#include <mutex>
#include <thread>
#include <utility>

namespace platform::media_keys {
namespace {

// GLib parses this at run time and exports the methods and properties named here. A property added
// here also needs a branch in property(), where an unmatched name falls through to a boolean.
constexpr const char* introspection = R"XML(<node>
  <interface name="org.mpris.MediaPlayer2">
    <method name="Raise"/>
    <method name="Quit"/>
    <property name="CanQuit" type="b" access="read"/>
    <property name="CanRaise" type="b" access="read"/>
    <property name="HasTrackList" type="b" access="read"/>
    <property name="Identity" type="s" access="read"/>
    <property name="SupportedUriSchemes" type="as" access="read"/>
    <property name="SupportedMimeTypes" type="as" access="read"/>
  </interface>
  <interface name="org.mpris.MediaPlayer2.Player">
    <method name="Next"/>
    <method name="Previous"/>
    <method name="Pause"/>
    <method name="PlayPause"/>
    <method name="Stop"/>
    <method name="Play"/>
    <method name="Seek"><arg direction="in" name="Offset" type="x"/></method>
    <method name="SetPosition"><arg direction="in" name="TrackId" type="o"/><arg direction="in" name="Position" type="x"/></method>
    <method name="OpenUri"><arg direction="in" name="Uri" type="s"/></method>
    <property name="PlaybackStatus" type="s" access="read"/>
    <property name="Rate" type="d" access="read"/>
    <property name="Metadata" type="a{sv}" access="read"/>
    <property name="Volume" type="d" access="read"/>
    <property name="Position" type="x" access="read"/>
    <property name="MinimumRate" type="d" access="read"/>
    <property name="MaximumRate" type="d" access="read"/>
    <property name="CanGoNext" type="b" access="read"/>
    <property name="CanGoPrevious" type="b" access="read"/>
    <property name="CanPlay" type="b" access="read"/>
    <property name="CanPause" type="b" access="read"/>
    <property name="CanSeek" type="b" access="read"/>
    <property name="CanControl" type="b" access="read"/>
  </interface>
</node>)XML";

constexpr const char* player_interface = "org.mpris.MediaPlayer2.Player";

const char* status_text(Status status) {
    switch (status) {
        case Status::playing: return "Playing";
        case Status::paused: return "Paused";
        case Status::stopped: return "Stopped";
    }
    // Reached only by a value outside the enumerators, which is then reported as stopped.
    return "Stopped";
}

}  // namespace

struct Player::Impl {
    // Runs on the player's thread inside the D-Bus call that caused it, so that call is answered
    // only after this returns. It may be empty; key presses are then ignored.
    std::function<void(Key)> pressed;
    GMainContext* context = g_main_context_new();
    // Built from context, which must stay declared above it because members are initialised in
    // declaration order.
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    GDBusConnection* bus = nullptr;
    GDBusNodeInfo* node = nullptr;
    std::vector<guint> registrations;
    std::thread thread;
    // Read and written on the player's thread only.
    std::optional<std::string> title;
    Status status = Status::stopped;

    // The thread goes first, because its callbacks use the other members through a raw pointer.
    // This must not run on the player's own thread, which cannot join itself. After a failed start
    // the thread is already joined, and bus and node are null if setup never reached them.
    ~Impl() {
        if (thread.joinable()) {
            // Posted to the loop's context so that the quit runs inside the loop, even when it is
            // posted before g_main_loop_run has begun; a direct quit that early would be lost when
            // the loop starts.
            g_main_context_invoke(context, [](gpointer running) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(running));
                return G_SOURCE_REMOVE;
            }, loop);
            thread.join();
        }
        if (bus) {
            for (const guint id : registrations) g_dbus_connection_unregister_object(bus, id);
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
        if (node) g_dbus_node_info_unref(node);
        g_main_loop_unref(loop);
        g_main_context_unref(context);
    }

    // The result is a floating reference, taken over by the builder or GDBus call that receives
    // it. Without a title the dictionary is empty.
    GVariant* metadata() const {
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
        if (title) {
            g_variant_builder_add(&builder, "{sv}", "mpris:trackid",
                                  g_variant_new_object_path("/org/mpris/MediaPlayer2/velk/tab"));
            g_variant_builder_add(&builder, "{sv}", "xesam:title", g_variant_new_string(title->c_str()));
        }
        return g_variant_builder_end(&builder);
    }

    // Names without a branch of their own are booleans: CanQuit, CanRaise and HasTrackList are
    // false on the root interface, while CanPlay, CanPause, CanGoNext, CanGoPrevious and
    // CanControl reach the last line and are true.
    GVariant* property(const char* interface, const char* name) const {
        const std::string_view key = name;
        if (std::string_view(interface) != player_interface) {
            if (key == "Identity") return g_variant_new_string("Velk");
            if (key == "SupportedUriSchemes" || key == "SupportedMimeTypes") return g_variant_new_strv(nullptr, 0);
            return g_variant_new_boolean(FALSE);
        }
        if (key == "PlaybackStatus") return g_variant_new_string(status_text(status));
        if (key == "Metadata") return metadata();
        if (key == "Position") return g_variant_new_int64(0);
        if (key == "Rate" || key == "Volume" || key == "MinimumRate" || key == "MaximumRate")
            return g_variant_new_double(key == "Rate" && status != Status::playing ? 0.0 : 1.0);
        if (key == "CanSeek") return g_variant_new_boolean(FALSE);
        return g_variant_new_boolean(TRUE);
    }

    // Broadcasts the new values so that listeners need not poll. The null for the trailing "as"
    // gives an empty list of invalidated names, since both values travel in the signal itself.
    void tell_changed() const {
        GVariantBuilder changed;
        g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&changed, "{sv}", "PlaybackStatus", property(player_interface, "PlaybackStatus"));
        g_variant_builder_add(&changed, "{sv}", "Metadata", metadata());
        g_dbus_connection_emit_signal(bus, nullptr, "/org/mpris/MediaPlayer2", "org.freedesktop.DBus.Properties",
                                      "PropertiesChanged",
                                      g_variant_new("(sa{sv}as)", player_interface, &changed, nullptr), nullptr);
    }

    static void on_call(GDBusConnection*, const char*, const char*, const char* interface, const char* method,
                        GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        static constexpr std::pair<std::string_view, Key> keys[] = {
            {"PlayPause", Key::toggle}, {"Play", Key::play}, {"Pause", Key::pause},
            {"Next", Key::next},        {"Previous", Key::previous}};
        if (std::string_view(interface) == player_interface) {
            // Whole names are compared, so "PlayPause" does not also match "Play". Stop, Seek,
            // SetPosition and OpenUri have no entry and press nothing.
            for (const auto& [name, key] : keys) {
                if (name == method && self->pressed) self->pressed(key);
            }
        }
        // Calls that pressed no key get the same empty reply, as a caller left without one would
        // wait for its timeout.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    static GVariant* on_get(GDBusConnection*, const char*, const char*, const char* interface, const char* name,
                            GError**, gpointer data) {
        return static_cast<Impl*>(data)->property(interface, name);
    }

    // On the player's thread, its context the thread's default.
    base::Result<void> set_up(const std::string& address) {
        GError* error = nullptr;
        std::string bus_address = address;
        if (bus_address.empty()) {
            gchar* found = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
            if (!found) return failed(error);
            bus_address = found;
            g_free(found);
        }
        // A private connection, not the one GLib shares within the process, so the destructor can
        // close it without cutting off other users.
        bus = g_dbus_connection_new_for_address_sync(
            bus_address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!bus) return failed(error);
        node = g_dbus_node_info_new_for_xml(introspection, &error);
        if (!node) return failed(error);
        static const GDBusInterfaceVTable vtable = {on_call, on_get, nullptr, {}};
        // The objects are registered before the name is requested, so whoever sees the name appear
        // can already call them. GDBus dispatches their calls to the context that is the thread's
        // default at this point.
        for (GDBusInterfaceInfo** info = node->interfaces; *info; ++info) {
            const guint id = g_dbus_connection_register_object(bus, "/org/mpris/MediaPlayer2", *info, &vtable,
                                                               this, nullptr, &error);
            if (id == 0) return failed(error);
            registrations.push_back(id);
        }
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", std::string(bus_name).c_str(), 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (!reply) return failed(error);
        guint answer = 0;
        g_variant_get(reply, "(u)", &answer);
        g_variant_unref(reply);
        // 1 means the name was just acquired, 4 that this connection already owned it. With
        // DO_NOT_QUEUE, a name held elsewhere gives 3 and fails here.
        if (answer != 1 && answer != 4)
            return base::fail(base::ErrorKind::unavailable, "another program holds the media player's name");
        return {};
    }

    // Takes ownership of the error, copying its message before freeing it.
    static std::unexpected<base::Error> failed(GError* error) {
        std::string message = error ? error->message : "the session bus did not answer";
        if (error) g_error_free(error);
        return base::fail(base::ErrorKind::unavailable, std::move(message));
    }
};

Player::Player(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Player::~Player() = default;

base::Result<std::unique_ptr<Player>> Player::start(std::function<void(Key)> pressed, const std::string& bus_address) {
    auto impl = std::make_unique<Impl>();
    impl->pressed = std::move(pressed);
    std::promise<base::Result<void>> ready;
    auto set_up = ready.get_future();
    // Moving the unique_ptr into the Player later does not move the Impl, so this pointer stays
    // valid for the thread.
    Impl* raw = impl.get();
    impl->thread = std::thread([raw, bus_address, &ready] {
        g_main_context_push_thread_default(raw->context);
        auto done = raw->set_up(bus_address);
        const bool ok = done.has_value();
        // Must come before the loop, which returns only once the player is being destroyed. After
        // a failure the loop is skipped and the thread ends, so start can join it.
        ready.set_value(std::move(done));
        if (ok) g_main_loop_run(raw->loop);
        g_main_context_pop_thread_default(raw->context);
    });
    auto done = set_up.get();
    if (!done) {
        impl->thread.join();
        return std::unexpected(std::move(done.error()));
    }
    return std::unique_ptr<Player>(new Player(std::move(impl)));
}

void Player::show(std::optional<std::string> title, Status status) {
    struct Change {
        Impl* impl;
        std::optional<std::string> title;
        Status status;
    };
    // Called on the player's thread, for instance from the pressed callback, the change applies at
    // once; from other threads it is queued. The last argument frees the Change once GLib is done
    // with it.
    g_main_context_invoke_full(
        impl_->context, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* change = static_cast<Change*>(data);
            change->impl->title = std::move(change->title);
            change->impl->status = change->status;
            change->impl->tell_changed();
            return G_SOURCE_REMOVE;
        },
        new Change{impl_.get(), std::move(title), status}, [](gpointer data) { delete static_cast<Change*>(data); });
}

}  // namespace platform::media_keys
