#pragma once
// The application's start: logging, the data folder and both databases, this
// machine's identity, the engine, the application state, the vault, then the
// shell (a desktop window, or the served mode without a display) with the
// command router, and on Ready the setup step (event bridges, vault socket,
// service bus, lock signals, summon shortcut). Failures before the shell runs
// end the process with their message on standard error.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velk_terminal::startup {

struct Options {
    bool served = false;      // --serve, and always when there is no display
    std::uint16_t port = 0;   // --port N in served mode; 0: the system chooses
};

// Unknown arguments are refused with their text.
std::expected<Options, std::string> parse_arguments(std::span<const std::string_view> arguments);

// Where the helper programs are: beside this executable, else where the
// build puts them. Sets KORVEX_GLYPH_SCAN_BINARY when unset and found, and
// the model variables the engine reads.
void probe_native_runtimes();
// The embedding-model folders shipped beside this executable that exist.
std::vector<std::filesystem::path> shipped_model_dirs();
std::optional<std::filesystem::path> reader_program();

// Runs until the shell ends; answers the exit code.
int run(const Options& options);

}  // namespace velk_terminal::startup
