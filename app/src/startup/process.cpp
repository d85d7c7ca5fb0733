/*
 * Handles the start and the end of the process: logging and crash hook, startup checks, the claim
 * on the data folder, and messages on the terminal. Served addresses go to stdout, while status
 * sentences and errors go to stderr, so a script can read the address alone.
 */
#include "velk_terminal/startup/process.hpp"

#include <cstdio>
#include <cstdlib>
#include <variant>

#include <fmt/core.h>

#include "base/log.hpp"
#include "velk_terminal/core/crash_hook.hpp"
#include "velk_terminal/core/ollama.hpp"
#include "velk_terminal/core/paths.hpp"

namespace velk_terminal::startup {

// _Exit runs no exit handlers or static destructors, which is why the message is flushed by hand
// first.
void fatal(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::_Exit(1);
}

void exit_now(int code) {
    base::log::info("velk_terminal::exit", "[exit] ending the process ({})", code);
    base::log::flush();
    std::_Exit(code);
}

bool set_text(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

// An empty VELK_LOG counts as unset. Call this before other threads start, since setenv must not
// run while another thread reads the environment.
void prepare_process() {
    const char* chosen = std::getenv("VELK_LOG");
    base::log::init(chosen && *chosen ? std::string_view(chosen) : "info,korvex::extractor=off");
    crash_hook::install();
    ::setenv("ORT_LOG_SEVERITY_LEVEL", "3", 1);
}

void refuse_remote_model_server() {
    if (const auto& models = ollama::server_from_environment(); !models)
        fatal(fmt::format("{}: {}", ollama::server_variable, ollama::describe_ollama_error(models.error())));
}

// Returns the claim when this process holds the folder. An empty result means the running instance
// has answered and this start has nothing left to do; a failed claim ends the process.
std::optional<instance::FolderClaim> claim_data_folder() {
    auto claimed = instance::claim(paths::data_root());
    if (!claimed) fatal("velk-terminal: " + claimed.error().message);
    if (auto* held = std::get_if<instance::FolderClaim>(&*claimed)) return std::move(*held);
    const auto& handoff = std::get<instance::Handoff>(*claimed);
    if (handoff.served_address) {
        std::printf("%s\n", handoff.served_address->c_str());
        std::fflush(stdout);
    }
    std::fprintf(stderr, "velk-terminal: already running for this data folder; %s\n",
                 handoff.served_address ? "it serves at the address above" : "brought it forward");
    return std::nullopt;
}

void tell_where_to_go(const std::optional<std::string>& address) {
    std::string shared;
    for (const char* name : {"VELK_MORVA_HOSTS", "VELK_SYNC_SERVER"}) {
        if (const char* value = std::getenv(name); value != nullptr && *value != '\0')
            shared += fmt::format("{}={}\n", name, value);
    }
    std::fputs(address ? "\nVelk is ready. Open this address in a browser:\n" : "\nVelk is ready.\n", stderr);
    std::fflush(stderr);
    if (address) std::printf("%s\n", address->c_str());
    if (!shared.empty())
        std::printf("A second instance, on another HOME, reaches the same services with:\n%s", shared.c_str());
    std::printf("\n");
    std::fflush(stdout);
}

}  // namespace velk_terminal::startup
