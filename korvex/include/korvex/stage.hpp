#pragma once
// What the stage services (scanner, extraction, recognition, enrichment,
// embedding) share: a command queue whose pass requests are folded into one
// pass, and a broadcast of reports. Every stage but the scanner makes the same
// three reports; the scanner reports its catalogue and keeps its own events.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>

#include "base/broadcast.hpp"
#include "base/channel.hpp"
#include "base/error.hpp"

namespace korvex::stage {

struct Progress {
    std::uint64_t selected = 0;
    std::uint64_t processed = 0;
    std::uint64_t errors = 0;
    bool operator==(const Progress&) const = default;
};
struct Complete {
    std::uint64_t processed = 0;
    std::uint64_t errors = 0;
    bool operator==(const Complete&) const = default;
};
struct Failed {
    std::string message;
    bool operator==(const Failed&) const = default;
};
using Event = std::variant<Progress, Complete, Failed>;

inline constexpr std::size_t event_capacity = 64;

// One running stage service. Dropping the handle closes the queue; the
// service finishes its pass and ends, and the broadcast closes with it.
// Report is what the service broadcasts: the three reports above unless the
// service has events of its own.
template <class Cmd, class Report = Event>
class Handle {
public:
    Handle(std::string_view name, base::Sender<Cmd> commands, base::BroadcastSender<Report> events,
           std::jthread service)
        : name_(name), service_(std::move(service)), commands_(std::move(commands)), events_(std::move(events)) {}
    Handle(Handle&&) noexcept = default;
    Handle& operator=(Handle&&) = delete;
    ~Handle() { commands_.reset(); }

    // "<name> service is gone: ..." when the service has ended; each service
    // names itself.
    base::Result<void> send(Cmd command) {
        if (!commands_) return base::fail(base::ErrorKind::closed, name_ + " service is gone: no service");
        if (auto sent = commands_->send(std::move(command)); !sent) {
            return base::fail(base::ErrorKind::closed, name_ + " service is gone: " + sent.error().message);
        }
        return {};
    }
    base::BroadcastReceiver<Report> subscribe() const { return events_.subscribe(); }

private:
    std::string name_;
    std::jthread service_;  // joined last, after the queue closed
    std::optional<base::Sender<Cmd>> commands_;
    base::BroadcastSender<Report> events_;
};

}  // namespace korvex::stage
