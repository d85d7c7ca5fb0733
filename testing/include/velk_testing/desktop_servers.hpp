#pragma once
// Private desktop servers for tests: a D-Bus message bus and an X display,
// each a child process that dies with its handle. Each reports where it
// listens on its standard output; nothing of the machine's own is touched.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/process.hpp"
#include "velk_testing/reporting_child.hpp"

namespace velk_testing {

// dbus-daemon with the session configuration; `address` is for clients.
struct PrivateBus {
    base::process::Child daemon;
    std::string address;

    // Sends a signal from a client of this bus, as `gdbus emit` does; false
    // when it could not. (`--address` would speak to the daemon as a peer,
    // whose signals it does not route, so the session bus is pointed here.)
    bool emit_signal(const std::string& path, const std::string& signal, std::vector<std::string> args = {}) const {
        std::vector<std::string> command = {"emit", "--session", "--object-path", path, "--signal", signal};
        command.insert(command.end(), args.begin(), args.end());
        const auto output = base::process::run({.program = "/usr/bin/gdbus",
                                                .args = command,
                                                .env = std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS=" + address},
                                                .time_limit = std::chrono::seconds(20)});
        return output && output->success();
    }

    static std::optional<PrivateBus> start() {
        auto started = start_reporting("/usr/bin/dbus-daemon",
                                               {"--session", "--nofork", "--nopidfile", "--print-address=1"});
        if (!started) return std::nullopt;
        return PrivateBus{std::move(started->first), std::move(started->second)};
    }
};

// Xvfb on the first free display; `display` is ":N".
struct VirtualDisplay {
    base::process::Child server;
    std::string display;

    static std::optional<VirtualDisplay> start() {
        auto started = start_reporting(
            "/usr/bin/Xvfb", {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "800x600x24"});
        if (!started) return std::nullopt;
        return VirtualDisplay{std::move(started->first), ":" + started->second};
    }
};

}  // namespace velk_testing
