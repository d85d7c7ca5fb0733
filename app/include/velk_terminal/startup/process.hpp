#pragma once
// What the start-up does to the process itself: its log, crash hook and
// environment, the claim on the data folder, the words to the terminal once
// it has started, and the two ways out that run nothing else.

#include <optional>
#include <string>
#include <string_view>

#include "velk_terminal/startup/instance.hpp"

namespace velk_terminal::startup {

// The target of the start-up's own log lines.
inline constexpr std::string_view log_target = "velk_terminal";

// The message on standard error, then the process ends with 1.
[[noreturn]] void fatal(const std::string& message);
// Ends the process at once: the log flushed, nothing else run.
[[noreturn]] void exit_now(int code);

// Whether the environment variable is set to some text.
bool set_text(const char* name);

// The log filter (VELK_LOG), the crash hook and the recogniser's log level.
void prepare_process();
// Local answers carry the person's own facts unmasked: a model server
// anywhere but this machine is refused before anything starts.
void refuse_remote_model_server();
// The data folder is this process's alone from here on. A later start hands
// its request to the holder and says so; it gets nullopt and ends with 0.
std::optional<instance::FolderClaim> claim_data_folder();
// What a person needs from the terminal once the application has started,
// apart from its log: the address to open (alone on the first line of
// standard output, for the programs that read it), and the services this
// instance uses, in the form a second instance on another home takes to reach
// the same people.
void tell_where_to_go(const std::optional<std::string>& address);

}  // namespace velk_terminal::startup
