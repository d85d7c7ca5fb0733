#include "velk_terminal/browser/ipc_transport.hpp"

#include <cerrno>
#include <climits>
#include <cstring>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/utf8.hpp"
#include "velk_terminal/browser/ipc_codec.hpp"

namespace velk_terminal::browser::ipc_transport {
namespace {

constexpr std::string_view log_target = "velk_terminal::browser::ipc_transport";
constexpr std::size_t read_buffer = 8192;
// The browser's own error lines are logged up to this size.
constexpr std::size_t logged_line_bytes = 1000;

base::Error io_error(int err) { return base::Error{base::ErrorKind::io, std::strerror(err), err}; }

// Writes all of `data` to a non-blocking pipe, waiting for room at most until
// the time limit. Pieces of at most PIPE_BUF bytes go in whole or not at all,
// so on a full pipe none of the chunk has gone and it is retried whole.
base::Result<void> write_all(int fd, std::string_view data, std::chrono::milliseconds time_limit) {
    const base::process::SigpipeBlock sigpipe_block;
    const auto deadline = std::chrono::steady_clock::now() + time_limit;
    while (!data.empty()) {
        const std::string_view chunk = data.substr(0, PIPE_BUF);
        if (base::write_all(fd, chunk)) {
            data.remove_prefix(chunk.size());
            continue;
        }
        if (errno != EAGAIN) return std::unexpected(io_error(errno));
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd room{fd, POLLOUT, 0};
        if (left.count() <= 0 || ::poll(&room, 1, static_cast<int>(left.count())) == 0)
            return base::fail(base::ErrorKind::timeout, "Velk Browser stopped reading its commands");
    }
    return {};
}

bool is_browser_alarm(std::string_view line) {
    return line.find("ERROR") != std::string_view::npos || line.find("FATAL") != std::string_view::npos ||
           line.find("\u26A0\uFE0F") != std::string_view::npos;
}

// One line of the browser's stdout: an event goes to the channel, anything
// else is at most logged. Bytes that are not UTF-8 are read as U+FFFD, so one
// bad byte costs that character, not the rest of the browser's events.
void handle_line(std::string_view raw, EventSender& events) {
    std::string repaired;
    if (!base::is_valid_utf8(raw)) repaired = base::to_valid_utf8(raw);
    const std::string_view line = repaired.empty() ? raw : std::string_view(repaired);

    auto decoded = ipc_codec::decode_event_line(line);
    if (decoded && *decoded) {
        (void)events.try_send(std::move(**decoded));  // a closed channel drops it
    } else if (decoded) {
        if (is_browser_alarm(line))
            base::log::error(log_target, "[velk-browser] {}", ipc_codec::preview(line, logged_line_bytes));
    } else if (decoded.error().kind() == ipc_codec::IpcDecodeError::Kind::unsupported_version) {
        base::log::warn(log_target, "Unsupported IPC protocol version from Velk Browser: {}",
                        decoded.error().version());
    } else {
        ipc_codec::log_decode_error("Failed to decode event from Velk Browser", line, decoded.error());
    }
}

// Splits the byte stream into lines ("\n", or "\r\n"), dropping any line
// longer than the cap up to its end.
class LineSplitter {
public:
    explicit LineSplitter(std::size_t max_line_bytes) : max_(max_line_bytes) {}

    template <class OnLine>
    void feed(std::string_view bytes, OnLine&& on_line) {
        while (!bytes.empty()) {
            const auto newline = bytes.find('\n');
            const bool ends = newline != std::string_view::npos;
            const auto segment = bytes.substr(0, ends ? newline : bytes.size());
            bytes.remove_prefix(ends ? newline + 1 : bytes.size());
            if (!dropping_ && partial_.size() + segment.size() > max_) start_dropping();
            if (!dropping_) partial_.append(segment);
            if (ends) end_line(on_line);
        }
    }

    // A last line without a line feed still counts.
    template <class OnLine>
    void finish(OnLine&& on_line) {
        if (!partial_.empty()) end_line(on_line);
    }

private:
    void start_dropping() {
        base::log::warn(log_target, "Dropped a line of more than {} bytes from Velk Browser", max_);
        dropping_ = true;
        partial_.clear();
        partial_.shrink_to_fit();
    }

    template <class OnLine>
    void end_line(OnLine& on_line) {
        if (!dropping_) {
            std::string_view line = partial_;
            if (line.ends_with('\r')) line.remove_suffix(1);
            on_line(line);
        }
        dropping_ = false;
        partial_.clear();
    }

    std::size_t max_;
    std::string partial_;
    bool dropping_ = false;
};

// Runs until the browser's stdout ends or fails, or the transport goes.
void read_events(std::stop_token stop, base::UniqueFd out, EventSender events, std::size_t max_line_bytes) {
    const base::UniqueFd wake{::eventfd(0, EFD_CLOEXEC)};
    if (!wake) {
        base::log::error(log_target, "Error reading stdout from Velk Browser: {}", std::strerror(errno));
        return;
    }
    const std::stop_callback on_stop(stop, [&wake] { (void)::eventfd_write(wake.get(), 1); });
    const auto on_line = [&events](std::string_view line) { handle_line(line, events); };
    LineSplitter lines(max_line_bytes);
    char buffer[read_buffer];
    for (;;) {
        pollfd fds[2] = {{out.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            base::log::error(log_target, "Error reading stdout from Velk Browser: {}", std::strerror(errno));
            return;
        }
        if (fds[1].revents != 0) return;
        const ssize_t n = ::read(out.get(), buffer, sizeof buffer);
        if (n > 0) {
            lines.feed(std::string_view(buffer, static_cast<std::size_t>(n)), on_line);
        } else if (n == 0) {
            return lines.finish(on_line);
        } else if (errno != EINTR && errno != EAGAIN) {
            base::log::error(log_target, "Error reading stdout from Velk Browser: {}", std::strerror(errno));
            return;
        }
    }
}

}  // namespace

IpcTransport::~IpcTransport() = default;

StdIoTransport::StdIoTransport(base::UniqueFd stdin_fd, base::UniqueFd stdout_fd, TransportLimits limits)
    : stdin_(std::move(stdin_fd)), stdout_(std::move(stdout_fd)), limits_(limits) {
    // Only our end of the pipe: the browser's end stays blocking.
    if (stdin_) ::fcntl(stdin_.get(), F_SETFL, ::fcntl(stdin_.get(), F_GETFL) | O_NONBLOCK);
}

base::Result<void> StdIoTransport::send_command(const types::BrowserCommand& command) {
    auto line = ipc_codec::encode_command_line(command);
    if (!line) return std::unexpected(base::Error{base::ErrorKind::invalid_input, line.error().message, EINVAL});
    if (!stdin_) return std::unexpected(base::Error{base::ErrorKind::io, "stdin not available", EPIPE});
    auto written = write_all(stdin_.get(), *line, limits_.write_time_limit);
    // A line cut short would run into the next one: after a failed write the
    // browser gets no more commands, and sees its input end.
    if (!written) stdin_.reset();
    return written;
}

void StdIoTransport::start_event_reader(EventSender events) {
    if (!stdout_) return;
    try {
        reader_ = std::jthread(read_events, std::move(stdout_), std::move(events), limits_.max_line_bytes);
    } catch (const std::system_error& error) {
        // The browser runs on; only its events are lost.
        base::log::error(log_target, "Could not start the reader of Velk Browser's output: {}", error.what());
    }
}

}  // namespace velk_terminal::browser::ipc_transport
