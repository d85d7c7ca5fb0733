#pragma once
// Desktop notifications: the freedesktop notification service
// (org.freedesktop.Notifications on the session bus, over GDBus), behind a
// small interface; tests run the real one against a recording notification
// server on a private bus. A service that does not answer is an error
// value, never a silent success.

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace platform::notifications {

class Notifier {
public:
    virtual ~Notifier();
    // Shows one notification; the title is its summary, the body plain text
    // (escaped for a server that declares "body-markup", so it shows as written).
    virtual base::Result<void> notify(std::string_view title, std::string_view body) = 0;
};

class DesktopNotifier final : public Notifier {
public:
    // `bus_address` empty: this login's session bus.
    explicit DesktopNotifier(std::string bus_address = {}) : bus_address_(std::move(bus_address)) {}
    base::Result<void> notify(std::string_view title, std::string_view body) override;

private:
    std::string bus_address_;
};

}  // namespace platform::notifications
