#pragma once
// The application's start: logging, the data folder and both databases, this
// machine's identity, the engine, the application state, the vault, then the
// shell (a desktop window, or the served mode without a display) with the
// command router, and on Ready the setup step (event bridges, vault socket,
// service bus, lock signals, summon shortcut). Failures before the shell runs
// end the process with their message on standard error.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace velk_terminal::startup {

struct Options {
    bool served = false;      // --serve, and always when there is no display
    std::uint16_t port = 0;   // --port N in served mode; 0: the system chooses
};

// Unknown arguments are refused with their text.
std::expected<Options, std::string> parse_arguments(std::span<const std::string_view> arguments);

// Runs until the shell ends; answers the exit code.
int run(const Options& options);

}  // namespace velk_terminal::startup
