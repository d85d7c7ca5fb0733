#include "velk_terminal/core/relaunch.hpp"

#include <system_error>

#include "base/fs.hpp"
#include "base/process.hpp"

namespace velk_terminal::relaunch {
namespace {

constexpr std::size_t max_cmdline_bytes = 1 << 20;
constexpr std::string_view deleted_suffix = " (deleted)";

}  // namespace

std::filesystem::path executable_from_link(std::string_view link_target) {
    if (link_target.ends_with(deleted_suffix)) link_target.remove_suffix(deleted_suffix.size());
    return std::filesystem::path(link_target);
}

std::vector<std::string> arguments_from_cmdline(std::string_view cmdline) {
    std::vector<std::string> arguments;
    while (!cmdline.empty()) {
        const auto end = cmdline.find('\0');
        arguments.emplace_back(cmdline.substr(0, end));
        if (end == std::string_view::npos) break;
        cmdline.remove_prefix(end + 1);
    }
    if (!arguments.empty()) arguments.erase(arguments.begin());
    return arguments;
}

base::Result<std::filesystem::path> current_executable() {
    // Read once: an update moves the running install aside, and the link follows it.
    static const base::Result<std::filesystem::path> first = []() -> base::Result<std::filesystem::path> {
        std::error_code error;
        const auto link = std::filesystem::read_symlink("/proc/self/exe", error);
        if (error) return std::unexpected(base::errno_error("read the link", "/proc/self/exe", error.value()));
        return executable_from_link(link.native());
    }();
    return first;
}

base::Result<Launch> this_instance() {
    auto program = current_executable();
    if (!program) return std::unexpected(std::move(program.error()));
    auto cmdline = base::read_file("/proc/self/cmdline", max_cmdline_bytes);
    if (!cmdline) return std::unexpected(std::move(cmdline.error()));
    return Launch{std::move(*program), arguments_from_cmdline(*cmdline)};
}

base::Result<pid_t> start_detached(const Launch& launch) {
    return base::process::spawn_detached(launch.program, launch.args);
}

base::Result<pid_t> start_new_instance() {
    auto launch = this_instance();
    if (!launch) return std::unexpected(std::move(launch.error()));
    return start_detached(*launch);
}

}  // namespace velk_terminal::relaunch
