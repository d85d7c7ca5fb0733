#include "velk_terminal/browser/process.hpp"
#include "velk_terminal/core/relaunch.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include "base/log.hpp"
#include "base/utf8.hpp"

namespace velk_terminal::browser::process {
namespace {

constexpr std::string_view log_target = "velk_terminal::browser::process";
constexpr std::string_view default_name = "Velk Browser";

bool is_executable_file(const std::filesystem::path& path) {
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

// An exit status in the system's words.
std::string describe(const base::process::ExitStatus& status) {
    if (status.term_signal != 0)
        return fmt::format("signal: {} ({})", status.term_signal, ::strsignal(status.term_signal));
    return fmt::format("exit status: {}", status.exit_code);
}

// Our own copy of one of the child's pipe ends, so the transport can own it.
base::UniqueFd duplicate(int fd) { return base::UniqueFd{::fcntl(fd, F_DUPFD_CLOEXEC, 0)}; }

void log_language(const types::BrowserConfig& config) {
    if (config.lang) {
        base::log::info(log_target, "✓ Browser language argument added: --lang {}", *config.lang);
    } else {
        base::log::info(log_target, "⚠ No language specified, browser will use system default");
    }
}

}  // namespace

std::string ProcessError::text() const {
    switch (kind_) {
        case Kind::spawn_failed: return "Failed to spawn browser process: " + detail_;
        case Kind::executable_not_found: return "Browser binary not found at: " + detail_;
        case Kind::already_running: return "Browser process already running";
        case Kind::not_running: return "Browser process not running";
        case Kind::io: return "IO error: " + detail_;
        case Kind::tab_not_found: return "Tab not found: " + detail_;
    }
    return detail_;
}

ProcessResult<std::filesystem::path> find_executable_in(const std::optional<std::string>& named,
                                                        const std::optional<std::filesystem::path>& own_dir) {
    if (named) {
        const std::filesystem::path path(*named);
        if (path.is_absolute() && is_executable_file(path)) return path;
        return std::unexpected(ProcessError::executable_not_found(*named));
    }
    if (own_dir) {
        for (const auto& candidate :
             {*own_dir / default_name, *own_dir / "velk-browser", *own_dir / ".." / "lib" / "velk" / "velk-browser"}) {
            if (is_executable_file(candidate)) return candidate.lexically_normal();
        }
    }
    return std::unexpected(ProcessError::executable_not_found(std::string(default_name)));
}

ProcessResult<std::filesystem::path> find_executable() {
    const auto self = relaunch::current_executable();
    return find_executable_in(env(program_variable), self ? std::optional(self->parent_path()) : std::nullopt);
}

std::optional<std::filesystem::path> profile_dir() {
    if (const auto config = env("XDG_CONFIG_HOME"); config && std::filesystem::path(*config).is_absolute())
        return std::filesystem::path(*config) / default_name;
    if (const auto home = env("HOME")) return std::filesystem::path(*home) / ".config" / default_name;
    return std::nullopt;
}

std::vector<std::string> command_line(const types::BrowserConfig& config, pid_t parent_pid,
                                      const std::optional<std::filesystem::path>& profile) {
    std::vector<std::string> args{"--parent-pid", std::to_string(parent_pid)};
    const auto add = [&args](std::string_view flag, const std::optional<std::string>& value) {
        if (value) args.insert(args.end(), {std::string(flag), *value});
    };
    add("--url", config.url);
    if (config.headless) {
        args.emplace_back("--headless");
    } else {
        args.insert(args.end(), {"--width", std::to_string(config.width), "--height", std::to_string(config.height)});
    }
    if (config.devtools) args.emplace_back("--remote-debugging-port=9222");
    if (profile) add("--profile-dir", base::to_valid_utf8(profile->string()));
    add("--user-agent", config.user_agent);
    add("--proxy-server", config.proxy);
    add("--lang", config.lang);
    if (config.auto_extract) args.emplace_back("--auto-extract");
    return args;
}

void kill_helper_processes(const base::process::Child& child, std::optional<std::uint32_t> pid) {
    if (!pid) return;
    child.kill_group(SIGKILL);
    base::log::info(log_target, "Sent SIGKILL to all Velk Browser processes (main PID was {})", *pid);
}

BrowserProcess::BrowserProcess(types::BrowserConfig config, ipc_transport::EventSender events, ProcessContext context)
    : config_(std::move(config)), events_(std::move(events)), context_(std::move(context)) {}

BrowserProcess::~BrowserProcess() {
    if (child_ && status_ != types::BrowserStatus::terminated) force_kill();
}

ProcessResult<std::uint32_t> BrowserProcess::spawn() {
    if (status_ != types::BrowserStatus::idle) return std::unexpected(ProcessError::already_running());
    auto program = context_.locate();
    if (!program) return std::unexpected(program.error());
    base::log::info(log_target, "Spawning browser process: \"{}\"", program->string());
    status_ = types::BrowserStatus::starting;

    log_language(config_);
    auto child = base::process::Child::spawn(
        {.program = *program, .args = command_line(config_, ::getpid(), profile_dir()), .inherit_stderr = true});
    if (!child) {
        status_ = types::BrowserStatus::terminated;
        return std::unexpected(ProcessError::spawn_failed(child.error().message));
    }

    auto to_browser = duplicate(child->stdin_fd());
    auto from_browser = duplicate(child->stdout_fd());
    if (!to_browser || !from_browser) {
        // Out of descriptors: the child, dropped here, is killed with its group.
        status_ = types::BrowserStatus::terminated;
        return std::unexpected(ProcessError::spawn_failed(std::strerror(errno)));
    }
    auto transport = std::make_unique<ipc_transport::StdIoTransport>(std::move(to_browser), std::move(from_browser));
    child->close_stdin();  // the transport's copy is now the only one: dropping it is the browser's EOF
    transport->start_event_reader(events_);
    const auto pid = static_cast<std::uint32_t>(child->pid());
    {
        const std::lock_guard lock(transport_lock_);
        transport_ = std::move(transport);
    }
    pid_ = pid;
    child_ = std::move(*child);
    status_ = types::BrowserStatus::running;
    base::log::info(log_target, "Browser process spawned successfully: PID {}", pid);
    (void)events_.try_send(types::event::Started{pid});
    return pid;
}

bool BrowserProcess::is_running() {
    if (!child_) return false;
    const auto ended = child_->try_wait();
    if (!ended) return true;
    base::log::warn(log_target, "Browser process exited with status: {}", describe(*ended));
    status_ = types::BrowserStatus::terminated;
    (void)events_.try_send(types::event::Exited{ended->term_signal != 0 ? -1 : ended->exit_code});
    return false;
}

ProcessResult<void> BrowserProcess::send_command(const types::BrowserCommand& command) {
    const std::lock_guard lock(transport_lock_);
    if (!transport_) return std::unexpected(ProcessError::not_running());
    if (auto sent = transport_->send_command(command); !sent)
        return std::unexpected(ProcessError::io(sent.error().message));
    return {};
}

ProcessResult<void> BrowserProcess::shutdown() {
    if (!child_) return std::unexpected(ProcessError::not_running());
    // A child always has its pid.
    base::log::info(log_target, "Shutting down browser process (PID: {})", pid_.value_or(0));
    status_ = types::BrowserStatus::shutting_down;
    if (transport_) {
        (void)send_command(types::command::Shutdown{});
        if (exited_within_grace()) {
            status_ = types::BrowserStatus::terminated;
            return {};
        }
        base::log::warn(log_target, "Graceful shutdown timeout, forcing kill...");
    }
    auto child = std::move(*child_);
    child_.reset();
    kill_helper_processes(child, pid_);
    reap(std::move(child));
    status_ = types::BrowserStatus::terminated;
    return {};
}

void BrowserProcess::force_kill() {
    if (!child_) return;
    base::log::warn(log_target, "Force killing browser process (PID: {})", pid_.value_or(0));
    kill_helper_processes(*child_, pid_);
    status_ = types::BrowserStatus::terminated;
}

bool BrowserProcess::exited_within_grace() {
    const auto deadline = context_.clock.now() + grace_time;
    for (;;) {
        if (!is_running()) return true;
        if (context_.clock.now() >= deadline) return false;
        context_.clock.sleep_for(exit_poll);
    }
}

void BrowserProcess::reap(base::process::Child child) {
    auto reaped = context_.blocking.submit([child = std::move(child)]() mutable { return child.wait(); });
    // Real time, whatever clock paces the grace period: a killed process
    // ends in milliseconds, and this bound only guards against one that
    // cannot be reaped.
    const auto outcome = reaped.wait_until(base::system_clock(), base::system_clock().now() + reap_time);
    if (outcome && *outcome) {
        base::log::info(log_target, "Browser process exited: {}", describe(**outcome));
    } else if (outcome) {
        base::log::warn(log_target, "Error waiting for process (process likely already dead): {}",
                        outcome->error().message);
    } else if (outcome.error() == base::RecvFailure::closed) {
        base::log::warn(log_target, "Wait task panicked");
    } else {
        base::log::warn(log_target, "Timeout waiting for process to exit (killed anyway)");
    }
}

}  // namespace velk_terminal::browser::process
