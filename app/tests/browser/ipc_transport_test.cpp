#include "velk_terminal/browser/ipc_transport.hpp"

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "browser_support.hpp"

namespace {

using namespace velk_terminal::browser::types;
using velk_terminal::browser::ipc_transport::StdIoTransport;
using velk_terminal::browser::ipc_transport::TransportLimits;
using velk_testing::browser::next_event;

struct Pipe {
    base::UniqueFd read;
    base::UniqueFd write;
};

Pipe make_pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    return {base::UniqueFd(fds[0]), base::UniqueFd(fds[1])};
}

void write_text(int fd, std::string_view text) {
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

std::string exited_line(int code) {
    return "[BROWSER_EVENT]{\"type\":\"exited\",\"data\":{\"code\":" + std::to_string(code) + "}}";
}

// A transport over two pipes: the test plays the browser on the far ends.
struct Wired {
    Pipe commands = make_pipe();
    Pipe output = make_pipe();
    std::pair<base::Sender<BrowserEvent>, base::Receiver<BrowserEvent>> channel =
        base::unbounded_channel<BrowserEvent>();
    std::optional<StdIoTransport> transport;

    explicit Wired(TransportLimits limits = {}) {
        transport.emplace(std::move(commands.write), std::move(output.read), limits);
        transport->start_event_reader(std::move(channel.first));
    }
};

TEST(BrowserIpcTransport, SplitsLinesAndSurvivesWhatTheBrowserWrites) {
    Wired wired(TransportLimits{.max_line_bytes = 80});
    const int out = wired.output.write.get();
    write_text(out, exited_line(1) + "\r\n");
    write_text(out, "a log line ERROR with no event\n\xff\xfe\n[BROWSER_EVENT]{broken\n");
    // A line cut across writes is read whole.
    write_text(out, exited_line(2).substr(0, 20));
    write_text(out, exited_line(2).substr(20) + "\n");
    // Past the cap: dropped up to its end, including across writes.
    write_text(out, "[BROWSER_EVENT]" + std::string(60, ' '));
    write_text(out, std::string(60, ' ') + exited_line(99) + "\n");
    // Not UTF-8: read with U+FFFD, not the end of the reader.
    write_text(out, "[BROWSER_EVENT]{\"type\":\"js_result\",\"data\":{\"result\":\"a\xff\"}}\n");
    // The last line needs no line feed.
    write_text(out, exited_line(3));
    wired.output.write.reset();

    const std::vector<BrowserEvent> expected = {event::Exited{1}, event::Exited{2}, event::JsResult{"a\uFFFD", {}},
                                                event::Exited{3}};
    for (const auto& want : expected) EXPECT_EQ(next_event(wired.channel.second), want);
    // The reader ended with the output and let its sender go.
    EXPECT_EQ(wired.channel.second.recv(), std::nullopt);
}

TEST(BrowserIpcTransport, WritesEachCommandAsOneLine) {
    Wired wired;
    ASSERT_TRUE(wired.transport->send_command(command::ExecuteJs{"t", "x\ny"}));
    ASSERT_TRUE(wired.transport->send_command(command::Shutdown{}));
    std::string written(4096, '\0');
    const auto n = ::read(wired.commands.read.get(), written.data(), written.size());
    written.resize(static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    EXPECT_EQ(written,
              "[BROWSER_CMD]{\"data\":{\"script\":\"x\\ny\",\"tab_id\":\"t\"},\"type\":\"execute_js\",\"version\":1}\n"
              "[BROWSER_CMD]{\"data\":{},\"type\":\"shutdown\",\"version\":1}\n");
}

TEST(BrowserIpcTransport, FailsWritesInsteadOfBlockingOrDying) {
    // A browser that stopped reading: the pipe fills and the write gives up.
    Wired stalled(TransportLimits{.write_time_limit = std::chrono::milliseconds(50)});
    const auto full = stalled.transport->send_command(command::ExecuteJs{"t", std::string(1 << 20, 'x')});
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().message, "Velk Browser stopped reading its commands");
    // Half a line went out: nothing more may follow it, and the browser's input ends.
    EXPECT_EQ(stalled.transport->send_command(command::Reload{"t"}).error().message, "stdin not available");
    const int input = stalled.commands.read.get();
    ::fcntl(input, F_SETFL, O_NONBLOCK);
    std::string drained(1 << 16, '\0');
    ssize_t n = 0;
    while ((n = ::read(input, drained.data(), drained.size())) > 0) {
    }
    EXPECT_EQ(n, 0);  // the end of its input, not "nothing yet"

    // A browser that closed its stdin: a broken pipe, not a SIGPIPE.
    Wired gone;
    gone.commands.read.reset();
    const auto broken = gone.transport->send_command(command::Reload{"t"});
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().code, EPIPE);

    StdIoTransport without_stdin(base::UniqueFd{}, base::UniqueFd{});
    const auto missing = without_stdin.send_command(command::Reload{"t"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "stdin not available");
}

TEST(BrowserIpcTransport, DroppingItStopsTheReaderWhileTheBrowserWritesOn) {
    Wired wired;
    write_text(wired.output.write.get(), exited_line(0) + "\n");
    EXPECT_EQ(next_event(wired.channel.second), BrowserEvent(event::Exited{0}));
    // The browser's stdout stays open, yet the reader ends with the transport.
    wired.transport.reset();
    EXPECT_EQ(wired.channel.second.recv(), std::nullopt);
}

}  // namespace
