#pragma once
// A system-wide Alt+Space, two ways. On X11: grabbed on the root window, with
// the NumLock and CapsLock variants so it works whatever their state; when
// another program holds the combination the grab fails with a plain reason.
// On Wayland no application may grab keys: the session's desktop portal
// binds it (org.freedesktop.portal.GlobalShortcuts), where the portal offers
// that; the person's desktop may ask them first, so the outcome comes later.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/error.hpp"

namespace platform {

enum class ShortcutRoute { x11_grab, desktop_portal };

// What the environment says of the login session.
struct SessionKind {
    std::string session_type;  // XDG_SESSION_TYPE: "wayland", "x11", "tty", or empty
    bool wayland_display = false;
    bool x_display = false;
};

SessionKind this_session();

// The session's own type decides; without one, a Wayland display means a
// Wayland desktop (an X display beside it is only XWayland, whose grabs see
// no key while a Wayland window has the focus).
ShortcutRoute shortcut_route(const SessionKind& session);

struct PortalOptions {
    std::string bus_address;  // empty: this login's session bus
    // How long each answer of the portal is waited for; it may show the
    // person a dialog before it answers.
    std::chrono::milliseconds answer_limit = std::chrono::minutes(2);
};

class GlobalShortcut {
public:
    using OnPress = std::function<void()>;
    using OnBound = std::function<void(const base::Result<void>&)>;

    // `on_press` runs on the shortcut's own thread, once per press (releases
    // and auto-repeat are ignored). `display` empty: $DISPLAY.
    static base::Result<GlobalShortcut> grab_alt_space(OnPress on_press, const std::string& display = {});

    // Asks the desktop portal for Alt+Space on the shortcut's own thread and
    // returns at once. `bound` runs there exactly once with the outcome (no
    // portal, none offered, refused, another shortcut bound, no answer in
    // time), unless the shortcut is dropped first. `on_press` as above: once
    // per activation, releases ignored.
    static GlobalShortcut bind_alt_space(OnPress on_press, OnBound bound, const PortalOptions& options = {});

    GlobalShortcut(GlobalShortcut&&) noexcept;
    GlobalShortcut& operator=(GlobalShortcut&&) noexcept;
    ~GlobalShortcut();

    struct Grab;

private:
    explicit GlobalShortcut(std::unique_ptr<Grab> grab);
    std::unique_ptr<Grab> grab_;
};

}  // namespace platform
