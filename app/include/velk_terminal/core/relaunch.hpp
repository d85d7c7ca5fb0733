#pragma once
// Starting a fresh instance of this program, as after an update: the same
// executable file by absolute path, with this process's own arguments. The
// new instance runs in a session of its own, so ending this one (and its
// process group) leaves it running.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "base/error.hpp"

namespace velk_terminal::relaunch {

struct Launch {
    std::filesystem::path program;   // absolute
    std::vector<std::string> args;   // argv[1..]
    bool operator==(const Launch&) const = default;
};

// What /proc/self/exe names, and the arguments in /proc/self/cmdline.
base::Result<Launch> this_instance();

// The executable named by the target of /proc/self/exe. When the file was
// replaced while we ran (an update), the link reads "<path> (deleted)" and the
// new file at <path> is the one to start.
std::filesystem::path executable_from_link(std::string_view link_target);

// This program's file, as /proc/self/exe named it when first asked; ask once
// at start, before an update can move the running install aside.
base::Result<std::filesystem::path> current_executable();

// /proc/<pid>/cmdline is NUL-terminated arguments; answers argv[1..].
std::vector<std::string> arguments_from_cmdline(std::string_view cmdline);

// Starts `launch` with our environment and standard streams and does not
// wait for it; answers its pid. Fails when the program cannot be started.
base::Result<pid_t> start_detached(const Launch& launch);

// this_instance, then start_detached.
base::Result<pid_t> start_new_instance();

}  // namespace velk_terminal::relaunch
