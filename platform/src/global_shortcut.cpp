#include "platform/global_shortcut.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

#include "base/fs.hpp"

namespace platform {

namespace {

// Xlib reports a refused grab through the process-wide error handler.
std::mutex grab_errors_lock;
std::atomic<bool> grab_refused{false};

int note_grab_error(Display*, XErrorEvent* event) {
    if (event->error_code == BadAccess) grab_refused = true;
    return 0;
}

constexpr std::array<unsigned, 4> lock_variants = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

}  // namespace

// Alt and nothing else that changes the combination (lock keys do not).
bool is_alt_space_state(unsigned state) {
    constexpr unsigned combining = ShiftMask | ControlMask | Mod1Mask | Mod4Mask | Mod5Mask;
    return (state & combining) == Mod1Mask;
}

struct GlobalShortcut::Grab {
    Display* display = nullptr;
    KeyCode key = 0;
    std::function<void()> on_press;
    base::UniqueFd stop{::eventfd(0, EFD_CLOEXEC)};
    std::jthread thread;

    ~Grab() {
        if (thread.joinable()) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const auto written = ::write(stop.get(), &one, sizeof one);
            thread.join();
        }
        if (display) XCloseDisplay(display);
    }

    bool is_alt_space(const XKeyEvent& event) const { return event.keycode == key && is_alt_space_state(event.state); }

    void serve() {
        std::array<pollfd, 2> waits{pollfd{ConnectionNumber(display), POLLIN, 0}, pollfd{stop.get(), POLLIN, 0}};
        for (;;) {
            while (XPending(display) > 0) {
                XEvent event;
                XNextEvent(display, &event);
                if (event.type == KeyPress && is_alt_space(event.xkey)) on_press();
            }
            if (::poll(waits.data(), waits.size(), -1) < 0 && errno != EINTR) return;
            if (waits[1].revents != 0) return;
        }
    }
};

GlobalShortcut::GlobalShortcut(std::unique_ptr<Grab> grab) : grab_(std::move(grab)) {}
GlobalShortcut::GlobalShortcut(GlobalShortcut&&) noexcept = default;
GlobalShortcut& GlobalShortcut::operator=(GlobalShortcut&&) noexcept = default;
GlobalShortcut::~GlobalShortcut() = default;

base::Result<GlobalShortcut> GlobalShortcut::grab_alt_space(std::function<void()> on_press, const std::string& display) {
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (display.empty() && !std::getenv("DISPLAY")) {
        return base::fail(base::ErrorKind::unavailable,
                          wayland ? "a Wayland session offers no global shortcuts to applications"
                                  : "no X display to grab a shortcut on");
    }
    auto grab = std::make_unique<Grab>();
    grab->on_press = std::move(on_press);
    grab->display = XOpenDisplay(display.empty() ? nullptr : display.c_str());
    if (!grab->display) return base::fail(base::ErrorKind::unavailable, "the X display cannot be opened");
    grab->key = XKeysymToKeycode(grab->display, XK_space);
    // Held keys repeat as press/release pairs unless the server is told otherwise.
    XkbSetDetectableAutoRepeat(grab->display, True, nullptr);

    const Window root = DefaultRootWindow(grab->display);
    {
        std::scoped_lock lock(grab_errors_lock);
        grab_refused = false;
        XSync(grab->display, False);
        auto* previous = XSetErrorHandler(note_grab_error);
        for (const unsigned variant : lock_variants) {
            XGrabKey(grab->display, grab->key, Mod1Mask | variant, root, False, GrabModeAsync, GrabModeAsync);
        }
        XSync(grab->display, False);
        XSetErrorHandler(previous);
        if (grab_refused) {
            return base::fail(base::ErrorKind::already_exists, "another program holds Alt+Space");
        }
    }
    grab->thread = std::jthread([raw = grab.get()] { raw->serve(); });
    return GlobalShortcut(std::move(grab));
}

}  // namespace platform
