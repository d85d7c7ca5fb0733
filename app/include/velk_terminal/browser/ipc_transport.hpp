#pragma once
// How commands reach the companion browser and its events come back: command
// lines written to its stdin, and a reader thread over its stdout that turns
// event lines into events on the manager's channel.

#include <chrono>
#include <cstddef>
#include <thread>

#include "base/channel.hpp"
#include "base/error.hpp"
#include "base/fs.hpp"
#include "velk_terminal/browser/types.hpp"

namespace velk_terminal::browser::ipc_transport {

using EventSender = base::Sender<types::BrowserEvent>;

// Extracted pages arrive whole on one line; a longer line is dropped, not
// buffered without end.
inline constexpr std::size_t default_max_line_bytes = std::size_t{32} << 20;
// A browser that stops reading its stdin fails the write instead of holding
// the caller (and the manager's lock) forever.
inline constexpr std::chrono::milliseconds default_write_time_limit{5000};

class IpcTransport {
public:
    virtual ~IpcTransport();
    // An io error when the line cannot be written whole.
    virtual base::Result<void> send_command(const types::BrowserCommand& command) = 0;
    // From now on the browser's events arrive on `events`.
    virtual void start_event_reader(EventSender events) = 0;
};

struct TransportLimits {
    std::size_t max_line_bytes = default_max_line_bytes;
    std::chrono::milliseconds write_time_limit = default_write_time_limit;
};

class StdIoTransport final : public IpcTransport {
public:
    // Our ends of the child's stdin and stdout pipes.
    StdIoTransport(base::UniqueFd stdin_fd, base::UniqueFd stdout_fd, TransportLimits limits = {});
    // Stops the reader (it ends at once even while the child runs on), then
    // closes stdin.
    ~StdIoTransport() override = default;
    StdIoTransport(const StdIoTransport&) = delete;
    StdIoTransport& operator=(const StdIoTransport&) = delete;

    base::Result<void> send_command(const types::BrowserCommand& command) override;
    // Takes stdout away for a reader thread; a second call only drops `events`.
    void start_event_reader(EventSender events) override;

private:
    base::UniqueFd stdin_;
    base::UniqueFd stdout_;
    TransportLimits limits_;
    std::jthread reader_;  // joined first: declared last
};

}  // namespace velk_terminal::browser::ipc_transport
