#pragma once
// Desktop notifications: the freedesktop notification service
// (org.freedesktop.Notifications on the session bus, over GDBus), behind a
// small interface so callers can be tested with the recording double. A
// service that does not answer is an error value, never a silent success.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace platform::notifications {

class Notifier {
public:
    virtual ~Notifier();
    // Shows one notification; the title is its summary, the body plain text.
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

// The test double: keeps what it was asked to show.
class RecordingNotifier final : public Notifier {
public:
    struct Shown {
        std::string title;
        std::string body;
        bool operator==(const Shown&) const = default;
    };
    base::Result<void> notify(std::string_view title, std::string_view body) override;
    std::vector<Shown> shown() const;

private:
    mutable std::mutex lock_;
    std::vector<Shown> shown_;
};

}  // namespace platform::notifications
